// The launcher run in the test process on simulated machines: the checks,
// the extraction, the installer (a real child process), the end states and
// the restart, judged by the dialog's view, the exit code, the log and the
// machine's records.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/resource.h"
#include "launcher/setup_thread.h"
#include "launcher/tests/launcher_fixture.h"
#include "qb/platform.h"

namespace qb::launcher::testing {
namespace {

using Key = sim::DialogPress::Key;
using Lines = std::vector<std::u16string>;

// Has to equal the programPath that LauncherMachine::Open sets, because SleepsOf compares the
// whole string; with any other spelling the lists of pauses come back empty.
constexpr char16_t kLauncher[] = u"C:\\Downloads\\StellixHDUpdate.exe";

// The log of a run on a machine with default knobs, up to the end of the checks. The version line
// depends on those knobs, so a test that sets another Windows version cannot compare its whole log
// with this list or with SuccessfulRun.
const Lines kChecksPassed = {
    u"Logfile opened",
    u"Checking for administrator credentials...",
    u"Admin credentials were found",
    u"Checking Windows version...",
    u"Current Windows version = 6.1",
    u"Windows 2000 or later was found",
    u"Checking system power status...",
    u"System is on AC power",
    u"Checking hard drive model...",
    u"A supported hard disk was found",
};

// The last `n` items, or all of them when there are fewer.
template <class T>
std::vector<T> Tail(const std::vector<T>& items, std::size_t n) {
  // The min keeps the start iterator inside the vector: asking for 3 of 2 items gives both. A log
  // that is too short therefore shows up as a failed comparison instead of reading before the
  // first item.
  return std::vector<T>(items.end() - static_cast<std::ptrdiff_t>(std::min(n, items.size())),
                        items.end());
}

// `a` is taken by value and extended as a copy, so passing the shared constant kChecksPassed
// leaves it unchanged. Calls nest, each result becoming the first argument of the next.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The whole log of a run that ends in success, 17 lines for an ordinary folder. Tests of a restart
// started by the switch append their lines to it, and the test of the OK button expects it
// unextended.
Lines SuccessfulRun(const std::u16string& folder = kWork) {
  Lines cleaning;
  // A folder that ends in a backslash is a drive root, where the launcher does not clean up, so
  // the two cleaning lines are absent and the log has 15 lines. The same test keeps the path below
  // from getting a second backslash: "C:\" gives "C:\Setup.exe", "C:\Work" gives
  // "C:\Work\Setup.exe".
  if (folder.back() != u'\\') cleaning = {u"Cleaning working directory", u"Deleting existing files"};
  const std::u16string setup = (folder.back() == u'\\' ? folder : folder + u"\\") + u"Setup.exe";
  return Concat(Concat(Concat(kChecksPassed, {u"Extracting the installation..."}), cleaning),
                {u"Extracting installation files", u"Running the Stellix HD upgrade utility...",
                 u"executing: " + setup + u" -s", u"Update executed successfully."});
}

// The 15 countdown texts, from 15 down to 01. The dialog's countdown and the worker's use the same
// wording, so tests of both compare with this list.
Lines Countdown() {
  Lines lines;
  for (int n = 15; n >= 1; --n) {
    // Numbers below ten get a leading zero, so 10 is followed by "09", not "9". The u16string
    // around the choice makes the first `+` join strings rather than add two pointers.
    lines.push_back(u"Restarting Windows in " + std::u16string(n < 10 ? u"0" : u"") +
                    sim::FromUtf8(std::to_string(n)) + u" seconds...");
  }
  return lines;
}

std::u16string Text(const sim::DialogViewState& view, int id) {
  const sim::DialogControlState* c = view.control(id);
  // A control missing from the view yields a marker text, so the comparison fails with something
  // readable in its message instead of the test process crashing on a null pointer.
  return c ? c->text : u"<no control>";
}
// Unlike Text, this and Enabled dereference the control directly, so `id` must be one that the
// view holds.
bool Visible(const sim::DialogViewState& view, int id) { return view.control(id)->visible; }
bool Enabled(const sim::DialogViewState& view, int id) { return view.control(id)->enabled; }

class LauncherRunTest : public LauncherMachine {};

// ---- A whole run and its end states ----------------------------------------

TEST_F(LauncherRunTest, SuccessWithoutSwitchesWaitsForCloseAndEndsWith3010) {
  // The press carries no condition, yet the expectations below cover the complete run. They hold
  // only if Close takes effect after the worker has reported success, not while it is still busy.
  const RunResult run = Run(u"", {Press(Key::kClose)});
  EXPECT_EQ(run.exitCode, 3010u);
  EXPECT_TRUE(run.view.everVisible);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"The installation completed successfully.");
  EXPECT_EQ(Text(run.view, IDC_DETAIL), u"You need to reboot for this update to take effect.");
  EXPECT_TRUE(Enabled(run.view, IDOK));
  EXPECT_TRUE(Enabled(run.view, IDC_CLOSE));
  EXPECT_TRUE(Visible(run.view, IDC_PROMPT));
  EXPECT_EQ(Text(run.view, IDC_PROMPT), u"Press \"OK\" to reboot now or \"Close\" to exit.");
  EXPECT_EQ(run.view.presses, std::vector<std::string>{"close"});

  EXPECT_EQ(LogLines(), SuccessfulRun());
  // Every progress text reached the dialog, each followed by its pause.
  const Lines statuses = run.view.TextsOf(IDC_STATUS);
  // Stops the test here when there are too few texts, since the index size() - 2 below would
  // otherwise wrap around to a huge number.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), u"Checking for administrator credentials...");
  EXPECT_EQ(statuses[statuses.size() - 2], u"Running the Stellix HD upgrade utility...");
  EXPECT_EQ(statuses.back(), u"The installation completed successfully.");
  const std::vector<std::uint32_t> sleeps = SleepsOf(kLauncher);
  // SuccessfulRun has 17 lines but 15 pauses are expected, so log lines and pauses do not pair one
  // to one. Adding or removing a progress text in the launcher can change both numbers, and this
  // one has to be counted anew.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 800u), 15);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000u), 1);

  // The installer ran from the working folder with "-s", in a console.
  EXPECT_EQ(Get(u"C:\\Work\\TestSetupRun.txt"), "Setup.exe -s\nC:\\Work\n");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between the two strings would split the macro's arguments.
  EXPECT_EQ(Consoles(), (std::vector<std::string>{"alloc", "free"}));
}

TEST_F(LauncherRunTest, SilentRunPostsNothingPausesNeverShowsAndEndsByItself) {
  // The script asks for the dialog to be shown although the run is silent, so everVisible stays
  // false because the request is turned down and not because nobody asked.
  const RunResult run = Run(u"/s", {Press(Key::kShow)});
  EXPECT_EQ(run.exitCode, 3010u);
  EXPECT_FALSE(run.view.everVisible);
  EXPECT_FALSE(run.view.abandoned);
  // No status or detail text reached the dialog, but all went to the log.
  EXPECT_TRUE(run.view.TextsOf(IDC_STATUS).empty());
  EXPECT_TRUE(run.view.TextsOf(IDC_DETAIL).empty());
  // TextsOf lists the texts that were set during the run, while Text gives what the control holds
  // now. Here that is still the text it started with.
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"[ status text... ]");
  EXPECT_EQ(LogLines(), SuccessfulRun());
  // Compares the complete list: silence drops the fifteen pauses of 800 ms, but the one of 5000 ms
  // stays.
  EXPECT_EQ(SleepsOf(kLauncher), std::vector<std::uint32_t>{5000});
  EXPECT_TRUE(Consoles().empty());
  EXPECT_EQ(Get(u"C:\\Work\\TestSetupRun.txt"), "Setup.exe -s\nC:\\Work\n");
}

