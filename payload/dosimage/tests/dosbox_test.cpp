// AUTOEXEC.BAT run for real by a DOS emulator (DOSBox, headless), with
// tiny logging programs in place of FINDRAMD.EXE, SXU_4168.EXE, CYCLE.EXE
// and COMMAND.COM. A test folder is drive A:; the RAM disk is another test
// folder mounted at the letter the script should pick. What the script
// leaves on A: for Windows (QBSTART.TXT, QBRESULT.TXT) is read from the
// folder afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "payload/dosimage/tests/tools.h"

namespace qb::dosimage::testing {
namespace {

constexpr int kDosboxSeconds = 60;
const std::vector<std::string> kCopiedToRamDisk = {"AUTOEXEC.BAT", "COMMAND.COM", "CYCLE.EXE", "FINDRAMD.EXE",
                                                   "SXU_4168.EXE"};
constexpr char kNoFile[] = "(absent)";

fs::path Stub(const std::string& name) { return fs::path(QB_DOSIMAGE_STUB_DIR) / name; }

std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string FileText(const fs::path& path) { return fs::exists(path) ? ReadText(path) : kNoFile; }

// The variables a batch file left, from the output of "set".
std::string Variable(const std::string& setOutput, const std::string& name) {
  for (const std::string& line : SplitLines(setOutput)) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return "(unset)";
}

// What A: and the machine hold when the script starts.
struct StartState {
  int findramd = 3;             // the exit code of findramd
  int tool = 0;                 // the exit code of the firmware tool
  std::vector<char> drives{};   // letters mounted on empty folders, as RAM disk candidates
  std::string earlierMarker{};  // A:\QBSTART.TXT already there; empty: none
  std::string earlierResult{};  // A:\QBRESULT.TXT already there; empty: none
};

struct ScriptRun {
  std::vector<std::string> log;  // A:\RUN.LOG, one line per stub run
  std::string screen;            // what the script wrote to the screen
  std::string variables;         // "set" right after the script
  std::string marker;            // A:\QBSTART.TXT afterwards, or kNoFile
  std::string result;            // A:\QBRESULT.TXT afterwards, or kNoFile
};

class AutoexecInDosbox : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = FreshFolder();
  }

  // Runs AUTOEXEC.BAT on `setup`, in folders named after `name`. The
  // script runs twice, in two fresh emulators: once in a second shell
  // whose screen output goes to a file, once called from the start-up batch
  // so that the variables it leaves can be listed (this emulator does not
  // go on after a CALL inside a second shell). Both runs must log the same
  // and leave the same files on A:.
  ScriptRun RunScript(const std::string& name, const StartState& state) {
    ScriptRun run;
    const fs::path screen = Session(name, "screen", state,
                                    "y:\\command.com /c a:\\autoexec.bat > b:\\SCREEN.TXT\n");
    run.log = SplitLines(ReadText(screen / "a" / "RUN.LOG"));
    run.screen = ReadText(screen / "b" / "SCREEN.TXT");
    run.marker = FileText(screen / "a" / "QBSTART.TXT");
    run.result = FileText(screen / "a" / "QBRESULT.TXT");
    const fs::path variables = Session(name, "variables", state, "call a:\\autoexec.bat\nset > b:\\VARS.TXT\n");
    run.variables = ReadText(variables / "b" / "VARS.TXT");
    EXPECT_EQ(SplitLines(ReadText(variables / "a" / "RUN.LOG")), run.log);
    EXPECT_EQ(FileText(variables / "a" / "QBSTART.TXT"), run.marker);
    EXPECT_EQ(FileText(variables / "a" / "QBRESULT.TXT"), run.result);
    EXPECT_FALSE(run.variables.empty()) << "the variables were not listed";
    return run;
  }

  fs::path root_;

  // The folders of the run that captured the screen: drive A:, and RAM disk `drive`.
  fs::path AFolder(const std::string& name) { return root_ / name / "screen" / "a"; }
  fs::path RamFolder(const std::string& name, char drive) { return root_ / name / "screen" / std::string(1, drive); }

