// LoadQB.bin booted in QEMU behind the chain sector: it must load its stage
// from the sectors in its header, from any load address that is a multiple
// of 16 and from anywhere on a disk larger than 2 TiB, and refuse a stage
// that does not match StageChecksum.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testbed/qemu/harness.h"
#include "testbed/support/scratch.h"

namespace qb::bootharness {
namespace {

using namespace std::chrono_literals;

constexpr int kStageExitCode = 0x10;  // test_stage.asm
constexpr std::uint64_t k2To32 = 0x100000000ull;
// Just over 2 TiB, so that sectors above 2^32 exist.
constexpr std::uint64_t kLargeDiskSectors = k2To32 + 4096;
constexpr std::uint64_t kSmallDiskSectors = 4096;
constexpr std::uint64_t kLoaderSector = 1;
const char kLoaderMessage[] =
    "The image file cannot be loaded. Please try reinstalling the application.";

// A sector the test stage recognises as its sector `index`: its marker and
// index, then a pattern of its own.
std::vector<std::uint8_t> MarkerSector(unsigned index) {
  std::vector<std::uint8_t> sector(kSectorSize);
  for (unsigned i = 0; i < kSectorSize; ++i) {
    sector[i] = static_cast<std::uint8_t>(index * 7 + i * 13);
  }
  sector[0] = 'S';
  sector[1] = 'E';
  sector[2] = 'C';
  sector[3] = 'T';
  sector[4] = static_cast<std::uint8_t>(index);
  sector[5] = static_cast<std::uint8_t>(index >> 8);
  return sector;
}

// The test stage followed by `sectors - 1` marker sectors.
std::vector<std::uint8_t> TestStage(unsigned sectors) {
  std::vector<std::uint8_t> stage = ReadFile(QB_LOADER_TEST_STAGE);
  for (unsigned index = 1; index < sectors; ++index) {
    std::vector<std::uint8_t> sector = MarkerSector(index);
    stage.insert(stage.end(), sector.begin(), sector.end());
  }
  return stage;
}

std::string StageReport(unsigned sectors) {
  char line[128];
  std::snprintf(line, sizeof line,
                "stage CS=3000 IP=0000 DS=3000 ES=3000 SS=3000 SP=FFFE TOP=0000 DL=80 SECTORS=%04X\n",
                sectors);
  return line;
}

struct DiskPlan {
  std::uint64_t disk_sectors = kSmallDiskSectors;
  std::uint16_t load_segment = 0x0000;
  std::uint16_t load_offset = 0x7C00;
  std::uint64_t stage_sector = 64;
  unsigned stage_sectors = 1;
};

// Chain sector, patched loader and stage on a fresh disk. `tamper` may
// change the patched loader before it is written.
DiskImage BuildDisk(const std::filesystem::path& dir, const DiskPlan& plan,
                    const std::function<void(std::vector<std::uint8_t>&)>& tamper = {}) {
  DiskImage disk = DiskImage::Create(dir / "disk.img", plan.disk_sectors);
  disk.Write(0, ChainSector({.first_sector = kLoaderSector,
                             .sector_count = 1,
                             .load_segment = plan.load_segment,
                             .load_offset = plan.load_offset}));
  const std::vector<std::uint8_t> stage = TestStage(plan.stage_sectors);
  std::vector<std::uint8_t> loader = LoaderBinary();
  PatchLoaderForStage(loader, {plan.stage_sector, plan.stage_sector + plan.stage_sectors - 1}, stage);
  if (tamper) {
    tamper(loader);
  }
  disk.Write(kLoaderSector, loader);
  if (plan.stage_sector + plan.stage_sectors < plan.disk_sectors) {
    disk.Write(plan.stage_sector, stage);
    // The sector after the range would count as one more if the loader
    // read past LastSector.
    disk.Write(plan.stage_sector + plan.stage_sectors, MarkerSector(plan.stage_sectors));
  }
  return disk;
}

class LoaderBoot : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR); }
  // The images are sparse, but an apparent size of 2 TiB upsets tools that
  // walk the build tree; they go once the test has passed.
  void TearDown() override {
    if (!HasFailure()) {
      std::filesystem::remove_all(dir_);
    }
  }
  QemuOptions Options(const DiskImage& disk) const {
    return QemuOptions{.disk = disk.path(), .work_dir = dir_ / "qemu", .time_limit = 60s};
  }

  std::filesystem::path dir_;
};

