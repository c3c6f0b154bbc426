// The shipped image booted the way an update boots it: from a hard disk
// whose first sector (in the Windows boot loader's place) starts LoadQB.bin,
// which loads QuillDrv.bin, which serves the image as floppy drive A: and
// boots it. The stand-in then reads the image through the emulated drive,
// and its restart (INT 19h) must unhook the emulator and boot the disk
// again through the whole chain. With an exit code chosen for the firmware
// tool, the stand-in's result files land in the image's sectors on the
// disk, and the emulator still takes the image at the next start.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testbed/qemu/harness.h"
#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"
#include "payload/dosimage/tests/tools.h"

namespace qb::dosimage::testing {
namespace {

namespace bh = qb::bootharness;
using namespace std::chrono_literals;

const std::string kBanner = "Stand-in boot program: this image does not hold the vendor's DOS,";

// Where the pieces lie on the test disk, in 512-byte sectors.
constexpr uint64_t kLoaderSector = 1;
constexpr uint64_t kQuillDrvSector = 64;
constexpr uint64_t kImageSector = 4096;
constexpr uint64_t kDiskSectors = 8192;

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A disk that starts `image` through the boot chain, placed and patched in
// the installer's order: the emulator patched for the image and padded,
// then the loader patched for the padded emulator.
bh::DiskImage ChainDisk(const fs::path& path, const std::vector<uint8_t>& image) {
  bh::DiskImage disk = bh::DiskImage::Create(path, kDiskSectors);
  const bh::SectorRange imageRange = disk.Write(kImageSector, image);
  std::vector<uint8_t> quilldrv = bh::QuillDrvBinary();
  bh::PatchQuillDrvForImage(quilldrv, imageRange, image);
  bh::SetTextMessages(quilldrv, bh::EnglishBootMessages("HD Vaultmark Update"));
  quilldrv = bh::PadToSectors(quilldrv);
  const bh::SectorRange quilldrvRange = disk.Write(kQuillDrvSector, quilldrv);
  std::vector<uint8_t> loader = bh::LoaderBinary();
  bh::PatchLoaderForStage(loader, quilldrvRange, quilldrv);
  disk.Write(kLoaderSector, loader);
  disk.Write(0, bh::ChainSector({.first_sector = kLoaderSector, .sector_count = 1}));
  return disk;
}

TEST(StandinThroughBootChain, ShowsItsLinesFromTheEmulatedDriveAndRestartsTheChain) {
  const fs::path dir = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  const std::vector<uint8_t> image = ReadBytes(ShippedImageFolder() / "KD60814.ima");
  ASSERT_EQ(image.size(), 1474560u);
  bh::DiskImage disk = ChainDisk(dir / "disk.img", image);

  bh::QemuOptions options{.disk = disk.path(), .work_dir = dir / "qemu", .time_limit = 120s};
  const bh::BootResult boot =
      bh::Boot(options, [](bh::Qemu& q) { return Count(SplitLines(q.Serial()), kBanner) >= 2; });
  ASSERT_EQ(boot.end, bh::RunEnd::kConditionMet) << boot.Describe();

  const std::vector<std::string> com1 = SplitLines(boot.serial);
  const auto second = std::find(com1.begin() + 1, com1.end(), kBanner);
  const std::vector<std::string> first(com1.begin(), second);

  std::vector<std::string> expected = {
      kBanner,
      "so this program stands in for it. It shows the start files and runs nothing.",
      "Drive 00h: 2880 sectors of 512 bytes, FAT12.",
      "Root directory at sector 19, data from sector 33.",
  };
  const std::string config = ReadText(SourceFolder() / "CONFIG.SYS");
  const std::string autoexec = ReadText(SourceFolder() / "AUTOEXEC.BAT");
  expected.push_back("CONFIG.SYS, " + std::to_string(config.size()) + " bytes:");
  for (const std::string& line : SplitLines(config)) expected.push_back("  " + line);
  expected.push_back("AUTOEXEC.BAT, " + std::to_string(autoexec.size()) + " bytes:");
  for (const std::string& line : SplitLines(autoexec)) expected.push_back("  " + line);
  expected.push_back("No firmware update was run: the vendor's DOS and tools are not in this image.");
  expected.push_back("The system will restart after 30 seconds....");
  EXPECT_EQ(first, expected) << boot.Describe();

  // The emulator started the image as A: both times, each time before the
  // stand-in's lines (the screen has long scrolled them away; the
  // transcript keeps them).
  EXPECT_EQ(bh::CountOf(boot.transcript, "Starting virtual drive A:."), 2) << boot.Describe();
  EXPECT_LT(boot.transcript.find("Starting virtual drive A:."), boot.transcript.find(kBanner)) << boot.Describe();
  EXPECT_NE(boot.transcript.find("No firmware update was run"), std::string::npos) << boot.Describe();
  // The stand-in's restart reached the BIOS's own bootstrap, which booted
  // the hard disk again (its debug log names each entry).
  const std::string bios = ReadText(options.work_dir / "bios.log");
  size_t bootstraps = 0;
  for (size_t at = bios.find("enter handle_19"); at != std::string::npos; at = bios.find("enter handle_19", at + 1)) {
    ++bootstraps;
  }
  EXPECT_GE(bootstraps, 2u) << bios;
  // Without a chosen exit code nothing was written to the image's sectors.
  EXPECT_TRUE(disk.Read(kImageSector, image.size() / 512) == image);
}

// The result written through the emulator's INT 13h service lands in the
// image's own sectors on the hard disk; its first sector, which the
// emulator's checksum covers, stays as it was, so the emulator takes the
// image again at the restart, where the stand-in finds the result.
TEST(StandinThroughBootChain, WritesTheChosenResultIntoTheImagesSectors) {
  const fs::path dir = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  const fs::path built = BuildQuickStandinImage(dir);
  ASSERT_FALSE(built.empty());
  const std::vector<uint8_t> image = ReadBytes(built);
  ASSERT_EQ(image.size(), 1474560u);
  bh::DiskImage disk = ChainDisk(dir / "disk.img", image);

  bh::QemuOptions options{.disk = disk.path(), .work_dir = dir / "qemu", .time_limit = 120s, .standin_exit = 7};
  const bh::BootResult boot = bh::Boot(options, [](bh::Qemu& q) {
    return bh::CountOf(q.Serial(), "The system will restart after") >= 2;
  });
  ASSERT_EQ(boot.end, bh::RunEnd::kConditionMet) << boot.Describe();
  EXPECT_EQ(bh::CountOf(boot.transcript, "Starting virtual drive A:."), 2) << boot.Describe();
  EXPECT_EQ(bh::CountOf(boot.serial, "Wrote A:\\QBRESULT.TXT: RESULT 7\r\n"), 1) << boot.serial;
  EXPECT_EQ(bh::CountOf(boot.serial, "A:\\QBRESULT.TXT is already there"), 1) << boot.serial;

  const std::vector<uint8_t> after = disk.Read(kImageSector, image.size() / 512);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, image.begin())) << "the image's sector 0 changed";
  const fs::path written = dir / "written.ima";
  bh::WriteFile(written, after);
  qb::testing::ToolResult fsck = qb::testing::CheckWithFsck(written.string());
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  EXPECT_EQ(qb::testing::RunMtools("mtype", "::QBSTART.TXT", written.string()).output, "STARTED\r\n");
  EXPECT_EQ(qb::testing::RunMtools("mtype", "::QBRESULT.TXT", written.string()).output, "RESULT 7\r\n");
  // Nothing but the image's sectors changed on the disk.
  EXPECT_TRUE(disk.Read(kImageSector + image.size() / 512, kDiskSectors - kImageSector - image.size() / 512) ==
              std::vector<uint8_t>((kDiskSectors - kImageSector) * 512 - image.size(), 0));
}

