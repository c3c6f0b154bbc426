// One Wine machine for a test program: a fresh prefix in a temporary
// folder, its own Xvfb display, and the win32 build's programs run in it
// with a time limit each. The prefix's Wine server is ended (wineserver -k)
// and Xvfb stopped when the session ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qb::wine {

namespace fs = std::filesystem;

// The win32 build's programs and the host tools the sessions need.
fs::path Win32Program(const std::string& name);  // out/win32/bin/NAME
// Why Wine tests cannot run here (Wine, Xvfb or a program missing), or "".
std::string MissingForWine(const std::vector<std::string>& programs);

struct RunResult {
  bool timedOut = false;
  bool exitCodeSeen = false;
  unsigned long exitCode = 0;  // as Windows reports it, all 32 bits
  std::string output;          // what the Windows command printed
};

// A host process started in the background, ended on destruction.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, fs::path output) : pid_(pid), output_(std::move(output)) {}
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept;
  ~Child();
  // Waits up to `seconds`; false on a time-out (the child is then killed).
  bool Wait(int seconds, int* status);
  // True once the child has ended (without waiting).
  bool Exited();
  std::string Output() const;
  bool running() const { return pid_ > 0; }

 private:
  void Kill();
  pid_t pid_ = -1;
  int status_ = 0;
  fs::path output_;
};

class WineSession {
 public:
  // Makes the prefix (wineboot, at most `bootSeconds`) and the display.
  // Returns null with the reason in `error`.
  static std::unique_ptr<WineSession> Start(std::string* error, int bootSeconds = 180);
  ~WineSession();

  const fs::path& prefix() const { return prefix_; }
  fs::path DriveC() const { return prefix_ / "drive_c"; }
  const std::string& display() const { return display_; }
  // C:\a\b for DriveC()/a/b.
  static std::string WindowsPath(const std::string& relativeToC);

  // Runs `commandLine` through cmd in the Windows folder `windowsCwd` (made
  // if missing), waits at most `seconds`, and reads the exit code as cmd
  // reports it (%ERRORLEVEL%), so codes above 255 arrive whole.
  RunResult Run(const std::string& windowsCwd, const std::string& commandLine, int seconds);
  // Starts the same in the background; the exit code is read by Finish.
  Child Start(const std::string& windowsCwd, const std::string& commandLine);
  RunResult Finish(Child& child, int seconds);
  // Runs a Wine tool directly (reg, winecfg ...), at most `seconds`.
  RunResult Tool(const std::vector<std::string>& arguments, int seconds);

  // A picture of the whole display.
  bool Screenshot(const fs::path& png);
  // Sets the Windows version of the prefix ("winxp", "win7" ...).
  bool SetWindowsVersion(const std::string& version);

 private:
  WineSession() = default;
  std::vector<std::string> Environment() const;
  Child Spawn(const std::vector<std::string>& argv, const fs::path& output) const;
  void Stop();

  fs::path root_;    // the temporary folder
  fs::path prefix_;  // root_/prefix
  std::string display_;
  pid_t xvfb_ = -1;
  int runs_ = 0;
};

// For a test: skips it (GTEST_SKIP) while Wine or one of the win32 `programs`
// is missing, else starts a session into `session`, with a fatal failure
// when it does not start. A caller that goes on returns while `session`
// stays null.
void StartSessionForTest(const std::vector<std::string>& programs, std::unique_ptr<WineSession>* session);

// The folder where a test keeps what it wants a reader to see (pictures,
// logs): wine-output in the test's own build folder, QB_TEST_BINARY_DIR.
fs::path OutputFolder(const fs::path& testFolder);

std::string ReadFile(const fs::path& path);
// A UTF-16LE file (with or without FF FE) as UTF-8.
std::string ReadUtf16File(const fs::path& path);

}  // namespace qb::wine

namespace qb::wine {

// What qb_wine_probe printed about one window ("snapshot N" and its lines).
struct ProbeControl {
  int id = 0;
  std::string windowClass, text;
  long x = 0, y = 0, width = 0, height = 0;
  bool visible = false, enabled = false;
  unsigned long style = 0;
};
struct ProbeSnapshot {
  std::string title, windowClass;
  bool visible = false;
  unsigned long style = 0, exStyle = 0;
  long clientWidth = 0, clientHeight = 0;
  long unitsX4 = 0, unitsY8 = 0;  // pixels for 4 horizontal and 8 vertical dialog units
  std::vector<ProbeControl> controls;
  const ProbeControl* Control(int id) const;
  // Dialog units to pixels, as MapDialogRect rounds them.
  long X(long units) const { return (units * unitsX4 * 2 + 4) / 8; }
  long Y(long units) const { return (units * unitsY8 * 2 + 8) / 16; }
};
std::vector<ProbeSnapshot> ParseProbeSnapshots(const std::string& output);

}  // namespace qb::wine
