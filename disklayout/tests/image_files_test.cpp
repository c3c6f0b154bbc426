/*
 * Checks padding, locating, boot-record sizing, checksums, decompression and the sector-size query
 * against a FakeVolume, whose tables supply the volume's answers. The fixture builds a fresh FAT32
 * volume before each test, and a test may swap in another through Make. A test writes its file
 * with PutBytes, sets extents, attributes or an error in the table, then calls the function and
 * checks its result. A file's bytes and its extents are set separately, so the tests that locate a
 * file place it themselves. Several tests also look at what was left behind: open handles, current
 * partition info and recorded requests.
 */
#include <gtest/gtest.h>

#include "base/crc32.h"
#include "disklayout/cluster_map.h"
#include "disklayout/image_files.h"
#include "disklayout/partition_info.h"
#include "disklayout/tests/boot_sectors.h"
#include "disklayout/tests/fake_volume.h"
#include "disklayout/tests/test_support.h"

namespace qb::disklayout::testing {
namespace {

constexpr char16_t kFile[] = u"C:\\QuillDrv.bin";

// Begins with 1 and repeats every 256 bytes. The single byte of the one-byte padding case is thus
// nonzero and can be told from the zeros added after it.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return bytes;
}

// A FAT32 volume of 4 KiB clusters whose partition starts at disk sector
// 2,048 and whose data area starts at volume sector 2,080.
class ImageFilesTest : public DiskLayoutTest {
 protected:
  void SetUp() override {
    DiskLayoutTest::SetUp();
    Make(VolumeTable{});
  }
  // Sets the cluster count whatever the caller's table says, and supplies a boot sector only if
  // the table has none.
  void Make(VolumeTable table) {
    table.totalClusters = 130812;
    if (table.bootSector.empty()) table.bootSector = MakeBootSector(Fat32Volume());
    // Both volumes use the same scratch folder, and make_unique would build the new one before the
    // assignment destroyed the old, so the old one goes first.
    volume_.reset();
    volume_ = std::make_unique<FakeVolume>(ScratchDir(), table);
  }
  Platform& platform() { return volume_->platform(); }

  std::unique_ptr<FakeVolume> volume_;
};

TEST_F(ImageFilesTest, PaddingReachesTheNextClusterBoundary) {
  struct Case {
    std::size_t size;
    std::size_t padded;
  };
  // 21,602 bytes need six clusters, hence 24,576. A size already on a boundary gains no extra
  // cluster, and an empty file stays empty; both still count as success.
  for (const Case& c : {Case{21602, 24576}, Case{24576, 24576}, Case{1, 4096}, Case{0, 0}}) {
    SCOPED_TRACE(c.size);
    const auto original = Pattern(c.size);
    PutBytes(platform(), kFile, original);
    EXPECT_TRUE(PadToCluster(platform(), kFile));
    const auto after = GetBytes(platform(), kFile);
    // Must stop the test on a mismatch, since the two checks below walk the result using the
    // original's size.
    ASSERT_EQ(after.size(), c.padded);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), after.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + c.size, after.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(ImageFilesTest, PaddingFailsWithoutTheClusterSize) {
  PutBytes(platform(), kFile, Pattern(1000));
  // Without the free-space figures there is no cluster size to round to; the call fails and the
  // file keeps its 1,000 bytes.
  volume_->table().freeSpaceError = kErrorNotReady;
  EXPECT_FALSE(PadToCluster(platform(), kFile));
  EXPECT_EQ(GetBytes(platform(), kFile).size(), 1000u);
  // Cleared so that the next failure can come only from the missing file.
  volume_->table().freeSpaceError = 0;
  EXPECT_FALSE(PadToCluster(platform(), u"C:\\missing.bin"));
}

TEST_F(ImageFilesTest, LocationCoversWholeClusters) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<Extent> extents;
    std::uint64_t first;
    std::uint64_t sectors;
    std::uint32_t fragments;
  };
  // The first sector is 2,048 + 2,080 + LCN * 8, so LCN 300 gives 6,528. The length counts whole
  // clusters: 1,000 bytes take 8 sectors, not 2. With two fragments the range runs from LCN 300 to
  // the end of LCN 901 and includes the clusters between them, 602 * 8 = 4,816 sectors, so a
  // caller must look at the fragment count too.
  const Case cases[] = {
      {"1,000 bytes", 1000, {{300, 1}}, 2048 + 2080 + 300 * 8, 8, 1},
      {"the DOS image", 1474560, {{4000, 360}}, 2048 + 2080 + 4000 * 8, 2880, 1},
      {"two fragments", 3 * 4096, {{300, 1}, {900, 2}}, 2048 + 2080 + 300 * 8, (902 - 300) * 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutBytes(platform(), kFile, Pattern(c.size));
    volume_->SetExtents(kFile, c.extents);
    FileInfo info;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint32_t fragments = 0;
    ASSERT_TRUE(info.GetFileInfo(platform(), kFile, &first, &last, &fragments));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last - first + 1, c.sectors);
    EXPECT_EQ(fragments, c.fragments);
    // The partition info and volume handle opened for the query must be gone again, or they would
    // carry over into the next case.
    EXPECT_EQ(CurrentPartitionInfo(), nullptr);
    EXPECT_EQ(volume_->openVolumeHandles(), 0);
  }
  // The file was open only during the query.
  ScopedHandle after(platform().handles());
  // Share mode 0 asks for exclusive use, so this open succeeds only if no earlier handle to the
  // file is left.
  EXPECT_EQ(platform().files().CreateFile(kFile, kGenericRead | kGenericWrite, 0, kOpenExisting,
                                          kFileAttributeNormal, after.receive()),
            kErrorSuccess);
}