TEST_F(LauncherRunTest, SilentDialogStaysHiddenWhenAskedToShow) {
  // The condition names the text the status control starts with. A silent run leaves that text in
  // place, so the condition can be met at any point of the run.
  sim::DialogPress show = PressWhen(Key::kPost, IDC_STATUS, u"[ status text... ]");
  show.message = 0x8007;  // WM_SETUP_SHOW
  const RunResult silent = Run(u"-s", {show, Press(Key::kShow)});
  // A press is recorded once it was made, whether or not the dialog acted on it. This proves that
  // both requests arrived, without which the checks for an invisible dialog would mean nothing.
  EXPECT_EQ(silent.view.presses, (std::vector<std::string>{"post", "show"}));
  EXPECT_FALSE(silent.view.everVisible);
  EXPECT_TRUE(silent.view.visibilityChanges.empty());

  // The same requests show a dialog that is not silent after it was hidden.
  sim::DialogPress hide = Press(Key::kPost);
  // Message numbers from 8000h up to BFFFh are the range Windows leaves to applications, beginning
  // at WM_APP; this one is WM_APP + 6 and the show request WM_APP + 7.
  hide.message = 0x8006;  // WM_SETUP_HIDE
  // Waiting for the text of the second check puts this request after the hide, while the worker is
  // still going on. The run uses the machine the silent one left behind, whose extracted files are
  // cleaned away first.
  sim::DialogPress showAgain = PressWhen(Key::kPost, IDC_STATUS, u"Checking Windows version...");
  showAgain.message = 0x8007;
  const RunResult shown = Run(u"", {hide, showAgain, Press(Key::kClose)});
  EXPECT_EQ(shown.exitCode, 3010u);
  // Shown once initialised, hidden, shown again, and gone at the end.
  EXPECT_EQ(shown.view.visibilityChanges, (std::vector<bool>{true, false, true, false}));
}

TEST_F(LauncherRunTest, OkRestartsAfterTheCountdownOnTheDialog) {
  const RunResult run = Run(u"", {Press(Key::kOk)});
  // The result is IDOK, which is 1 in Windows. It takes the place of the 3010 that Close gives
  // after the same successful installation.
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"Restarting Windows...");
  const Lines details = run.view.TextsOf(IDC_DETAIL);
  // Guards the `end() - 15` below, which would step in front of the first item if fewer texts had
  // been shown.
  ASSERT_GE(details.size(), 15u);
  EXPECT_EQ(Lines(details.end() - 15, details.end()), Countdown());
  EXPECT_FALSE(Enabled(run.view, IDOK));
  EXPECT_FALSE(Enabled(run.view, IDC_CLOSE));
  EXPECT_FALSE(Visible(run.view, IDC_PROMPT));
  // One second apart, on the virtual clock.
  const std::vector<std::uint32_t> sleeps = SleepsOf(kLauncher);
  ASSERT_GE(sleeps.size(), 15u);
  // The round brackets matter: they make fifteen items of 1000, whereas braces would make a list
  // of the two numbers 15 and 1000.
  EXPECT_EQ(std::vector<std::uint32_t>(sleeps.end() - 15, sleeps.end()),
            std::vector<std::uint32_t>(15, 1000));
  // The dialog's countdown is not logged.
  EXPECT_EQ(LogLines(), SuccessfulRun());

  const std::vector<sim::RestartRecord> restarts = sim::ReadRestarts(dir_);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].flags, kEwxReboot);
  EXPECT_EQ(restarts[0].reason, 0u);
  EXPECT_EQ(restarts[0].result, kErrorSuccess);
  const std::vector<sim::PrivilegeRecord> privileges = sim::ReadPrivilegeAdjustments(dir_);
  // One record for switching the privilege on before the restart request and one for switching it
  // off afterwards. The second has attributes 0, so the launcher does not keep the privilege
  // enabled.
  ASSERT_EQ(privileges.size(), 2u);
  EXPECT_EQ(privileges[0].privilege, u"SeShutdownPrivilege");
  EXPECT_EQ(privileges[0].attributes, kSePrivilegeEnabled);
  EXPECT_EQ(privileges[1].attributes, 0u);
  EXPECT_TRUE(sim::ReadMessageBoxTranscript(dir_).empty());
}

TEST_F(LauncherRunTest, RestartSwitchCountsDownOnTheWorkerAndEndsWithZero) {
  // Nothing is pressed, because with the restart switch the dialog ends by itself. The exit code
  // is then 0, not the 3010 of a run that leaves the restart to the user.
  const RunResult run = Run(u"/r");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"The installation completed successfully.");
  EXPECT_FALSE(Enabled(run.view, IDOK));
  EXPECT_FALSE(Visible(run.view, IDC_PROMPT));
  const Lines details = run.view.TextsOf(IDC_DETAIL);
  // The countdown is searched for by its first line because the details of the checks and the
  // extraction stand before it. The fifteen texts from there on must follow each other without a
  // gap.
  const auto first = std::find(details.begin(), details.end(), Countdown().front());
  ASSERT_NE(first, details.end());
  EXPECT_EQ(Lines(first, first + 15), Countdown());
  EXPECT_EQ(LogLines(), Concat(Concat(SuccessfulRun(), {u"Restarting Windows..."}), Countdown()));
  // Each step: the detail's pause, then one second; the dialog waits 3 s.
  const std::vector<std::uint32_t> sleeps = SleepsOf(kLauncher);
  ASSERT_GE(sleeps.size(), 31u);
  std::vector<std::uint32_t> expected = {800};  // after "Restarting Windows..."
  // A shown dialog doubles up the waits: 800 ms for the text and then the full second, so one step
  // takes 1800 ms and fifteen take 27 s. These are recorded sleeps on the virtual clock, not time
  // the test spends.
  for (int n = 0; n < 15; ++n) expected.insert(expected.end(), {800, 1000});
  expected.push_back(3000);
  EXPECT_EQ(std::vector<std::uint32_t>(sleeps.end() - 32, sleeps.end()), expected);
  ASSERT_EQ(sim::ReadRestarts(dir_).size(), 1u);
  EXPECT_EQ(sim::ReadRestarts(dir_)[0].result, kErrorSuccess);
}

TEST_F(LauncherRunTest, SilentRestartSwitchPausesOnlyTheSeconds) {
  // The switches stand here without a slash or dash. The hidden dialog shows that "s" was
  // understood, the exit code 0 and the restart record that "r" was.
  const RunResult run = Run(u"s r");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_FALSE(run.view.everVisible);
  EXPECT_TRUE(run.view.TextsOf(IDC_DETAIL).empty());
  EXPECT_EQ(LogLines(), Concat(Concat(SuccessfulRun(), {u"Restarting Windows..."}), Countdown()));
  // The whole list of a silent run with restart: 5000 after the installer, fifteen times 1000,
  // then 3000, which makes 17 entries. The 800 ms pauses of the previous test are gone because no
  // text is shown.
  std::vector<std::uint32_t> expected = {5000};
  expected.insert(expected.end(), 15, 1000);
  expected.push_back(3000);
  EXPECT_EQ(SleepsOf(kLauncher), expected);
  EXPECT_EQ(sim::ReadRestarts(dir_).size(), 1u);
}

