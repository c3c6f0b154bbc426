/*
 * Runs a real child program through CRedirector on a simulated machine and checks the output
 * chunks, exit code, error text and handle use. Open starts the child and waits for it up to a
 * time limit, while a reader thread passes the output to OnOutput. Close then waits for that
 * reader, so after a successful Open the tests look at the chunks only once Close has returned.
 * RecordingRedirector stores what the callbacks deliver, the test platform counts closed handles,
 * and FailingPipesPlatform can refuse new pipes.
 */
#include "bootconfig/redirector.h"

#include "bootconfig/bcdedit.h"

#include <chrono>
#include <future>
#include <thread>

#include "bootconfig/tests/testing.h"

namespace qb::testing {
namespace {

using bootconfig::CRedirector;

constexpr char16_t kChild[] = u"C:\\tools\\child.exe";

// Keeps every chunk and every error text.
class RecordingRedirector : public CRedirector {
 public:
  using CRedirector::CRedirector;
  // Close must happen here, not only in the base class: once this destructor has finished, the
  // overrides and the members they fill are gone, while the reader could still be delivering
  // output.
  ~RecordingRedirector() override { Close(); }
  // Called on the reader's thread, hence the lock.
  void OnOutput(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks.emplace_back(text);
  }
  void OnError(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors += text;
  }
  // Takes no lock, so call it only after Close has returned and the reader has stopped.
  std::string Output() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }

  // One element for each OnOutput call, the end notice included.
  std::vector<std::string> chunks;
  std::string errors;