// The boot sector alone, when the first root entry is not its boot file:
// it says so on the screen and waits for a key, as a DOS boot sector does.
TEST(StandinBootSector, SaysWhenItsBootFileIsNotTheFirstEntry) {
  const fs::path dir = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  std::vector<uint8_t> image = ReadBytes(ShippedImageFolder() / "KD60814.ima");
  ASSERT_EQ(image.size(), 1474560u);
  constexpr size_t kRootDirectory = 19 * 512;
  ASSERT_EQ(std::string(image.begin() + kRootDirectory, image.begin() + kRootDirectory + 11), "STANDIN SYS");
  const std::string other = "OTHER   SYS";
  std::copy(other.begin(), other.end(), image.begin() + kRootDirectory);
  bh::WriteFile(dir / "floppy.img", image);
  bh::DiskImage disk = bh::DiskImage::Create(dir / "disk.img", 64);  // the harness boots with a disk; this one stays blank

  bh::QemuOptions options{.disk = disk.path(), .floppy = dir / "floppy.img", .work_dir = dir / "qemu",
                          .time_limit = 30s, .extra_args = {"-boot", "a"}};
  const bh::BootResult boot = bh::Boot(options, bh::TranscriptContains("Press a key to restart."), 500ms);
  ASSERT_EQ(boot.end, bh::RunEnd::kConditionMet) << boot.Describe();
  EXPECT_EQ(bh::CountOf(boot.transcript, "STANDIN.SYS is not the first file"), 1) << boot.Describe();
  ASSERT_TRUE(boot.screen.has_value());
  EXPECT_TRUE(boot.screen->Contains("Press a key to restart.")) << boot.screen->Text();
  EXPECT_EQ(boot.serial, "") << "the boot file ran";
}

}  // namespace
}  // namespace qb::dosimage::testing
