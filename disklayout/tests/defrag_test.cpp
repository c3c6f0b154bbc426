/*
 * Tests the search for free clusters and the defragmentation built on it. FindFirstFreeRun is
 * compared with a simple reference search over random and shaped bitmaps, since the search takes
 * different paths within and beyond a word. The other tests place a file at known extents on a
 * simulated volume and run MakeContiguous or its strategy. They then check the final extents, the
 * number of move and bitmap requests, the trace, the file's bytes and that no geometry is left
 * current.
 */
#include <gtest/gtest.h>

#include <random>

#include "disklayout/defrag.h"
#include "disklayout/partition_info.h"
#include "disklayout/tests/bitmap_shapes.h"
#include "disklayout/tests/boot_sectors.h"
#include "disklayout/tests/fake_volume.h"
#include "disklayout/tests/test_support.h"

namespace qb::disklayout::testing {
namespace {

constexpr char16_t kFile[] = u"C:\\image.ima";
// The product of 512-byte sectors and 8 sectors per cluster in the boot sector that Make builds;
// the file sizes depend on it.
constexpr std::uint32_t kClusterBytes = 4096;

TEST(FindFirstFreeRunTest, AgreesWithTheClusterByClusterRule) {
  // The fixed seed repeats the same bitmaps, so the round number in a failure message is enough to
  // find it again.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t bitCount = 1 + random() % 700;
    std::vector<std::uint8_t> bits((bitCount + 7) / 8);
    // Runs of used and free clusters of varied lengths, some a word long.
    std::uint32_t c = 0;
    bool used = random() % 2;
    while (c < bitCount) {
      // About one run in four may reach 130 clusters, long enough to cover whole 64-bit words; the
      // others stay at 12 or fewer.
      const std::uint32_t length = 1 + random() % (random() % 4 == 0 ? 130 : 12);
      for (std::uint32_t i = c; i < c + length && i < bitCount; ++i) {
        // A set bit means used, lowest bit first: cluster 10 is bit 2 of byte 1.
        if (used) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
      }
      c += length;
      used = !used;
    }
    // Whatever the last byte holds past the bit count must not count.
    if (bitCount % 8 != 0 && random() % 2 == 0) {
      // With 13 clusters, 13 % 8 is 5, so bits 5-7 of the last byte are set and bits 0-4 keep
      // their clusters.
      bits.back() = static_cast<std::uint8_t>(bits.back() | ~((1u << (bitCount % 8)) - 1));
    }
    // Lengths within a word and beyond it, where the search works
    // differently.
    const std::uint64_t needed = 1 + random() % (random() % 3 == 0 ? 300 : 70);
    std::uint32_t expected = 0;
    std::uint32_t found = 0;
    const bool fits = ReferenceFirstFit(bits, bitCount, needed, &expected);
    ASSERT_EQ(FindFirstFreeRun(bits.data(), bitCount, needed, &found), fits)
        << "round " << round;
    // Without a fit the position has no meaning, so it is left unchecked.
    if (fits) {
      ASSERT_EQ(found, expected) << "round " << round;
    }
  }
}

TEST(FindFirstFreeRunTest, AgreesWithTheClusterByClusterRuleOnTheBenchmarkShapes) {
  // The benchmark's shapes at 2^16 clusters, and at a size that ends inside
  // a word and a byte, for the emulator's need, the image's, and the edges
  // of a 64-bit word.
  for (const std::uint32_t bitCount : {1u << 16, (1u << 16) + 37}) {
    for (const BitmapShape& shape : BitmapShapes(bitCount)) {
      for (const std::uint64_t needed : {1u, 22u, 62u, 63u, 64u, 65u, 127u, 376u, 512u, 513u}) {
        SCOPED_TRACE(shape.name + ", " + std::to_string(bitCount) + " clusters, needed " +
                     std::to_string(needed));
        std::uint32_t expected = 0;
        std::uint32_t found = 0;
        const bool fits = ReferenceFirstFit(shape.bits, bitCount, needed, &expected);
        ASSERT_EQ(FindFirstFreeRun(shape.bits.data(), bitCount, needed, &found), fits);
        if (fits) {
          ASSERT_EQ(found, expected);
        }
      }
    }
  }
}

TEST(FindFirstFreeRunTest, RunsThatTouchTheEndOfTheBitmap) {
  // 130 clusters: all used but the last 70, whose byte holds set padding.
  std::vector<std::uint8_t> bits(17, 0xFF);
  for (std::uint32_t c = 60; c < 130; ++c) bits[c / 8] = static_cast<std::uint8_t>(bits[c / 8] & ~(1u << (c % 8)));
  std::uint32_t first = 0;
  // Clusters 60-129 are exactly 70, so the run fits by ending on the last cluster. One more would
  // have to come from the padding.
  EXPECT_TRUE(FindFirstFreeRun(bits.data(), 130, 70, &first));
  EXPECT_EQ(first, 60u);
  EXPECT_FALSE(FindFirstFreeRun(bits.data(), 130, 71, &first));
  // An empty bitmap has no room even for one cluster.
  EXPECT_FALSE(FindFirstFreeRun(bits.data(), 0, 1, &first));
}

// A 1,600-cluster volume of 4 KiB clusters: its first eighth is clusters
// 0-199.
class DefragTest : public DiskLayoutTest {
 protected:
  void SetUp() override {
    DiskLayoutTest::SetUp();
    Make(1600);
  }