TEST_F(LauncherRunTest, EscapeEndsWithTwoInEveryState) {
  struct Case {
    const char* name;
    std::string installer;
    sim::DialogPress press;
  };
  // The first press has no condition and so comes as early as it can. The others wait for a text
  // that marks their state: the installer's status line, the prompt after a failure, and the
  // prompt after success.
  const Case cases[] = {
      {"at once, while the worker runs", "exit=0\n", Press(Key::kEscape)},
      {"while running the installer", "exit=0\n",
       PressWhen(Key::kEscape, IDC_STATUS, u"Running the Stellix HD upgrade utility...")},
      {"after a failure", "exit=4\n",
       PressWhen(Key::kEscape, IDC_PROMPT, u"Press the \"Close\" button to exit.")},
      {"after success", "exit=0\n",
       PressWhen(Key::kEscape, IDC_PROMPT, u"Press \"OK\" to reboot now or \"Close\" to exit.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case removes the log, the records and the files of the case before.
    // It has to come before ConfigureInstaller, whose file would be deleted with the old machine.
    MakeMachine();
    ConfigureInstaller(c.installer);
    const RunResult run = Run(u"", {c.press});
    // Escape overrides the outcome of the run: it gives 2, the value of IDCANCEL, even where Close
    // would have given 4 after the failure or 3010 after the success.
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_EQ(run.view.presses, std::vector<std::string>{"escape"});
    EXPECT_TRUE(sim::ReadRestarts(dir_).empty());
  }
}

// ---- Failure end states ---------------------------------------------------

TEST_F(LauncherRunTest, FailureWithDetailShowsTheHeadlineAndEndsWithItsCodeOnClose) {
  sim::Knobs knobs;
  // An empty optional stands for a machine without the drive, which differs from a drive whose
  // model is unsupported: that one gives code 104 and names the model.
  knobs.driveModel.reset();  // no first physical drive
  MakeMachine(knobs);
  const RunResult run = Run(u"", {Press(Key::kClose)});
  EXPECT_EQ(run.exitCode, 103u);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"An error occurred...");
  const std::u16string message =
      u"An error occurred while checking the hard drive model. An error occurred enumerating "
      u"the WMI query results to get the drive model.";
  EXPECT_EQ(Text(run.view, IDC_DETAIL), message);
  EXPECT_FALSE(Enabled(run.view, IDOK));
  EXPECT_TRUE(Enabled(run.view, IDC_CLOSE));
  EXPECT_TRUE(Visible(run.view, IDC_PROMPT));
  EXPECT_EQ(Text(run.view, IDC_PROMPT), u"Press the \"Close\" button to exit.");
  // The drive check is the last one, so the log has all earlier lines and "Checking hard drive
  // model...", and the exception takes the place of the final line. What is logged is the detail,
  // not the general headline in the status.
  EXPECT_EQ(LogLines(), Concat(Lines(kChecksPassed.begin(), kChecksPassed.end() - 1),
                               {u"Exception: " + message}));
}

TEST_F(LauncherRunTest, AdministratorFailureIsLoggedOnceAndWritesNoFile) {
  sim::Knobs knobs;
  knobs.administrator = false;
  MakeMachine(knobs);
  const RunResult run = Run(u"", {Press(Key::kClose)});
  EXPECT_EQ(run.exitCode, 100u);
  // A failure without a separate detail puts its own message in the status line and leaves the
  // detail empty. One with a detail shows "An error occurred..." there instead.
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"Admin credentials were not found.");
  EXPECT_EQ(Text(run.view, IDC_DETAIL), u"");
  EXPECT_EQ(LogLines(), (Lines{u"Logfile opened", u"Checking for administrator credentials...",
                               u"Exception: Admin credentials were not found."}));
  // The checks run before the extraction, so a failed check must leave none of the payload in the
  // working folder.
  EXPECT_FALSE(Exists(u"C:\\Work\\Setup.exe"));
  EXPECT_FALSE(Exists(u"C:\\Work\\Setup.ini"));
}

