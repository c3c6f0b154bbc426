// The harness in QEMU: the chain sector's memory writes and read failure,
// the time limit that ends every run, the transcript of the BIOS teletype,
// and the screen in text and picture; and in Bochs: the time limit and the
// reset that end a run.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "testbed/qemu/harness.h"
#include "testbed/support/scratch.h"

namespace qb::bootharness {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kGuests = QB_HARNESS_GUEST_DIR;
constexpr int kMemoryReportExitCode = 0x11;  // memory_report.asm

class HarnessBoot : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR); }

  // The chain sector at LBA 0 and a guest at LBA 1, loaded to 0000:7C00h.
  DiskImage Disk(const char* guest, ChainOptions chain = {}) {
    DiskImage disk = DiskImage::Create(dir_ / "disk.img", 2048);
    disk.Write(0, ChainSector(chain));
    disk.Write(1, ReadFile(kGuests / guest));
    return disk;
  }
  QemuOptions Options(const DiskImage& disk, std::chrono::milliseconds limit = 30s) {
    return QemuOptions{.disk = disk.path(), .work_dir = dir_ / "qemu", .time_limit = limit};
  }

  std::filesystem::path dir_;
};

TEST_F(HarnessBoot, ChainSectorMakesItsMemoryWritesBeforeTheJump) {
  ChainOptions chain;
  chain.writes = {{.segment = 0x0040, .offset = 0x000E, .value = 0x9F00},
                  {.segment = 0x0040, .offset = 0x0013, .value = 636},
                  {.segment = 0x9F00, .offset = 0x0000, .value = 0x1205, .width = 1}};
  BootResult result = Boot(Options(Disk("harness_memory_report.bin", chain)));
  EXPECT_EQ(result.debug_exit_code, kMemoryReportExitCode) << result.Describe();
  EXPECT_EQ(result.serial, "memory EBDA=9F00 BASE=027C EBDA0=05\n") << result.Describe();
}

TEST_F(HarnessBoot, ChainSectorReportsAFailedRead) {
  BootResult result = Boot(Options(Disk("harness_memory_report.bin", {.first_sector = 1u << 20})));
  EXPECT_EQ(result.debug_exit_code, kChainReadFailedExitCode) << result.Describe();
  EXPECT_EQ(result.serial.rfind("chain: read failed, status ", 0), 0u) << result.Describe();
}

