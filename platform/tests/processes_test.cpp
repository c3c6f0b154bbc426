// Contract of Processes and Handles: real child processes started from C:,
// their whole exit codes, time limits, pipes with peek, events.

#include <atomic>
#include <cstdio>

#include "port_fixtures.h"
#include "qb/threads.h"

namespace qb::test {
namespace {

// Starts child processes and drives pipes, waits, events and a mutex through the port, then checks
// the error codes and handle states that come back. A test that starts the child calls Boot first,
// which prepares the machine and puts the child program on it; the tests that need no program can
// call Machine alone. The child's arguments script what it does, and its exit code or a pipe
// carries the result back to the test. Handles are closed by hand, and in the pipe tests the order
// of those closes decides whether a reader ever sees the end.
class ProcessesContract : public ProcessesTest<PortTest> {
 protected:
  // Machine runs first because the child is put on the machine it prepares. child_ later serves as
  // the application name and as the path for the image check.
  void Boot() {
    Machine();
    child_ = PutTestChild();
  }
};

// A parent that kept only the low byte would read 256 (0x100) as 0 and 3010 (0xBC2) as 194 (0xC2),
// so these rows fail on any narrowing.
TEST_P(ProcessesContract, TheWholeThirtyTwoBitExitCodeReachesTheParent) {
  Boot();
  const struct {
    const char* name;
    std::u16string argument;
    // Unsigned, so 0xFFFFFFFF and 0x80004005 compare as they stand and not as negative numbers.
    // 258 is also what a timed-out wait returns, and 3 is the code with which abort ends a program
    // in the Microsoft C runtime.
    std::uint32_t code;
  } cases[] = {
      {"zero", u"--exit 0", 0},
      {"installer failure", u"--exit 15", 15},
      {"above one byte", u"--exit 256", 256},
      {"reboot required", u"--exit 3010", 3010},
      {"wait timeout value", u"--exit 258", 258},
      {"all bits", u"--exit 0xFFFFFFFF", 0xFFFFFFFF},
      {"top bit", u"--exit 0x80004005", 0x80004005},
      {"abort", u"--crash", 3},
  };
  for (const auto& c : cases) {
    // All rows share one check, so the name is what tells a failed row from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunToEnd(c.argument), c.code);
  }
}

// A pipe end lives as long as one handle to it does. The original read handle is closed before
// anything is written, so the write, the peek and the read can succeed only because of the
// duplicate.
TEST_P(ProcessesContract, ADuplicateKeepsThePipeEndOpen) {
  Boot();
  Handle readEnd, writeEnd, duplicate;
  QB_ASSERT_OK(P().processes().CreatePipe(&readEnd, &writeEnd, true, 0));
  QB_ASSERT_OK(P().handles().DuplicateHandle(readEnd, false, &duplicate));
  EXPECT_NE(duplicate.value(), readEnd.value());
  QB_ASSERT_OK(P().handles().CloseHandle(readEnd));
  std::uint32_t n = 0;
  QB_ASSERT_OK(P().files().WriteFile(writeEnd, "abc", 3, &n));
  // Peeking counts the waiting bytes without taking them, so the read below still gets all three.
  QB_ASSERT_OK(P().processes().PeekNamedPipe(duplicate, &n));
  EXPECT_EQ(n, 3u);
  // Bytes already in the pipe outlive its last writer. The broken pipe is reported only after the
  // read has emptied it, as the second peek shows.
  P().handles().CloseHandle(writeEnd);
  char buf[8];
  QB_ASSERT_OK(P().files().ReadFile(duplicate, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "abc");
  EXPECT_EQ(P().processes().PeekNamedPipe(duplicate, &n), kErrorBrokenPipe);
  P().handles().CloseHandle(duplicate);
  EXPECT_EQ(P().handles().DuplicateHandle(duplicate, false, &readEnd), kErrorInvalidHandle);
}

// A wait that times out does nothing to the child. The final code 1 comes from TerminateProcess,
// which shows that the child never got as far as its own --exit 9.
TEST_P(ProcessesContract, ATimeLimitThatRunsOutLeavesTheChildRunning) {
  Boot();
  ProcessInformation info;
  QB_ASSERT_OK(Start(u"--hang 60000 --exit 9", &info));
  std::uint32_t before = P().clock().GetTickCount();
  EXPECT_EQ(P().handles().WaitForSingleObject(info.process, 50), kWaitTimeout);
  // Unsigned subtraction stays right when the tick counter wraps between the readings: 10 -
  // 0xFFFFFFF0 gives 26.
  const std::uint32_t waited = P().clock().GetTickCount() - before;
  if (RequireSim()) {
    EXPECT_EQ(waited, 50u);  // the virtual clock moves on by the limit
  } else {
    // One coarse step may be missing from the measured time, so 34 still passes (34 + 16 = 50) and
    // 33 does not.
    EXPECT_GE(waited + 16, 50u);  // GetTickCount moves in steps of up to 16 ms
  }
  std::uint32_t code = 0;
  QB_EXPECT_OK(P().processes().GetExitCodeProcess(info.process, &code));
  // Asking for the code of a running process is no error; the call succeeds and gives this marker
  // in place of an exit code.
  EXPECT_EQ(code, kStillActive);
  QB_EXPECT_OK(P().processes().TerminateProcess(info.process, 1));
  // Windows may return from TerminateProcess before the process is gone, so the exit code is read
  // only after this wait.
  EXPECT_EQ(P().handles().WaitForSingleObject(info.process, kInfinite), kWaitObject0);
  QB_EXPECT_OK(P().processes().GetExitCodeProcess(info.process, &code));
  EXPECT_EQ(code, 1u);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
}

// The refused call must not replace the exit code: the child's own 9 stays, not the 2 passed here.
// Without the wait before it, the child might still be running and would really be ended with 2.
TEST_P(ProcessesContract, AProcessThatHasEndedCannotBeTerminated) {
  Boot();
  ProcessInformation info;
  QB_ASSERT_OK(Start(u"--exit 9", &info));
  EXPECT_EQ(P().handles().WaitForSingleObject(info.process, kInfinite), kWaitObject0);
  EXPECT_EQ(P().processes().TerminateProcess(info.process, 2), kErrorAccessDenied);
  std::uint32_t code = 0;
  QB_EXPECT_OK(P().processes().GetExitCodeProcess(info.process, &code));
  EXPECT_EQ(code, 9u);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
}

// 600 bytes in reads of at most 255 take at least three rounds, such as 255 + 255 + 90. Waiting
// for the child before reading works only because its output fits into the pipe; with more output
// it would block in its write and the wait would time out.
TEST_P(ProcessesContract, OutputIsReadThroughThePipeInChunksWithPeek) {
  Boot();
  Handle readEnd, writeEnd;
  QB_ASSERT_OK(P().processes().CreatePipe(&readEnd, &writeEnd, true, 0));
  StartupInfo startup;
  // Windows ignores the standard handles and showWindow in the startup data unless the matching
  // flag is set.
  startup.flags = kStartfUseStdHandles | kStartfUseShowWindow;
  startup.showWindow = kSwHide;
  startup.standardOutput = writeEnd;
  startup.standardError = writeEnd;
  ProcessInformation info;
  QB_ASSERT_OK(Start(u"--print-bytes 600 --exit 0", &info, startup, true));
  // The whole output waits in the pipe until the child has ended.
  EXPECT_EQ(P().handles().WaitForSingleObject(info.process, 30000), kWaitObject0);
  // The parent's own handle counts as a writer too. Left open, it would make the peek on the
  // drained pipe succeed with 0 bytes, and the loop would fail at its check for available bytes
  // instead of ending with a broken pipe.
  P().handles().CloseHandle(writeEnd);
  std::string out;
  std::vector<std::uint32_t> chunks;
  while (true) {
    std::uint32_t available = 0;
    WinError e = P().processes().PeekNamedPipe(readEnd, &available);
    if (e) {
      EXPECT_EQ(e, kErrorBrokenPipe);
      break;
    }
    ASSERT_GT(available, 0u);
    char buf[256];
    // Asking for no more than the peek has seen means the read cannot block and must deliver
    // exactly the requested count.
    std::uint32_t want = std::min<std::uint32_t>(available, 255), got = 0;
    QB_ASSERT_OK(P().files().ReadFile(readEnd, buf, want, &got));
    ASSERT_EQ(got, want);
    chunks.push_back(got);
    out.append(buf, got);
  }
  ASSERT_EQ(out.size(), 600u);
  // The child prints the alphabet over and over, so byte 25 is 'z', byte 26 is 'a' again and byte
  // 255 is 'v'. A lost chunk of 255 bytes would shift the letters by 21 places and show up here.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 'a' + static_cast<int>(i % 26));
  for (auto c : chunks) EXPECT_LE(c, 255u);
  EXPECT_GE(chunks.size(), 3u);
  char buf[16];
  std::uint32_t got = 0;
  // A read on the drained pipe reports its end with the same code as the peek.
  EXPECT_EQ(P().files().ReadFile(readEnd, buf, sizeof buf, &got), kErrorBrokenPipe);
  P().handles().CloseHandle(readEnd);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
}

// 100000 bytes are meant to exceed what the pipe holds, so the child blocks in its write and the
// 200 ms wait must time out. Only draining the pipe lets it go on to --exit 4.
TEST_P(ProcessesContract, AChildWhoseOutputFillsThePipeWaitsForItsReader) {
  Boot();
  Handle readEnd, writeEnd;
  QB_ASSERT_OK(P().processes().CreatePipe(&readEnd, &writeEnd, true, 0));
  StartupInfo startup;
  startup.flags = kStartfUseStdHandles;
  startup.standardOutput = writeEnd;
  ProcessInformation info;
  QB_ASSERT_OK(Start(u"--print-bytes 100000 --exit 4", &info, startup, true));
  // Must come before the read loop: with this handle open, the last ReadFile would wait forever
  // for a writer that is the parent itself.
  P().handles().CloseHandle(writeEnd);
  EXPECT_EQ(P().handles().WaitForSingleObject(info.process, 200), kWaitTimeout);
  std::size_t total = 0;
  while (true) {
    char buf[4096];
    std::uint32_t got = 0;
    // Whatever error comes ends the loop, the normal broken pipe included. The total below is what
    // tells a full drain from an early stop.
    if (P().files().ReadFile(readEnd, buf, sizeof buf, &got)) break;
    total += got;
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(P().handles().WaitForSingleObject(info.process, kInfinite), kWaitObject0);
  std::uint32_t code = 0;
  P().processes().GetExitCodeProcess(info.process, &code);
  EXPECT_EQ(code, 4u);
  P().handles().CloseHandle(readEnd);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
}

// Where a searched text ends in a newline, the whole value must match, so a longer path would
// fail. The command line has no newline in its check, so only its beginning is fixed.
TEST_P(ProcessesContract, TheChildGetsItsCommandLineDirectoryAndEnvironment) {
  Boot();
  const std::string out = StartReport();
  EXPECT_NE(out.find("cwd=C:\\work\n"), std::string::npos) << out;
  EXPECT_NE(out.find("module=C:\\tools\\child.exe\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cmdline=child.exe --report"), std::string::npos) << out;
  // Windows sets this variable only for a 32-bit process on 64-bit Windows, so its absence shows
  // that the child does not run under WOW64.
  EXPECT_NE(out.find("PROCESSOR_ARCHITEW6432 is not set\n"), std::string::npos) << out;
  EXPECT_NE(out.find("qb_parent_set=yes\n"), std::string::npos) << out;
}

// No application name is passed, so the program has to be worked out from the command line alone.
// For the unquoted path Windows tries the text up to each blank in turn: C:\Program, then
// C:\Program Files\Child, then the full path to child.exe.
TEST_P(ProcessesContract, TheProgramIsFoundAsWindowsFindsIt) {
  Boot();
  PutTestChildAt(u"C:\\Program Files\\Child Tool\\child.exe");
  const struct {
    const char* name;
    std::u16string commandLine;
  } cases[] = {
      {"quoted path with blanks", u"\"C:\\Program Files\\Child Tool\\child.exe\" --exit 21"},
      {"unquoted path with blanks", u"C:\\Program Files\\Child Tool\\child.exe --exit 21"},
      {"no extension", u"C:\\tools\\child --exit 21"},
      {"bare name in the current directory", u"child.exe --exit 21"},
  };
  // The bare name in the last row depends on this directory, so it is set before the loop.
  QB_ASSERT_OK(P().files().SetCurrentDirectory(u"C:\\tools"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessInformation info;
    WinError e = P().processes().CreateProcess(u"", c.commandLine, false, 0, u"", StartupInfo(), &info);
    // Stops the test at once, because without a started process the handles used below would mean
    // nothing.
    ASSERT_EQ(e, kErrorSuccess) << sim::DescribeError(e);
    P().handles().WaitForSingleObject(info.process, kInfinite);
    std::uint32_t code = 0;
    P().processes().GetExitCodeProcess(info.process, &code);
    EXPECT_EQ(code, 21u);
    P().handles().CloseHandle(info.thread);
    P().handles().CloseHandle(info.process);
  }
}

// Each row has one thing wrong and the rest in order, so the code can be tied to its cause. The
// directory row, for example, names a program that exists.
TEST_P(ProcessesContract, StartFailuresCarryWindowsCodes) {
  Boot();
  Handle h;
  // The text file has to exist, or its row would answer file not found instead of bad format.
  QB_ASSERT_OK(P().files().CreateFile(u"C:\\tools\\notes.txt", kGenericWrite, 0, kCreateAlways, 0, &h));
  std::uint32_t written = 0;
  P().files().WriteFile(h, "text", 4, &written);
  P().handles().CloseHandle(h);
  const struct {
    const char* name;
    std::u16string application, commandLine, cwd;
    WinError error;
  } cases[] = {
      {"missing program", u"", u"C:\\tools\\missing.exe -s", u"", kErrorFileNotFound},
      {"missing application", u"C:\\tools\\Setup.exe", u"Setup.exe -s", u"", kErrorFileNotFound},
      {"not a program", u"C:\\tools\\notes.txt", u"notes.txt", u"", kErrorBadExeFormat},
      {"bad current directory", child_, u"child.exe", u"C:\\nowhere", kErrorDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessInformation info;
    // Seeded so that a failed start which clears or fills the structure is noticed.
    info.processId = 77;
    EXPECT_EQ(P().processes().CreateProcess(c.application, c.commandLine, false, 0, c.cwd, StartupInfo(), &info),
              c.error);
    EXPECT_EQ(info.processId, 77u);  // untouched
  }
}

// The letters MZ at the start do not make a program: the fake file gets the same code that a plain
// text file gets from CreateProcess.
TEST_P(ProcessesContract, OnlyAProgramOfThisWindowsPassesTheImageCheck) {
  Boot();
  Handle h;
  QB_ASSERT_OK(P().files().CreateFile(u"C:\\tools\\fake.exe", kGenericWrite, 0, kCreateAlways, 0, &h));
  std::uint32_t written = 0;
  // The start of a DOS header, and no PE header behind it.
  P().files().WriteFile(h, "MZ\x90\0text", 7, &written);
  P().handles().CloseHandle(h);
  const struct {
    const char* name;
    std::u16string path;
    WinError error;
  } cases[] = {
      {"the test child", child_, kErrorSuccess},
      {"a file that only begins like one", u"C:\\tools\\fake.exe", kErrorBadExeFormat},
      {"missing", u"C:\\tools\\missing.exe", kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(P().processes().CheckProgramImage(c.path), c.error);
  }
}

// The last part and the folder fail differently: missing.exe in the existing C:\tools gives file
// not found, while a missing folder before it gives path not found.
TEST_P(ProcessesContract, AProgramInAMissingFolderAnswersPathNotFound) {
  Boot();
  ProcessInformation info;
  info.processId = 77;
  EXPECT_EQ(P().processes().CreateProcess(u"", u"C:\\nowhere\\missing.exe", false, 0, u"", StartupInfo(), &info),
            kErrorPathNotFound);
  EXPECT_EQ(info.processId, 77u);  // untouched
}

TEST_P(ProcessesContract, StandardInputReachesTheChild) {
  Boot();
  Handle inRead, inWriteInheritable, inWrite, outRead, outWrite;
  QB_ASSERT_OK(P().processes().CreatePipe(&inRead, &inWriteInheritable, true, 0));
  // The parent's write end must not reach the child, or the child would
  // hold its own input open and never see it end.
  QB_ASSERT_OK(P().handles().DuplicateHandle(inWriteInheritable, false, &inWrite));
  // Closed before the start, so that the child can inherit only the read end of its input.
  P().handles().CloseHandle(inWriteInheritable);
  QB_ASSERT_OK(P().processes().CreatePipe(&outRead, &outWrite, true, 0));
  StartupInfo startup;
  startup.flags = kStartfUseStdHandles;
  startup.standardInput = inRead;
  startup.standardOutput = outWrite;
  ProcessInformation info;
  QB_ASSERT_OK(Start(u"--echo-stdin", &info, startup, true));
  // The child now holds its own copies of both ends. If the parent kept outWrite, the read loop
  // below would never see the end of the output.
  P().handles().CloseHandle(inRead);
  P().handles().CloseHandle(outWrite);
  std::uint32_t written = 0;
  QB_ASSERT_OK(P().files().WriteFile(inWrite, "hello", 5, &written));
  // Closing the last write end is what ends the child's input. The child can then finish, which
  // closes its output and lets the loop below stop.
  P().handles().CloseHandle(inWrite);
  std::string out;
  char buf[64];
  std::uint32_t got = 0;
  while (P().files().ReadFile(outRead, buf, sizeof buf, &got) == kErrorSuccess) out.append(buf, got);
  EXPECT_EQ(out, "hello");
  P().handles().CloseHandle(outRead);
  P().handles().WaitForSingleObject(info.process, kInfinite);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
}

// The two sides report a lost partner with different codes: a writer gets kErrorNoData, while the
// readers in the tests above get kErrorBrokenPipe.
TEST_P(ProcessesContract, AWriteToAPipeWhoseReaderIsClosedFails) {
  Machine();
  std::uint32_t written = 0;
  Handle r, w;
  QB_ASSERT_OK(P().processes().CreatePipe(&r, &w, false, 0));
  P().handles().CloseHandle(r);
  EXPECT_EQ(P().files().WriteFile(w, "x", 1, &written), kErrorNoData);
  P().handles().CloseHandle(w);
}

// Two exit codes are in play: 3010 belongs to the inner child and arrives as printed text, 0 is
// the outer child's own. code starts at 1 so that the 0 must come from the call.
TEST_P(ProcessesContract, AChildStartsItsOwnChildOnTheSameMachine) {
  Boot();
  std::uint32_t code = 1;
  std::string out = RunAndCollect(u"--run \"C:\\tools\\child.exe --exit 3010\" --exit 0", &code);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(out.find("child exit code: 3010"), std::string::npos) << out;
}

TEST_P(ProcessesContract, EventsAndWaitsOnSeveralObjects) {
  Boot();
  Handle manual, automatic;
  QB_ASSERT_OK(P().processes().CreateEvent(true, false, &manual));
  QB_ASSERT_OK(P().processes().CreateEvent(false, false, &automatic));
  // A limit of 0 only polls, and both events start out unset.
  EXPECT_EQ(P().handles().WaitForAnyObject({manual, automatic}, 0), kWaitTimeout);
  // The thread takes a plain function and one raw pointer, so the port and the event travel in
  // this struct. It lives on the test's stack, so the thread has to be joined before the test
  // returns.
  struct SetterArgument {
    Processes* processes;
    Handle event;
  } setterArgument{&P().processes(), automatic};
  Thread setter;
  QB_ASSERT_OK(setter.Start(
      [](void* raw) {
        auto* argument = static_cast<SetterArgument*>(raw);
        argument->processes->SetEvent(argument->event);
      },
      &setterArgument));
  // The result is kWaitObject0 plus the place in the list, and automatic stands at place 1.
  EXPECT_EQ(P().handles().WaitForAnyObject({manual, automatic}, kInfinite), kWaitObject0 + 1);
  setter.Join();
  // An auto-reset event is reset by the wait that saw it.
  EXPECT_EQ(P().handles().WaitForSingleObject(automatic, 0), kWaitTimeout);
  QB_EXPECT_OK(P().processes().SetEvent(manual));
  // Asked twice on purpose: a manual-reset event stays set through any number of waits until
  // ResetEvent clears it.
  EXPECT_EQ(P().handles().WaitForSingleObject(manual, 0), kWaitObject0);
  EXPECT_EQ(P().handles().WaitForSingleObject(manual, 0), kWaitObject0);
  QB_EXPECT_OK(P().processes().ResetEvent(manual));
  EXPECT_EQ(P().handles().WaitForSingleObject(manual, 0), kWaitTimeout);
  // A process and a stop event: the one that comes first wins.
  ProcessInformation info;
  QB_ASSERT_OK(Start(u"--exit 0", &info));
  // A process handle becomes signalled when the process ends. manual was reset above, so only
  // place 0 can answer.
  EXPECT_EQ(P().handles().WaitForAnyObject({info.process, manual}, kInfinite), kWaitObject0);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
  P().handles().CloseHandle(manual);
  EXPECT_EQ(P().handles().CloseHandle(manual), kErrorInvalidHandle);
  // A wait reports a closed handle through its own failure value, not through an error code as
  // CloseHandle does.
  EXPECT_EQ(P().handles().WaitForSingleObject(manual, 0), kWaitFailed);
  P().handles().CloseHandle(automatic);
}

TEST_P(ProcessesContract, ANamedMutexHasOneOwner) {
  Machine();
  Handle first, second;
  // Starts as true, so the false after the first call must have been written by it.
  bool existed = true;
  QB_ASSERT_OK(P().processes().CreateMutex(u"Global\\QB Contract Mutex", &first, &existed));
  EXPECT_FALSE(existed);
  QB_ASSERT_OK(P().processes().CreateMutex(u"Global\\QB Contract Mutex", &second, &existed));
  EXPECT_TRUE(existed);
  // Creating the mutex does not take it; only a successful wait makes the thread its owner. One
  // wait allows one release, so the second release below fails in the same way.
  EXPECT_EQ(P().processes().ReleaseMutex(first), kErrorNotOwner);
  EXPECT_EQ(P().handles().WaitForSingleObject(first, 0), kWaitObject0);
  QB_EXPECT_OK(P().processes().ReleaseMutex(first));
  EXPECT_EQ(P().processes().ReleaseMutex(first), kErrorNotOwner);
  P().handles().CloseHandle(second);
  P().handles().CloseHandle(first);
}

QB_INSTANTIATE(ProcessesContract);

}  // namespace
}  // namespace qb::test
