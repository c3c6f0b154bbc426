// A boot chain that fails restarts the PC: the loader's or the emulator's
// message, a countdown line under it, a reset, and at the next start the
// stand-in boot manager, whose one-time entry the failed start has spent,
// starts Windows. The disks start from the stand-in boot manager in the MBR,
// armed with LoadQB.bin, as `machine boot` arms it.
//
// The countdown is the real 30 seconds of timer ticks. The runs that watch
// it to its end give QEMU a virtual clock that skips the time the guest
// spends halted (-icount with sleep off), so the 30 seconds pass in a moment
// of real time while the guest still sees 546 ticks; the runs without it
// check that the count does not outpace the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bootchain/tests/emulator/emulator_disk.h"
#include "testbed/bootmgr/bootmgr_layout.h"
#include "testbed/qemu/harness.h"
#include "testbed/support/scratch.h"

namespace qb::machine {
// The assembled stand-in boot manager, embedded by its build.
extern const std::array<std::uint8_t, 512> kBootManagerSector;
}  // namespace qb::machine

namespace qb::bootharness::emulator_test {
namespace {

using namespace std::chrono_literals;
namespace bootmgr = qb::machine::layout;

constexpr int kRestartSeconds = 30;
constexpr std::uint64_t kBootManagerCopySector = 2;  // where a chain sector finds it
const char kLoaderMessage[] = "The image file cannot be loaded. Please try reinstalling the application.";
const char kStartFailure[] =
    "HD Vaultmark Update failed to start. Try reinstalling the application. Error code: ";
const char kStarting[] = "Stand-in boot manager: starting LoadQB.bin";
const char kWindows[] = "Stand-in boot manager: no one-time boot entry; Windows starts now.";
const std::vector<std::string> kVirtualClock = {"-icount", "shift=0,sleep=off"};

std::string CountdownLine(int seconds) {
  char line[64];
  std::snprintf(line, sizeof line, "Restarting in %02d s (or press a key)", seconds);
  return line;
}

// The stand-in boot manager's sector, armed to start `target` once.
std::vector<std::uint8_t> ArmedBootManager(std::uint64_t target) {
  std::vector<std::uint8_t> sector(qb::machine::kBootManagerSector.begin(), qb::machine::kBootManagerSector.end());
  sector[bootmgr::BootTarget::kArmed.offset] = bootmgr::kBootmgrTargetArmed;
  for (unsigned i = 0; i < bootmgr::BootTarget::kSector.size; ++i) {
    sector[bootmgr::BootTarget::kSector.offset + i] = static_cast<std::uint8_t>(target >> (8 * i));
  }
  const std::string description = "LoadQB.bin";
  std::copy(description.begin(), description.end(), sector.begin() + bootmgr::BootTarget::kDescription.offset);
  return sector;
}

struct FailingStart {
  const char* name;
  DiskPlan plan;             // through the loader
  bool damage_emulator;      // a sector of QuillDrv.bin changed after patching
  bool no_ebda;              // 0040h:000Eh = 0 before the boot manager runs
  std::string message;
};

std::vector<FailingStart> FailingStarts() {
  const std::vector<std::uint8_t> image = ProbeImage(ProbeBinary("probe_boot"));
  std::vector<std::uint8_t> not_a_boot_sector = image;
  not_a_boot_sector[510] = 0;
  return {
      {"loader: checksum mismatch", {.image = image, .through_loader = true}, true, false, kLoaderMessage},
      {"emulator: image that fails its test",
       {.image = image,
        .through_loader = true,
        .patch_emulator =
            [](std::vector<std::uint8_t>& emulator) {
              bootpatch::HeaderWriter writer(emulator);
              ASSERT_TRUE(writer.SetImageChecksum(*bootpatch::HeaderReader(emulator).ImageChecksum() ^ 1));
            }},
       false, false, kLoaderMessage},
      {"emulator: read error",
       {.image = image,
        .through_loader = true,
        .patch_emulator =
            [](std::vector<std::uint8_t>& emulator) {
              bootpatch::HeaderWriter writer(emulator);
              ASSERT_TRUE(writer.SetFirstSector(kDiskSectors + 100));
              ASSERT_TRUE(writer.SetLastSector(kDiskSectors + 100 + kImageSectors - 1));
            }},
       false, false, std::string(kStartFailure) + "2"},
      {"emulator: start failure 3", {.image = not_a_boot_sector, .through_loader = true}, false, false,
       std::string(kStartFailure) + "3"},
      {"emulator: start failure 4", {.image = image, .through_loader = true}, false, true,
       std::string(kStartFailure) + "4"},
  };
}

class RestartBoot : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR); }
  void TearDown() override {
    if (!HasFailure()) {
      std::filesystem::remove_all(dir_);
    }
  }

  DiskImage BuildDisk(const FailingStart& c) {
    DiskImage disk = BuildEmulatorDisk(dir_, c.plan);
    if (c.damage_emulator) {
      disk.Write(kEmulatorSector + 1, std::vector<std::uint8_t>(512, 0xE5));
    }
    if (c.no_ebda) {
      // The chain sector clears the EBDA word and starts the boot manager
      // from a copy; the boot manager spends its entry by writing itself
      // back to the MBR, so the restart finds it there disarmed.
      disk.Write(kBootManagerCopySector, ArmedBootManager(kLoaderSector));
      disk.Write(0, ChainSector({.first_sector = kBootManagerCopySector,
                                 .sector_count = 1,
                                 .writes = {{.segment = 0x0040, .offset = 0x000E, .value = 0}}}));
    } else {
      disk.Write(0, ArmedBootManager(kLoaderSector));
    }
    return disk;
  }

  QemuOptions Options(const DiskImage& disk, std::vector<std::string> extra = {}) const {
    return QemuOptions{.disk = disk.path(), .work_dir = dir_ / "qemu", .time_limit = 90s, .extra_args = extra};
  }

  std::filesystem::path dir_;
};

