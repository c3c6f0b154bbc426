/*
 * Runs the installer's image preparation against a fake FAT32 volume and checks the sector range,
 * error code, error detail and debug boxes it leaves behind. SetUp builds the volume with a
 * two-run image and a zero-filled program file, and the tests then change extents, status codes or
 * the retrieval answers before calling Locate. Results are read back from the volume, from errors_
 * and from the message box transcript in dir_. The volume owns the platform that errors_ and the
 * preparation work on, so it has to outlive both.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/little_endian.h"
#include "disklayout/tests/boot_sectors.h"
#include "disklayout/tests/fake_volume.h"
#include "disklayout/tests/test_support.h"
#include "installer/image_preparation.h"
#include "installer/log_error.h"

namespace qb::disklayout::testing {
namespace {

using installer::CLogError;

constexpr char16_t kImage[] = u"C:\\image.ima";
constexpr char16_t kBin[] = u"C:\\QuillDrv.bin";

// The installer's view of the preparation, on a 1,600-cluster FAT32 volume
// whose data area starts at disk sector 2,048 + 2,080.
class InstallerPreparationTest : public DiskLayoutTest {
 protected:
  void SetUp() override {
    DiskLayoutTest::SetUp();
    VolumeTable table;
    table.totalClusters = 1600;
    table.bootSector = MakeBootSector(Fat32Volume());
    // errors_ was built on the old volume's platform, so it goes before the volume does. This
    // matters because a test may call SetUp again by hand.
    errors_.reset();
    volume_.reset();
    dir_ = ScratchDir();
    volume_ = std::make_unique<FakeVolume>(dir_, table);
    errors_ = std::make_unique<CLogError>(platform());
    PutBytes(platform(), kImage, std::vector<std::uint8_t>(100 * 4096, 0xE5));
    // 100 clusters of 4,096 bytes in two runs, 500-549 and 600-649, so the contiguity step has
    // something to move.
    volume_->SetExtents(kImage, {{500, 50}, {600, 50}});
    PutBytes(platform(), kBin, std::vector<std::uint8_t>(0x3000, 0));
  }

  std::unique_ptr<installer::ImagePreparation> Preparation(bool debug) {
    return installer::CreateImagePreparation(installer::PreparationContext{platform(), *errors_, debug});
  }

  Platform& platform() { return volume_->platform(); }

  std::string dir_;
  std::unique_ptr<FakeVolume> volume_;
  std::unique_ptr<CLogError> errors_;
};

TEST_F(InstallerPreparationTest, LocateGivesTheContiguousRange) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  ASSERT_TRUE(Preparation(/*debug=*/true)->Locate(kImage, kBin, &first, &last));
  EXPECT_EQ(errors_->GetError(), 0);
  // Moved to the first run of 116 free clusters outside clusters 0-199.
  EXPECT_EQ(volume_->Extents(kImage), (std::vector<Extent>{{208, 100}}));
  // With 8 sectors per cluster, cluster 208 starts at 2,048 + 2,080 + 1,664 = 5,792. The 100
  // clusters take 800 sectors, so the last one is 6,591.
  EXPECT_EQ(first, 2048u + 2080 + 208 * 8);
  EXPECT_EQ(last, first + 800 - 1);
  // The preparation writes no boot program: recording is the installer's.
  const auto bin = GetBytes(platform(), kBin);
  ASSERT_EQ(bin.size(), 0x3000u);
  EXPECT_EQ(Load64(bin.data(), 0x19), 0u);
  EXPECT_EQ(Load64(bin.data(), 0x21), 0u);

  std::vector<std::u16string> texts;
  for (const auto& box : sim::ReadMessageBoxTranscript(dir_)) {
    EXPECT_EQ(box.caption, u"Debug");
    texts.push_back(box.text);
  }
  // The order matters: the 2 fragments are counted before the move and the 1 fragment after the
  // final range is known.
  EXPECT_EQ(texts, (std::vector<std::u16string>{
                       u"Decompress OK!!!",
                       u"\"C:\\image.ima\" file has 2 fragment(s).\n",
                       u"Contig OK!!!",
                       u"GetFileInfo OK!!!",
                       u"\"C:\\image.ima\" file has 1 fragment(s).\n",
                   }));
}

TEST_F(InstallerPreparationTest, WithoutDebugNoBoxIsShown) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  ASSERT_TRUE(Preparation(/*debug=*/false)->Locate(kImage, kBin, &first, &last));
  EXPECT_TRUE(sim::ReadMessageBoxTranscript(dir_).empty());
}