TEST_F(LauncherRunTest, ChecksFailWithTheirCodesAndTexts) {
  struct Case {
    const char* name;
    sim::Knobs knobs;
    std::uint32_t code;  // 0: the checks pass
    std::u16string status;
    std::u16string detail;
  };
  // Starts from the default knobs, which pass every check, and lets the case change what it is
  // about. A failure can then come from that one change alone. The parameter is `auto` because
  // each lambda in the table has its own type.
  const auto with = [](auto change) {
    sim::Knobs k;
    change(k);
    return k;
  };
  // The versions around 5.0 show that the numbers are compared as numbers: 4.90 fails and 10.0
  // passes, although "10" sorts before "5" as text. For the drive, the first 21 characters count
  // and case matters. "STX SK5000MRQV-83C0PN" is exactly 21 long, so " rev 2" after it is ignored,
  // while a blank in front pushes the final N out and the model no longer matches. A character
  // that the ANSI code page lacks turns into "?".
  const Case cases[] = {
      {"not an administrator", with([](sim::Knobs& k) { k.administrator = false; }), 100,
       u"Admin credentials were not found.", u""},
      {"Windows 4.0", with([](sim::Knobs& k) { k.majorVersion = 4, k.minorVersion = 0; }), 101,
       u"Windows 2000 or later was not found.", u""},
      {"Windows 4.90", with([](sim::Knobs& k) { k.majorVersion = 4, k.minorVersion = 90; }), 101,
       u"Windows 2000 or later was not found.", u""},
      {"Windows 5.0", with([](sim::Knobs& k) { k.majorVersion = 5, k.minorVersion = 0; }), 0, u"",
       u""},
      {"Windows 10.0", with([](sim::Knobs& k) { k.majorVersion = 10, k.minorVersion = 0; }), 0,
       u"", u""},
      {"on battery", with([](sim::Knobs& k) { k.acLineStatus = kAcLineOffline; }), 102,
       u"System is not on AC power.", u""},
      {"power line unknown", with([](sim::Knobs& k) { k.acLineStatus = kAcLineUnknown; }), 0, u"",
       u""},
      {"no first physical drive", with([](sim::Knobs& k) { k.driveModel.reset(); }), 103,
       u"An error occurred...",
       u"An error occurred while checking the hard drive model. An error occurred enumerating "
       u"the WMI query results to get the drive model."},
      {"last supported model", with([](sim::Knobs& k) { k.driveModel = u"STX SK2500MRQK-83C14N"; }),
       0, u"", u""},
      {"model in lower case",
       with([](sim::Knobs& k) { k.driveModel = u"stx sk5000mrqv-83c0pn"; }), 104,
       u"This hard disk model is not supported. Model = stx sk5000mrqv-83c0pn", u""},
      {"model after a blank",
       with([](sim::Knobs& k) { k.driveModel = u" STX SK5000MRQV-83C0PN"; }), 104,
       u"This hard disk model is not supported. Model =  STX SK5000MRQV-83C0P", u""},
      {"supported model with more after 21 characters",
       with([](sim::Knobs& k) { k.driveModel = u"STX SK5000MRQV-83C0PN rev 2"; }), 0, u"", u""},
      {"unsupported long model, shown cut",
       with([](sim::Knobs& k) { k.driveModel = u"STX SK9999MRQV-83C0PN-LONGER-NAME"; }), 104,
       u"This hard disk model is not supported. Model = STX SK9999MRQV-83C0PN", u""},
      {"model outside the ANSI code page",
       with([](sim::Knobs& k) { k.driveModel = u"STX SK5000MRQV-83C0P\u0143"; }), 104,
       u"This hard disk model is not supported. Model = STX SK5000MRQV-83C0P?", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine is made anew with the case's knobs, so a Setup.exe from an earlier passing case
    // cannot upset the check below that none was written.
    MakeMachine(c.knobs);
    const RunResult run = Run(u"", {Press(Key::kClose)});
    // Code 0 in the table means that the checks let the run through, and such a run ends with 3010
    // like any other success. The table's texts are not looked at for these cases.
    if (c.code == 0) {
      EXPECT_EQ(run.exitCode, 3010u);
      EXPECT_EQ(Text(run.view, IDC_STATUS), u"The installation completed successfully.");
      continue;
    }
    EXPECT_EQ(run.exitCode, c.code);
    EXPECT_EQ(Text(run.view, IDC_STATUS), c.status);
    EXPECT_EQ(Text(run.view, IDC_DETAIL), c.detail);
    EXPECT_FALSE(Exists(u"C:\\Work\\Setup.exe"));
    const Lines log = LogLines();
    ASSERT_FALSE(log.empty());
    // The log names the most specific text: the detail where there is one, otherwise the status.
    // The brackets are needed because `+` binds tighter than `?:`.
    EXPECT_EQ(log.back(), u"Exception: " + (c.detail.empty() ? c.status : c.detail));
  }
}

TEST_F(LauncherRunTest, VersionLineShowsMajorAndMinor) {
  sim::Knobs knobs;
  knobs.majorVersion = 5;
  knobs.minorVersion = 1;
  MakeMachine(knobs);
  Run(u"/s");
  const Lines log = LogLines();
  // The default machine reports 6.1, so finding 5.1 proves that the line is built from what the
  // machine says. The test looks for this one line because the rest of the log is covered
  // elsewhere.
  EXPECT_NE(std::find(log.begin(), log.end(), u"Current Windows version = 5.1"), log.end());
}

TEST_F(LauncherRunTest, SilentFailureEndsAtOnceWithTheCode) {
  sim::Knobs knobs;
  knobs.acLineStatus = kAcLineOffline;
  MakeMachine(knobs);
  // No press is given: a silent run has to end on a failure without anyone closing the dialog.
  const RunResult run = Run(u"/s");
  EXPECT_EQ(run.exitCode, 102u);
  EXPECT_FALSE(run.view.everVisible);
  EXPECT_FALSE(run.view.abandoned);
  EXPECT_EQ(LogLines().back(), u"Exception: System is not on AC power.");
  // Neither the 800 ms pauses for the texts nor the 5000 ms one of an installer run may appear
  // when a silent run fails in its checks.
  EXPECT_TRUE(SleepsOf(kLauncher).empty());
}

// ---- The log ---------------------------------------------------------------

TEST_F(LauncherRunTest, LogIsReplacedAtEveryRun) {
  // The old file is longer than the log that replaces it. If the launcher wrote over it without
  // cutting it off, the remaining x characters would make LogLines report bad content.
  Put(u"C:\\Work\\StellixVaultmarkInstallerLog.txt", std::string(5000, 'x'));
  // Two runs in a row: a log that was appended to would hold the lines twice, and the comparison
  // with one run's lines would fail.
  Run(u"/s");
  Run(u"/s");
  EXPECT_EQ(LogLines(), SuccessfulRun());
}

TEST_F(LauncherRunTest, ReadOnlyLogLeavesTheRunUnchanged) {
  const std::string old = "an earlier log that cannot be replaced";
  Put(u"C:\\Work\\StellixVaultmarkInstallerLog.txt", old);
  {
    // The platform is confined to this block, so it is closed before the launcher opens the
    // machine. The attribute outlives it because it is kept with the machine in dir_.
    const auto platform = Open();
    ASSERT_EQ(platform->files().SetFileAttributes(u"C:\\Work\\StellixVaultmarkInstallerLog.txt",
                                                  kFileAttributeReadOnly),
              kErrorSuccess);
  }
  const RunResult run = Run(u"/s");
  EXPECT_EQ(run.exitCode, 3010u);
  EXPECT_EQ(Get(u"C:\\Work\\StellixVaultmarkInstallerLog.txt"), old);
  // This is the last name in kPayloadNames, so its presence shows that the extraction went through
  // to the end even though no log could be written.
  EXPECT_TRUE(Exists(u"C:\\Work\\KD60814v.ima"));
}

TEST_F(LauncherRunTest, LongLinesAreWrittenWholeAndTheDestructorClosesTheLog) {
  const std::u16string longLine(300, u'x');
  {
    // The current directory decides where the worker puts its log, and LogLines reads from kWork
    // by default. The worker is declared last and so destroyed first, which lets its destructor
    // write the closing line while the platform and the host still exist.
    const auto platform = Open(u"StellixHDUpdate.exe", kWork);
    sim::HeadlessDialogHost host(sim::HeadlessDialogOptions{});
    SetupThread worker(*platform, host);
    ASSERT_TRUE(worker.logOpen());
    worker.WriteLog(longLine);
    // An empty text must still produce a line of its own, made of CR LF alone. LogLines returns it
    // as an empty string between the long line and the closing one.
    worker.WriteLog(u"");
  }
  EXPECT_EQ(LogLines(), (Lines{u"Logfile opened", longLine, u"", u"Logfile closed"}));
}

// ---- Extraction --------------------------------------------------------------

const char16_t* const kPayloadNames[] = {u"Setup.exe",    u"Setup.ini",   u"Unins.exe",
                                         u"LoadQB.bin",   u"QuillDrv.bin", u"KD60814.ima",
                                         u"KD60814v.ima"};

// What this test program carries as resource `id`.
std::string Resource(Platform& platform, std::uint16_t id) {
  ResourceInfo info;
  ResourceBytes bytes;
  // The second call needs the info that the first one fills in, and `||` makes sure that it is not
  // made after a failed search. The marker text returned then differs from any real payload, so
  // the comparison fails visibly.
  if (platform.resources().FindResource(id, kRtRcData, &info) != kErrorSuccess ||
      platform.resources().LoadResource(info, &bytes) != kErrorSuccess) {
    return "<missing resource>";
  }
  // Builds the string from pointer and size, so zero bytes inside a binary resource do not end it
  // early. It is a copy that does not depend on the platform.
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

TEST_F(LauncherRunTest, ExtractionCleansAnEarlierRunAndLeavesOtherFilesAlone) {
  // The old files are filled with 3000000 bytes, about twice the size of the disk images. Leftover
  // content would show either as a wrong size or as wrong bytes in the comparison with the
  // resources.
  for (const char16_t* name : kPayloadNames) {
    Put(u"C:\\Work\\" + std::u16string(name), std::string(3000000, 'o'));
  }
  Put(u"C:\\Work\\Notes.txt", "keep me");
  // The name begins with that of a payload file, so it would be lost if the cleaning matched by
  // prefix or with a wildcard instead of by exact name.
  Put(u"C:\\Work\\Setup.exe.bak", "keep me too");
  ConfigureInstaller("exit=0\n");

  const RunResult run = Run(u"", {Press(Key::kClose)});
  EXPECT_EQ(run.exitCode, 3010u);
  const Lines details = run.view.TextsOf(IDC_DETAIL);
  EXPECT_NE(std::find(details.begin(), details.end(), u"Cleaning working directory"),
            details.end());
  EXPECT_NE(std::find(details.begin(), details.end(), u"Deleting existing files"), details.end());

  const auto platform = Open();
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(Narrow(kPayloadNames[i]));
    const std::optional<std::string> file = Get(u"C:\\Work\\" + std::u16string(kPayloadNames[i]));
    ASSERT_TRUE(file);
    // The resource ids run from 102 to 108 in the order of kPayloadNames: index 0, Setup.exe, is
    // 102 and index 5, KD60814.ima, is 107. Reordering the names without the resources breaks this
    // pairing.
    const std::string resource = Resource(*platform, static_cast<std::uint16_t>(102 + i));
    EXPECT_EQ(file->size(), resource.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
    // EXPECT_EQ would. The size check before it gives the useful part of the message.
    EXPECT_TRUE(*file == resource);
  }
  // The loop above has asserted that the file is there, so the optional can be dereferenced here
  // and in the next check.
  EXPECT_EQ(Get(u"C:\\Work\\KD60814.ima")->size(), 1474560u);
  EXPECT_TRUE(*Get(u"C:\\Work\\KD60814.ima") == *Get(u"C:\\Work\\KD60814v.ima"));
  EXPECT_EQ(Get(u"C:\\Work\\Notes.txt"), "keep me");
  EXPECT_EQ(Get(u"C:\\Work\\Setup.exe.bak"), "keep me too");
}

TEST_F(LauncherRunTest, DriveRootSkipsTheCleaning) {
  ConfigureInstaller("exit=0\n", u"C:\\");
  // The script is empty and the working folder is the drive root itself, which ends in a
  // backslash. That is the case in which SuccessfulRun leaves out the cleaning lines.
  const RunResult run = Run(u"/s", {}, u"C:\\");
  EXPECT_EQ(run.exitCode, 3010u);
  EXPECT_EQ(LogLines(u"C:\\"), SuccessfulRun(u"C:\\"));
  for (const char16_t* name : kPayloadNames) {
    EXPECT_TRUE(Exists(u"C:\\" + std::u16string(name))) << Narrow(name);
  }
  // The second line of this file is the folder the installer was started in. It keeps the root's
  // backslash, since "C:" alone would mean the current folder of that drive.
  EXPECT_EQ(Get(u"C:\\TestSetupRun.txt"), "Setup.exe -s\nC:\\\n");
}

TEST_F(LauncherRunTest, ReadOnlyLeftoverFailsWithCode6AndStopsTheExtraction) {
  // Unins.exe is the third payload name, which places the failure in the middle: the two files
  // before it must have been written and LoadQB.bin after it must not.
  Put(u"C:\\Work\\Unins.exe", "an old uninstaller");
  {
    const auto platform = Open();
    ASSERT_EQ(platform->files().SetFileAttributes(u"C:\\Work\\Unins.exe", kFileAttributeReadOnly),
              kErrorSuccess);
  }
  const RunResult run = Run(u"", {Press(Key::kClose)});
  // 6 is the Windows code for an invalid handle. The log shows the failure after "Extracting
  // installation files", so the cleaning passes over a file it cannot delete and the run stops
  // when that file is to be written.
  EXPECT_EQ(run.exitCode, 6u);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"An error occurred...");
  EXPECT_EQ(Text(run.view, IDC_DETAIL), u"Extract file failed, file handle is invalid");
  EXPECT_EQ(Get(u"C:\\Work\\Unins.exe"), "an old uninstaller");
  EXPECT_TRUE(Exists(u"C:\\Work\\Setup.exe"));
  EXPECT_TRUE(Exists(u"C:\\Work\\Setup.ini"));
  EXPECT_FALSE(Exists(u"C:\\Work\\LoadQB.bin"));
  // Raised by the extraction, so logged bare and then as the failure.
  EXPECT_EQ(Tail(LogLines(), 3),
            (Lines{u"Extracting installation files", u"Extract file failed, file handle is invalid",
                   u"Exception: Extract file failed, file handle is invalid"}));
}

// ---- The installer run -------------------------------------------------------

TEST_F(LauncherRunTest, InstallerExitCodesBecomeMessagesAndExitCodes) {
  // Codes 1 to 16 have a text of their own; the other codes here give an empty one. Zero is
  // missing because it is the one code that the launcher counts as success.
  const std::pair<std::uint32_t, std::u16string> cases[] = {
      {1, u"This operating system is unsupported."},
      {2, u"There is insufficient memory to complete the operation."},
      {3, u"The Setup.ini file is invalid."},
      {4, u"An error occurred while copying the DOS image and bin files."},
      {5, u"An error occurred while patching the DOS image file."},
      {6, u"The DOS image file is not contiguous."},
      {7, u"The DOS image file appears to be invalid."},
      {8, u"An error occurred while decompressing a compressed image file."},
      {9, u"An error occurred getting file info from the DOS image file."},
      {10, u"The sector size in the DOS image file is invalid."},
      {11, u"An error occurred while calculating the CRC for the DOS image file."},
      {12, u"An error occurred while updating the boot.ini file."},
      {13, u"An error occurred while updating the BCD (boot configuration data)."},
      {14, u"The user is not an administrator."},
      {15, u"The system is not on AC power."},
      {16, u"A unknown error occurred."},
      {17, u""},
      {3010, u""},
      {0xC0000005, u""},  // a crash's code survives whole
  };
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(code);
    // All cases share one machine. The configuration is overwritten here and the launcher replaces
    // its log on each run, so the last two lines belong to the current case.
    ConfigureInstaller("exit=" + std::to_string(code) + "\n");
    const RunResult run = Run(u"", {Press(Key::kClose)});
    // The code is passed on as it is, including 3010. That number is also the launcher's own
    // result after success, so the empty status and the disabled OK button are what tell the two
    // apart.
    EXPECT_EQ(run.exitCode, code);
    EXPECT_EQ(Text(run.view, IDC_STATUS), message);
    EXPECT_EQ(Text(run.view, IDC_DETAIL), u"");
    EXPECT_TRUE(Enabled(run.view, IDC_CLOSE));
    EXPECT_FALSE(Enabled(run.view, IDOK));
    // The message is logged bare by the step that failed and once more with the prefix. For code
    // 17 this leaves an empty line followed by "Exception: " with nothing after it.
    EXPECT_EQ(Tail(LogLines(), 2), (Lines{message, u"Exception: " + message}));
  }
}

