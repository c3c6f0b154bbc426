// The disk-layout code on the simulated machine's real C:, the FAT32
// partition of its disk.img. Every answer is checked against the image
// itself: its partition table and boot sector read with the FAT library,
// its sectors read straight from the file, and fsck.fat.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "disklayout/boot_disk.h"
#include "disklayout/cluster_map.h"
#include "disklayout/defrag.h"
#include "disklayout/image_files.h"
#include "disklayout/partition_info.h"
#include "disklayout/tests/fake_volume.h"
#include "disklayout/tests/test_support.h"
#include "fat/device.h"
#include "fat/mbr.h"
#include "fat/volume.h"
#include "testbed/sim/sim.h"
#include "testbed/support/disk_tools.h"

namespace qb::disklayout::testing {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kFolder[] = u"C:\\KitRoot";
constexpr char16_t kImage[] = u"C:\\KitRoot\\KD60814.ima";
// Exactly 2,880 sectors of 512 bytes, or 360 clusters of 4 KiB, so the file ends on a cluster
// boundary and its sector range holds no slack.
constexpr std::size_t kImageBytes = 1474560;

// i * 31 alone repeats every 256 bytes and would make all sectors alike. The XOR with the sector
// number, i >> 9, tells neighbouring sectors apart, so a misplaced one shows up in a comparison.
// Its low byte wraps, so sectors 256 apart match again, except for sector 0 with its 55h AAh
// signature.
std::vector<std::uint8_t> ImageBytes() {
  std::vector<std::uint8_t> bytes(kImageBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  return bytes;
}

// What the disk image itself says, read with the FAT library.
struct ImageFacts {
  std::uint32_t partitionStart = 0;
  fat::Geometry geometry;
  // LCN c is bit c % 8 of byte c / 8, lowest bit first; a set bit means in use.
  std::vector<std::uint8_t> bitmap;  // LCN order
  // FAT counts data clusters from 2, so the LCN of a run is firstCluster - 2.
  std::vector<fat::Run> runs;        // of kImage, FAT cluster numbers
};

ImageFacts ReadImage(const std::string& diskImage) {
  ImageFacts facts;
  auto disk = fat::FileDevice::Open(diskImage, fat::FileDevice::Access::read_only);
  // googletest's ASSERT macros need a function returning void, so each step here is an EXPECT
  // followed by an early return with the facts gathered so far.
  EXPECT_TRUE(disk.ok());
  if (!disk.ok()) return facts;
  auto table = fat::ReadPartitionTable(**disk);
  EXPECT_TRUE(table.ok());
  if (!table.ok()) return facts;
  const fat::PartitionEntry& c = (*table)[0];
  facts.partitionStart = c.firstSector;
  fat::SliceDevice partition(**disk, c.firstSector, c.sectorCount);
  auto volume = fat::Volume::Open(partition);
  EXPECT_TRUE(volume.ok());
  if (!volume.ok()) return facts;
  facts.geometry = volume->geometry();
  facts.bitmap = volume->VolumeBitmap();
  auto runs = volume->ClusterRuns(u"\\KitRoot\\KD60814.ima");
  // A failed lookup just leaves the runs empty: the geometry test reads the image before the file
  // exists.
  if (runs.ok()) facts.runs = *runs;
  return facts;
}

// Sector numbers count from the start of the disk, not of the partition. The name hides the
// function under test, which the tests therefore call as disklayout::ReadDiskSectors.
std::vector<std::uint8_t> ReadDiskSectors(const std::string& diskImage, std::uint64_t first,
                                          std::uint64_t count) {
  std::ifstream in(diskImage, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * 512));
  in.seekg(static_cast<std::streamoff>(first * 512));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(static_cast<std::size_t>(in.gcount()), bytes.size());
  return bytes;
}

// The free-run rule cluster by cluster on the image's own bitmap, with the
// first eighth reserved: the LCN the file must land on.
std::optional<std::uint32_t> ExpectedTarget(const ImageFacts& facts, std::uint32_t fileClusters) {
  const std::uint32_t n = facts.geometry.clusterCount;
  // An eighth of the clusters, rounded up to a multiple of 8, that is, to whole bitmap bytes:
  // 1,000 clusters give 125, which becomes 128.
  const std::uint32_t reserved = (n / 8 + 7) / 8 * 8;
  auto used = [&](std::uint32_t c) { return c < reserved || ((facts.bitmap[c / 8] >> (c % 8)) & 1); };
  std::uint32_t c = 0;
  while (c < n) {
    if (used(c)) {
      ++c;
      continue;
    }
    const std::uint32_t start = c;
    while (c < n && !used(c)) ++c;
    // The 16 spare clusters pay for rounding the start up to a multiple of 16, which loses at most
    // 15. For 360 clusters, a free run of 376 from LCN 1001 gives target 1008; the file then ends
    // before LCN 1368, inside the run's end at 1377.
    if (c - start >= fileClusters + 16u) return (start + 15) / 16 * 16;
  }
  return std::nullopt;
}

class FatVolumeTest : public DiskLayoutTest {
 protected:
  void Make(const sim::DiskOptions& disk) {
    dir_ = ScratchDir();
    ASSERT_EQ(sim::CreateMachine(dir_, sim::Knobs{}, disk), "");
    machine_ = sim::OpenMachine(dir_);
    diskImage_ = dir_ + "/disk.img";
  }
  void TearDown() override {
    // The machine goes first, so that nothing still uses the folder when it is removed.
    machine_.reset();
    // A failed case keeps its machine folder for a look at the image.
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
    DiskLayoutTest::TearDown();
  }

