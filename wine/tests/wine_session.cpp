/*
 * Runs Windows programs under Wine in a throwaway prefix with its own Xvfb display, and reads back
 * what they printed. Starting a session makes a temporary folder, waits for Xvfb to name its
 * display and then boots the prefix; every process launched afterwards goes through Spawn, which
 * gives it the session's environment, its own process group and a log file. Child owns such a
 * process and ends it when dropped, and Stop takes the session down in the reverse order. Runs by
 * way of a batch file carry their exit code in the log, while tools started directly report it by
 * wait status. The parsers at the end turn a probe's text output into snapshots of a window and
 * its controls.
 */
#include "wine_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/utf.h"

extern char** environ;

namespace qb::wine {
namespace {

// An unset PATH counts as empty, so nothing is found; empty entries are passed over rather than
// taken as the current folder.
bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The pointers lead into the strings of texts, so texts must outlive them and stay unchanged until
// exec. The null at the end is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The batch file's echo comes last, so the last marker counts even if the program printed the same
// text itself. A log of "ok\r\nqb-exit=3\r\n" gives output "ok\r\n" and exit code 3, as strtoul
// stops at the \r. With no marker the whole log is the output and exitCodeSeen is not set.
RunResult ParseRun(const std::string& log, bool timedOut) {
  RunResult result;
  result.timedOut = timedOut;
  const std::string marker = "qb-exit=";
  const std::size_t at = log.rfind(marker);
  if (at != std::string::npos) {
    result.exitCodeSeen = true;
    result.exitCode = std::strtoul(log.c_str() + at + marker.size(), nullptr, 10);
    result.output = log.substr(0, at);
  } else {
    result.output = log;
  }
  return result;
}

}  // namespace

fs::path Win32Program(const std::string& name) { return fs::path(QB_WIN32_PROGRAM_DIR) / name; }

// Names the first thing missing, tools before programs; an empty string means that all are there.
std::string MissingForWine(const std::vector<std::string>& programs) {
  for (const char* tool : {"wine", "wineserver", "wineboot", "Xvfb", "import"}) {
    if (!OnPath(tool)) return std::string(tool) + " is not installed (./run setup)";
  }
  for (const auto& program : programs) {
    if (!fs::exists(Win32Program(program))) return Win32Program(program).string() + " is not built (./run build)";
  }
  return "";
}

fs::path OutputFolder() {
  fs::path dir = fs::path(QB_TEST_BINARY_DIR) / "wine-output";
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadUtf16File(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  // A byte order mark FF FE is skipped and not required. The bytes are taken as little-endian
  // pairs, 41 00 being U+0041, and an odd byte at the end is dropped.
  std::size_t start = bytes.compare(0, 2, "\xFF\xFE") == 0 ? 2 : 0;
  std::u16string text;
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return Utf16ToUtf8(text);
}

// ---- Child -----------------------------------------------------------------

Child& Child::operator=(Child&& other) noexcept {
  // The process held so far is ended before the new one is taken over. The other's pid_ becomes
  // -1, so that its destructor does not kill the process that now belongs here.
  if (this != &other) {
    Kill();
    pid_ = other.pid_;
    output_ = std::move(other.output_);
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { Kill(); }

// The negative pid signals the whole process group that Spawn made, so the process's own children
// go too, and waitpid then reaps the process. The guard matters: with pid_ 0 the signal would go
// to the tests' own group.
void Child::Kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Does not block. The status of a process reaped here is kept in status_, since it can be
// collected only once and a later Wait still has to hand it out.
bool Child::Exited() {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

// True if the process ended by itself, false if its group was killed at the deadline. The status
// is the raw one of waitpid, to be read with WIFEXITED and WEXITSTATUS.
bool Child::Wait(int seconds, int* status) {
  if (pid_ <= 0) {
    *status = status_;
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (pid_ > 0) {
    // Asked before the deadline is looked at, so a process that has already ended is not reported
    // as timed out, even with seconds at 0.
    const pid_t done = ::waitpid(pid_, status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, status, 0);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Child::Output() const { return ReadFile(output_); }

// ---- WineSession ---------------------------------------------------------------

std::vector<std::string> WineSession::Environment() const {
  std::vector<std::string> env;
  // The inherited values are dropped first, so that no name stands in the list twice. The "="
  // belongs to the match: DISPLAY= does not catch a longer name that begins the same.
  auto ours = [](const std::string& entry) {
    for (const char* name : {"WINEPREFIX=", "WINEDEBUG=", "DISPLAY=", "WINEARCH=", "WINEDLLOVERRIDES="}) {
      if (entry.rfind(name, 0) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!ours(*e)) env.push_back(*e);
  }
  env.push_back("WINEPREFIX=" + prefix_.string());
  env.push_back("WINEDEBUG=-all");
  env.push_back("WINEARCH=win32");
  // No Mono or Gecko download prompts in a fresh prefix.
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  // Empty until Xvfb has reported its number.
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  return env;
}

Child WineSession::Spawn(const std::vector<std::string>& argv, const fs::path& output) const {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment();
  // Close-on-exec drops only this descriptor; the copies that dup2 makes as 1 and 2 stay open in
  // the program.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A program that reads its input gets end of file at once instead of waiting on the terminal.
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    auto a = Pointers(args);
    auto e = Pointers(env);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(fd);
  // Set on both sides of the fork, because either may run first; the group has to exist before
  // Kill or Wait signals it.
  if (pid > 0) ::setpgid(pid, pid);
  return Child(pid, output);
}

// Each failure sets *error and returns null through the comma operator. The unique_ptr then
// destroys the half-made session, and Stop clears away what there is; logs are quoted into *error
// before that, while the folder still exists.
std::unique_ptr<WineSession> WineSession::Start(std::string* error, int bootSeconds) {
  std::unique_ptr<WineSession> session(new WineSession());
  std::string pattern = (fs::temp_directory_path() / "qb-wine-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return *error = "cannot make a temporary folder", nullptr;
  session->root_ = pattern;
  session->prefix_ = session->root_ / "prefix";

  // Xvfb picks a free display itself and writes its number to the pipe.
  int pipeFds[2];
  // The write end must stay open across exec, as Xvfb is given its number on the command line.
  if (::pipe(pipeFds) != 0) return *error = "pipe failed", nullptr;
  const pid_t xvfb = ::fork();
  if (xvfb == 0) {
    ::setpgid(0, 0);
    ::close(pipeFds[0]);
    const int log = ::open((session->root_ / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    const std::string fd = std::to_string(pipeFds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Stored before anything below can fail, so that Stop ends Xvfb on those returns too.
  session->xvfb_ = xvfb;
  std::string number;
  pollfd p{pipeFds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so only the newline completes it. The short poll lets the
  // loop look at the deadline again.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[16];
      const ssize_t got = ::read(pipeFds[0], buf, sizeof buf);
      // End of file: this process has closed its own write end, so an Xvfb that quits early ends
      // the wait here rather than at the deadline.
      if (got <= 0) break;
      number.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(pipeFds[0]);
  if (number.find('\n') == std::string::npos) {
    return *error = "Xvfb did not start: " + ReadFile(session->root_ / "xvfb.log"), nullptr;
  }
  // "99\n" becomes ":99". Processes spawned from here on get it as DISPLAY.
  session->display_ = ":" + number.substr(0, number.find('\n'));

  Child boot = session->Spawn({"wineboot", "-i"}, session->root_ / "wineboot.log");
  int status = 0;
  if (!boot.Wait(bootSeconds, &status)) {
    return *error = "wineboot -i did not finish within " + std::to_string(bootSeconds) + " s", nullptr;
  }
  // Whether the boot worked is judged by the system folder, not by wineboot's exit status.
  if (!fs::exists(session->DriveC() / "windows/system32")) {
    return *error = "wineboot -i made no prefix: " + ReadFile(session->root_ / "wineboot.log"), nullptr;
  }
  // Without a window manager on the display, Wine draws the frames and
  // captions itself only for windows it does not hand to one.
  RunResult unmanaged = session->Tool({"reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"}, 60);
  if (unmanaged.timedOut || unmanaged.exitCode != 0) {
    return *error = "reg add for the X11 driver failed: " + unmanaged.output, nullptr;
  }
  return session;
}

WineSession::~WineSession() { Stop(); }

// The order matters: the prefix's Wine processes go first, while their display is still up, then
// Xvfb, and the folder last, since it holds the prefix and the log of this very step. A prefix
// that was never made needs no wineserver call.
void WineSession::Stop() {
  if (!prefix_.empty() && fs::exists(prefix_)) {
    Child kill = Spawn({"wineserver", "-k"}, root_ / "wineserver-k.log");
    int status = 0;
    kill.Wait(30, &status);
  }
  if (xvfb_ > 0) {
    ::kill(-xvfb_, SIGTERM);
    ::waitpid(xvfb_, nullptr, 0);
    xvfb_ = -1;
  }
  // The variable's presence is enough, whatever its value, to keep the prefix and logs for a look
  // afterwards.
  if (!root_.empty() && !std::getenv("QB_WINE_KEEP")) {
    // With an error code remove_all does not throw for a file it cannot delete, which matters as
    // the destructor comes through here.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::string WineSession::WindowsPath(const std::string& relativeToC) {
  std::string path = "C:\\" + relativeToC;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The command line goes into a batch file as it stands, so cmd expands % and its other special
// characters in it. The last line echoes the exit code for ParseRun to find. The running number
// gives each run its own script and log.
Child WineSession::Start(const std::string& windowsCwd, const std::string& commandLine) {
  const int n = ++runs_;
  fs::create_directories(DriveC() / "qbtest");
  const std::string script = "run-" + std::to_string(n) + ".bat";
  std::ofstream bat(DriveC() / "qbtest" / script, std::ios::binary);
  bat << "@echo off\r\n"
      << "if not exist \"" << windowsCwd << "\" mkdir \"" << windowsCwd << "\"\r\n"
      << "cd /d \"" << windowsCwd << "\"\r\n"
      << commandLine << "\r\n"
      << "echo qb-exit=%ERRORLEVEL%\r\n";
  // Closed before the spawn, so that cmd finds the whole script on disk.
  bat.close();
  return Spawn({"wine", "cmd", "/c", "C:\\qbtest\\" + script}, root_ / ("run-" + std::to_string(n) + ".log"));
}

// The exit code comes from the marker in the log. Without one, after a timeout or a crash of cmd,
// say, the raw wait status is added to the output; there an exit with 1 reads 256.
RunResult WineSession::Finish(Child& child, int seconds) {
  int status = 0;
  const bool done = child.Wait(seconds, &status);
  RunResult result = ParseRun(child.Output(), !done);
  if (!result.exitCodeSeen) result.output += "\n(wine ended with status " + std::to_string(status) + ")";
  return result;
}

RunResult WineSession::Run(const std::string& windowsCwd, const std::string& commandLine, int seconds) {
  Child child = Start(windowsCwd, commandLine);
  return Finish(child, seconds);
}

// Goes without a batch file, so the exit code is what the wait status holds, its low 8 bits: 256
// would arrive as 0. The log is left whole, with no marker to cut off.
RunResult WineSession::Tool(const std::vector<std::string>& arguments, int seconds) {
  std::vector<std::string> argv{"wine"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Child child = Spawn(argv, root_ / ("tool-" + std::to_string(++runs_) + ".log"));
  int status = 0;
  RunResult result;
  result.timedOut = !child.Wait(seconds, &status);
  result.output = child.Output();
  if (!result.timedOut && WIFEXITED(status)) {
    result.exitCodeSeen = true;
    result.exitCode = static_cast<unsigned long>(WEXITSTATUS(status));
  }
  return result;
}

bool WineSession::Screenshot(const fs::path& png) {
  Child child = Spawn({"import", "-display", display_, "-window", "root", png.string()},
                      root_ / "import.log");
  int status = 0;
  return child.Wait(30, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(png);
}

bool WineSession::SetWindowsVersion(const std::string& version) {
  RunResult r = Tool({"winecfg", "-v", version}, 60);
  return !r.timedOut && r.exitCodeSeen && r.exitCode == 0;
}

}  // namespace qb::wine

namespace qb::wine {
namespace {

// key=value pairs; a value in double quotes may hold blanks and \" \\ \n \r.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  // The record's first word is skipped. From control id=3 text="a \"b\"" come id as 3 and text as
  // a "b". A line without a blank gives no fields.
  std::size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          // Only n and r have a meaning of their own; any other character after a backslash stands
          // for itself, which covers the quote and the backslash.
          value += line[i] == 'n' ? '\n' : line[i] == 'r' ? '\r' : line[i];
        } else {
          value += line[i];
        }
      }
      ++i;
    } else {
      const std::size_t end = line.find(' ', i);
      value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      // At the last value this is npos, which ends the loop.
      i = end;
    }
    fields[key] = value;
  }
  return fields;
}

// Base 0 takes hex with 0x as well as decimal: "0x10" is 16. A missing key counts as 0, just like
// a value of 0.
long Number(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 0);
}

}  // namespace

// The pointer leads into controls and holds only while that vector is unchanged; null if no
// control has the id.
const ProbeControl* ProbeSnapshot::Control(int id) const {
  for (const auto& c : controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// A snapshot line opens a new entry, and the window, units and control lines after it fill that
// entry. Lines before the first snapshot and lines of other kinds are ignored, so other output may
// stand in between.
std::vector<ProbeSnapshot> ParseProbeSnapshots(const std::string& output) {
  std::vector<ProbeSnapshot> snapshots;
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Otherwise the \r would end up in an unquoted value at the end of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("snapshot ", 0) == 0) {
      snapshots.emplace_back();
      continue;
    }
    if (snapshots.empty()) continue;
    ProbeSnapshot& s = snapshots.back();
    const auto f = Fields(line);
    if (line.rfind("window ", 0) == 0) {
      s.title = f.count("title") ? f.at("title") : "";
      s.windowClass = f.count("class") ? f.at("class") : "";
      s.visible = Number(f, "visible") != 0;
      // Read unsigned, since a style with the top bit set, such as 0x80000000, is beyond a 32-bit
      // long.
      s.style = static_cast<unsigned long>(std::strtoul(f.count("style") ? f.at("style").c_str() : "0", nullptr, 0));
      s.exStyle = static_cast<unsigned long>(std::strtoul(f.count("exstyle") ? f.at("exstyle").c_str() : "0", nullptr, 0));
      const std::string client = f.count("client") ? f.at("client") : "0,0";
      s.clientWidth = std::strtol(client.c_str(), nullptr, 10);
      // For "320,200" the comma is at 3, so the height is read from 4 on; the width stopped at the
      // comma by itself.
      s.clientHeight = std::strtol(client.c_str() + client.find(',') + 1, nullptr, 10);
    } else if (line.rfind("units ", 0) == 0) {
      s.unitsX4 = Number(f, "x4");
      s.unitsY8 = Number(f, "y8");
    } else if (line.rfind("control ", 0) == 0) {
      ProbeControl c;
      c.id = static_cast<int>(Number(f, "id"));
      c.windowClass = f.count("class") ? f.at("class") : "";
      c.text = f.count("text") ? f.at("text") : "";
      c.x = Number(f, "x");
      c.y = Number(f, "y");
      c.width = Number(f, "width");
      c.height = Number(f, "height");
      c.visible = Number(f, "visible") != 0;
      c.enabled = Number(f, "enabled") != 0;
      c.style = static_cast<unsigned long>(std::strtoul(f.count("style") ? f.at("style").c_str() : "0", nullptr, 0));
      s.controls.push_back(c);
    }
  }
  return snapshots;
}

}  // namespace qb::wine