  // Also called within a test to start again with another size or another kind of machine.
  void Make(std::uint32_t clusters, sim::Knobs knobs = sim::Knobs{}) {
    VolumeTable table;
    table.totalClusters = clusters;
    table.bootSector = MakeBootSector(Fat32Volume());
    // The old volume goes first: its destructor removes its directory, which would delete the new
    // machine if both use the same one.
    volume_.reset();
    volume_ = std::make_unique<FakeVolume>(ScratchDir(), table, knobs);
  }

  // Needs at least one cluster, as the size calculation would wrap below zero without one.
  void PlaceFile(std::vector<Extent> extents) {
    std::uint32_t clusters = 0;
    for (const Extent& e : extents) clusters += e.count;
    // Ending 123 bytes short of a cluster boundary keeps the cluster count: 100 clusters give
    // 409,477 bytes, which round up to 100 again.
    contents_.resize(static_cast<std::size_t>(clusters) * kClusterBytes - 123);
    for (std::size_t i = 0; i < contents_.size(); ++i) contents_[i] = static_cast<std::uint8_t>(i * 7);
    PutBytes(platform(), kFile, contents_);
    volume_->SetExtents(kFile, std::move(extents));
  }

  Platform& platform() { return volume_->platform(); }

  std::unique_ptr<FakeVolume> volume_;
  // What PlaceFile last wrote, kept to prove that the file's bytes survive.
  std::vector<std::uint8_t> contents_;
};

TEST_F(DefragTest, TwoRunsMoveToTheFirstFittingRunRoundedUpTo16) {
  // Free: 100-199 (inside the first eighth), 203-332 (130 clusters, the
  // first run of at least 116 outside it), 700 and up.
  volume_->MarkUsed(0, 100);
  volume_->MarkUsed(200, 3);
  // 333 + 367 = 700, so the file's own extents at 500 and 600 lie in space that is already used.
  volume_->MarkUsed(333, 367);
  PlaceFile({{500, 50}, {600, 50}});

  EXPECT_TRUE(MakeContiguous(platform(), kFile));
  // The run starts at 203, which rounds up to 208. The file then ends at 307, inside the run's
  // last cluster 332. The hole at 100-199 is passed over because the first eighth is reserved.
  EXPECT_EQ(volume_->Extents(kFile), (std::vector<Extent>{{208, 100}}));
  EXPECT_EQ(volume_->CountRequests(kFsctlMoveFile), 1);
  // One pass was enough; a second would have asked for the bitmap again.
  EXPECT_EQ(volume_->CountRequests(kFsctlGetVolumeBitmap), 1);
  EXPECT_EQ(GetBytes(platform(), kFile), contents_);
  EXPECT_EQ(CurrentPartitionInfo(), nullptr);
  EXPECT_EQ(volume_->openVolumeHandles(), 0);
  EXPECT_TRUE(TraceEnabled());

  // Written at every fetch of the run list, so its five appearances below count the fetches.
  const std::string sizes = "The file is 409477 bytes long.\nThe file occupies 100 clusters.\n";
  EXPECT_EQ(trace_, "Cluster list before defragmentation:\n" + sizes +
                        "500-549; 600-649.\nTotal: 100 clusters in 2 fragments.\n" +
                        sizes + sizes +  // the pass's own two fetches
                        "Cluster list after defragmentation pass #1\n" + sizes +
                        "208-307.\nTotal: 100 clusters in 1 fragments.\n" +
                        sizes);  // the run list fetched once more to confirm

  // Compression was switched off first: FSCTL_SET_COMPRESSION with
  // COMPRESSION_FORMAT_NONE in two bytes, on the file.
  bool sawCompression = false;
  for (const Request& r : volume_->requests()) {
    if (r.code != kFsctlSetCompression) continue;
    // The fake logs a request before judging it, so this shows that it was sent, not that it was
    // accepted.
    sawCompression = true;
    EXPECT_EQ(r.file, u"C:\\IMAGE.IMA");
    EXPECT_EQ(r.input, (std::vector<std::uint8_t>{0, 0}));
  }
  EXPECT_TRUE(sawCompression);
}

TEST_F(DefragTest, AFreeRunMustHoldTheFilePlus16Clusters) {
  struct Case {
    std::uint32_t runLength;
    Status result;
  };
  // Rounding up to a multiple of 16 can skip up to 15 clusters, which the extra 16 cover.
  for (const Case& c : {Case{116, kOk}, Case{115, kNoFreeRun}}) {
    SCOPED_TRACE(c.runLength);
    Make(1600);
    volume_->MarkUsed(0, 1600);
    // Frees one hole in a full volume. It starts at 250, beyond the reserved clusters 0-199.
    volume_->MarkUsed(250, c.runLength, false);
    PlaceFile({{1000, 100}});
    volume_->MarkUsed(1000, 100);
    // The strategy is driven directly here, so the test has to make the geometry current itself
    // and call Init before the search.
    ASSERT_EQ(OpenPartitionInfo(platform(), u"C:"), 0);
    CHighDefrag strategy(platform());
    ASSERT_EQ(strategy.Init(kFile), kOk);
    std::int64_t lcn = -5;
    EXPECT_EQ(strategy.FindFreeRun(100, &lcn), c.result);
    if (c.result == kOk) {
      // 250 rounds up to 256, and 256 + 100 = 356 stays within the hole, which ends at 365.
      EXPECT_EQ(lcn, 256);
    }
  }
}

TEST_F(DefragTest, AContiguousFileIsLeftWhereItIs) {
  PlaceFile({{900, 40}});
  EXPECT_TRUE(MakeContiguous(platform(), kFile));
  EXPECT_EQ(volume_->Extents(kFile), (std::vector<Extent>{{900, 40}}));
  // A single run is recognised from the run list alone, before the bitmap is needed.
  EXPECT_EQ(volume_->CountRequests(kFsctlGetVolumeBitmap), 0);
  EXPECT_EQ(volume_->CountRequests(kFsctlMoveFile), 0);
}

TEST_F(DefragTest, NoRoomGivesFalseAfterFivePassesWithAttributesCleared) {
  volume_->MarkUsed(0, 1600);
  // The hole is 300-414, outside the reserved eighth, so its length is the sole reason to refuse
  // it.
  volume_->MarkUsed(300, 115, false);  // one short of 100 + 16
  PlaceFile({{500, 50}, {600, 50}});
  // Set after PlaceFile, which has to create and write the file first.
  ASSERT_EQ(platform().files().SetFileAttributes(
                kFile, kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem),
            kErrorSuccess);

  EXPECT_FALSE(MakeContiguous(platform(), kFile));
  // The bitmap is fetched afresh in each pass, so five requests mean five passes.
  EXPECT_EQ(volume_->CountRequests(kFsctlGetVolumeBitmap), 5);
  EXPECT_EQ(volume_->CountRequests(kFsctlMoveFile), 0);
  EXPECT_NE(trace_.find("Cluster list after defragmentation pass #5\n"), std::string::npos);
  EXPECT_EQ(trace_.find("pass #6"), std::string::npos);
  std::uint32_t attributes = 0;
  ASSERT_EQ(platform().files().GetFileAttributes(kFile, &attributes), kErrorSuccess);
  // The three attributes stay cleared even though the file could not be moved.
  EXPECT_EQ(attributes & (kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem), 0u);
  EXPECT_EQ(GetBytes(platform(), kFile), contents_);
  EXPECT_EQ(CurrentPartitionInfo(), nullptr);
}

TEST_F(DefragTest, MovesRefusedAsCommittedInEveryPassEndInFalse) {
  PlaceFile({{500, 50}, {600, 50}});
  // The target is taken by the time each move arrives, as the volume itself
  // answers for clusters in use: the file never leaves its two runs.
  volume_->moveStatus = kStatusAlreadyCommitted;
  EXPECT_FALSE(MakeContiguous(platform(), kFile));
  // A refused move does not end the work: each of the five passes tries again before the result is
  // false.
  EXPECT_EQ(volume_->CountRequests(kFsctlMoveFile), 5);
  EXPECT_EQ(volume_->Extents(kFile), (std::vector<Extent>{{500, 50}, {600, 50}}));
  EXPECT_EQ(GetBytes(platform(), kFile), contents_);
}

TEST_F(DefragTest, RunsThatCannotBeFetchedAreNoSuccess) {
  PlaceFile({{500, 50}, {600, 50}});
  // Every retrieval request fails: the file's layout is unknown, which must
  // not pass for "one run".
  volume_->retrievalOverride = [](std::int64_t, std::uint8_t*, std::uint32_t*) {
    return kStatusAccessDenied;
  };
  EXPECT_FALSE(MakeContiguous(platform(), kFile));
  EXPECT_EQ(volume_->CountRequests(kFsctlMoveFile), 0);
}

TEST_F(DefragTest, AMissingFileGivesFalseBeforeAnyPass) {
  EXPECT_FALSE(MakeContiguous(platform(), u"C:\\missing.ima"));
  EXPECT_EQ(volume_->CountRequests(kFsctlGetRetrievalPointers), 0);
  EXPECT_EQ(volume_->CountRequests(kFsctlSetCompression), 0);
  EXPECT_EQ(CurrentPartitionInfo(), nullptr);
}

TEST_F(DefragTest, AFileHeldOpenByAnotherProgramGivesFalse) {
  PlaceFile({{500, 50}, {600, 50}});
  ScopedHandle other(platform().handles());
  // Sharing reads is not enough, because the defragmenter holds the file without sharing it, and
  // that clashes with an open reader.
  ASSERT_EQ(platform().files().CreateFile(kFile, kGenericRead, kFileShareRead, kOpenExisting,
                                          kFileAttributeNormal, other.receive()),
            kErrorSuccess);
  EXPECT_FALSE(MakeContiguous(platform(), kFile));
  EXPECT_EQ(volume_->CountRequests(kFsctlMoveFile), 0);
}

TEST_F(DefragTest, OnlyTheNtFamilyIsServed) {
  sim::Knobs knobs;
  // Reports the Windows 95 family instead of Windows NT.
  knobs.platformId = kVerPlatformWin32Windows;
  Make(1600, knobs);
  PlaceFile({{500, 50}, {600, 50}});
  CHighDefrag strategy(platform());
  // Checked on the strategy itself first, then through MakeContiguous, which must turn the refusal
  // into false without a move.
  EXPECT_EQ(strategy.Init(kFile), 1);
  EXPECT_FALSE(MakeContiguous(platform(), kFile));
  EXPECT_EQ(volume_->CountRequests(kFsctlMoveFile), 0);
}

}  // namespace
}  // namespace qb::disklayout::testing