TEST_F(InstallerPreparationTest, EachFailingStepRecordsItsCode) {
  struct Case {
    const char* name;
    void (*change)(FakeVolume&);
    std::int32_t code;
    const char16_t* detail;
  };
  const Case cases[] = {
      {"volume information", [](FakeVolume& v) { v.table().volumeInfoError = kErrorNotReady; },
       installer::DecompressError, u""},
      {"no room", [](FakeVolume& v) { v.MarkUsed(0, 1600); }, installer::NotContiguous,
       u"FileName = C:\\image.ima"},
      {"every move refused as committed",
       [](FakeVolume& v) { v.moveStatus = kStatusAlreadyCommitted; },
       installer::NotContiguous, u"FileName = C:\\image.ima"},
      {"no partition information",
       [](FakeVolume& v) {
         // Already in one run, so the contiguity step has nothing to move and the failure comes
         // from the partition query after it.
         v.SetExtents(kImage, {{900, 100}});
         v.table().partitionInfoError = kErrorNotSupported;
       },
       installer::FileInfoError, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh volume and error log for this case, so that a fault or code set by the case before
    // cannot carry over.
    SetUp();
    c.change(*volume_);
    // 7 is a marker: a failed Locate must leave both values as they were.
    std::uint64_t first = 7;
    std::uint64_t last = 7;
    EXPECT_FALSE(Preparation(false)->Locate(kImage, kBin, &first, &last));
    EXPECT_EQ(errors_->GetError(), c.code);
    EXPECT_EQ(errors_->detail().view(), std::u16string_view(c.detail));
    // No range is given.
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(last, 7u);
  }
}

TEST_F(InstallerPreparationTest, AFileSplitAgainBeforeItIsLocatedIsNotRecorded) {
  // One run for the contiguity step's four fetches (before, in and after
  // its pass, and the confirming one), two runs from then on: as if another
  // program had split the file in between.
  int fetches = 0;
  // Answers in the layout of RETRIEVAL_POINTERS_BUFFER with one extent: count at 0, starting VCN
  // at 8, next VCN at 16, LCN at 24. Unsplit, clusters 0-99 lie at 900. Once split, 0-49 lie at
  // 900 and 50-99 at 700.
  volume_->retrievalOverride = [&](std::int64_t vcn, std::uint8_t* out, std::uint32_t* information) {
    const bool split = ++fetches > 4;
    std::memset(out, 0, 32);
    Store32(out, 0, 1);
    const bool second = split && vcn >= 50;
    Store64(out, 8, second ? 50 : 0);
    Store64(out, 16, split && !second ? 50 : 100);
    Store64(out, 24, second ? 700 : 900);
    *information = 32;
    // The overflow status says that more extents follow, so a caller has to ask again from VCN 50
    // to see the second run.
    return split && !second ? kStatusBufferOverflow : kStatusSuccess;
  };
  std::uint64_t first = 7;
  std::uint64_t last = 7;
  EXPECT_FALSE(Preparation(false)->Locate(kImage, kBin, &first, &last));
  // Shows that the split answer was really reached; otherwise the failure could have come from the
  // contiguity step itself.
  EXPECT_GT(fetches, 4);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(errors_->GetError(), installer::NotContiguous);
  EXPECT_EQ(errors_->detail().view(), std::u16string_view(u"FileName = C:\\image.ima"));
}

TEST_F(InstallerPreparationTest, ChecksumStepsRecordTheirOwnCodes) {
  auto preparation = Preparation(false);
  std::uint32_t checksum = 0;
  // The image is all E5h: no block ends in the boot signature.
  EXPECT_FALSE(preparation->GetImageCRC32(kImage, &checksum));
  EXPECT_EQ(errors_->GetError(), installer::InvalidImage);

  // Cleared so that the next check can tell that GetCRC32 fails on a missing file without
  // recording a code.
  errors_->SetError(0);
  EXPECT_FALSE(preparation->GetCRC32(u"C:\\missing.bin", 512, &checksum));
  EXPECT_EQ(errors_->GetError(), 0);
  EXPECT_TRUE(preparation->GetCRC32(kBin, 512, &checksum));
  EXPECT_EQ(preparation->GetSystemSectorSize(), 512u);
  PutBytes(platform(), u"C:\\pad.bin", std::vector<std::uint8_t>(21602, 1));
  EXPECT_TRUE(preparation->PadToCluster(u"C:\\pad.bin"));
  // 21,602 bytes reach into the sixth 4,096-byte cluster, so 2,974 bytes are added to make 24,576.
  EXPECT_EQ(GetBytes(platform(), u"C:\\pad.bin").size(), 24576u);
}

}  // namespace
}  // namespace qb::disklayout::testing