TEST_F(ImageFilesTest, AFileWithoutSectorsHasNoLocation) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<Extent> extents;
  };
  // A range needs a real cluster at both ends, so an unallocated first or last extent fails just
  // as having no extents does.
  const Case cases[] = {
      {"empty", 0, {}},
      {"starts off the disk", 2 * 4096, {{kUnallocatedLcn, 1}, {900, 1}}},
      {"ends off the disk", 2 * 4096, {{900, 1}, {kUnallocatedLcn, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutBytes(platform(), kFile, Pattern(c.size));
    volume_->SetExtents(kFile, c.extents);
    FileInfo info;
    // Recognisable values, to show that a failed call leaves the caller's range alone.
    std::uint64_t first = 11;
    std::uint64_t last = 22;
    std::uint32_t fragments = 0;
    EXPECT_FALSE(info.GetFileInfo(platform(), kFile, &first, &last, &fragments));
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(last, 22u);
    EXPECT_EQ(CurrentPartitionInfo(), nullptr);
  }
}

TEST_F(ImageFilesTest, LocationFailsWithoutTheGeometry) {
  PutBytes(platform(), kFile, Pattern(1000));
  volume_->SetExtents(kFile, {{300, 1}});
  volume_->table().partitionInfoError = kErrorNotSupported;
  FileInfo info;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint32_t fragments = 0;
  EXPECT_FALSE(info.GetFileInfo(platform(), kFile, &first, &last, &fragments));
  // The fragment count is filled in even though the call fails, because it comes from the file's
  // extents and needs no geometry.
  EXPECT_EQ(fragments, 1u);
  EXPECT_EQ(CurrentPartitionInfo(), nullptr);
}

TEST_F(ImageFilesTest, BootRecordEndsAtTheFirstBlockWithTheSignature) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t signatureBlock;  // SIZE_MAX: none
    std::uint32_t result;
  };
  // The result is the end of the block that holds the signature: for block 2, counted from 0, that
  // is (2 + 1) * 512 = 1,536.
  const Case cases[] = {
      {"the DOS image", 1474560, 0, 512},
      {"signature in the third block", 4096, 2, 1536},
      {"no signature", 4096, SIZE_MAX, 0},
      {"shorter than a block", 300, SIZE_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(c.size, 0x11);
    if (c.signatureBlock != SIZE_MAX) {
      bytes[c.signatureBlock * 512 + 510] = 0x55;
      bytes[c.signatureBlock * 512 + 511] = 0xAA;
    }
    // The signature sits in the file's last two bytes, but it counts only at offset 510 of a full
    // 512-byte block, so the result stays 0.
    if (c.size == 300) {
      bytes[298] = 0x55;
      bytes[299] = 0xAA;
    }
    PutBytes(platform(), kFile, bytes);
    EXPECT_EQ(GetBootRecordSize(platform(), kFile), c.result);

    std::uint32_t checksum = 0;
    if (c.result != 0) {
      ASSERT_EQ(GetImageCRC32(platform(), kFile, &checksum), ChecksumResult::kOk);
      // The checksum covers just the boot record, the first 512 or 1,536 bytes, and not the rest
      // of the image.
      EXPECT_EQ(checksum, Crc32(std::span<const std::uint8_t>(bytes.data(), c.result)));
    } else {
      EXPECT_EQ(GetImageCRC32(platform(), kFile, &checksum), ChecksumResult::kNoBootRecord);
    }
  }
  EXPECT_EQ(GetBootRecordSize(platform(), u"C:\\missing.ima"), 0u);
}

TEST_F(ImageFilesTest, TheEmulatorChecksumChainsWholeSectors) {
  // Known answers: one 512-byte sector of zeros gives B2AA7578h, two give
  // A2E025A9h (the sector chain, not the CRC-32 of 1,024 bytes).
  struct Case {
    std::size_t size;
    std::uint32_t sectorSize;
    std::uint32_t checksum;
  };
  // The 100 bytes after the second sector do not change the sum. A file shorter than one sector
  // has nothing to chain, so it returns the start value, still with kOk.
  for (const Case& c : {Case{512, 512, 0xB2AA7578}, Case{1024, 512, 0xA2E025A9},
                        Case{1024 + 100, 512, 0xA2E025A9}, Case{100, 512, kCrc32Start}}) {
    SCOPED_TRACE(c.size);
    PutBytes(platform(), kFile, std::vector<std::uint8_t>(c.size, 0));
    std::uint32_t checksum = 0;
    ASSERT_EQ(GetCRC32(platform(), kFile, c.sectorSize, &checksum), ChecksumResult::kOk);
    EXPECT_EQ(checksum, c.checksum);
  }
  std::uint32_t checksum = 0;
  EXPECT_EQ(GetCRC32(platform(), kFile, 0, &checksum), ChecksumResult::kUnreadable);
  EXPECT_EQ(GetCRC32(platform(), u"C:\\missing.bin", 512, &checksum), ChecksumResult::kUnreadable);
}

TEST_F(ImageFilesTest, DecompressTouchesOnlyCompressedNtfsFiles) {
  PutBytes(platform(), kFile, Pattern(5000));
  // Counted after PutBytes, so that only opens made by Decompress can raise the number.
  const std::size_t opens = volume_->opened().size();
  // FAT: nothing is opened.
  EXPECT_TRUE(Decompress(platform(), kFile));
  EXPECT_EQ(volume_->opened().size(), opens);

  volume_->table().fileSystemName = u"NTFS";
  // On NTFS the attribute decides: an uncompressed file is left unopened as well.
  EXPECT_TRUE(Decompress(platform(), kFile));
  EXPECT_EQ(volume_->opened().size(), opens);

  volume_->SetCompressed(kFile, true);
  std::uint32_t attributes = 0;
  ASSERT_EQ(platform().files().GetFileAttributes(kFile, &attributes), kErrorSuccess);
  ASSERT_NE(attributes & kFileAttributeCompressed, 0u);
  EXPECT_TRUE(Decompress(platform(), kFile));
  ASSERT_EQ(platform().files().GetFileAttributes(kFile, &attributes), kErrorSuccess);
  EXPECT_EQ(attributes & kFileAttributeCompressed, 0u);
  EXPECT_EQ(GetBytes(platform(), kFile), Pattern(5000));
  // Exactly one request must exist before back() is used. Its input is a 16-bit zero, which is
  // COMPRESSION_FORMAT_NONE in Windows.
  ASSERT_EQ(volume_->CountRequests(kFsctlSetCompression), 1);
  EXPECT_EQ(volume_->requests().back().input, (std::vector<std::uint8_t>{0, 0}));

  EXPECT_FALSE(Decompress(platform(), u"C:\\missing.bin"));
  // When the file system cannot be determined the call reports failure, although the file is no
  // longer compressed by now.
  volume_->table().volumeInfoError = kErrorNotReady;
  EXPECT_FALSE(Decompress(platform(), kFile));
}

TEST_F(ImageFilesTest, SystemSectorSizeIsThatOfC) {
  EXPECT_EQ(GetSystemSectorSize(platform()), 512u);
  VolumeTable table;
  table.bytesPerSector = 4096;
  table.sectorsPerCluster = 1;
  Make(table);
  EXPECT_EQ(GetSystemSectorSize(platform()), 4096u);
  volume_->table().freeSpaceError = kErrorNotReady;
  // Zero stands for failure here, and GetCRC32 answers a sector size of 0 with kUnreadable.
  EXPECT_EQ(GetSystemSectorSize(platform()), 0u);
}

}  // namespace
}  // namespace qb::disklayout::testing