  Platform& platform() { return *machine_; }

  // Needs Make first, and only once per machine, since creating the folder must succeed.
  void WriteImage() {
    Files& files = platform().files();
    ASSERT_EQ(files.CreateDirectory(kFolder), kErrorSuccess);
    PutBytes(platform(), kImage, ImageBytes());
  }

  std::string dir_;
  std::string diskImage_;
  std::unique_ptr<Platform> machine_;
};

TEST_F(FatVolumeTest, GeometryIsThatOfTheDiskImage) {
  for (std::uint32_t clusterBytes : {4096u, 512u}) {
    SCOPED_TRACE(clusterBytes);
    sim::DiskOptions disk;
    disk.bytesPerCluster = clusterBytes;
    // Sector 63 is not a multiple of 8, so the second round also covers a partition that starts
    // off any 4 KiB boundary.
    disk.partitionStart = clusterBytes == 512 ? 63 : 2048;
    Make(disk);
    const ImageFacts facts = ReadImage(diskImage_);
    ASSERT_EQ(OpenPartitionInfo(platform(), u"C:"), 0);
    // A reference to the shared current object, valid only until DeleteCurrentPartitionInfo at the
    // end of the round.
    const CPartitionInfo& info = *CurrentPartitionInfo();
    EXPECT_EQ(info.partitionStartSector, facts.partitionStart);
    EXPECT_EQ(info.partitionStartSector, disk.partitionStart);
    EXPECT_EQ(info.bytesPerSector, 512u);
    EXPECT_EQ(info.bytesPerCluster, clusterBytes);
    EXPECT_EQ(info.totalClusters, facts.geometry.clusterCount);
    EXPECT_EQ(info.firstDataSector, facts.geometry.firstDataSector);
    EXPECT_EQ(info.bootSector.fatBits, 32u);
    EXPECT_EQ(info.bootSector.clusterCount, facts.geometry.clusterCount);
    DeleteCurrentPartitionInfo();
  }
}

TEST_F(FatVolumeTest, TheLocatedRangeReadsBackThroughThePhysicalDisk) {
  Make(sim::DiskOptions{});
  WriteImage();
  // With the file in one run, the single range first to last is the file and nothing else; between
  // fragments it would take in foreign clusters.
  ASSERT_TRUE(MakeContiguous(platform(), kImage));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint32_t fragments = 0;
  ASSERT_TRUE(FileInfo().GetFileInfo(platform(), kImage, &first, &last, &fragments));
  // Starts at a wrong value, so the 0 expected below must have been written by the call.
  std::uint32_t disk = 7;
  ASSERT_EQ(GetVolumeDiskNumber(platform(), u"C:", &disk), kErrorSuccess);
  EXPECT_EQ(disk, 0u);
  EXPECT_EQ(QueryPartitionInfo(platform(), u"C:"), kErrorSuccess);
  EXPECT_EQ(FlushVolume(platform(), u"C:"), kErrorSuccess);
  std::vector<std::uint8_t> range;
  ASSERT_EQ(disklayout::ReadDiskSectors(platform(), disk, first, last, &range), kErrorSuccess);
  // The image's own sectors, and the file's bytes.
  EXPECT_EQ(range, ReadDiskSectors(diskImage_, first, last - first + 1));
  EXPECT_EQ(range, ImageBytes());
  // Past the end of the disk, and a range the wrong way round.
  const std::uint64_t diskSectors = fs::file_size(diskImage_) / 512;
  // Both failing calls must leave the output vector as it was; the 9 shows whether they did.
  std::vector<std::uint8_t> untouched{9};
  // Both ends are inclusive and the last valid sector is diskSectors - 1. Two of these four
  // sectors exist, yet the answer is an error and not a short read.
  EXPECT_EQ(disklayout::ReadDiskSectors(platform(), disk, diskSectors - 2, diskSectors + 1, &untouched),
            kErrorHandleEof);
  EXPECT_EQ(disklayout::ReadDiskSectors(platform(), disk, 10, 9, &untouched), kErrorInvalidParameter);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{9});
}