// Forward every call to the machine's port; a test's subclass changes one.
class ForwardingFiles : public Files {
 public:
  // Keeps a reference and does not own the port, so the platform that it came from has to outlive
  // the wrapper. Arguments, output pointers and error codes pass through unchanged.
  explicit ForwardingFiles(Files& files) : files_(files) {}
  WinError FindFirstFile(const std::u16string& p, Handle* f, FindData* d) override { return files_.FindFirstFile(p, f, d); }
  WinError GetFileAttributes(const std::u16string& p, std::uint32_t* a) override { return files_.GetFileAttributes(p, a); }
  WinError SetFileAttributes(const std::u16string& p, std::uint32_t a) override { return files_.SetFileAttributes(p, a); }
  WinError CreateDirectory(const std::u16string& p) override { return files_.CreateDirectory(p); }
  WinError RemoveDirectory(const std::u16string& p) override { return files_.RemoveDirectory(p); }
  WinError DeleteFile(const std::u16string& p) override { return files_.DeleteFile(p); }
  WinError CopyFile(const std::u16string& a, const std::u16string& b, bool f) override { return files_.CopyFile(a, b, f); }
  WinError DecryptFile(const std::u16string& a) override { return files_.DecryptFile(a); }
  WinError MoveFileEx(const std::u16string& a, const std::u16string& b, std::uint32_t f) override { return files_.MoveFileEx(a, b, f); }
  WinError GetShortPathName(const std::u16string& p, std::u16string* s) override { return files_.GetShortPathName(p, s); }
  WinError GetFullPathName(const std::u16string& p, std::u16string* s) override { return files_.GetFullPathName(p, s); }
  WinError FindNextFile(Handle f, FindData* d) override { return files_.FindNextFile(f, d); }
  WinError FindClose(Handle f) override { return files_.FindClose(f); }
  WinError CreateFile(const std::u16string& p, std::uint32_t a, std::uint32_t s, std::uint32_t d, std::uint32_t f, Handle* h) override { return files_.CreateFile(p, a, s, d, f, h); }
  WinError ReadFile(Handle h, void* b, std::uint32_t s, std::uint32_t* r) override { return files_.ReadFile(h, b, s, r); }
  WinError WriteFile(Handle h, const void* b, std::uint32_t s, std::uint32_t* w) override { return files_.WriteFile(h, b, s, w); }
  WinError SetFilePointer(Handle h, std::int64_t d, std::uint32_t m, std::uint64_t* p) override { return files_.SetFilePointer(h, d, m, p); }
  WinError GetFileSize(Handle h, std::uint64_t* s) override { return files_.GetFileSize(h, s); }
  WinError SetEndOfFile(Handle h) override { return files_.SetEndOfFile(h); }
  WinError CreateFileMapping(Handle h, std::uint32_t p, std::uint64_t m, Handle* o) override { return files_.CreateFileMapping(h, p, m, o); }
  WinError MapViewOfFile(Handle h, std::uint32_t a, std::uint64_t o, std::size_t b, void** v) override { return files_.MapViewOfFile(h, a, o, b, v); }
  WinError UnmapViewOfFile(void* v) override { return files_.UnmapViewOfFile(v); }
  WinError GetVolumeInformation(const std::u16string& r, VolumeInformation* i) override { return files_.GetVolumeInformation(r, i); }
  WinError GetDiskFreeSpace(const std::u16string& r, DiskFreeSpace* s) override { return files_.GetDiskFreeSpace(r, s); }
  WinError GetCurrentDirectory(std::u16string* p) override { return files_.GetCurrentDirectory(p); }
  WinError SetCurrentDirectory(const std::u16string& p) override { return files_.SetCurrentDirectory(p); }
  WinError GetSystemDirectory(std::u16string* p) override { return files_.GetSystemDirectory(p); }
  WinError GetWindowsDirectory(std::u16string* p) override { return files_.GetWindowsDirectory(p); }
  WinError GetTempPath(std::u16string* p) override { return files_.GetTempPath(p); }
  HResult GetCommonAppDataFolder(bool c, std::u16string* p) override { return files_.GetCommonAppDataFolder(c, p); }

