// The launcher program itself, started on simulated machines as a real
// process: its whole exit code, its dialog as DIR/dialog.json shows it, the
// presses from DIR/dialog_script.json, and its echo of the progress lines.

#include <gtest/gtest.h>

#include "launcher/resource.h"
#include "launcher/tests/launcher_fixture.h"

namespace qb::launcher::testing {
namespace {

using Key = sim::DialogPress::Key;

constexpr char16_t kProgram[] = u"C:\\Downloads\\StellixHDUpdate.exe";

class LauncherProcessTest : public LauncherMachine {
 protected:
  void SetUp() override {
    LauncherMachine::SetUp();
    MakeFolder(u"C:\\Downloads");
    ASSERT_EQ(sim::PutFile(dir_, QB_LAUNCHER_TEST_PAYLOAD, kProgram), "");
  }

  struct Outcome {
    std::uint32_t exitCode = 0;
    std::string output;  // what the program wrote to its standard output
    sim::DialogViewState view;
  };

  // Starts the launcher from `workingFolder` and waits for its end. With
  // `capture` its standard output goes to a pipe that is read to its end.
  Outcome Start(const std::u16string& arguments, const std::vector<sim::DialogPress>& script,
                bool capture = true, const std::u16string& workingFolder = kWork) {
    Outcome outcome;
    EXPECT_EQ(sim::WriteDialogScript(dir_, script), "");
    const auto platform = Open();
    Processes& processes = platform->processes();
    Handles& handles = platform->handles();
    Handle readEnd, writeEnd;
    EXPECT_EQ(processes.CreatePipe(&readEnd, &writeEnd, /*inheritable=*/true, 0), kErrorSuccess);
    StartupInfo startup;
    startup.flags = capture ? kStartfUseStdHandles : 0;
    startup.standardOutput = writeEnd;
    startup.standardError = writeEnd;
    ProcessInformation process;
    std::u16string commandLine = u"StellixHDUpdate.exe";
    if (!arguments.empty()) commandLine += u" " + arguments;
    const WinError started = processes.CreateProcess(kProgram, commandLine, /*inheritHandles=*/true,
                                                     0, workingFolder, startup, &process);
    EXPECT_EQ(started, kErrorSuccess);
    handles.CloseHandle(writeEnd);
    if (started != kErrorSuccess) return outcome;
    char buffer[4096];
    std::uint32_t got = 0;
    while (platform->files().ReadFile(readEnd, buffer, sizeof buffer, &got) == kErrorSuccess &&
           got > 0) {
      outcome.output.append(buffer, got);
    }
    handles.CloseHandle(readEnd);
    EXPECT_EQ(handles.WaitForSingleObject(process.process, kInfinite), kWaitObject0);
    processes.GetExitCodeProcess(process.process, &outcome.exitCode);
    handles.CloseHandle(process.process);
    handles.CloseHandle(process.thread);
    const std::optional<sim::DialogViewState> view = sim::ReadDialogView(dir_);
    EXPECT_TRUE(view.has_value());
    if (view) outcome.view = *view;
    return outcome;
  }
};

TEST_F(LauncherProcessTest, SilentRunEndsByItselfWith3010) {
  const Outcome run = Start(u"/s", {});
  EXPECT_EQ(run.exitCode, 3010u);
  EXPECT_TRUE(run.view.created);
  EXPECT_TRUE(run.view.ended);
  EXPECT_FALSE(run.view.everVisible);
  EXPECT_EQ(run.view.result, 3010);
  EXPECT_EQ(run.output, "dialog ended: 3010\n");
  EXPECT_EQ(LogLines().back(), u"Update executed successfully.");
  // The extracted installer really ran from the working folder.
  EXPECT_EQ(Get(u"C:\\Work\\TestSetupRun.txt"), "Setup.exe -s\nC:\\Work\n");
}

TEST_F(LauncherProcessTest, ScriptedCloseAndTheEchoedLines) {
  ConfigureInstaller("exit=15\n");
  const Outcome run = Start(u"", {Press(Key::kClose)});
  EXPECT_EQ(run.exitCode, 15u);
  EXPECT_TRUE(run.view.everVisible);
  EXPECT_EQ(run.view.control(IDC_STATUS)->text, u"The system is not on AC power.");
  EXPECT_TRUE(run.view.control(IDC_PROMPT)->visible);
  EXPECT_TRUE(run.view.control(IDC_CLOSE)->enabled);
  EXPECT_FALSE(run.view.control(IDOK)->enabled);
  EXPECT_EQ(run.view.presses, std::vector<std::string>{"close"});
  EXPECT_NE(run.output.find("status: Checking for administrator credentials...\n"
                            "detail: Admin credentials were found\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("status: The system is not on AC power.\n"), std::string::npos);
  EXPECT_NE(run.output.find("prompt: Press the \"Close\" button to exit.\n"), std::string::npos);
  EXPECT_NE(run.output.find("dialog ended: 15\n"), std::string::npos);
}

TEST_F(LauncherProcessTest, WholeExitCodeReachesTheStarter) {
  ConfigureInstaller("exit=3221225477\n");  // C0000005h
  const Outcome run = Start(u"-s", {});
  EXPECT_EQ(run.exitCode, 0xC0000005u);
}

TEST_F(LauncherProcessTest, EscapeDuringTheInstallerEndsWithTwoAndLeavesItRunning) {
  // Waits run at 1/20 of real time: the launcher's 120 s are 6 s, the
  // installer's 4 minutes 12 s. Escape comes once the installer has written
  // its first file, so it always meets the launcher in its wait.
  sim::Knobs knobs;
  knobs.waitTimeScale = 0.05;
  MakeMachine(knobs);
  MakeFolder(u"C:\\Downloads");
  ASSERT_EQ(sim::PutFile(dir_, QB_LAUNCHER_TEST_PAYLOAD, kProgram), "");
  ConfigureInstaller("exit=0\nhold=240000\n");
  // Not captured: the installer would hold the pipe open until its end.
  const Outcome run =
      Start(u"", {PressWhenFile(Key::kEscape, u"C:\\Work\\TestSetupRun.txt")}, /*capture=*/false);
  EXPECT_EQ(run.exitCode, 2u);
  EXPECT_EQ(run.view.result, 2);
  // Nothing after the installer's start was reported or logged.
  EXPECT_EQ(LogLines().back(), u"executing: C:\\Work\\Setup.exe -s");
  EXPECT_TRUE(WaitForFile(u"C:\\Work\\TestSetupRun.txt"));
  EXPECT_FALSE(Exists(u"C:\\Work\\TestSetupDone.txt"));
  EXPECT_TRUE(WaitForFile(u"C:\\Work\\TestSetupDone.txt"));
}

}  // namespace
}  // namespace qb::launcher::testing