// The transcript with the BIOS's line breaks taken out: the start-failure
// line is longer than the screen's 80 columns.
std::string Unwrapped(std::string transcript) {
  transcript.erase(std::remove(transcript.begin(), transcript.end(), '\n'), transcript.end());
  return transcript;
}

// The failed start's transcript: the message once, then every second of
// the countdown once and in order.
void ExpectMessageThenCountdown(const std::string& wrapped, const std::string& message, int down_to) {
  const std::string transcript = Unwrapped(wrapped);
  EXPECT_EQ(CountOf(transcript, message), 1) << transcript;
  std::size_t at = transcript.find(message);
  ASSERT_NE(at, std::string::npos) << transcript;
  for (int seconds = kRestartSeconds; seconds >= down_to; --seconds) {
    SCOPED_TRACE(seconds);
    const std::string line = CountdownLine(seconds);
    EXPECT_EQ(CountOf(transcript, line), 1) << transcript;
    const std::size_t next = transcript.find(line, at);
    ASSERT_NE(next, std::string::npos) << transcript;
    at = next;
  }
}

TEST_F(RestartBoot, EveryFailureRestartsIntoWindowsAfterItsCountdown) {
  for (const FailingStart& c : FailingStarts()) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildDisk(c);
    // A reset ends QEMU (-no-reboot): the guest wrote no exit code.
    BootResult failed = Boot(Options(disk, kVirtualClock));
    ASSERT_EQ(failed.end, RunEnd::kGuestExited) << failed.Describe();
    EXPECT_EQ(failed.exit_status, 0) << failed.Describe();
    EXPECT_FALSE(failed.debug_exit_code) << failed.Describe();
    EXPECT_EQ(CountOf(failed.serial, kStarting), 1) << failed.Describe();
    ExpectMessageThenCountdown(failed.transcript, c.message, 1);
    EXPECT_EQ(CountOf(failed.transcript, "Restarting in 00 s"), 0) << failed.transcript;
    EXPECT_EQ(disk.Read(0, 1)[bootmgr::BootTarget::kArmed.offset], 0) << "the one-time entry is spent";

    // The next start: the same disk, a fresh machine.
    BootResult next = Boot(Options(disk, kVirtualClock));
    ASSERT_EQ(next.debug_exit_code, static_cast<int>(bootmgr::kBootmgrExitWindows)) << next.Describe();
    EXPECT_EQ(CountOf(next.serial, kWindows), 1) << next.Describe();
    EXPECT_EQ(CountOf(next.serial, kStarting), 0) << next.Describe();
  }
}