 private:
  std::mutex mutex_;
};

class RedirectorTest : public MachineTest {
 protected:
  // Not an override of SetUp, because a test may need its own knobs, such as a shorter time scale,
  // before the machine is made.
  void SetUpMachine(const sim::Knobs& knobs = sim::Knobs()) {
    CreateMachine(knobs);
    Put(QB_REDIR_CHILD, kChild);
  }
};

TEST_F(RedirectorTest, ShortTextThenTheEndNotice) {
  SetUpMachine();
  RecordingRedirector runner(P());
  ASSERT_TRUE(runner.Open(u"C:\\tools\\child.exe text"));
  runner.Close();
  EXPECT_EQ(runner.exitCode(), 0u);
  EXPECT_EQ(runner.Output(), std::string("hello from the child\r\n") + CRedirector::kEndNotice);
  ASSERT_FALSE(runner.chunks.empty());
  EXPECT_EQ(runner.chunks.back(), CRedirector::kEndNotice);
  EXPECT_EQ(runner.errors, "");
}

// With at most 255 bytes in a chunk, 600 bytes need three or more, and the end notice follows as a
// chunk of its own.
TEST_F(RedirectorTest, OutputArrivesInChunksOfAtMost255Bytes) {
  SetUpMachine();
  // 600 bytes, and far more than the pipe holds: the child is read while it
  // runs, so it is not taken for a child that never ends.
  for (std::size_t size : {600u, 200000u}) {
    SCOPED_TRACE(size);
    RecordingRedirector runner(P());
    ASSERT_TRUE(runner.Open(u"C:\\tools\\child.exe bytes " + U16(std::to_string(size))));
    runner.Close();
    EXPECT_EQ(runner.exitCode(), 0u);
    ASSERT_GE(runner.chunks.size(), 2u);
    EXPECT_EQ(runner.chunks.back(), CRedirector::kEndNotice);
    std::string data;
    // Stops before the last chunk, which is the end notice and not the child's data.
    for (std::size_t i = 0; i + 1 < runner.chunks.size(); ++i) {
      EXPECT_LE(runner.chunks[i].size(), 255u);
      data += runner.chunks[i];
    }
    ASSERT_EQ(data.size(), size);
    for (std::size_t i = 0; i < data.size(); ++i) {
      // The repeating alphabet shows lost, doubled or swapped pieces that the total size alone
      // could miss.
      ASSERT_EQ(data[i], 'a' + static_cast<int>(i % 26)) << "byte " << i;
    }
  }
}

TEST_F(RedirectorTest, KeepsTheWholeExitCode) {
  SetUpMachine();
  // 259 is the code Windows also reports for a process that is still running, so a child that
  // really ends with it must not be taken for a running one. 0xC0000005 needs all 32 bits.
  for (std::uint32_t code : {0u, 1u, 259u, 0xC0000005u}) {
    SCOPED_TRACE(code);
    RecordingRedirector runner(P());
    ASSERT_TRUE(runner.Open(u"C:\\tools\\child.exe exit " + U16(std::to_string(code))));
    runner.Close();
    EXPECT_EQ(runner.exitCode(), code);
  }
}

TEST_F(RedirectorTest, AProgramThatCannotStartGivesItsErrorInHexadecimal) {
  SetUpMachine();
  // The file exists but is no program image, so the start fails with error 193, which is c1 in
  // hexadecimal.
  WriteFile(u"C:\\tools\\notes.exe", "just text\r\n");
  struct Case {
    const char* name;
    std::u16string commandLine;
    const char* error;
    WinError lastError;
  };
  const Case cases[] = {
      {"missing file", u"C:\\missing.exe", "Redirect console error: 2\r\n", kErrorFileNotFound},
      {"missing folder", u"C:\\nowhere\\missing.exe /x", "Redirect console error: 3\r\n",
       kErrorPathNotFound},
      {"not a program", u"C:\\tools\\notes.exe", "Redirect console error: c1\r\n",
       kErrorBadExeFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRedirector runner(P());
    EXPECT_FALSE(runner.Open(c.commandLine));
    EXPECT_EQ(runner.errors, c.error);
    // A child that never started counts as exit code 1, and the real cause is kept in lastError.
    EXPECT_EQ(runner.exitCode(), 1u);
    EXPECT_EQ(runner.lastError(), c.lastError);
    EXPECT_TRUE(runner.chunks.empty());
  }
}

TEST_F(RedirectorTest, AChildThatOutlivesTheTimeLimitIsLeftRunning) {
  sim::Knobs knobs;
  // The 120 s limit runs out after 6 s; the reader's 5 s to stop are then
  // 250 ms, which a loaded machine keeps. The child works for 10 s of real
  // time, so it outlives the limit.
  knobs.waitTimeScale = 0.05;
  SetUpMachine(knobs);
  RecordingRedirector runner(P());
  EXPECT_FALSE(runner.Open(u"C:\\tools\\child.exe text linger 10000 C:\\done.txt exit 0"));
  EXPECT_EQ(runner.exitCode(), 1u);
  // 102 in hexadecimal is 258, the result of a Windows wait that timed out.
  EXPECT_EQ(runner.errors, "Redirect console error: 102\r\n");
  EXPECT_FALSE(Exists(u"C:\\done.txt"));
  // The child was not ended: it finishes its work later.
  bool done = false;
  // Polls for up to 400 times 50 ms, 20 seconds, which is well beyond what is left of the child's
  // 10 seconds.
  for (int i = 0; i < 400 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = Exists(u"C:\\done.txt");
  }
  EXPECT_TRUE(done);
}

TEST_F(RedirectorTest, CloseOnBothThreadsClosesEachHandleOnce) {
  SetUpMachine();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Drops the closes of earlier rounds, so the counts below belong to this round alone.
    P().ForgetCloses();
    {
      // The inner scope ends before the counts are read, so the Close in the destructor is covered
      // too, after the two explicit ones and the reader's own.
      RecordingRedirector runner(P());
      ASSERT_TRUE(runner.Open(u"C:\\tools\\child.exe text"));
      // Half the rounds race the reader's own Close, half let it finish first.
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      runner.Close();
      runner.Close();
      EXPECT_EQ(runner.exitCode(), 0u);
      EXPECT_EQ(runner.errors, "");
    }
    EXPECT_TRUE(P().FailedCloses().empty());
    for (const auto& [handle, count] : P().Closes()) {
      EXPECT_EQ(count, 1) << "handle " << handle;
    }
    // Both pipes (four ends and the error duplicate, then the parent's two
    // duplicates), the process with its wait copy and thread, the two events.
    EXPECT_EQ(P().Closes().size(), 12u);
  }
}

TEST_F(RedirectorTest, AReaderThatDoesNotStopIsGivenUp) {
  SetUpMachine();
  // The first chunk is held until the test lets it go.
  class StuckRedirector : public RecordingRedirector {
   public:
    using RecordingRedirector::RecordingRedirector;
    // Blocks the reader's thread inside the callback. Once the gate is open, wait returns at once
    // for the chunks that follow.
    void OnOutput(const char* text) override {
      gate.wait();
      RecordingRedirector::OnOutput(text);
    }
    std::shared_future<void> gate;
  };
  std::promise<void> release;
  StuckRedirector runner(P());
  // The gate must be set before Open, because the reader may call OnOutput as soon as the child
  // writes.
  runner.gate = release.get_future().share();
  ASSERT_TRUE(runner.Open(u"C:\\tools\\child.exe text"));
  runner.Close();
  EXPECT_EQ(runner.errors, CRedirector::kDeadThread);
  EXPECT_EQ(runner.readerExitCode(), CRedirector::kDeadReaderExitCode);
  // The child itself ended normally, so its exit code stands even though the reader was given up.
  EXPECT_EQ(runner.exitCode(), 0u);
  EXPECT_TRUE(P().FailedCloses().empty());

  // Let the abandoned reader finish before the runner goes.
  release.set_value();
  for (int i = 0; i < 400 && runner.readerExitCode() == CRedirector::kDeadReaderExitCode; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves the thread some time after its exit code has changed, because the runner and its gate
  // are destroyed at the end of this test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(runner.readerExitCode(), CRedirector::kDeadReaderExitCode);
  for (const auto& [handle, count] : P().Closes()) EXPECT_EQ(count, 1) << "handle " << handle;
}

// The machine's processes, with pipe creation failing once `failPipes` is set.
class FailingPipes : public Processes {
 public:
  explicit FailingPipes(Processes& inner) : inner_(inner) {}
  WinError CreateProcess(const std::u16string& a, const std::u16string& c, bool i,
                         std::uint32_t f, const std::u16string& d, const StartupInfo& s,
                         ProcessInformation* p) override {
    return inner_.CreateProcess(a, c, i, f, d, s, p);
  }
  WinError GetExitCodeProcess(Handle p, std::uint32_t* c) override {
    return inner_.GetExitCodeProcess(p, c);
  }
  WinError TerminateProcess(Handle p, std::uint32_t c) override {
    return inner_.TerminateProcess(p, c);
  }
  WinError CreatePipe(Handle* r, Handle* w, bool i, std::uint32_t size) override {
    // While the switch is on, the machine is not asked and the two handles are left untouched.
    return failPipes ? kErrorNotEnoughMemory : inner_.CreatePipe(r, w, i, size);
  }
  WinError PeekNamedPipe(Handle r, std::uint32_t* n) override { return inner_.PeekNamedPipe(r, n); }
  WinError CreateEvent(bool m, bool s, Handle* e) override { return inner_.CreateEvent(m, s, e); }
  WinError SetEvent(Handle e) override { return inner_.SetEvent(e); }
  WinError ResetEvent(Handle e) override { return inner_.ResetEvent(e); }
  WinError CreateMutex(const std::u16string& n, Handle* m, bool* e) override { return inner_.CreateMutex(n, m, e); }
  WinError ReleaseMutex(Handle m) override { return inner_.ReleaseMutex(m); }
  WinError GetModuleFileName(std::u16string* p) override { return inner_.GetModuleFileName(p); }
  std::uint32_t GetCurrentProcessId() override { return inner_.GetCurrentProcessId(); }
  WinError CheckProgramImage(const std::u16string& p) override {
    return inner_.CheckProgramImage(p);
  }

  bool failPipes = false;

 private:
  // Not owned: the platform it comes from must outlive this object.
  Processes& inner_;
};

class FailingPipesPlatform : public TestPlatform {
 public:
  // The qualified call matters. A plain processes() would reach the override below and hand
  // processes_ a reference to itself instead of the machine's object.
  explicit FailingPipesPlatform(std::unique_ptr<Platform> machine)
      : TestPlatform(std::move(machine)), processes_(TestPlatform::processes()) {}
  Processes& processes() override { return processes_; }
  FailingPipes processes_;
};

// The same runner is used twice, so the 0 of the first run must not survive as the answer of the
// second.
TEST_F(RedirectorTest, ARunThatFailsBeforeTheChildStartsHasExitCodeOne) {
  SetUpMachine();
  // Opens the machine of this test a second time, on the same folder, so the child placed there is
  // available.
  FailingPipesPlatform platform(sim::OpenMachine(dir()));
  RecordingRedirector runner(platform);
  ASSERT_TRUE(runner.Open(u"C:\\tools\\child.exe exit 0"));
  runner.Close();
  ASSERT_EQ(runner.exitCode(), 0u);
  platform.processes_.failPipes = true;
  EXPECT_FALSE(runner.Open(u"C:\\tools\\child.exe exit 0"));
  EXPECT_EQ(runner.exitCode(), 1u);
  EXPECT_EQ(runner.errors, "Redirect console error: 8\r\n");
  EXPECT_EQ(runner.lastError(), kErrorNotEnoughMemory);

  // The tool's runs answer by that exit code: a run after a successful one
  // fails when the tool never started.
  platform.processes_.failPipes = false;
  bootconfig::BCDEdit tool(platform, false);
  ASSERT_TRUE(tool.RunTool(u" /enum {bootmgr}"));
  platform.processes_.failPipes = true;
  EXPECT_FALSE(tool.RunTool(u" /enum {bootmgr}"));
  EXPECT_EQ(tool.exitCode(), 1u);
  // The comparison is exact: the output of the earlier successful run must be gone, leaving only
  // the error text. Error 8 is the refused pipe.
  EXPECT_EQ(tool.output(), u"Redirect console error: 8\r\n");
}

}  // namespace
}  // namespace qb::testing
