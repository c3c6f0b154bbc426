/*
 * Checks CNTDefrag against a simulated volume whose answers and layout are known in advance. A
 * test places a file at chosen extents, makes the geometry current where the call under test needs
 * it, calls one method and compares the result with the tables. The fake also keeps a log of
 * requests, so the tests can pin down the codes, handles, buffer sizes and byte layout that were
 * sent, not just the outcome. Override hooks replace single answers to show that malformed or
 * refused ones end in a failure status with no volume handle left open.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/little_endian.h"
#include "disklayout/cluster_map.h"
#include "disklayout/partition_info.h"
#include "disklayout/tests/boot_sectors.h"
#include "disklayout/tests/fake_volume.h"
#include "disklayout/tests/test_support.h"

namespace qb::disklayout::testing {
namespace {

// The fake keys its tables by the upper-case path, so a recorded request names this file as
// C:\IMAGE.IMA.
constexpr char16_t kFile[] = u"C:\\image.ima";

// A 1,600-cluster FAT32 volume of 4 KiB clusters with one file on it, and
// its geometry current.
class ClusterMapTest : public DiskLayoutTest {
 protected:
  // The cluster count comes from the table, while the boot sector supplies the position of the
  // data area. The two are independent here: the boot sector describes a far larger volume than
  // 1,600 clusters.
  void SetUp() override {
    DiskLayoutTest::SetUp();
    VolumeTable table;
    table.totalClusters = 1600;
    table.bootSector = MakeBootSector(Fat32Volume());
    volume_ = std::make_unique<FakeVolume>(ScratchDir(TestName()), table);
  }

  // A file of `clusters` whole clusters, placed as `extents`.
  void PlaceFile(std::uint32_t bytes, std::vector<Extent> extents) {
    // The bytes go to the simulated machine and the extents to the fake's table. Nothing checks
    // that they agree, so a caller has to pass extents that cover the byte count rounded up to
    // clusters.
    PutBytes(platform(), kFile, std::vector<std::uint8_t>(bytes, 0x5A));
    volume_->SetExtents(kFile, std::move(extents));
  }

  // A failed ASSERT in a helper leaves the helper alone, so the test body still runs on after it.
  void OpenGeometry() { ASSERT_EQ(OpenPartitionInfo(platform(), u"C:"), 0); }

  Platform& platform() { return volume_->platform(); }

  // Flattens the linked list so that it can be compared with ==. The head is a run itself, which
  // is why even an empty file yields one element.
  static std::vector<Extent> RunsOf(const ClusterRun& runs) {
    std::vector<Extent> out;
    for (const ClusterRun* r = &runs; r; r = r->next.get()) out.push_back({r->lcn, r->count});
    return out;
  }

  // Reset before a replacement is built, because the destructor deletes the volume's directory and
  // would otherwise take a new volume in the same place with it.
  std::unique_ptr<FakeVolume> volume_;
};


// 16 * 4096 - 100 is 65,436 bytes, which still needs 16 clusters: 10 + 1 + 5. The unallocated run
// counts both as clusters and as a fragment.
TEST_F(ClusterMapTest, RunsOfSeveralExtentsAreFetchedOneExtentPerRequest) {
  PlaceFile(16 * 4096 - 100, {{1000, 10}, {1200, 1}, {kUnallocatedLcn, 5}});
  OpenGeometry();
  EnableTrace();
  CNTDefrag defrag(platform(), kFile);
  ClusterRun runs;
  ASSERT_EQ(defrag.GetFileClusters(runs), kOk);
  EXPECT_EQ(RunsOf(runs), (std::vector<Extent>{{1000, 10}, {1200, 1}, {kUnallocatedLcn, 5}}));
  EXPECT_EQ(SumClusters(runs), 16u);
  PrintRuns(runs);
  // The first two lines come from GetFileClusters and the last two from PrintRuns. A run prints
  // its last cluster as LCN + count - 1, so 1000 with 10 clusters ends at 1009, and a single
  // cluster prints as one number.
  EXPECT_EQ(trace_,
            "The file is 65436 bytes long.\n"
            "The file occupies 16 clusters.\n"
            "1000-1009; 1200; 5 unused.\n"
            "Total: 16 clusters in 3 fragments.\n");

  // The first two answers were STATUS_BUFFER_OVERFLOW (more extents follow)
  // and still counted; every request asked from the previous next VCN, in
  // the 8-byte input, for room of one extent, on the file's own handle.
  std::vector<std::uint64_t> asked;
  // The log also holds what OpenGeometry sent, so other codes are skipped.
  for (const Request& r : volume_->requests()) {
    if (r.code != kFsctlGetRetrievalPointers) continue;
    EXPECT_FALSE(r.onVolume);
    EXPECT_EQ(r.file, u"C:\\IMAGE.IMA");
    ASSERT_EQ(r.input.size(), 8u);
    // 32 bytes hold the 16-byte header and one pair of next VCN and LCN.
    EXPECT_EQ(r.outputSize, 32u);
    asked.push_back(Load64(r.input.data(), 0));
  }
  // The extents end at VCNs 10, 11 and 16. The first two ends become the next starting points, and
  // the third is the end of the file, so no fourth request follows.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 10, 11}));
  EXPECT_EQ(volume_->openVolumeHandles(), 0);
  // Stops the test before back() is called on an empty vector. Flags and access are logged
  // together by each successful open, so both checks below look at the same, latest open.
  ASSERT_FALSE(volume_->volumeOpenFlags().empty());
  EXPECT_EQ(volume_->volumeOpenFlags().back(), 0x20000080u);
  EXPECT_EQ(volume_->volumeOpenAccess().back(), kGenericRead | kGenericWrite);
}

TEST_F(ClusterMapTest, OneRunIsPrintedAsItsFirstAndLastCluster) {
  PlaceFile(4096 * 360, {{400, 360}});
  OpenGeometry();
  EnableTrace();
  CNTDefrag defrag(platform(), kFile);
  ClusterRun runs;
  ASSERT_EQ(defrag.GetFileClusters(runs), kOk);
  // Drops the size lines that the fetch wrote, leaving the output of PrintRuns alone.
  trace_.clear();
  PrintRuns(runs);
  // 400 + 360 - 1 = 759. The word "fragments" stays plural for one run.
  EXPECT_EQ(trace_, "400-759.\nTotal: 360 clusters in 1 fragments.\n");
}

TEST_F(ClusterMapTest, AnEmptyFileHasOneZeroedRun) {
  PlaceFile(0, {});
  OpenGeometry();
  CNTDefrag defrag(platform(), kFile);
  ClusterRun runs;
  // Stale values in the caller's run show that the call overwrites them instead of leaving the
  // head untouched.
  runs.lcn = 77;
  runs.count = 3;
  EXPECT_EQ(defrag.GetFileClusters(runs), kOk);
  EXPECT_EQ(RunsOf(runs), (std::vector<Extent>{{0, 0}}));
}

TEST_F(ClusterMapTest, RetrievalAnswersThatDoNotAddUpFail) {
  struct Case {
    const char* name;
    // Answer for the requested VCN: start VCN, next VCN, LCN, status.
    std::int64_t startDelta;
    // Added to the start to give the next VCN. 0x100000001 would be cut to a plausible length of 1
    // if it were stored in 32 bits unchecked.
    std::int64_t length;
    // kStatusEndOfFile works as a marker here: the override answers overflow for VCNs below 4 and
    // the end of the file from 4 on.
    NtStatus status;
    // The byte count reported to the caller. The override fills all 32 bytes regardless, so the
    // case with 16 differs in this number alone.
    std::uint32_t information;
  };
  const Case cases[] = {
      {"no progress", 0, 0, kStatusBufferOverflow, 32},
      {"going backwards", 0, -3, kStatusBufferOverflow, 32},
      {"starting elsewhere", 2, 4, kStatusBufferOverflow, 32},
      {"longer than 32 bits", 0, 0x100000001ll, kStatusSuccess, 32},
      {"short answer", 0, 4, kStatusBufferOverflow, 16},
      {"ends before the file does", 0, 4, kStatusEndOfFile, 32},
  };
  PlaceFile(4096 * 10, {{1000, 10}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenGeometry();
    int requests = 0;
    // The lambda refers to this round's c and requests and stays installed after the round, so it
    // must be replaced before the next retrieval request.
    volume_->retrievalOverride = [&](std::int64_t vcn, std::uint8_t* out, std::uint32_t* info) {
      ++requests;
      // For the last case, VCN 0 yields clusters 0-3 and the request at VCN 4 hits the end,
      // although the file has 10 clusters.
      if (c.status == kStatusEndOfFile && vcn >= 4) return kStatusEndOfFile;
      Store32(out, 0, 1);
      Store64(out, 8, static_cast<std::uint64_t>(vcn + c.startDelta));
      Store64(out, 16, static_cast<std::uint64_t>(vcn + c.startDelta + c.length));
      Store64(out, 24, 1000 + static_cast<std::uint64_t>(vcn));
      *info = c.information;
      return c.status == kStatusEndOfFile ? kStatusBufferOverflow : c.status;
    };
    CNTDefrag defrag(platform(), kFile);
    ClusterRun runs;
    EXPECT_EQ(defrag.GetFileClusters(runs), kFailure);
    // A bound on the requests shows that an answer without progress ends the fetch instead of
    // repeating it endlessly.
    EXPECT_LE(requests, 3);
    EXPECT_EQ(volume_->openVolumeHandles(), 0);
  }
}

TEST_F(ClusterMapTest, TheVolumeBitmapHasItsFirstEighthReserved) {
  struct Case {
    std::uint32_t clusters;
    std::uint32_t reservedBytes;
  };
  // 13 reserved bytes are 104 clusters, slightly more than an eighth of 800. 25 bytes are exactly
  // 200 of 1,600, and a volume of 7 clusters reserves nothing.
  for (const Case& c : {Case{800, 13}, Case{7, 0}, Case{1600, 25}}) {
    SCOPED_TRACE(c.clusters);
    // A copy, because volume_ is destroyed before the new volume is built from it.
    VolumeTable table = volume_->table();
    table.totalClusters = c.clusters;
    volume_.reset();
    volume_ = std::make_unique<FakeVolume>(ScratchDir(TestName() + std::to_string(c.clusters)), table);
    // With 800 clusters, cluster 150 lies past the reserved 104 and must show as used by itself.
    // With 1,600 it falls inside the reserved 200.
    volume_->MarkUsed(c.clusters > 200 ? 150 : 2, 1);
    OpenGeometry();
    CNTDefrag defrag(platform(), kFile);
    ClusterBitmap bitmap;
    ASSERT_EQ(defrag.GetVolumeBitmap(bitmap), kOk);
    ASSERT_EQ(bitmap.bitCount(), c.clusters);
    for (std::uint32_t cluster = 0; cluster < c.clusters; ++cluster) {
      const bool reserved = cluster < c.reservedBytes * 8;
      ASSERT_EQ(IsClusterUsed(bitmap, cluster), reserved || volume_->IsUsed(cluster)) << cluster;
    }
    EXPECT_TRUE(IsClusterUsed(bitmap, c.clusters));  // past the end
    // The request: starting LCN 0 in 8 bytes, room for the bits and a header.
    const Request& r = volume_->requests().back();
    EXPECT_EQ(r.code, kFsctlGetVolumeBitmap);
    EXPECT_TRUE(r.onVolume);
    EXPECT_EQ(r.input, std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(r.outputSize, (c.clusters + 7) / 8 + 24);
    EXPECT_EQ(volume_->openVolumeHandles(), 0);
  }
}

TEST_F(ClusterMapTest, ABitmapLargerThanTheFreeSpaceTotalIsFetchedWhole) {
  // Under a quota the free-space total is the user's share: 1,000 of the
  // volume's 1,600 clusters. The answer says how large the bitmap is, and
  // the second request makes room for all of it.
  VolumeTable table = volume_->table();
  // A buffer sized for 1,000 clusters has 125 + 24 = 149 bytes. The fake can put 133 bytes of bits
  // in it after its 16-byte header, short of the 200 needed, so it answers with an overflow and
  // the true size.
  table.freeSpaceTotalClusters = 1000;
  volume_.reset();
  volume_ = std::make_unique<FakeVolume>(ScratchDir(TestName()), table);
  volume_->MarkUsed(1500, 3);
  OpenGeometry();
  CNTDefrag defrag(platform(), kFile);
  ClusterBitmap bitmap;
  ASSERT_EQ(defrag.GetVolumeBitmap(bitmap), kOk);
  ASSERT_EQ(bitmap.bitCount(), 1600u);
  // Starts at the free-space total, where a bitmap cut to the user's share would have ended.
  for (std::uint32_t cluster = 1000; cluster < 1600; ++cluster) {
    ASSERT_EQ(IsClusterUsed(bitmap, cluster), cluster >= 1500 && cluster < 1503) << cluster;
  }
  ASSERT_EQ(volume_->CountRequests(kFsctlGetVolumeBitmap), 2);
  EXPECT_EQ(volume_->requests().back().outputSize, 1600u / 8 + 24);
  EXPECT_EQ(volume_->openVolumeHandles(), 0);
}

TEST_F(ClusterMapTest, BitmapAnswersThatDoNotCoverTheVolumeFail) {
  struct Case {
    const char* name;
    std::uint64_t startingLcn;
    std::uint64_t size;
    // Bytes of bits after the 16-byte header. 0 stands for an answer of 12 bytes, which ends
    // inside the header.
    std::uint32_t bytesFilled;
    NtStatus status;
  };
  const Case cases[] = {
      {"shorter than the volume", 0, 1000, 125, kStatusSuccess},
      {"more bits claimed than sent", 0, 1600, 100, kStatusBufferOverflow},
      {"size of garbage", 0, 0xFFFFFFFFFFull, 200, kStatusSuccess},
      {"not from cluster 0", 8, 1600, 200, kStatusSuccess},
      {"header cut short", 0, 1600, 0, kStatusSuccess},
      {"refused", 0, 1600, 200, kStatusInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenGeometry();
    volume_->bitmapOverride = [&](std::uint8_t* out, std::uint32_t size, std::uint32_t* info) {
      // Zeroed bits read as free clusters, so an answer wrongly accepted would look like an empty
      // volume.
      std::memset(out, 0, size);
      Store64(out, 0, c.startingLcn);
      Store64(out, 8, c.size);
      *info = c.bytesFilled == 0 ? 12 : 16 + c.bytesFilled;
      return c.status;
    };
    CNTDefrag defrag(platform(), kFile);
    ClusterBitmap bitmap;
    // Starts with 32 bits in the bitmap, so the count of 0 below proves that a failed call empties
    // it.
    ASSERT_EQ(bitmap.Assign(std::vector<std::uint8_t>(4, 0).data(), 32), kOk);
    EXPECT_EQ(defrag.GetVolumeBitmap(bitmap), kFailure);
    EXPECT_EQ(bitmap.bitCount(), 0u);
    EXPECT_EQ(volume_->openVolumeHandles(), 0);
  }
}

TEST_F(ClusterMapTest, MoveRequestCarriesTheFileHandleAndTheRange) {
  PlaceFile(4096 * 100, {{500, 50}, {600, 50}});
  OpenGeometry();
  CNTDefrag defrag(platform(), kFile);
  // The target 208-307 is free, and the move joins both extents into one. The request goes to the
  // volume handle; the file is identified by its handle in the first four input bytes.
  EXPECT_EQ(defrag.MoveClusters(0, 100, 208), kOk);
  EXPECT_EQ(volume_->Extents(kFile), (std::vector<Extent>{{208, 100}}));
  const Request& r = volume_->requests().back();
  EXPECT_EQ(r.code, kFsctlMoveFile);
  EXPECT_TRUE(r.onVolume);
  ASSERT_EQ(r.input.size(), 32u);
  EXPECT_EQ(Load64(r.input.data(), 8), 0u);     // starting VCN
  EXPECT_EQ(Load64(r.input.data(), 16), 208u);  // starting LCN
  EXPECT_EQ(Load32(r.input.data(), 24), 100u);  // cluster count
  EXPECT_EQ(Load32(r.input.data(), 4), 0u);     // padding
  EXPECT_EQ(Load32(r.input.data(), 28), 0u);
  EXPECT_EQ(volume_->openVolumeHandles(), 0);
}

TEST_F(ClusterMapTest, MoveAnswersMapToStatusValues) {
  PlaceFile(4096 * 4, {{500, 4}});
  OpenGeometry();
  struct Case {
    NtStatus answer;
    Status result;
  };
  for (const Case& c : {Case{kStatusAlreadyCommitted, kAlreadyCommitted},
                        Case{kStatusAccessDenied, kFailure}, Case{kStatusDiskFull, kFailure}}) {
    SCOPED_TRACE(c.answer);
    // The fake returns this before looking at the range, so the file keeps its place and all
    // rounds ask for the same move.
    volume_->moveStatus = c.answer;
    // Lives for one round, since a living object keeps the file unshared and would block the next
    // one.
    CNTDefrag defrag(platform(), kFile);
    EXPECT_EQ(defrag.MoveClusters(0, 4, 800), c.result);
  }
  // A target in use is what the file system itself refuses as committed.
  volume_->moveStatus.reset();
  // Cluster 801 lies inside the target 800-803, so one used cluster is enough to refuse the whole
  // move.
  volume_->MarkUsed(801, 1);
  CNTDefrag defrag(platform(), kFile);
  EXPECT_EQ(defrag.MoveClusters(0, 4, 800), kAlreadyCommitted);
}

TEST_F(ClusterMapTest, ClusterToSectorCountsFromTheFirstDataSector) {
  OpenGeometry();
  // No file has been placed: the conversion and the drive name need just the path and the current
  // geometry.
  CNTDefrag defrag(platform(), kFile);
  std::uint64_t sector = 0;
  defrag.ClusterToSector(0, &sector);
  // 32 reserved sectors plus two FATs of 1,024 give 2,080.
  EXPECT_EQ(sector, 2080u);
  defrag.ClusterToSector(203, &sector);
  EXPECT_EQ(sector, 2080u + 203 * 8);
  // A cluster number of 2^32 times 8 sectors shows that the arithmetic is done in 64 bits.
  defrag.ClusterToSector(0x100000000ll, &sector);
  EXPECT_EQ(sector, 2080u + 0x800000000ull);
  EXPECT_EQ(defrag.GetDriveName(), u"C");
}

TEST_F(ClusterMapTest, WithoutTheVolumeEveryRequestFails) {
  PlaceFile(4096 * 4, {{500, 4}});
  OpenGeometry();
  // Set after OpenGeometry, so the geometry is current and the failures below come from opening
  // the volume.
  volume_->table().openVolumeError = kErrorAccessDenied;
  const std::size_t before = volume_->requests().size();
  CNTDefrag defrag(platform(), kFile);
  EXPECT_FALSE(defrag.OpenVolume().valid());
  ClusterRun runs;
  EXPECT_EQ(defrag.GetFileClusters(runs), kFailure);
  ClusterBitmap bitmap;
  EXPECT_EQ(defrag.GetVolumeBitmap(bitmap), kFailure);
  EXPECT_EQ(defrag.MoveClusters(0, 4, 800), kFailure);
  // Even the run fetch, whose requests go to the file's own handle, sends nothing without a
  // volume.
  EXPECT_EQ(volume_->requests().size(), before);
}

TEST_F(ClusterMapTest, AFileThatCannotBeOpenedHasNoRuns) {
  PlaceFile(4096 * 4, {{500, 4}});
  OpenGeometry();
  // Someone else holds the file without sharing it.
  ScopedHandle other(platform().handles());
  // A share mode of 0 makes any later open of the file fail while this handle lives.
  ASSERT_EQ(platform().files().CreateFile(kFile, kGenericRead, 0, kOpenExisting,
                                          kFileAttributeNormal, other.receive()),
            kErrorSuccess);
  CNTDefrag defrag(platform(), kFile);
  ClusterRun runs;
  EXPECT_EQ(defrag.GetFileClusters(runs), kFailure);
  EXPECT_EQ(volume_->openVolumeHandles(), 0);
}

TEST_F(ClusterMapTest, TheFileStaysUnsharedWhileTheObjectLives) {
  PlaceFile(4096, {{500, 1}});
  {
    // Constructing the object is enough to take the file; no geometry is needed. The open below
    // offers to share reads and writes and still fails, because the first holder shares nothing.
    CNTDefrag defrag(platform(), kFile);
    Handle other;
    EXPECT_EQ(platform().files().CreateFile(kFile, kGenericRead, kFileShareRead | kFileShareWrite,
                                            kOpenExisting, kFileAttributeNormal, &other),
              kErrorSharingViolation);
  }
  ScopedHandle after(platform().handles());
  // Succeeds once the inner scope has ended, which shows that the destructor releases the file.
  EXPECT_EQ(platform().files().CreateFile(kFile, kGenericRead, kFileShareRead, kOpenExisting,
                                          kFileAttributeNormal, after.receive()),
            kErrorSuccess);
}

TEST_F(ClusterMapTest, LongRunListsAreReleasedWithoutDeepRecursion) {
  ClusterRun runs;
  ClusterRun* last = &runs;
  last->count = 1;
  // Each node owns the next through a unique_ptr, so plain destruction would nest one call per
  // node, a million deep here.
  for (int i = 0; i < 1000000; ++i) {
    last->next = std::make_unique<ClusterRun>();
    last = last->next.get();
    last->lcn = i;
    last->count = 1;
  }
  // Every run has one cluster, so the head plus a million nodes makes both totals 1,000,001.
  EXPECT_EQ(SumClusters(runs), 1000001u);
  EXPECT_EQ(CountRuns(runs), 1000001u);
  FreeRuns(runs);
  // The head belongs to the caller and cannot be freed; it is emptied and left without successors.
  EXPECT_EQ(CountRuns(runs), 1u);
  EXPECT_EQ(runs.count, 0u);
}

}  // namespace
}  // namespace qb::disklayout::testing