// Where the keyboard controller cannot reset the machine, the BIOS's reset
// entry does.
TEST_F(RestartBoot, WithoutTheKeyboardControllerTheBiosResetEntryRestarts) {
  const std::vector<FailingStart> starts = FailingStarts();
  for (const FailingStart& c : {starts[0], starts[1]}) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildDisk(c);
    std::vector<std::string> extra = kVirtualClock;
    extra.insert(extra.end(), {"-machine", "pc,i8042=off"});
    BootResult failed = Boot(Options(disk, extra));
    ASSERT_EQ(failed.end, RunEnd::kGuestExited) << failed.Describe();
    EXPECT_EQ(failed.exit_status, 0) << failed.Describe();
    EXPECT_FALSE(failed.debug_exit_code) << failed.Describe();
    ExpectMessageThenCountdown(failed.transcript, c.message, 1);
    BootResult next = Boot(Options(disk, extra));
    EXPECT_EQ(next.debug_exit_code, static_cast<int>(bootmgr::kBootmgrExitWindows)) << next.Describe();
  }
}

// On the real clock: the count keeps to the timer (after two seconds it has
// not got further than 27), and a key restarts at once.
TEST_F(RestartBoot, AKeyRestartsAtOnceAndTheCountKeepsToTheClock) {
  const std::vector<FailingStart> starts = FailingStarts();
  for (const FailingStart& c : {starts[0], starts[1]}) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildDisk(c);
    Qemu qemu(Options(disk));
    ASSERT_EQ(qemu.Wait(TranscriptContains(CountdownLine(kRestartSeconds))), RunEnd::kConditionMet)
        << qemu.Serial() << qemu.Transcript();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(qemu.Running());
    const std::string so_far = qemu.Transcript();
    EXPECT_EQ(CountOf(so_far, CountdownLine(kRestartSeconds - 3)), 0) << so_far;
    qemu.SendKey("spc");
    EXPECT_EQ(qemu.Wait(), RunEnd::kGuestExited) << qemu.Transcript();
    EXPECT_EQ(qemu.ExitStatus(), 0);
    EXPECT_FALSE(qemu.DebugExitCode());
    const std::string transcript = qemu.Transcript();
    EXPECT_EQ(CountOf(transcript, CountdownLine(1)), 0) << transcript;
    EXPECT_EQ(CountOf(Unwrapped(transcript), c.message), 1) << transcript;
  }
}

// Bochs: its BIOS and keyboard controller restart the machine as well. It
// has no serial console for the screen; its log gives the controller's
// reset and the virtual time it came at, a countdown's length after the
// boot manager started the chain.
TEST_F(RestartBoot, EveryFailureRestartsIntoWindowsInBochs) {
  for (const FailingStart& c : FailingStarts()) {
    // Bochs's BIOS keeps its disk state in the extended BIOS data area and
    // finds it through 0040h:000Eh: with that word cleared it cannot read
    // the disk at all, so start failure 4 is QEMU's case alone.
    if (c.no_ebda) continue;
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildDisk(c);
    const BochsOptions options{.disk = disk.path(), .work_dir = dir_ / "bochs", .time_limit = 60s};
    BochsResult failed = BootBochs(options);
    ASSERT_EQ(failed.end, RunEnd::kGuestExited) << failed.Describe();
    EXPECT_EQ(CountOf(failed.serial, kStarting), 1) << failed.Describe();
    EXPECT_EQ(failed.KeyboardControllerResets(), 1) << failed.Describe();
    const double reset_at = failed.SecondsAt("command 0xfe: reset cpu");
    EXPECT_GE(reset_at, kRestartSeconds) << failed.Describe();
    EXPECT_LT(reset_at, kRestartSeconds + 10) << failed.Describe();
    EXPECT_EQ(disk.Read(0, 1)[bootmgr::BootTarget::kArmed.offset], 0) << "the one-time entry is spent";

    BochsResult next = BootBochs(options, BochsSerialContains(kWindows));
    ASSERT_EQ(next.end, RunEnd::kConditionMet) << next.Describe();
    EXPECT_EQ(CountOf(next.serial, kStarting), 0) << next.Describe();
  }
}

}  // namespace
}  // namespace qb::bootharness::emulator_test
