// The stand-in image booted in a PC emulator (QEMU with its BIOS) straight
// from a floppy drive. The stand-in mirrors its screen on COM1, which QEMU
// writes to a file. Its restart goes through the BIOS bootstrap (INT 19h),
// which on this BIOS boots the floppy again, so a second start-up banner on
// COM1 shows that the restart happened.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fat/device.h"
#include "fat/volume.h"
#include "payload/dosimage/tests/tools.h"
#include "testbed/support/disk_tools.h"

namespace qb::dosimage::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "Stand-in boot program: this image does not hold the vendor's DOS,";
constexpr auto kBootLimit = 90s;

struct Boot {
  std::vector<std::string> com1;
  bool restarted = false;  // the banner came a second time
};

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Boots `image` as floppy drive A: until the stand-in has started twice or
// the time limit has passed, then stops the emulator.
Boot BootFloppy(const fs::path& image) {
  const fs::path folder = image.parent_path();
  const fs::path com1 = folder / "com1.txt", pid = folder / "qemu.pid";
  fs::remove(com1);
  CommandResult started = RunCommand(
      "qemu-system-i386 -display none -monitor none -no-reboot -boot a -m 16"
      " -drive file=" + Quote(image) + ",if=floppy,format=raw"
      " -serial file:" + Quote(com1) + " > " + Quote(folder / "qemu.log") + " 2>&1 & echo $! > " + Quote(pid));
  EXPECT_EQ(started.exitCode, 0) << started.output;
  const std::string qemu = ReadText(pid);
  const std::string alive = "kill -0 " + qemu + " 2>/dev/null";

  Boot boot;
  const auto deadline = std::chrono::steady_clock::now() + kBootLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    boot.com1 = SplitLines(ReadText(com1));
    boot.restarted = Count(boot.com1, kBanner) >= 2;
    if (boot.restarted || RunCommand(alive).exitCode != 0) break;
  }
  RunCommand("kill " + qemu);
  for (int i = 0; i < 40 && RunCommand(alive).exitCode == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(boot.restarted) << "no second start after the restart; QEMU said:\n"
                              << ReadText(folder / "qemu.log");
  return boot;
}

// The lines of the first start, up to the second banner.
std::vector<std::string> FirstStart(const std::vector<std::string>& com1) {
  auto second = std::find(com1.begin() + (com1.empty() ? 0 : 1), com1.end(), kBanner);
  return {com1.begin(), second};
}

// What the stand-in shows for an image with these two start files.
std::vector<std::string> ExpectedLines(const std::string& config, const std::string& autoexec,
                                       const std::string& restartLine) {
  std::vector<std::string> lines = {
      kBanner,
      "so this program stands in for it. It shows the start files and runs nothing.",
      "Drive 00h: 2880 sectors of 512 bytes, FAT12.",
      "Root directory at sector 19, data from sector 33.",
      "CONFIG.SYS, " + std::to_string(config.size()) + " bytes:",
  };
  for (const std::string& line : SplitLines(config)) lines.push_back("  " + line);
  lines.push_back("AUTOEXEC.BAT, " + std::to_string(autoexec.size()) + " bytes:");
  for (const std::string& line : SplitLines(autoexec)) lines.push_back("  " + line);
  lines.push_back("No firmware update was run: the vendor's DOS and tools are not in this image.");
  lines.push_back(restartLine);
  return lines;
}

class StandinBoot : public ::testing::Test {
 protected:
  fs::path folder_ = FreshFolder();
  const std::string config_ = ReadText(SourceFolder() / "CONFIG.SYS");
  const std::string autoexec_ = ReadText(SourceFolder() / "AUTOEXEC.BAT");
};

TEST_F(StandinBoot, ShippedImageShowsItsStartFilesAndRestartsAfter30Seconds) {
  const fs::path image = folder_ / "KD60814.ima";
  fs::copy_file(ShippedImageFolder() / "KD60814.ima", image);
  const std::vector<uint8_t> before = ReadBytes(image);
  ASSERT_EQ(before.size(), 1474560u);

  const Boot boot = BootFloppy(image);
  EXPECT_EQ(FirstStart(boot.com1),
            ExpectedLines(config_, autoexec_, "The system will restart after 30 seconds...."));
  EXPECT_TRUE(ReadBytes(image) == before) << "the stand-in wrote to its disk";
}

// A start script whose restart line asks for one second, stored in clusters
// that are not in a row, so that the FAT chain really has to be followed.
TEST_F(StandinBoot, FollowsAFragmentedChainAndTheScriptsRestartDelay) {
  std::string autoexec = autoexec_;
  const size_t at = autoexec.find("cycle.exe 30");
  ASSERT_NE(at, std::string::npos);
  autoexec.replace(at, 12, "cycle.exe 1");
  const fs::path scripts = folder_ / "scripts";
  fs::create_directories(scripts);
  WriteText(scripts / "CONFIG.SYS", config_);
  WriteText(scripts / "AUTOEXEC.BAT", "x");  // replaced below
  CommandResult r = RunBuilder("--out " + Quote(folder_) + " --standin " + Quote(StandinFolder()) + " --scripts " +
                               Quote(scripts));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const fs::path image = folder_ / "KD60814.ima";
  {
    auto device = fat::FileDevice::Open(image.string(), fat::FileDevice::Access::read_write);
    ASSERT_TRUE(device) << device.status().ToString();
    auto volume = fat::Volume::Open(**device);
    ASSERT_TRUE(volume) << volume.status().ToString();
    fat::AllocationPolicy holes;
    holes.runLength = 1;
    holes.gap = 1;
    volume->SetAllocationPolicy(holes);
    ASSERT_TRUE(volume->DeleteFile(u"\\AUTOEXEC.BAT"));
    const std::vector<uint8_t> bytes(autoexec.begin(), autoexec.end());
    ASSERT_TRUE(volume->WriteFile(u"\\AUTOEXEC.BAT", bytes));
    auto runs = volume->ClusterRuns(u"\\AUTOEXEC.BAT");
    ASSERT_TRUE(runs);
    ASSERT_GE(runs->size(), 3u) << "the script is not fragmented";
    ASSERT_TRUE((*device)->Flush());
  }
  ASSERT_EQ(qb::testing::CheckWithFsck(image.string()).exitCode, 0);
  const std::vector<uint8_t> before = ReadBytes(image);

  const Boot boot = BootFloppy(image);
  EXPECT_EQ(FirstStart(boot.com1), ExpectedLines(config_, autoexec, "The system will restart after 1 second...."));
  EXPECT_TRUE(ReadBytes(image) == before) << "the stand-in wrote to its disk";
}

TEST_F(StandinBoot, NamesAMissingStartFileAndStillRestarts) {
  const fs::path image = folder_ / "KD60814.ima";
  fs::copy_file(ShippedImageFolder() / "KD60814.ima", image);
  ASSERT_EQ(qb::testing::RunMtools("mdel", "::AUTOEXEC.BAT", image.string()).exitCode, 0);

  const Boot boot = BootFloppy(image);
  std::vector<std::string> expected = ExpectedLines(config_, "", "");
  expected.resize(expected.size() - 3);  // up to CONFIG.SYS's lines
  expected.push_back("Stand-in boot program error: AUTOEXEC.BAT is not in the root directory.");
  expected.push_back("The system will restart after 30 seconds....");
  EXPECT_EQ(FirstStart(boot.com1), expected);
}

}  // namespace
}  // namespace qb::dosimage::testing