 protected:
  // Protected so that a subclass can reach the machine's port directly from an override, as
  // SetupVanishes does to delete a file before it forwards the search.
  Files& files_;
};

class ForwardingSystem : public System {
 public:
  // The same arrangement as ForwardingFiles, for the system port. A method added to the interface
  // needs a line here too, or, if it is pure virtual, the subclasses can no longer be created.
  explicit ForwardingSystem(System& system) : system_(system) {}
  WinError OpenProcessToken(std::uint32_t a, Handle* t) override { return system_.OpenProcessToken(a, t); }
  WinError GetVersionEx(OsVersionInfo* i) override { return system_.GetVersionEx(i); }
  LangId GetSystemDefaultLangId() override { return system_.GetSystemDefaultLangId(); }
  WinError GetSystemPowerStatus(SystemPowerStatus* s) override { return system_.GetSystemPowerStatus(s); }
  std::uint32_t GetAnsiCodePage() override { return system_.GetAnsiCodePage(); }
  WinError GetEnvironmentVariable(const std::u16string& n, std::u16string* v) override { return system_.GetEnvironmentVariable(n, v); }
  WinError SetEnvironmentVariable(const std::u16string& n, const std::u16string& v, bool r) override { return system_.SetEnvironmentVariable(n, v, r); }
  WinError CheckTokenMembership(const Sid& s, bool* m) override { return system_.CheckTokenMembership(s, m); }
  WinError OpenThreadToken(std::uint32_t a, bool o, Handle* t) override { return system_.OpenThreadToken(a, o, t); }
  WinError GetTokenGroups(Handle t, std::vector<TokenGroup>* g) override { return system_.GetTokenGroups(t, g); }
  WinError GetTokenUser(Handle t, Sid* u) override { return system_.GetTokenUser(t, u); }
  WinError GetTokenPrivileges(Handle t, std::vector<TokenPrivilege>* p) override { return system_.GetTokenPrivileges(t, p); }
  WinError LookupPrivilegeValue(const std::u16string& n, Luid* l) override { return system_.LookupPrivilegeValue(n, l); }
  WinError AdjustTokenPrivilege(Handle t, const Luid& l, std::uint32_t a) override { return system_.AdjustTokenPrivilege(t, l, a); }
  WinError ExitWindowsEx(std::uint32_t f, std::uint32_t r) override { return system_.ExitWindowsEx(f, r); }
  WinError InitiateSystemShutdownEx(const std::u16string& m, std::uint32_t t, bool f, bool b, std::uint32_t r) override { return system_.InitiateSystemShutdownEx(m, t, f, b, r); }
  WinError InitiateSystemShutdown(const std::u16string& m, std::uint32_t t, bool f, bool b) override { return system_.InitiateSystemShutdown(m, t, f, b); }
  WinError GetWindowStationFlags(std::uint32_t* f) override { return system_.GetWindowStationFlags(f); }
  WinError GetFirmwareEnvironmentVariable(const std::u16string& n, const std::u16string& g, std::vector<std::uint8_t>* v) override { return system_.GetFirmwareEnvironmentVariable(n, g, v); }

 protected:
  System& system_;
};

class ForwardingWmi : public Wmi {
 public:
  explicit ForwardingWmi(Wmi& wmi) : wmi_(wmi) {}
  HResult CoInitializeEx(std::uint32_t f) override { return wmi_.CoInitializeEx(f); }
  void CoUninitialize() override { wmi_.CoUninitialize(); }
  HResult CoInitializeSecurity(std::int32_t s, std::uint32_t a, std::uint32_t i, std::uint32_t c) override { return wmi_.CoInitializeSecurity(s, a, i, c); }
  // The locator handed out is the machine's own and is not wrapped. Calls on it bypass this class,
  // so a subclass can make its creation fail but not a later query.
  HResult CreateLocator(std::unique_ptr<WmiLocator>* l) override { return wmi_.CreateLocator(l); }

 protected:
  Wmi& wmi_;
};

// The working folder loses Setup.exe right before the launcher looks for
// it, as if something had removed it.
class SetupVanishes final : public ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  WinError FindFirstFile(const std::u16string& pattern, Handle* find, FindData* data) override {
    // Deleting at the moment of the search is what makes this work: a file removed before the
    // extraction would simply be written again. The path is compared exactly, so the launcher has
    // to look for Setup.exe with this spelling for the fault to occur.
    if (pattern == u"C:\\Work\\Setup.exe") files_.DeleteFile(pattern);
    return files_.FindFirstFile(pattern, find, data);
  }
};

// A mapping whose writable view cannot be obtained (the address space is
// used up, say).
class ViewRefused final : public ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  // The real port is not called and the output pointer stays as it was, so the caller has to go by
  // the error code. File and mapping are still created for real, since those calls are forwarded.
  WinError MapViewOfFile(Handle, std::uint32_t, std::uint64_t, std::size_t, void**) override {
    return kErrorNotEnoughMemory;
  }
};

// The process token cannot be opened.
class TokenRefused final : public ForwardingSystem {
 public:
  using ForwardingSystem::ForwardingSystem;
  // The handle is left unset. Both the acquiring and the releasing of the shutdown privilege pass
  // through here, so the error is met twice in one restart.
  WinError OpenProcessToken(std::uint32_t, Handle*) override { return kErrorAccessDenied; }
};

// The power status cannot be read.
class PowerQueryFails final : public ForwardingSystem {
 public:
  using ForwardingSystem::ForwardingSystem;
  // Leaves the caller's structure untouched, so whatever the launcher concludes about the power
  // line cannot come from this call.
  WinError GetSystemPowerStatus(SystemPowerStatus*) override { return kErrorNotSupported; }
};

// COM cannot create the WMI locator (the WMI service is stopped, say).
class LocatorRefused final : public ForwardingWmi {
 public:
  using ForwardingWmi::ForwardingWmi;
  HResult CreateLocator(std::unique_ptr<WmiLocator>*) override { return kRegdbEClassNotReg; }
};