 private:
  // One emulator run: A: holds the script and the stub tools, B: takes the
  // results, and `commands` follow the mounts.
  fs::path Session(const std::string& name, const std::string& kind, const StartState& state,
                   const std::string& commands) {
    const fs::path base = root_ / name / kind;
    const fs::path a = base / "a", b = base / "b", home = base / "home";
    for (const fs::path& p : {a, b, home}) fs::create_directories(p);
    WriteBytes(a / "AUTOEXEC.BAT", ReadBytes(SourceFolder() / "AUTOEXEC.BAT"));
    WriteBytes(a / "CONFIG.SYS", ReadBytes(SourceFolder() / "CONFIG.SYS"));
    WriteBytes(a / "FINDRAMD.EXE", ReadBytes(Stub("findramd_" + std::to_string(state.findramd) + ".com")));
    WriteBytes(a / "SXU_4168.EXE", ReadBytes(Stub("sxu_4168_" + std::to_string(state.tool) + ".com")));
    WriteBytes(a / "CYCLE.EXE", ReadBytes(Stub("cycle.com")));
    WriteBytes(a / "COMMAND.COM", ReadBytes(Stub("command.com")));
    if (!state.earlierMarker.empty()) WriteText(a / "QBSTART.TXT", state.earlierMarker);
    if (!state.earlierResult.empty()) WriteText(a / "QBRESULT.TXT", state.earlierResult);

    // The emulator's own drive moves from Z: to Y:, so that Z: can be a RAM
    // disk. RAMDRIVE starts with a stale value that the script must replace
    // or clear.
    std::string conf =
        "[sdl]\noutput=surface\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
        "[autoexec]\n"
        "mount -z y\n"
        "mount a " + a.string() + "\n"
        "mount b " + b.string() + "\n";
    for (char drive : state.drives) {
      const fs::path ram = base / std::string(1, drive);
      fs::create_directories(ram);
      conf += std::string("mount ") + drive + " " + ram.string() + "\n";
    }
    conf += "set RAMDRIVE=Q:\na:\n" + commands + "exit\n";
    WriteText(base / "dosbox.conf", conf);

    CommandResult r = RunCommand("cd " + Quote(base) + " && HOME=" + Quote(home) +
                                 " SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout " +
                                 std::to_string(kDosboxSeconds) + " dosbox -conf " + Quote(base / "dosbox.conf"));
    EXPECT_EQ(r.exitCode, 0) << "dosbox did not end by itself:\n" << r.output;
    return base;
  }
};

// The log lines of the stubs when the script has found RAM disk `d` ("C:").
std::string ToolLine(const std::string& d, const std::string& files) {
  return "sxu_4168|" + d + "\\SXU_4168.EXE|" + d + "||RAMDRIVE=" + d + "|COMSPEC=" + d + "\\command.com|" + files;
}
std::string CycleLine(const std::string& d, const std::string& files) {
  return "cycle|" + d + "\\CYCLE.EXE|" + d + "|30|RAMDRIVE=" + d + "|COMSPEC=" + d + "\\command.com|" + files;
}
const std::string kFindramdLine = "findramd|A:\\FINDRAMD.EXE|A:||RAMDRIVE=Q:|COMSPEC=Y:\\COMMAND.COM|";

TEST_F(AutoexecInDosbox, ExitCodesOfFindramdChooseTheRamDisk) {
  const struct {
    int code;
    char drive;
  } cases[] = {{3, 'C'}, {4, 'D'}, {26, 'Z'}};
  for (const auto& c : cases) {
    SCOPED_TRACE("findramd exit code " + std::to_string(c.code));
    const std::string name = "findramd" + std::to_string(c.code);
    const std::string d = std::string(1, c.drive) + ":";
    const ScriptRun run = RunScript(name, {.findramd = c.code, .drives = {c.drive}});

    // The tools ran in order, the last two from the RAM disk, with the
    // environment the script promised them.
    const std::vector<std::string> expected = {
        kFindramdLine,
        ToolLine(d, "QBSTART.TXT"),
        CycleLine(d, "QBSTART.TXT QBRESULT.TXT"),
    };
    EXPECT_EQ(run.log, expected);
    EXPECT_EQ(FileNames(RamFolder(name, c.drive)), kCopiedToRamDisk);
    for (const std::string& file : kCopiedToRamDisk) {
      SCOPED_TRACE(file);
      EXPECT_EQ(ReadBytes(RamFolder(name, c.drive) / file), ReadBytes(AFolder(name) / file));
    }
    EXPECT_EQ(run.screen, "") << "the script wrote to the screen";
    EXPECT_EQ(Variable(run.variables, "RAMDRIVE"), d);
    EXPECT_EQ(Variable(run.variables, "COMSPEC"), d + "\\command.com");
  }
}