TEST_F(LoaderBoot, HandsOverToAStageThatMatches) {
  struct Case {
    const char* name;
    DiskPlan plan;
  };
  const Case cases[] = {
      {"at 0000:7C00 as Windows loads it, one sector", {.stage_sector = 64, .stage_sectors = 1}},
      {"at 0800:0000", {.load_segment = 0x0800, .load_offset = 0x0000, .stage_sectors = 3}},
      {"at 0100:7010, neither part zero", {.load_segment = 0x0100, .load_offset = 0x7010, .stage_sectors = 2}},
      {"48 sectors, the padded emulator's size", {.stage_sector = 200, .stage_sectors = 48}},
      {"128 sectors fill the 64 KB segment", {.stage_sector = 300, .stage_sectors = 128}},
      {"above sector 2^32 of a disk over 2 TiB",
       {.disk_sectors = kLargeDiskSectors, .stage_sector = k2To32 + 1000, .stage_sectors = 4}},
      {"across the 2^32 boundary",
       {.disk_sectors = kLargeDiskSectors, .stage_sector = k2To32 - 2, .stage_sectors = 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildDisk(dir_, c.plan);
    BootResult result = Boot(Options(disk));
    EXPECT_EQ(result.end, RunEnd::kGuestExited) << result.Describe();
    EXPECT_EQ(result.debug_exit_code, kStageExitCode) << result.Describe();
    EXPECT_EQ(result.serial, StageReport(c.plan.stage_sectors)) << result.Describe();
  }
}

// The chain sector passes DL = 80h; with BiosDrive 81h the stage must come
// from the second disk and be entered with DL = 81h.
TEST_F(LoaderBoot, ReadsTheDriveItsHeaderNamesNotTheOneItWasGiven) {
  const DiskPlan plan{.stage_sector = 64, .stage_sectors = 2};
  DiskImage first = BuildDisk(dir_, plan, [](std::vector<std::uint8_t>& loader) {
    ASSERT_TRUE(bootpatch::Apply(loader, {bootpatch::layout::PatchHeader::kBiosDrive.offset, {0x81}}));
  });
  // The first disk's copy of the stage is spoilt, so reading drive 80h
  // would show the message.
  first.Write(plan.stage_sector, std::vector<std::uint8_t>(kSectorSize, 0xEE));
  DiskImage second = DiskImage::Create(dir_ / "second.img", kSmallDiskSectors);
  second.Write(plan.stage_sector, TestStage(plan.stage_sectors));

  QemuOptions options = Options(first);
  options.extra_args = {"-drive", "file=" + second.path().string() + ",format=raw,if=ide,index=1"};
  BootResult result = Boot(options);
  EXPECT_EQ(result.debug_exit_code, kStageExitCode) << result.Describe();
  std::string expected = StageReport(plan.stage_sectors);
  expected.replace(expected.find("DL=80"), 5, "DL=81");
  EXPECT_EQ(result.serial, expected) << result.Describe();
}

TEST_F(LoaderBoot, RefusesAStageThatDoesNotMatch) {
  struct Case {
    const char* name;
    DiskPlan plan;
    std::function<void(std::vector<std::uint8_t>&)> tamper;
  };
  const Case cases[] = {
      {"wrong StageChecksum", {}, [](std::vector<std::uint8_t>& loader) {
         bootpatch::HeaderWriter writer(loader);
         ASSERT_TRUE(writer.SetStageChecksum(*bootpatch::HeaderReader(loader).StageChecksum() ^ 1));
       }},
      // Moved after installation: the sectors cannot be read, which shows as
      // a mismatch because the loader does not look at the read's status.
      {"stage beyond the end of the disk", {.stage_sector = kSmallDiskSectors + 10}, {}},
      {"unpatched loader as delivered", {}, [](std::vector<std::uint8_t>& loader) {
         loader = LoaderBinary();
       }},
      // 129 sectors wrap the buffer offset and would overwrite the stage's
      // first sector after it was checksummed: the stage must not run.
      {"longer than its 64 KB segment", {.stage_sector = 64, .stage_sectors = 129}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildDisk(dir_, c.plan, c.tamper);
    // Once the message is up, wait a little longer: nothing else may happen.
    BootResult result = Boot(Options(disk), ScreenContains(kLoaderMessage), 1500ms);
    ASSERT_EQ(result.end, RunEnd::kConditionMet) << result.Describe();
    ASSERT_TRUE(result.screen);
    EXPECT_EQ(result.screen->Count(kLoaderMessage), 1) << result.Describe();
    EXPECT_EQ(result.serial, "") << result.Describe();
  }
}

}  // namespace
}  // namespace qb::bootharness