// A platform whose ports are the machine's except those a test replaces.
class PatchedPlatform final : public Platform {
 public:
  // Takes over the opened platform, so its handles are closed when this object goes. The tests put
  // it in an inner block for that reason and read the log afterwards.
  explicit PatchedPlatform(std::unique_ptr<Platform> base) : base_(std::move(base)) {}
  // The replacement pointers are not owned, and null means that the machine's port is used. A
  // wrapper is declared after the platform because it needs a port from base(), and so it is
  // destroyed first. No port may be used through this platform after that.
  Files* files_ = nullptr;
  System* system_ = nullptr;
  Wmi* wmi_ = nullptr;
  Platform& base() { return *base_; }

  Handles& handles() override { return base_->handles(); }
  // The choice is made on every call, so a replacement takes effect as soon as it is set. It has
  // to be set before RunOn, or the launcher would begin with the real port.
  Files& files() override { return files_ ? *files_ : base_->files(); }
  Device& device() override { return base_->device(); }
  Registry& registry() override { return base_->registry(); }
  Processes& processes() override { return base_->processes(); }
  System& system() override { return system_ ? *system_ : base_->system(); }
  Clock& clock() override { return base_->clock(); }
  Ui& ui() override { return base_->ui(); }
  Wmi& wmi() override { return wmi_ ? *wmi_ : base_->wmi(); }
  Resources& resources() override { return base_->resources(); }
  Services& services() override { return base_->services(); }

 private:
  std::unique_ptr<Platform> base_;
};

TEST_F(LauncherRunTest, MissingSetupFailsWithTheSearchsErrorAndTheWholeText) {
  // Declared outside the block so that the result is still there once the platform has been closed
  // and the log can be read.
  RunResult run;
  {
    PatchedPlatform platform(Open(u"StellixHDUpdate.exe", kWork));
    SetupVanishes files(platform.base().files());
    platform.files_ = &files;
    run = RunOn(platform, u"StellixHDUpdate.exe", {Press(Key::kClose)});
  }  // the process's handles, the log's among them, close with it
  // 2 is the Windows code for a file that was not found, as the search returned it. Escape ends
  // with the same number, so the texts below are needed to tell the two outcomes apart.
  EXPECT_EQ(run.exitCode, 2u);
  const std::u16string message =
      u"An error occurred running the installation wizard.The quillbox installation application, "
      u"Setup.exe, was not found at \"C:\\Work\\Setup.exe\". Ensure that this file is not "
      u"missing, in use or corrupt.";
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"An error occurred...");
  EXPECT_EQ(Text(run.view, IDC_DETAIL), message);
  EXPECT_EQ(Tail(LogLines(), 2), (Lines{message, u"Exception: " + message}));
  // The installer writes this file when it runs, so its absence shows that the launcher did not
  // try to start a program it could not find.
  EXPECT_FALSE(Exists(u"C:\\Work\\TestSetupRun.txt"));
}

TEST_F(LauncherRunTest, InstallerOutlivingTwoMinutesFailsWith258AndKeepsRunning) {
  // Waits run at 1/200 of real time: the launcher's 120 s are 0.6 s, the
  // installer's 20 minutes 6 s.
  sim::Knobs knobs;
  knobs.waitTimeScale = 0.005;
  MakeMachine(knobs);
  ConfigureInstaller("exit=0\nhold=1200000\n");
  const RunResult run = Run(u"", {Press(Key::kClose)});
  // 258 is WAIT_TIMEOUT, the result of the wait itself. The installer's own exit code of 0 cannot
  // be had yet, and the detail text repeats the same number.
  EXPECT_EQ(run.exitCode, 258u);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"An error occurred...");
  EXPECT_EQ(Text(run.view, IDC_DETAIL),
            u"An Windows error occurred running the hard drive upgrade utility. Error = 258");
  EXPECT_EQ(Tail(SleepsOf(kLauncher), 1), std::vector<std::uint32_t>{5000});
  // Started, not finished, and not stopped: it finishes by itself later.
  EXPECT_TRUE(WaitForFile(u"C:\\Work\\TestSetupRun.txt"));
  // Has to be checked before the wait on the next line. The installer needs about 6 s and the
  // launcher gave up after about 0.6 s, which leaves some 5 s in which the file must still be
  // missing.
  EXPECT_FALSE(Exists(u"C:\\Work\\TestSetupDone.txt"));
  EXPECT_TRUE(WaitForFile(u"C:\\Work\\TestSetupDone.txt"));
}

TEST_F(LauncherRunTest, ViewThatCannotBeMappedFailsLikeAFailedMapping) {
  RunResult run;
  {
    PatchedPlatform platform(Open(u"StellixHDUpdate.exe", kWork));
    ViewRefused files(platform.base().files());
    platform.files_ = &files;
    run = RunOn(platform, u"StellixHDUpdate.exe", {Press(Key::kClose)});
  }
  // The code is the same 6 as for a file that cannot be created. The detail tells them apart: it
  // speaks of the file mapping handle here and of the file handle there.
  EXPECT_EQ(run.exitCode, 6u);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"An error occurred...");
  EXPECT_EQ(Text(run.view, IDC_DETAIL), u"Extract file failed, file mapping handle is invalid");
  // The first file was created, nothing was copied into it, and the run
  // stopped there.
  const std::string setup = Get(u"C:\\Work\\Setup.exe").value_or("<missing>");
  EXPECT_EQ(setup.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(Exists(u"C:\\Work\\Setup.ini"));
}

TEST_F(LauncherRunTest, FailedPowerQueryPassesAsAnUnknownLine) {
  RunResult run;
  {
    // The machine is opened with the same command line that RunOn hands to the launcher, so the
    // process and the program agree on the switches.
    PatchedPlatform platform(Open(u"StellixHDUpdate.exe /s", kWork));
    PowerQueryFails system(platform.base().system());
    platform.system_ = &system;
    run = RunOn(platform, u"StellixHDUpdate.exe /s", {});
  }
  EXPECT_EQ(run.exitCode, 3010u);
  // The log is the same as for a machine on mains power: an unreadable status raises no error and
  // leaves no line of its own. It is handled like kAcLineUnknown, which passes the check too.
  EXPECT_EQ(LogLines(), SuccessfulRun());
}

TEST_F(LauncherRunTest, FailedWmiConnectionFailsWith103AndItsOwnText) {
  RunResult run;
  {
    PatchedPlatform platform(Open(u"StellixHDUpdate.exe", kWork));
    LocatorRefused wmi(platform.base().wmi());
    platform.wmi_ = &wmi;
    run = RunOn(platform, u"StellixHDUpdate.exe", {Press(Key::kClose)});
  }
  // Shares code 103 with the missing drive, since both belong to the drive check. The second
  // sentence of the detail says whether the connection or the enumeration failed.
  EXPECT_EQ(run.exitCode, 103u);
  EXPECT_EQ(Text(run.view, IDC_STATUS), u"An error occurred...");
  EXPECT_EQ(Text(run.view, IDC_DETAIL),
            u"An error occurred while checking the hard drive model. An error occurred "
            u"connecting to WMI to get the drive model.");
}

// ---- The shutdown privilege ----------------------------------------------------

TEST_F(LauncherRunTest, PrivilegeNotHeldShowsTheAdjustBoxesAndStillAsks) {
  sim::Knobs knobs;
  knobs.shutdownPrivilege = false;
  MakeMachine(knobs);
  const RunResult run = Run(u"", {Press(Key::kOk)});
  // OK still ends with 1 although the restart was refused. The exit code reports the button here,
  // and the refusal is visible in the restart record alone.
  EXPECT_EQ(run.exitCode, 1u);
  const std::vector<sim::MessageBoxRecord> boxes = sim::ReadMessageBoxTranscript(dir_);
  ASSERT_EQ(boxes.size(), 2u);  // acquiring and releasing
  for (const sim::MessageBoxRecord& box : boxes) {
    EXPECT_EQ(box.text, u"ERROR: Uanble to adjust token privileges.");
    // The mask picks the button part out of the style, so the comparison does not depend on which
    // icon or other flags the box has.
    EXPECT_EQ(box.style & kMbTypeMask, kMbOk);
  }
  const std::vector<sim::RestartRecord> restarts = sim::ReadRestarts(dir_);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].result, kErrorPrivilegeNotHeld);
}