// The marker is on A: when the tool starts, the result when the restart
// tool starts, each one line; the exit code is exact over the whole byte
// (each digit's edges, and the tests that must stay at or below 255).
TEST_F(AutoexecInDosbox, TheToolsExitCodeIsWrittenToAExactly) {
  for (int code : {0, 1, 7, 9, 10, 99, 100, 199, 200, 249, 250, 255}) {
    SCOPED_TRACE("firmware tool exit code " + std::to_string(code));
    const ScriptRun run = RunScript("tool" + std::to_string(code), {.tool = code, .drives = {'C'}});
    EXPECT_EQ(run.log, (std::vector<std::string>{kFindramdLine, ToolLine("C:", "QBSTART.TXT"),
                                                 CycleLine("C:", "QBSTART.TXT QBRESULT.TXT")}));
    EXPECT_EQ(run.marker, "STARTED\r\n");
    EXPECT_EQ(run.result, "RESULT " + std::to_string(code) + "\r\n");
    EXPECT_EQ(run.screen, "");
    // The script's own variables are gone again.
    for (const char* variable : {"QBH", "QBT", "QBO"}) {
      EXPECT_EQ(Variable(run.variables, variable), "(unset)") << variable;
    }
  }
}

TEST_F(AutoexecInDosbox, OtherExitCodesFindNoRamDiskAndRunNothing) {
  for (int code : {2, 27, 255}) {
    SCOPED_TRACE("findramd exit code " + std::to_string(code));
    const std::string name = "findramd" + std::to_string(code);
    // C: and Z: stand ready, so that a code mapped to a drive by mistake
    // would show up there.
    const ScriptRun run = RunScript(name, {.findramd = code, .drives = {'C', 'Z'}});
    EXPECT_EQ(run.log, std::vector<std::string>{kFindramdLine});
    EXPECT_EQ(run.screen, "Unable to locate RAMdisk\r\n");
    EXPECT_EQ(Variable(run.variables, "RAMDRIVE"), "(unset)");
    EXPECT_EQ(Variable(run.variables, "COMSPEC"), "Y:\\COMMAND.COM");
    EXPECT_TRUE(FileNames(RamFolder(name, 'C')).empty());
    EXPECT_TRUE(FileNames(RamFolder(name, 'Z')).empty());
    // The tool never started, so there is no marker, only this path's result.
    EXPECT_EQ(run.marker, kNoFile);
    EXPECT_EQ(run.result, "RESULT NORAMDISK\r\n");
  }
}

// The PC came back into the update after it had run (on Windows XP the boot
// menu's default stays on it until someone picks Windows): nothing runs but
// the restart tool, from A: since there is no RAM disk yet, and A: keeps
// the first result.
TEST_F(AutoexecInDosbox, AResultAlreadyOnARunsOnlyTheRestart) {
  const struct {
    const char* name;
    std::string marker, result;
  } cases[] = {{"after7", "STARTED\r\n", "RESULT 7\r\n"}, {"afternoramdisk", "", "RESULT NORAMDISK\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptRun run =
        RunScript(c.name, {.drives = {'C'}, .earlierMarker = c.marker, .earlierResult = c.result});
    const std::string files = c.marker.empty() ? "QBRESULT.TXT" : "QBSTART.TXT QBRESULT.TXT";
    EXPECT_EQ(run.log, std::vector<std::string>{"cycle|A:\\CYCLE.EXE|A:|30|RAMDRIVE=Q:|COMSPEC=Y:\\COMMAND.COM|" +
                                                files});
    EXPECT_EQ(run.screen,
              "The firmware update has already run: A:\\QBRESULT.TXT holds its result.\r\n"
              "It is not run a second time. Choose Windows in the boot menu.\r\n");
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.marker, c.marker.empty() ? kNoFile : c.marker);
    EXPECT_TRUE(FileNames(RamFolder(c.name, 'C')).empty());
    EXPECT_EQ(Variable(run.variables, "RAMDRIVE"), "Q:") << "the RAM disk steps did not run";
  }
}

// A marker without a result: the last start was cut short before the tool
// returned (power lost, a hung tool). Only a result stops the tool, so it
// runs again and this time its result is kept.
TEST_F(AutoexecInDosbox, AMarkerWithoutAResultRunsTheToolAgain) {
  const ScriptRun run = RunScript("marker", {.tool = 1, .drives = {'C'}, .earlierMarker = "STARTED\r\n"});
  EXPECT_EQ(run.log, (std::vector<std::string>{"findramd|A:\\FINDRAMD.EXE|A:||RAMDRIVE=Q:|COMSPEC=Y:\\COMMAND.COM|"
                                               "QBSTART.TXT",
                                               ToolLine("C:", "QBSTART.TXT"),
                                               CycleLine("C:", "QBSTART.TXT QBRESULT.TXT")}));
  EXPECT_EQ(run.marker, "STARTED\r\n");
  EXPECT_EQ(run.result, "RESULT 1\r\n");
}

}  // namespace
}  // namespace qb::dosimage::testing
