/*
 * Checks the geometry that ParseBootSector derives from boot sectors built in memory, then the
 * geometry that OpenPartitionInfo gathers through a fake volume. The parser cases turn a Bpb into
 * a sector with MakeBootSector and compare the filled BootSectorInfo and, where the trace is
 * enabled first, the text collected in trace_. The layout cases describe a drive in a VolumeTable,
 * wrap it in a FakeVolume and inspect what CurrentPartitionInfo returns. The trace switch, its
 * sink and the current geometry outlive a single case, so the fixtures rely on DiskLayoutTest to
 * reset them.
 */
#include <gtest/gtest.h>

#include <random>

#include "disklayout/partition_info.h"
#include "disklayout/tests/boot_sectors.h"
#include "disklayout/tests/fake_volume.h"
#include "disklayout/tests/test_support.h"
#include "disklayout/trace.h"

namespace qb::disklayout::testing {
namespace {

using PartitionInfoTest = DiskLayoutTest;

// A FAT12/16 layout whose data area holds exactly `clusters` clusters of
// one sector: 1 reserved sector, two FATs of 16 sectors, 512 root entries
// (32 sectors), so the data area starts at sector 65.
Bpb FatWithClusters(std::uint32_t clusters) {
  Bpb bpb;
  bpb.sectorsPerCluster = 1;
  bpb.reservedSectors = 1;
  bpb.rootEntries = 512;
  bpb.sectorsPerFat16 = 16;
  const std::uint32_t total = 65 + clusters;
  // The 16-bit total holds up to 65470 clusters (65 + 65470 = 65535). 65524 clusters need 65589
  // sectors, so that total goes into the 32-bit field.
  if (total <= 0xFFFF) {
    bpb.totalSectors16 = static_cast<std::uint16_t>(total);
  } else {
    bpb.totalSectors32 = total;
  }
  return bpb;
}

// Takes the last count of one FAT type and the first of the next. The layout stays the same
// throughout, so only the cluster count can change the type.
TEST_F(PartitionInfoTest, FatTypeFollowsTheClusterCountBoundaries) {
  struct Case {
    std::uint32_t clusters;
    std::uint32_t fatBits;
  };
  for (const Case& c : {Case{4084, 12}, Case{4085, 16}, Case{65524, 16}, Case{65525, 32}}) {
    SCOPED_TRACE(c.clusters);
    BootSectorInfo info;
    ASSERT_EQ(ParseBootSector(info, 'C', MakeBootSector(FatWithClusters(c.clusters))), 0);
    EXPECT_EQ(info.clusterCount, c.clusters);
    EXPECT_EQ(info.fatBits, c.fatBits);
    EXPECT_EQ(info.firstDataSector, 65u);
    // Cluster numbers start at 2, so with one sector per cluster the imaginary cluster 0 lies two
    // sectors before the data area: 65 - 2 = 63.
    EXPECT_EQ(info.cluster0Sector, 63u);
    // The size comes from the 16-bit field even in the 65525 case, which still counts as FAT32.
    EXPECT_EQ(info.sectorsPerFat, 16u);
    if (c.fatBits == 32) {
      // FAT32 keeps its root directory in the data area, at cluster 2.
      EXPECT_EQ(info.rootDirSector, 65u);
      // One cluster of one sector, not the 32 sectors that 512 root entries would take.
      EXPECT_EQ(info.rootDirSectors, 1u);
    } else {
      // The fixed root directory follows the reserved sector and both FATs: 1 + 2 * 16 = 33.
      EXPECT_EQ(info.rootDirSector, 33u);
      EXPECT_EQ(info.rootDirSectors, 32u);
    }
  }
}

TEST_F(PartitionInfoTest, Fat32VolumeIsTracedLineByLine) {
  EnableTrace();
  BootSectorInfo info;
  ASSERT_EQ(ParseBootSector(info, 'C', MakeBootSector(Fat32Volume())), 0);
  EXPECT_EQ(info.fatBits, 32u);
  // 32 reserved sectors plus two FATs of 1024 sectors give 2080. Clusters have 8 sectors, so
  // cluster 3 starts at 2088 and cluster 0 would start at 2080 - 16 = 2064.
  EXPECT_EQ(info.firstDataSector, 2080u);
  EXPECT_EQ(FatClusterToSector(info, 2), 2080u);
  EXPECT_EQ(FatClusterToSector(info, 3), 2088u);
  // The whole text is compared, so the order of the lines counts too. Megabytes are cut, not
  // rounded: 1046496 / 2048 is 510.98 and prints as 510. The cluster count is 1046496 / 8 =
  // 130812.
  EXPECT_EQ(trace_,
            "Volume C: is FAT32\n"
            "File system signature: MSWIN4.1\n"
            "Total sectors = 1048576 (512 MB)\n"
            "Hidden sectors: 2048\n"
            "Reserved sectors: 32\n"
            "FATs: 2 * 1024 sectors\n"
            "Number of clusters = 130812\n"
            "Cluster size: 4096 (4 KB)\n"
            "Root directory: 0 entries (8 sectors) at sector 2080\n"
            "Data sectors = 1046496 (510 MB)\n"
            "Virtual cluster 0 at sector 2064\n"
            "First actual data cluster at sector 2080\n");
}

TEST_F(PartitionInfoTest, NothingIsTracedUntilTheTraceIsOn) {
  BootSectorInfo info;
  ASSERT_EQ(ParseBootSector(info, 'C', MakeBootSector(Fat32Volume())), 0);
  EXPECT_EQ(trace_, "");
}

// NTFS has no FAT area before its clusters, so cluster 0 is sector 0, the data covers all 204800
// sectors and 204800 / 8 gives 25600 clusters. A fatBits of 0 marks a volume that is not FAT.
TEST_F(PartitionInfoTest, NtfsVolumesNumberClustersFromTheFirstSector) {
  EnableTrace();
  BootSectorInfo info;
  ASSERT_EQ(ParseBootSector(info, 'D', MakeBootSector(NtfsVolume(512, 8, 204800))), 0);
  EXPECT_EQ(info.fatBits, 0u);
  EXPECT_EQ(info.firstDataSector, 0u);
  EXPECT_EQ(info.cluster0Sector, 0u);
  EXPECT_EQ(info.rootDirSector, 0u);
  EXPECT_EQ(info.totalSectors, 204800u);
  EXPECT_EQ(info.dataSectors, 204800u);
  EXPECT_EQ(info.clusterCount, 25600u);
  // Cuts out the first line with its newline. Without any newline, npos + 1 wraps to 0 and the
  // empty piece fails the comparison.
  EXPECT_EQ(trace_.substr(0, trace_.find('\n') + 1), "Volume D: is NTFS\n");
  EXPECT_NE(trace_.find("File system signature: NTFS    \n"), std::string::npos);
  EXPECT_NE(trace_.find("Total sectors = 204800 (100 MB)\n"), std::string::npos);
}

TEST_F(PartitionInfoTest, SectorsOf4096BytesDivideMegabytesBy256) {
  EnableTrace();
  BootSectorInfo info;
  // Only the low 32 bits of NTFS's 64-bit sector count are used.
  ASSERT_EQ(ParseBootSector(info, 'C', MakeBootSector(NtfsVolume(4096, 1, 0x100000400ull), 4096)), 0);
  // 0x100000400 keeps 0x400 = 1024 in its low half. At 256 sectors to the megabyte that is 4 MB.
  EXPECT_EQ(info.totalSectors, 1024u);
  EXPECT_NE(trace_.find("Total sectors = 1024 (4 MB)\n"), std::string::npos);
  EXPECT_NE(trace_.find("Cluster size: 4096 (4 KB)\n"), std::string::npos);
  EXPECT_NE(trace_.find("Data sectors = 1024 (4 MB)\n"), std::string::npos);
}

TEST_F(PartitionInfoTest, HalfKilobyteClusterIsTracedWithPointFive) {
  EnableTrace();
  Bpb bpb = FatWithClusters(5000);
  BootSectorInfo info;
  ASSERT_EQ(ParseBootSector(info, 'C', MakeBootSector(bpb)), 0);
  EXPECT_NE(trace_.find("Cluster size: 512 (0.5 KB)\n"), std::string::npos);
  EXPECT_NE(trace_.find("Root directory: 512 entries (32 sectors) at sector 33\n"), std::string::npos);
}

// With neither FATs nor the NTFS signature the parse still answers 0, so the result alone doesn't
// show that figures were derived. The zero counts do.
TEST_F(PartitionInfoTest, NoFatsAndAnotherSignatureKeepsOnlyTheRawFields) {
  EnableTrace();
  Bpb bpb = NtfsVolume(512, 8, 204800);
  bpb.signature = "EXFAT   ";
  const auto sector = MakeBootSector(bpb);
  BootSectorInfo info;
  ASSERT_EQ(ParseBootSector(info, 'C', sector), 0);
  EXPECT_TRUE(std::equal(info.raw.begin(), info.raw.end(), sector.begin()));
  EXPECT_EQ(info.totalSectors, 0u);
  EXPECT_EQ(info.clusterCount, 0u);
  EXPECT_EQ(info.fatBits, 0u);
  EXPECT_EQ(trace_.substr(0, trace_.find('\n') + 1), "Volume C: is NTFS\n");
}

TEST_F(PartitionInfoTest, UnusableParameterBlocksAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Bpb&);
    std::int32_t result;
  };
  // The FAT size limit is tested on both sides. 32767 still passes because 32 + 2 * 32767 = 65566
  // sectors fit in the volume's 1048576. With 1000 sectors in total, the data area at 2080 would
  // begin beyond the end.
  const Case cases[] = {
      {"fat size 0", [](Bpb& b) { b.sectorsPerFat32 = 0; }, -1},
      {"fat size 32768", [](Bpb& b) { b.sectorsPerFat32 = 32768; }, -1},
      {"fat size 32767", [](Bpb& b) { b.sectorsPerFat32 = 32767; }, 0},
      {"16-bit fat size 32768", [](Bpb& b) { b.sectorsPerFat16 = 32768; }, -1},
      {"0 bytes per sector", [](Bpb& b) { b.bytesPerSector = 0; }, -1},
      {"0 sectors per cluster", [](Bpb& b) { b.sectorsPerCluster = 0; }, -1},
      {"data area past the end", [](Bpb& b) { b.totalSectors32 = 1000; }, -1},
      {"ntfs with 0 sectors per cluster",
       [](Bpb& b) { b = NtfsVolume(512, 0, 204800); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bpb bpb = Fat32Volume();
    c.change(bpb);
    const auto sector = MakeBootSector(bpb);
    BootSectorInfo info;
    // A refused parse must clear old figures as well as leave new ones unset, so the structure
    // starts out dirty.
    info.totalSectors = 99;  // left from an earlier parse
    EXPECT_EQ(ParseBootSector(info, 'E', sector), c.result);
    // After a refusal the raw sector and the drive letter remain, while the derived figures read
    // 0.
    if (c.result == -1) {
      EXPECT_TRUE(std::equal(info.raw.begin(), info.raw.end(), sector.begin()));
      EXPECT_EQ(info.driveLetter, 'E');
      EXPECT_EQ(info.sectorsPerFat, 0u);
      EXPECT_EQ(info.totalSectors, 0u);
      EXPECT_EQ(info.firstDataSector, 0u);
      EXPECT_EQ(info.fatBits, 0u);
    }
  }
}

TEST_F(PartitionInfoTest, RandomSectorsNeverCrashTheParser) {
  EnableTrace();
  // The fixed seed repeats the same sectors on each run, so a failing iteration can be reproduced.
  std::mt19937 random(20261218);
  for (int i = 0; i < 20000; ++i) {
    // Every seventh sector has only 40 bytes, which exercises input shorter than a full boot
    // sector.
    std::vector<std::uint8_t> sector(i % 7 == 0 ? 40 : 512);
    for (auto& b : sector) b = static_cast<std::uint8_t>(random());
    // Random bytes would hardly ever spell the signature or hold a zero FAT count at 0x10.
    // Planting them at different strides also yields sectors with both, for example at i = 15.
    if (i % 3 == 0 && sector.size() > 8) std::copy_n("NTFS", 4, sector.begin() + 3);
    if (i % 5 == 0 && sector.size() > 0x10) sector[0x10] = 0;
    BootSectorInfo info;
    const std::int32_t result = ParseBootSector(info, 'C', sector);
    ASSERT_TRUE(result == 0 || result == -1);
    if (result == 0 && info.fatBits != 0) {
      // Data sectors are the total less the first data sector, so a larger start would make the
      // unsigned difference wrap.
      ASSERT_LE(info.firstDataSector, info.totalSectors);
    }
    // Keeps the collected text from growing over 20000 rounds.
    trace_.clear();
  }
}

// ---- Reading the geometry of a drive -----------------------------------------

class ReadLayoutTest : public DiskLayoutTest {
 protected:
  VolumeTable Fat32Table() {
    VolumeTable table;
    // Matches the count the boot sector itself yields, (1048576 - 2080) / 8, so the sources agree.
    table.totalClusters = 130812;
    table.bootSector = MakeBootSector(Fat32Volume());
    return table;
  }
};

TEST_F(ReadLayoutTest, FatGeometryComesFromTheThreeSources) {
  FakeVolume volume(ScratchDir(), Fat32Table());
  ASSERT_EQ(OpenPartitionInfo(volume.platform(), u"C:"), 0);
  const CPartitionInfo* info = CurrentPartitionInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->drive[0], u'C');
  EXPECT_EQ(info->drive[1], u'\0');
  EXPECT_EQ(info->bytesPerSector, 512u);
  EXPECT_EQ(info->bytesPerCluster, 4096u);
  EXPECT_EQ(info->totalClusters, 130812u);
  EXPECT_EQ(info->partitionStartSector, 2048u);
  EXPECT_EQ(info->firstDataSector, 2080u);
  EXPECT_EQ(info->bootSector.fatBits, 32u);
  // The volume handle must be closed again by the time the open returns, and the volume is opened
  // just once, for reading only.
  EXPECT_EQ(volume.openVolumeHandles(), 0);
  ASSERT_EQ(volume.volumeOpenAccess().size(), 1u);
  EXPECT_EQ(volume.volumeOpenAccess()[0], kGenericRead);

  // A second open replaces the first; the letter alone names the drive too.
  ASSERT_EQ(OpenPartitionInfo(volume.platform(), u"C"), 0);
  EXPECT_NE(CurrentPartitionInfo(), nullptr);
  DeleteCurrentPartitionInfo();
  EXPECT_EQ(CurrentPartitionInfo(), nullptr);
}

TEST_F(ReadLayoutTest, SectorsOf4096BytesDivideThePartitionOffset) {
  VolumeTable table;
  table.bytesPerSector = 4096;
  table.sectorsPerCluster = 1;
  table.totalClusters = 1024;
  table.partitionOffsetBytes = 1048576;
  table.fileSystemName = u"NTFS";
  table.bootSector = MakeBootSector(NtfsVolume(4096, 1, 1024), 4096);
  FakeVolume volume(ScratchDir(), table);
  ASSERT_EQ(OpenPartitionInfo(volume.platform(), u"C:"), 0);
  // 1048576 / 4096 = 256. Dividing by a fixed 512 would give 2048.
  EXPECT_EQ(CurrentPartitionInfo()->partitionStartSector, 256u);
  EXPECT_EQ(CurrentPartitionInfo()->firstDataSector, 0u);
}

// Breaks one step per case. A failed free space query answers 1 whatever the system error was, the
// other failing calls pass their error code on, and an unparsable sector answers the parser's -1.
TEST_F(ReadLayoutTest, FailuresAnswerTheirOwnValues) {
  struct Case {
    const char* name;
    void (*change)(VolumeTable&);
    std::int32_t result;
    bool hasFreeSpace;
  };
  const Case cases[] = {
      {"free space", [](VolumeTable& t) { t.freeSpaceError = kErrorNotReady; }, 1, false},
      {"volume open", [](VolumeTable& t) { t.openVolumeError = kErrorAccessDenied; }, 5, true},
      {"partition query", [](VolumeTable& t) { t.partitionInfoError = kErrorNotSupported; }, 50, true},
      {"boot sector read", [](VolumeTable& t) { t.bootSectorReadError = kErrorNotReady; }, 21, true},
      {"unparsable boot sector",
       [](VolumeTable& t) { Bpb b = Fat32Volume(); b.sectorsPerFat32 = 0; t.bootSector = MakeBootSector(b); },
       -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeTable table = Fat32Table();
    c.change(table);
    // The index in the array gives each case a scratch directory of its own.
    FakeVolume volume(ScratchDir("_" + std::to_string(&c - cases)), table);
    EXPECT_EQ(OpenPartitionInfo(volume.platform(), u"C:"), c.result);
    const CPartitionInfo* info = CurrentPartitionInfo();
    // A failed open still leaves an object current, holding what was gathered before the failure.
    // The sector size is therefore set once the free space query has succeeded, while
    // firstDataSector stays 0.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bytesPerSector, c.hasFreeSpace ? 512u : 0u);
    EXPECT_EQ(info->firstDataSector, 0u);
    EXPECT_EQ(volume.openVolumeHandles(), 0);
  }
}

}  // namespace
}  // namespace qb::disklayout::testing

namespace qb::disklayout::testing {
namespace {

// SetUp directs the trace into trace_, so the sink is removed first. Pass #3 is traced while the
// switch is off and must not appear later. The byte count exceeds 32 bits to prove that %I64d
// takes the full value.
TEST_F(PartitionInfoTest, TheTraceGoesToStandardOutput) {
  SetTraceSinkForTesting(nullptr);
  ::testing::internal::CaptureStdout();
  Trace("Cluster list after defragmentation pass #%d\n", 3);
  EnableTrace();
  Trace("Cluster list after defragmentation pass #%d\n", 4);
  Trace("The file is %I64d bytes long.\n", std::int64_t{6000000000});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Cluster list after defragmentation pass #4\n"
            "The file is 6000000000 bytes long.\n");
}

}  // namespace
}  // namespace qb::disklayout::testing