TEST_F(LauncherRunTest, TokenThatCannotBeOpenedShowsBothBoxesAndStillAsks) {
  RunResult run;
  {
    PatchedPlatform platform(Open(u"StellixHDUpdate.exe /r", kWork));
    TokenRefused system(platform.base().system());
    platform.system_ = &system;
    run = RunOn(platform, u"StellixHDUpdate.exe /r", {});
  }
  // A run that is not silent ends with 0 even though Windows refused the restart. The silent run
  // further down gives 3010 for the same refusal.
  EXPECT_EQ(run.exitCode, 0u);
  std::vector<std::u16string> texts;
  for (const sim::MessageBoxRecord& box : sim::ReadMessageBoxTranscript(dir_)) {
    texts.push_back(box.text);
  }
  const std::u16string open = u"ERROR: Unable to open process token.";
  const std::u16string adjust = u"ERROR: Uanble to adjust token privileges.";
  // Acquiring and releasing each show the same pair. The launcher goes on to the adjustment even
  // when it has no token, which is why the failed opening is followed by a second box both times.
  EXPECT_EQ(texts, (std::vector<std::u16string>{open, adjust, open, adjust}));
  const std::vector<sim::RestartRecord> restarts = sim::ReadRestarts(dir_);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].result, kErrorPrivilegeNotHeld);
}

// A deployment tool's service starts the launcher as SYSTEM, outside any
// window station a user sees: whatever its switches, the run is silent,
// and its restart asks Windows in the way that works from there.
TEST_F(LauncherRunTest, WithoutADesktopTheRunIsSilentAndRestartsTheMachine) {
  // The reason expected from InitiateSystemShutdownEx. InitiateSystemShutdown, used on Windows
  // 5.0, has no parameter for a reason, so its record holds 0.
  const std::uint32_t planned =
      kShtdnReasonMajorApplication | kShtdnReasonMinorInstallation | kShtdnReasonFlagPlanned;
  struct Case {
    const char* name;
    std::uint32_t minor;  // of Windows 5
    std::u16string arguments;
    bool shutdownPrivilege;
    std::uint32_t exitCode;
    std::u16string call;  // empty: no restart asked for
    std::uint32_t reason;
    bool restarts;
  };
  // The first two cases show that silence does not come from a switch: one has none and the other
  // has "/S", yet both must stay hidden. The two accepted restarts differ in the Windows version
  // and so in the call, and the last case has a restart that is asked for but refused.
  const Case cases[] = {
      {"no switch", 1, u"", true, 3010, u"", 0, false},
      {"a switch in the wrong case", 1, u"/S", true, 3010, u"", 0, false},
      {"restart on XP", 1, u"/r", true, 0, u"InitiateSystemShutdownEx", planned, true},
      {"restart on 2000", 0, u"/r", true, 0, u"InitiateSystemShutdown", 0, true},
      {"restart refused", 1, u"/s /r", false, 3010, u"InitiateSystemShutdownEx", planned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.majorVersion = 5;
    knobs.minorVersion = c.minor;
    knobs.shutdownPrivilege = c.shutdownPrivilege;
    MakeMachine(knobs);
    const std::u16string commandLine =
        u"StellixHDUpdate.exe" + (c.arguments.empty() ? u"" : u" " + c.arguments);
    // Filled in by hand because Open has no way to set the account or the window station. The
    // program path is the same one that Open uses.
    sim::ProcessStart start;
    start.commandLine = commandLine;
    start.currentDirectory = kWork;
    start.programPath = u"C:\\Downloads\\StellixHDUpdate.exe";
    start.asSystem = true;
    start.interactiveWindowStation = false;
    RunResult run;
    {
      const std::unique_ptr<Platform> platform = sim::OpenMachine(dir_, start);
      // Nothing is pressed: nobody is there to press it.
      run = RunOn(*platform, commandLine, {});
    }
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_FALSE(run.view.everVisible);
    // The missing texts distinguish a silent run from a dialog that is merely hidden, which would
    // still receive its progress lines.
    EXPECT_TRUE(run.view.TextsOf(IDC_STATUS).empty());
    EXPECT_TRUE(sim::ReadMessageBoxTranscript(dir_).empty());
    const std::vector<sim::RestartRecord> restarts = sim::ReadRestarts(dir_);
    // Without a restart switch there must be no request at all. The `continue` is needed because
    // the checks that follow read the first record.
    if (c.call.empty()) {
      EXPECT_TRUE(restarts.empty());
      continue;
    }
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].call, c.call);
    EXPECT_EQ(restarts[0].reason, c.reason);
    EXPECT_EQ(restarts[0].flags, kEwxReboot);
    // Whether the machine would really go down, as opposed to having been asked. In the refused
    // case there is a record with the right call and reason, but this is false and the exit code
    // is 3010 instead of 0.
    EXPECT_EQ(restarts[0].restarts, c.restarts);
  }
}

TEST_F(LauncherRunTest, ASilentRestartThatWindowsRefusesShowsNoBoxAndEndsWith3010) {
  const std::u16string adjust = u"ERROR: Uanble to adjust token privileges.";
  const std::u16string open = u"ERROR: Unable to open process token.";
  // 1314 is the Windows code for a privilege that is not held, the same error that the restart
  // record must show as kErrorPrivilegeNotHeld.
  const std::u16string refused =
      u"ERROR: Windows did not accept the restart request (error 1314).";
  struct Case {
    const char* name;
    bool tokenRefused;
    Lines failures;
  };
  // The adjustment fails once on acquiring and once on releasing, and without a token an opening
  // failure comes before each. The refusal is last in both lists, so it is reported after the
  // privilege has been released: three lines in one case, five in the other.
  const Case cases[] = {
      {"the privilege is not held", false, {adjust, adjust, refused}},
      {"the token cannot be opened", true, {open, adjust, open, adjust, refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.shutdownPrivilege = false;
    MakeMachine(knobs);
    RunResult run;
    {
      PatchedPlatform platform(Open(u"StellixHDUpdate.exe /s /r", kWork));
      TokenRefused system(platform.base().system());
      // The wrapper is built in both cases but put in place only for the second. In the first the
      // token opens normally and the failure comes from the knob alone.
      if (c.tokenRefused) platform.system_ = &system;
      run = RunOn(platform, u"StellixHDUpdate.exe /s /r", {});
    }
    // The caller is told that a restart is still due, since the one requested by the switch did
    // not happen. A 0 here would hide that from whoever started the silent run.
    EXPECT_EQ(run.exitCode, kErrorSuccessRebootRequired);
    EXPECT_FALSE(run.view.everVisible);
    EXPECT_TRUE(sim::ReadMessageBoxTranscript(dir_).empty());
    // The countdown, then the failures where the boxes would have been.
    const Lines lines = LogLines();
    ASSERT_GE(lines.size(), c.failures.size());
    // The failures must be the very last lines, in this order. Nothing else may be logged after
    // Windows has refused the request.
    EXPECT_EQ(Tail(lines, c.failures.size()), c.failures);
    const std::vector<sim::RestartRecord> restarts = sim::ReadRestarts(dir_);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].result, kErrorPrivilegeNotHeld);
  }
}

}  // namespace
}  // namespace qb::launcher::testing
