// `machine boot`: follow the boot configuration in QEMU, then play the next
// Windows start.

#include "machine/boot.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "bootchain/tests/harness/process.h"
#include "bootchain/tests/harness/qemu.h"
#include "machine/bootmgr_layout.h"
#include "testbed/sim/next_start.h"
#include "qb/codepage.h"
#include "sim.h"

namespace qb::machine {

namespace {

using Clock = std::chrono::steady_clock;
using bootharness::Qemu;
using bootharness::ScreenText;

// A guest that resets the machine (a real DOS's restart tool) ends QEMU
// under -no-reboot; it is started again this often at most.
constexpr int kMaxResets = 3;

// Texts on the guest's screen that mark the phases.
constexpr char kStandInShown[] = "Stand-in boot program";
constexpr char kRestartNotice[] = "The system will restart after";

// A second QMP monitor of our own: it holds the guest still while its
// screen is pictured, so that no picture catches a scroll half done; the
// screendump itself is quick, the PNG files are made after the run.
class PictureMonitor {
 public:
  explicit PictureMonitor(std::filesystem::path socket) : socket_(std::move(socket)) {}
  ~PictureMonitor() {
    if (fd_ >= 0) close(fd_);
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
  }
  PictureMonitor(const PictureMonitor&) = delete;
  PictureMonitor& operator=(const PictureMonitor&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  // Pauses and resumes the guest; false when the monitor cannot be reached.
  bool Stop() { return Simple(R"({"execute":"stop"})"); }
  bool Continue() { return Simple(R"({"execute":"cont"})"); }

  // Writes the display to `ppm`; false when the monitor cannot be reached.
  bool Dump(const std::filesystem::path& ppm) {
    if (!Connect()) return false;
    std::string reply;
    return Command(R"({"execute":"screendump","arguments":{"filename":")" + Escaped(ppm.string()) + R"("}})",
                   &reply) &&
           reply.find("\"return\"") != std::string::npos;
  }

 private:
  bool Simple(const std::string& json) {
    std::string reply;
    return Connect() && Command(json, &reply) && reply.find("\"return\"") != std::string::npos;
  }

  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  bool Connect() {
    if (fd_ >= 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return false;
    }
    fd_ = fd;
    std::string line;
    if (!Command("", &line) || !Command(R"({"execute":"qmp_capabilities"})", &line)) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  // Sends a command (none: just the greeting) and reads its answer line,
  // passing over event lines.
  bool Command(const std::string& json, std::string* reply) {
    if (!json.empty()) {
      std::string line = json + "\n";
      if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.find("\"event\"") == std::string::npos) {
          *reply = line;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path socket_;
  int fd_ = -1;
  std::string buffer_;
};

// Whether QEMU ends within a moment: its monitor closes a little before the
// process is gone, so a failed look at the guest may just mean it ended.
bool EndsSoon(Qemu& qemu) {
  for (int i = 0; i < 40 && qemu.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return !qemu.Running();
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0;
}

std::string Fixed1(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// The screen as the terminal shows it: code page 437 to UTF-8, control
// bytes and empty cells as blanks.
std::string Printable(const std::string& row) {
  std::string bytes = row;
  for (char& c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  std::u16string wide;
  if (!MultiByteToUtf16(kCodePageUsOem, bytes, wide)) return bytes;
  return sim::ToUtf8(wide);
}

// Raw rows, 80 code-page-437 bytes each (zero cells as blanks), for files.
std::string RawScreen(const ScreenText& screen) {
  std::string out;
  for (int r = 0; r < ScreenText::kRows; ++r) {
    for (int c = 0; c < ScreenText::kColumns; ++c) {
      std::uint8_t ch = screen.Character(r, c);
      out.push_back(ch == 0 ? ' ' : static_cast<char>(ch));
    }
    out.push_back('\n');
  }
  return out;
}

// What the guest writes through the BIOS video services, followed as it
// grows: SeaBIOS mirrors every character to a serial port, so nothing that
// scrolls past or is cleared is lost. Each finished line is printed as it
// comes and the whole text is kept, across the guest's restarts.
class TranscriptFollower {
 public:
  TranscriptFollower(bool echo, Clock::time_point start) : echo_(echo), start_(start) {}

  // A new QEMU run begins with an empty mirror.
  void NewRun() {
    before_ += current_;
    current_.clear();
    if (!before_.empty() && before_.back() != '\n') before_ += '\n';
    printed_ = before_.size();
  }

  void Poll(const Qemu& qemu) {
    current_ = qemu.Transcript();
    const std::string all = Text();
    for (std::size_t end = all.find('\n', printed_); end != std::string::npos; end = all.find('\n', printed_)) {
      if (echo_) Say("| " + Printable(all.substr(printed_, end - printed_)));
      printed_ = end + 1;
    }
    for (const char* text : {kStandInShown, kRestartNotice}) {
      if (!marks_.count(text) && all.find(text) != std::string::npos) marks_[text] = Clock::now() - start_;
    }
  }

  // The rest of an unfinished last line, once the run is over.
  void Flush() {
    const std::string all = Text();
    if (echo_ && printed_ < all.size()) Say("| " + Printable(all.substr(printed_)));
    printed_ = all.size();
  }

  std::string Text() const { return before_ + current_; }
  // When a text first appeared, measured from the start.
  std::optional<Clock::duration> FirstSeen(const std::string& text) const {
    auto it = marks_.find(text);
    if (it == marks_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool echo_;
  Clock::time_point start_;
  std::string before_;   // the runs before this one
  std::string current_;  // this run's mirror so far
  std::size_t printed_ = 0;
  std::map<std::string, Clock::duration> marks_;
};

// Pictures of the screen for people: one of each screen that stays for a
// moment, saved as text (code page 437) and as a PNG. The transcript, not
// these, is the record of what the guest wrote.
class ScreenPictures {
 public:
  explicit ScreenPictures(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void SetMonitor(PictureMonitor* monitor) { monitor_ = monitor; }

  // The PNG files of the pictures taken; call once QEMU has ended.
  void Convert(const std::filesystem::path& log) {
    for (const auto& [ppm, png] : pending_) {
      std::optional<int> status =
          bootharness::RunProgram({"convert", ppm.string(), png.string()}, log, std::chrono::seconds(30));
      std::error_code ignored;
      if (status == 0) std::filesystem::remove(ppm, ignored);
      if (status != 0) Say("boot: convert could not make " + png.string() + " (see " + log.string() + ")");
    }
    pending_.clear();
  }

  void Look(Qemu& qemu) {
    // Read with the guest held, so that no scroll is caught half done.
    const bool held = monitor_ && monitor_->Stop();
    std::optional<ScreenText> read;
    try {
      read = qemu.Screen();
    } catch (...) {
      if (held) monitor_->Continue();
      throw;
    }
    std::string text = read->Flat();
    if (text == last_) {
      if (!taken_ && !Blank(*read)) Take(*read);
    } else {
      last_ = std::move(text);
      taken_ = false;
    }
    if (held) monitor_->Continue();
  }

  int count() const { return count_; }
  static constexpr auto kInterval = std::chrono::milliseconds(200);

 private:
  static bool Blank(const ScreenText& screen) { return screen.Text().empty(); }

  void Take(const ScreenText& screen) {
    taken_ = true;
    char name[32];
    std::snprintf(name, sizeof name, "screen-%02d", ++count_);
    const auto base = folder_ / name;
    std::ofstream(base.string() + ".txt", std::ios::binary) << RawScreen(screen);
    const std::filesystem::path ppm = base.string() + ".ppm", png = base.string() + ".png";
    if (monitor_ && monitor_->Dump(ppm)) pending_.emplace_back(ppm, png);
  }

  std::filesystem::path folder_;
  PictureMonitor* monitor_ = nullptr;
  std::string last_;
  bool taken_ = false;
  int count_ = 0;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending_;
};

struct GuestRun {
  bool backInWindows = false;
  std::string failure;
  Clock::duration total{};
  std::optional<Clock::duration> toStandIn, toRestartNotice;
  int screens = 0;
};

GuestRun RunGuest(const BootOptions& options, const std::filesystem::path& disk,
                  const std::filesystem::path& screens) {
  GuestRun run;
  const auto start = Clock::now();
  TranscriptFollower transcript(options.echoScreens, start);
  ScreenPictures pictures(screens);
  const std::filesystem::path work = std::filesystem::path(options.dir) / "qemu";
  std::filesystem::create_directories(work);
  // The pictures become PNG files and the transcript is saved once QEMU has
  // ended, whichever way.
  struct AtEnd {
    ScreenPictures& pictures;
    TranscriptFollower& transcript;
    std::filesystem::path work;
    ~AtEnd() {
      transcript.Flush();
      std::ofstream(work / "transcript.txt", std::ios::binary) << transcript.Text();
      pictures.Convert(work / "convert.log");
    }
  } atEnd{pictures, transcript, work};
  for (int boot = 0; boot <= kMaxResets; ++boot) {
    const auto left = options.timeLimit - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    if (left.count() <= 0) break;
    PictureMonitor monitor(std::filesystem::temp_directory_path() /
                           ("qb-boot-" + std::to_string(getpid()) + "-" + std::to_string(boot) + ".sock"));
    bootharness::QemuOptions qemuOptions{
        .disk = disk, .floppy = {}, .work_dir = work, .time_limit = left, .memory_mb = 32,
        .extra_args = {"-qmp", "unix:" + monitor.socket().string() + ",server=on,wait=off"}};
    transcript.NewRun();
    Qemu qemu(qemuOptions);
    pictures.SetMonitor(&monitor);
    const auto deadline = Clock::now() + left;
    auto nextLook = Clock::now() + ScreenPictures::kInterval;
    bool timedOut = false;
    while (qemu.Running()) {
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      transcript.Poll(qemu);
      if (Clock::now() >= nextLook) {
        nextLook = Clock::now() + ScreenPictures::kInterval;
        try {
          pictures.Look(qemu);
        } catch (const std::runtime_error&) {
          // QEMU may end between the check and the look at its memory.
          if (!EndsSoon(qemu)) throw;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    transcript.Poll(qemu);
    pictures.SetMonitor(nullptr);
    run.total = Clock::now() - start;
    run.screens = pictures.count();
    run.toStandIn = transcript.FirstSeen(kStandInShown);
    run.toRestartNotice = transcript.FirstSeen(kRestartNotice);
    if (timedOut) {
      run.failure = "the guest did not come back to the boot manager within " +
                    std::to_string(options.timeLimit.count()) + " s (what it wrote: " +
                    (work / "transcript.txt").string() + ")";
      return run;
    }
    std::optional<int> code = qemu.DebugExitCode();
    if (code == static_cast<int>(layout::kBootmgrExitWindows)) {
      run.backInWindows = true;
      return run;
    }
    if (code == static_cast<int>(layout::kBootmgrExitDiskError)) {
      run.failure = "the stand-in boot manager met a disk error (COM1: " + work.string() + "/serial.log)";
      return run;
    }
    if (!code && qemu.ExitStatus() == 0) {
      transcript.Flush();
      Say("boot: the guest reset the machine; it starts again");
      continue;
    }
    run.failure = "QEMU ended with status " + std::to_string(qemu.ExitStatus().value_or(-1)) +
                  (code ? " (debug-exit code " + std::to_string(*code) + ")" : "") + "; see " + work.string();
    return run;
  }
  run.failure = "the guest kept resetting the machine";
  return run;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "machine: %s\n", message.c_str());
  return 1;
}

}  // namespace

const char kBootHelp[] =
    "boot DIR [--screens FOLDER] [--time-limit SECONDS] [--no-next-start] [--quiet]\n"
    "         [--timings FILE]\n"
    "             restarts the machine: reads its boot configuration as the Windows\n"
    "             loaders do (5.x: the default of c:\\boot.ini; 6.x and later: the first\n"
    "             entry of the Boot Manager's one-time sequence, which is consumed), finds\n"
    "             the boot-sector file on C: in DIR/disk.img, arms a stand-in boot\n"
    "             manager in the MBR's code area to start its first sector once, and\n"
    "             boots the disk in QEMU. Every line the guest writes through the BIOS\n"
    "             is printed as it comes (\"| \" before it) and kept in\n"
    "             DIR/qemu/transcript.txt; each screen that stays a moment is pictured\n"
    "             as screen-NN.txt (code page 437) and screen-NN.png in FOLDER (default\n"
    "             DIR/screens). --quiet prints none of the guest's lines. QEMU's logs go\n"
    "             to DIR/qemu. When the guest restarts into\n"
    "             \"Windows\" the MBR's code is put back and the next Windows start is\n"
    "             played: delayed deletions, then the RunOnce commands. --timings writes\n"
    "             \"name milliseconds\" lines of the phases. Default time limit 240 s.\n";

std::string ParseBootOptions(const std::vector<std::string>& args, BootOptions* options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (a == "--screens") {
      if (!value(&options->screens)) return "--screens needs a folder";
    } else if (a == "--timings") {
      if (!value(&options->timings)) return "--timings needs a file";
    } else if (a == "--time-limit") {
      std::string text;
      if (!value(&text)) return "--time-limit needs a number of seconds";
      char* end = nullptr;
      long seconds = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end || seconds <= 0 || seconds > 3600) return "--time-limit: 1 to 3600 seconds, not " + text;
      options->timeLimit = std::chrono::seconds(seconds);
    } else if (a == "--no-next-start") {
      options->nextStart = false;
    } else if (a == "--quiet") {
      options->echoScreens = false;
    } else {
      return "boot: unexpected argument " + a;
    }
  }
  return "";
}

int Boot(const BootOptions& options) {
  namespace fs = std::filesystem;
  const fs::path disk = fs::path(options.dir) / "disk.img";
  std::map<std::string, long long> timings;
  auto writeTimings = [&] {
    if (options.timings.empty()) return;
    std::ofstream out(options.timings);
    for (const auto& [name, ms] : timings) out << name << ' ' << ms << '\n';
  };
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };

  if (!fs::exists(disk)) {
    return Fail(disk.string() + " missing: this machine has no disk, so nothing can boot");
  }
  // Look first, consume only once the start can go ahead.
  BootChoice choice;
  std::string error = ReadBootChoice(options.dir, /*consume=*/false, &choice);
  if (!error.empty()) return Fail(error);
  for (const auto& note : choice.notes) Say("boot: " + note);

  bool played = false;
  if (choice.file.empty()) {
    Say("boot: nothing of ours to start: Windows starts");
  } else {
    FileOnDisk file;
    error = LocateFile(disk.string(), choice.file, &file);
    if (!error.empty()) return Fail(error);
    Say("boot: C:" + sim::ToUtf8(choice.file) + " (" + sim::ToUtf8(file.shortPath) + ", " +
        std::to_string(file.size) + " bytes) begins at sector " + std::to_string(file.firstSector) +
        " (cluster " + std::to_string(file.firstCluster) + " of the partition at sector " +
        std::to_string(file.partitionFirstSector) + ")");
    if (choice.source == BootChoice::Source::kBootManager) {
      BootChoice consumed;
      error = ReadBootChoice(options.dir, /*consume=*/true, &consumed);
      if (!error.empty()) return Fail(error);
      if (consumed.file != choice.file) return Fail("the boot configuration changed while it was read");
      Say("boot: the one-time boot sequence was consumed");
    }

    Sector original{};
    error = ReadMbr(disk.string(), &original);
    if (!error.empty()) return Fail(error);
    error = WriteMbr(disk.string(), ArmedBootManager(original, file.firstSector, choice.description));
    if (!error.empty()) return Fail(error);

    const fs::path screens = options.screens.empty() ? fs::path(options.dir) / "screens" : fs::path(options.screens);
    std::error_code ignored;
    fs::remove_all(screens, ignored);
    fs::create_directories(screens);
    Say("boot: QEMU starts the disk (screens in " + screens.string() + ")");
    GuestRun run;
    try {
      run = RunGuest(options, disk, screens);
    } catch (const std::exception& e) {
      run.failure = e.what();
    }

    // The guest may only have cleared its target; the code area goes back
    // to what the disk had, the rest of sector 0 must be as it was.
    Sector after{};
    std::string mbrError = ReadMbr(disk.string(), &after);
    if (mbrError.empty()) {
      if (!std::equal(after.begin() + layout::kBootmgrCodeBytes, after.end(),
                      original.begin() + layout::kBootmgrCodeBytes)) {
        mbrError = "the partition table in sector 0 changed during the boot";
      } else if (run.backInWindows && ArmedTarget(after)) {
        mbrError = "the stand-in boot manager did not clear its one-time target";
      }
      Sector restored = after;
      std::copy_n(original.begin(), layout::kBootmgrCodeBytes, restored.begin());
      std::string e = WriteMbr(disk.string(), restored);
      if (mbrError.empty()) mbrError = e;
    }

    timings["qemu_total"] = ms(run.total);
    if (run.toStandIn) timings["qemu_to_standin"] = ms(*run.toStandIn);
    if (run.toRestartNotice) timings["qemu_to_restart_notice"] = ms(*run.toRestartNotice);
    if (!run.failure.empty()) {
      writeTimings();
      return Fail(run.failure);
    }
    if (!mbrError.empty()) {
      writeTimings();
      return Fail(mbrError);
    }
    Say("boot: the guest restarted into Windows after " + Fixed1(Seconds(run.total)) + " s (" +
        std::to_string(run.screens) + " screen pictures saved)");
    played = true;
  }

  if (!options.nextStart) {
    writeTimings();
    return 0;
  }
  Say("boot: the next Windows start");
  const auto started = Clock::now();
  sim::NextStartReport report;
  error = sim::PlayNextWindowsStart(options.dir, &report, [](const std::string& line) { Say("next start: " + line); });
  timings["next_start"] = ms(Clock::now() - started);
  writeTimings();
  if (!error.empty()) return Fail("the next Windows start: " + error);
  Say("boot: " + std::string(played ? "the update's boot ran; " : "") + "Windows is up (" +
      std::to_string(report.deleted.size()) + " files deleted at restart, " +
      std::to_string(report.runOnce.size()) + " RunOnce commands run)");
  return 0;
}

}  // namespace qb::machine
