/*
 * Keeps a simulated Windows machine in a folder of the host and runs the launcher against it
 * inside the test process. SetUp derives two sibling folders from one root: dir_ holds the
 * machine, scratch_ carries bytes in and out of it. Run builds a command line, opens the machine
 * and hands both to RunOn, which returns the exit code and the dialog's final state. The helpers
 * keep no open platform between calls, so state passes from one to the next through dir_.
 */
#include "launcher/tests/launcher_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/main_dialog.h"
#include "testbed/sim/json.h"
#include "testbed/support/scratch.h"

namespace qb::launcher::testing {

namespace fs = std::filesystem;

std::string Narrow(const std::u16string& text) { return sim::ToUtf8(text); }

sim::DialogPress Press(sim::DialogPress::Key key) {
  sim::DialogPress p;
  p.key = key;
  return p;
}

sim::DialogPress PressWhen(sim::DialogPress::Key key, int id, const std::u16string& text) {
  sim::DialogPress p = Press(key);
  p.whenTextId = id;
  p.whenText = text;
  return p;
}

sim::DialogPress PressWhenFile(sim::DialogPress::Key key, const std::u16string& windowsPath) {
  sim::DialogPress p = Press(key);
  p.whenFile = windowsPath;
  return p;
}

void LauncherMachine::SetUp() {
  const fs::path root = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  dir_ = (root / "machine").string();
  scratch_ = (root / "scratch").string();
  fs::create_directories(scratch_);
  MakeMachine();
}

void LauncherMachine::TearDown() {}

void LauncherMachine::MakeMachine(const sim::Knobs& knobs) {
  // Starting from an empty folder lets a test call this again with other knobs. Files put on the
  // machine before that call are gone, so knobs come first and files after.
  fs::remove_all(dir_);
  const std::string error = sim::CreateMachine(dir_, knobs);
  ASSERT_EQ(error, "");
  MakeFolder(kWork);
}

std::unique_ptr<Platform> LauncherMachine::Open(const std::u16string& commandLine,
                                                const std::u16string& currentDirectory) {
  sim::ProcessStart start;
  start.commandLine = commandLine;
  start.currentDirectory = currentDirectory;
  // SleepsOf filters by program path, so a test that reads the launcher's pauses has to name this
  // same path.
  start.programPath = u"C:\\Downloads\\StellixHDUpdate.exe";
  return sim::OpenMachine(dir_, start);
}

RunResult LauncherMachine::Run(const std::u16string& arguments,
                               const std::vector<sim::DialogPress>& script,
                               const std::u16string& workingFolder) {
  std::u16string commandLine = u"StellixHDUpdate.exe";
  if (!arguments.empty()) commandLine += u" " + arguments;
  // The platform is destroyed when Run returns, so its handles are closed by the time a test reads
  // the log.
  const std::unique_ptr<Platform> platform = Open(commandLine, workingFolder);
  return RunOn(*platform, commandLine, script);
}

// `commandLine` is the whole line with the program's name in front, since the launcher gets it
// unchanged. Run turns "/s" into "StellixHDUpdate.exe /s" before it calls this.
RunResult LauncherMachine::RunOn(Platform& platform, const std::u16string& commandLine,
                                 const std::vector<sim::DialogPress>& script) {
  sim::HeadlessDialogOptions options;
  options.machineDir = dir_;
  options.script = script;
  options.idleLimit = std::chrono::milliseconds(20000);
  sim::HeadlessDialogHost host(options);
  StellixHDUpdateApp app(platform, host, commandLine);
  RunResult result;
  result.exitCode = app.Run();
  result.view = host.state();
  return result;
}

void LauncherMachine::Put(const std::u16string& windowsPath, const std::string& bytes) {
  const std::string host = scratch_ + "/put";
  {
    // The inner block closes the stream, and so writes out its buffer, before PutFile reads the
    // file. Binary mode keeps line ends as given.
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(sim::PutFile(dir_, host, windowsPath), "") << Narrow(windowsPath);
}

std::optional<std::string> LauncherMachine::Get(const std::u16string& windowsPath) {
  const std::string host = scratch_ + "/get";
  fs::remove(host);
  // An empty string means success. Any error, a missing file included, becomes nullopt.
  if (!sim::GetFile(dir_, windowsPath, host).empty()) return std::nullopt;
  std::ifstream in(host, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void LauncherMachine::MakeFolder(const std::u16string& windowsPath) {
  const auto platform = Open();
  const WinError error = platform->files().CreateDirectory(windowsPath);
  ASSERT_TRUE(error == kErrorSuccess || error == kErrorAlreadyExists) << error;
}

bool LauncherMachine::Exists(const std::u16string& windowsPath) {
  const auto platform = Open();
  std::uint32_t attributes = 0;
  return platform->files().GetFileAttributes(windowsPath, &attributes) == kErrorSuccess;
}

void LauncherMachine::ConfigureInstaller(const std::string& config, const std::u16string& folder) {
  Put(folder + u"\\TestSetup.cfg", config);
}

std::vector<std::u16string> LauncherMachine::LogLines(const std::u16string& folder) {
  std::vector<std::u16string> lines;
  const std::u16string path = folder.back() == u'\\' ? folder : folder + u"\\";
  const std::optional<std::string> bytes = Get(path + u"StellixVaultmarkInstallerLog.txt");
  if (!bytes) {
    ADD_FAILURE() << "no launcher log in " << Narrow(folder);
    return lines;
  }
  EXPECT_GE(bytes->size(), 2u);
  EXPECT_EQ(bytes->substr(0, 2), std::string("\xFF\xFE", 2)) << "the log starts with FF FE";
  EXPECT_EQ(bytes->size() % 2, 0u);
  std::u16string text;
  // Joins two bytes, the low one first: 41 00 becomes 0041h. The casts to unsigned char stop a
  // byte of 80h or more from being sign-extended into the other half.
  for (std::size_t i = 2; i + 1 < bytes->size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                         (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(u"\r\n", at);
    if (end == std::u16string::npos) {
      ADD_FAILURE() << "the log's last line has no CR LF: " << Narrow(text.substr(at));
      break;
    }
    const std::u16string line = text.substr(at, end - at);
    // `end` is the first CR LF pair after `at`, so what this can still find is a CR or LF standing
    // alone.
    EXPECT_EQ(line.find_first_of(u"\r\n"), std::u16string::npos)
        << "a bare CR or LF inside " << Narrow(line);
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

bool LauncherMachine::WaitForFile(const std::u16string& windowsPath, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!Exists(windowsPath)) {
    // The file is looked for before the clock, so even zero seconds allow one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::uint32_t> LauncherMachine::SleepsOf(const std::u16string& program) {
  std::vector<std::uint32_t> sleeps;
  for (const sim::SleepRecord& s : sim::ReadSleeps(dir_)) {
    if (s.program == program) sleeps.push_back(s.milliseconds);
  }
  return sleeps;
}

std::vector<std::string> LauncherMachine::Consoles() {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/ui.json");
  std::stringstream text;
  text << in.rdbuf();
  sim::Json json;
  std::string error;
  // A missing ui.json reads as empty text. Text that does not parse gives the same empty list as a
  // machine without console records.
  if (!sim::Json::Parse(text.str(), &json, &error)) return out;
  for (const sim::Json& record : json.get("consoles").items()) {
    out.push_back(record.get("console").asString(""));
  }
  return out;
}

}  // namespace qb::launcher::testing