TEST_F(FatVolumeTest, AFragmentedFileIsMadeContiguousAndLocated) {
  sim::DiskOptions disk;
  disk.fragmentFreeSpace = true;
  Make(disk);
  WriteImage();
  const ImageFacts before = ReadImage(diskImage_);
  ASSERT_GT(before.runs.size(), 1u) << "the file was meant to be written in pieces";
  const std::uint32_t clusters = static_cast<std::uint32_t>((kImageBytes + 4095) / 4096);
  // Worked out from the bitmap before the move, while the file's old clusters still count as used.
  const std::optional<std::uint32_t> target = ExpectedTarget(before, clusters);
  ASSERT_TRUE(target.has_value());

  ASSERT_TRUE(MakeContiguous(platform(), kImage));

  const ImageFacts after = ReadImage(diskImage_);
  ASSERT_EQ(after.runs.size(), 1u);
  EXPECT_EQ(after.runs[0].firstCluster - 2, *target);
  EXPECT_EQ(after.runs[0].count, clusters);
  EXPECT_EQ(*target % 16, 0u);
  EXPECT_GE(*target, after.geometry.clusterCount / 8);
  EXPECT_EQ(GetBytes(platform(), kImage), ImageBytes());
  // fsck.fat gets the partition's offset in bytes. It checks that the move left the FAT, the
  // directory entry and the cluster chains in agreement, which reading the file back would not
  // show.
  const qb::testing::ToolResult fsck =
      qb::testing::CheckWithFsck(diskImage_, std::uint64_t{after.partitionStart} * 512);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;

  // The location, checked against the image's own sectors.
  FileInfo info;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint32_t fragments = 0;
  ASSERT_TRUE(info.GetFileInfo(platform(), kImage, &first, &last, &fragments));
  EXPECT_EQ(fragments, 1u);
  // Partition start, then the data area's offset within the volume, then 8 sectors for each 4 KiB
  // cluster before the target LCN.
  EXPECT_EQ(first, after.partitionStart + after.geometry.firstDataSector + std::uint64_t{*target} * 8);
  EXPECT_EQ(last - first + 1, std::uint64_t{clusters} * 8);
  const std::vector<std::uint8_t> sectors = ReadDiskSectors(diskImage_, first, last - first + 1);
  const std::vector<std::uint8_t> expected = ImageBytes();
  ASSERT_GE(sectors.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sectors.begin()));
}

TEST_F(FatVolumeTest, APaddedEmulatorCoversWholeClustersOfItsOwn) {
  Make(sim::DiskOptions{});
  Files& files = platform().files();
  ASSERT_EQ(files.CreateDirectory(kFolder), kErrorSuccess);
  const std::u16string path = u"C:\\KitRoot\\QuillDrv.bin";
  // Five clusters hold 20,480 bytes, so this size takes six: 24,576 bytes or 48 sectors, of which
  // padding must add the last 2,974 bytes.
  std::vector<std::uint8_t> bytes(21602);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  PutBytes(platform(), path, bytes);

  // Padding makes the rest of the last cluster part of the file, with known zeros. Without it the
  // raw sectors compared below would end in bytes that the file does not define.
  ASSERT_TRUE(PadToCluster(platform(), path));
  ASSERT_TRUE(MakeContiguous(platform(), path));
  FileInfo info;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint32_t fragments = 0;
  ASSERT_TRUE(info.GetFileInfo(platform(), path, &first, &last, &fragments));
  EXPECT_EQ(last - first + 1, 48u);
  EXPECT_EQ(fragments, 1u);
  bytes.resize(24576, 0);
  EXPECT_EQ(ReadDiskSectors(diskImage_, first, 48), bytes);
  std::uint32_t chain = 0;
  ASSERT_EQ(GetCRC32(platform(), path, 512, &chain), ChecksumResult::kOk);
  EXPECT_EQ(chain, SectorChainCrc(bytes, 512));
}

TEST_F(FatVolumeTest, AVolumeTooFullGivesFalseAfterFivePasses) {
  sim::DiskOptions disk;
  disk.fragmentFreeSpace = true;
  // Asks for 424 free clusters, of which the file itself takes 360. The 64 left over are far below
  // the 376 in a row that a move needs.
  disk.leaveFreeBytes = kImageBytes + 64 * 4096;
  Make(disk);
  WriteImage();
  const ImageFacts before = ReadImage(diskImage_);
  ASSERT_FALSE(ExpectedTarget(before, 360).has_value()) << "a run that fits was left free";

  EXPECT_FALSE(MakeContiguous(platform(), kImage));
  // The trace proves that all five passes ran before the call gave up.
  EXPECT_NE(trace_.find("Cluster list after defragmentation pass #5\n"), std::string::npos);
  const ImageFacts after = ReadImage(diskImage_);
  // Failure must not leave the file half moved: its runs, its bytes and the file system are as
  // before.
  EXPECT_EQ(after.runs, before.runs);
  EXPECT_EQ(GetBytes(platform(), kImage), ImageBytes());
  const qb::testing::ToolResult fsck =
      qb::testing::CheckWithFsck(diskImage_, std::uint64_t{after.partitionStart} * 512);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

}  // namespace
}  // namespace qb::disklayout::testing