TEST_F(HarnessBoot, EveryRunEndsAtItsTimeLimit) {
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  {
    Qemu qemu(Options(Disk("harness_spin.bin"), 2s));
    pid = qemu.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(qemu.Wait(), RunEnd::kTimeLimit);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Reaped, not left as an orphan or a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(HarnessBoot, BochsRunsEndAtTheTimeLimitOrAtAReset) {
  {
    DiskImage disk = Disk("harness_spin.bin");
    const auto start = std::chrono::steady_clock::now();
    BochsResult result = BootBochs({.disk = disk.path(), .work_dir = dir_ / "bochs", .time_limit = 3s});
    EXPECT_EQ(result.end, RunEnd::kTimeLimit) << result.Describe();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(result.KeyboardControllerResets(), 0) << result.Describe();
    // The killed Bochs's lock is gone: the disk can be booted again.
    EXPECT_FALSE(std::filesystem::exists(disk.path().string() + ".lock"));
  }
  DiskImage disk = Disk("harness_reset.bin");
  BochsResult result = BootBochs({.disk = disk.path(), .work_dir = dir_ / "bochs", .time_limit = 30s});
  EXPECT_EQ(result.end, RunEnd::kGuestExited) << result.Describe();
  EXPECT_EQ(result.KeyboardControllerResets(), 1) << result.Describe();
  EXPECT_GT(result.SecondsAt("reset cpu"), 0) << result.Describe();
  EXPECT_FALSE(std::filesystem::exists(disk.path().string() + ".lock"));
  // A disk of no whole number of cylinders is refused before Bochs starts.
  DiskImage odd = DiskImage::Create(dir_ / "odd.img", 1000);
  EXPECT_THROW(Bochs({.disk = odd.path(), .work_dir = dir_ / "bochs-odd"}), std::runtime_error);
}

TEST_F(HarnessBoot, ReadsTheScreenAsTextAndAsAPicture) {
  Qemu qemu(Options(Disk("harness_spin.bin")));
  ASSERT_EQ(qemu.Wait(ScreenContains("spinning guest")), RunEnd::kConditionMet);
  ScreenText screen = qemu.Screen();
  EXPECT_EQ(screen.Count("spinning guest"), 1) << screen.Text();
  const std::filesystem::path png = dir_ / "screen.png";
  qemu.ScreenDump(png);
  std::ifstream in(png, std::ios::binary);
  char signature[4] = {};
  in.read(signature, 4);
  EXPECT_EQ(std::string(signature, 4), "\x89PNG");
  qemu.Stop();
  EXPECT_THROW(qemu.Screen(), std::runtime_error);
}

// The machine tool's pictures: the guest held through the monitor, the
// display dumped as it is, the guest let go; a monitor of a QEMU that has
// ended answers with an exception, never a hang.
TEST_F(HarnessBoot, HeldGuestIsDumpedAndLetGo) {
  Qemu qemu(Options(Disk("harness_spin.bin")));
  ASSERT_EQ(qemu.Wait(ScreenContains("spinning guest")), RunEnd::kConditionMet);
  qemu.Pause();
  const std::filesystem::path ppm = dir_ / "held.ppm";
  qemu.ScreenDumpPpm(ppm);
  qemu.Resume();
  std::ifstream in(ppm, std::ios::binary);
  char signature[2] = {};
  in.read(signature, 2);
  EXPECT_EQ(std::string(signature, 2), "P6");
  EXPECT_TRUE(qemu.Running());
  EXPECT_TRUE(qemu.Screen().Contains("spinning guest"));
  qemu.Stop();
  EXPECT_THROW(qemu.Pause(), std::runtime_error);
  EXPECT_THROW(qemu.ScreenDumpPpm(dir_ / "after.ppm"), std::runtime_error);
}

// 200 lines written in a fraction of a second: the screen keeps only its
// last 25 rows, so no look at it, however often, can be relied on to have
// seen each line; the transcript holds every one, once and in order.
TEST_F(HarnessBoot, TranscriptKeepsEveryLineThatScrolledAway) {
  Qemu qemu(Options(Disk("harness_numbered_lines.bin")));
  // The BIOS sends a line's last character with its next timer tick.
  ASSERT_EQ(qemu.Wait(TranscriptContains("line 200\n")), RunEnd::kConditionMet) << qemu.Transcript();
  const ScreenText screen = qemu.Screen();
  EXPECT_TRUE(screen.Contains("line 200")) << screen.Text();
  EXPECT_FALSE(screen.Contains("line 001")) << "the screen still shows the first line:\n" << screen.Text();

  const std::string transcript = qemu.Transcript();
  std::string expected;
  for (int n = 1; n <= 200; ++n) {
    char line[32];
    std::snprintf(line, sizeof line, "line %03d\n", n);
    EXPECT_EQ(CountOf(transcript, line), 1) << line << transcript;
    expected += line;
  }
  // In order, and nothing but the BIOS's own lines before them.
  const std::size_t first = transcript.find("line 001\n");
  ASSERT_NE(first, std::string::npos) << transcript;
  EXPECT_EQ(transcript.substr(first), expected);
  EXPECT_NE(transcript.substr(0, first).find("Booting from Hard Disk"), std::string::npos) << transcript;
  // The mirror stays off COM1, where guests report.
  EXPECT_EQ(qemu.Serial(), "done\n");
}

}  // namespace
}  // namespace qb::bootharness
