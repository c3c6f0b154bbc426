// AUTOEXEC.BAT run for real by a DOS emulator (DOSBox, headless), with
// tiny logging programs in place of FINDRAMD.EXE, SXU_4168.EXE, CYCLE.EXE
// and COMMAND.COM. A test folder is drive A:; the RAM disk is another test
// folder mounted at the letter the script should pick.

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

fs::path Stub(const std::string& name) { return fs::path(QB_DOSIMAGE_STUB_DIR) / name; }

std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The variables a batch file left, from the output of "set".
std::string Variable(const std::string& setOutput, const std::string& name) {
  for (const std::string& line : SplitLines(setOutput)) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return "(unset)";
}

struct ScriptRun {
  std::vector<std::string> log;  // A:\RUN.LOG, one line per stub run
  std::string screen;            // what the script wrote to the screen
  std::string variables;         // "set" right after the script
};

class AutoexecInDosbox : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = FreshFolder();
  }

  // Runs AUTOEXEC.BAT with findramd exiting with `code`; `drives` are the
  // letters mounted on empty folders, as RAM disk candidates. The script
  // runs twice, in two fresh emulators: once in a second shell whose screen
  // output goes to a file, once called from the start-up batch so that the
  // variables it leaves can be listed (this emulator does not go on after
  // a CALL inside a second shell). Both runs must log the same.
  ScriptRun RunScript(int code, const std::vector<char>& drives) {
    ScriptRun run;
    const fs::path screen = Session(code, "screen", drives,
                                    "y:\\command.com /c a:\\autoexec.bat > b:\\SCREEN.TXT\n");
    run.log = SplitLines(ReadText(screen / "a" / "RUN.LOG"));
    run.screen = ReadText(screen / "b" / "SCREEN.TXT");
    const fs::path variables = Session(code, "variables", drives, "call a:\\autoexec.bat\nset > b:\\VARS.TXT\n");
    run.variables = ReadText(variables / "b" / "VARS.TXT");
    EXPECT_EQ(SplitLines(ReadText(variables / "a" / "RUN.LOG")), run.log);
    EXPECT_FALSE(run.variables.empty()) << "the variables were not listed";
    return run;
  }

  fs::path root_;

  // The folder of the run that captured the screen, where RAM disk `drive` was.
  fs::path RamFolder(int code, char drive) { return root_ / std::to_string(code) / "screen" / std::string(1, drive); }

 private:
  // One emulator run: A: holds the script and the stub tools, B: takes the
  // results, and `commands` follow the mounts.
  fs::path Session(int code, const std::string& kind, const std::vector<char>& drives,
                   const std::string& commands) {
    const fs::path base = root_ / std::to_string(code) / kind;
    const fs::path a = base / "a", b = base / "b", home = base / "home";
    for (const fs::path& p : {a, b, home}) fs::create_directories(p);
    WriteBytes(a / "AUTOEXEC.BAT", ReadBytes(SourceFolder() / "AUTOEXEC.BAT"));
    WriteBytes(a / "CONFIG.SYS", ReadBytes(SourceFolder() / "CONFIG.SYS"));
    WriteBytes(a / "FINDRAMD.EXE", ReadBytes(Stub("findramd_" + std::to_string(code) + ".com")));
    WriteBytes(a / "SXU_4168.EXE", ReadBytes(Stub("sxu_4168.com")));
    WriteBytes(a / "CYCLE.EXE", ReadBytes(Stub("cycle.com")));
    WriteBytes(a / "COMMAND.COM", ReadBytes(Stub("command.com")));

    // The emulator's own drive moves from Z: to Y:, so that Z: can be a RAM
    // disk. RAMDRIVE starts with a stale value that the script must replace
    // or clear.
    std::string conf =
        "[sdl]\noutput=surface\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
        "[autoexec]\n"
        "mount -z y\n"
        "mount a " + a.string() + "\n"
        "mount b " + b.string() + "\n";
    for (char drive : drives) {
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

TEST_F(AutoexecInDosbox, ExitCodesOfFindramdChooseTheRamDisk) {
  const struct {
    int code;
    char drive;
  } cases[] = {{3, 'C'}, {4, 'D'}, {26, 'Z'}};
  for (const auto& c : cases) {
    SCOPED_TRACE("findramd exit code " + std::to_string(c.code));
    const std::string d = std::string(1, c.drive) + ":";
    const ScriptRun run = RunScript(c.code, {c.drive});

    // The tools ran in order, the last two from the RAM disk, with the
    // environment the script promised them.
    const std::vector<std::string> expected = {
        "findramd|A:\\FINDRAMD.EXE|A:||RAMDRIVE=Q:|COMSPEC=Y:\\COMMAND.COM",
        "sxu_4168|" + d + "\\SXU_4168.EXE|" + d + "||RAMDRIVE=" + d + "|COMSPEC=" + d + "\\command.com",
        "cycle|" + d + "\\CYCLE.EXE|" + d + "|30|RAMDRIVE=" + d + "|COMSPEC=" + d + "\\command.com",
    };
    EXPECT_EQ(run.log, expected);
    EXPECT_EQ(FileNames(RamFolder(c.code, c.drive)), kCopiedToRamDisk);
    for (const std::string& name : kCopiedToRamDisk) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ReadBytes(RamFolder(c.code, c.drive) / name),
                ReadBytes(root_ / std::to_string(c.code) / "screen" / "a" / name));
    }
    EXPECT_EQ(run.screen, "") << "the script wrote to the screen";
    EXPECT_EQ(Variable(run.variables, "RAMDRIVE"), d);
    EXPECT_EQ(Variable(run.variables, "COMSPEC"), d + "\\command.com");
  }
}

TEST_F(AutoexecInDosbox, OtherExitCodesFindNoRamDiskAndRunNothing) {
  for (int code : {2, 27, 255}) {
    SCOPED_TRACE("findramd exit code " + std::to_string(code));
    // C: and Z: stand ready, so that a code mapped to a drive by mistake
    // would show up there.
    const ScriptRun run = RunScript(code, {'C', 'Z'});
    EXPECT_EQ(run.log, std::vector<std::string>{"findramd|A:\\FINDRAMD.EXE|A:||RAMDRIVE=Q:|COMSPEC=Y:\\COMMAND.COM"});
    EXPECT_EQ(run.screen, "Unable to locate RAMdisk\r\n");
    EXPECT_EQ(Variable(run.variables, "RAMDRIVE"), "(unset)");
    EXPECT_EQ(Variable(run.variables, "COMSPEC"), "Y:\\COMMAND.COM");
    EXPECT_TRUE(FileNames(RamFolder(code, 'C')).empty());
    EXPECT_TRUE(FileNames(RamFolder(code, 'Z')).empty());
  }
}

}  // namespace
}  // namespace qb::dosimage::testing
