// A file's cluster runs, the volume's allocation bitmap, the move of a file's
// clusters, and the conversion of a cluster number to a volume sector: the
// file-system control requests of the Windows NT family, built and read at
// their byte offsets and sent through the Device port.
//
// The figures of the volume (bytes per cluster and per sector, total
// clusters, first data sector) come from CurrentPartitionInfo(), which must
// be current for the file's drive while these operations run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "disklayout/status.h"
#include "qb/platform.h"

namespace qb::disklayout {

// ---- Request layouts (32-bit program, little-endian) --------------------------
// FSCTL_GET_RETRIEVAL_POINTERS: STARTING_VCN_INPUT_BUFFER in,
// RETRIEVAL_POINTERS_BUFFER with room for one extent out.
inline constexpr std::uint32_t kRetrievalInputSize = 8;
inline constexpr std::size_t kRetrievalInputStartingVcn = 0x00;  // 64-bit, clusters
inline constexpr std::uint32_t kRetrievalOutputSize = 32;
inline constexpr std::size_t kRetrievalExtentCount = 0x00;  // 32-bit, then 4 bytes padding
inline constexpr std::size_t kRetrievalStartingVcn = 0x08;  // 64-bit, clusters
inline constexpr std::size_t kRetrievalNextVcn = 0x10;      // 64-bit, first extent
inline constexpr std::size_t kRetrievalLcn = 0x18;          // 64-bit, first extent; -1 unallocated

// FSCTL_GET_VOLUME_BITMAP: STARTING_LCN_INPUT_BUFFER in, VOLUME_BITMAP_BUFFER out.
inline constexpr std::uint32_t kBitmapInputSize = 8;
inline constexpr std::size_t kBitmapInputStartingLcn = 0x00;  // 64-bit, clusters
inline constexpr std::size_t kBitmapStartingLcn = 0x00;       // 64-bit, clusters
inline constexpr std::size_t kBitmapSizeInClusters = 0x08;    // 64-bit, clusters
inline constexpr std::size_t kBitmapBits = 0x10;              // the bits, LSB first
// Room allocated beyond the bits for the header and a little slack.
inline constexpr std::uint32_t kBitmapBufferExtra = 24;
// Requests per bitmap fetch: one sized from the free-space total, one more
// sized from the answer when the volume holds more clusters than that.
inline constexpr int kBitmapAttempts = 2;

// FSCTL_MOVE_FILE: MOVE_FILE_DATA in, nothing out.
inline constexpr std::uint32_t kMoveFileInputSize = 32;
inline constexpr std::size_t kMoveFileHandle = 0x00;        // 32-bit handle, then 4 bytes padding
inline constexpr std::size_t kMoveFileStartingVcn = 0x08;   // 64-bit, clusters
inline constexpr std::size_t kMoveFileStartingLcn = 0x10;   // 64-bit, clusters
inline constexpr std::size_t kMoveFileClusterCount = 0x18;  // 32-bit, then 4 bytes padding

// FSCTL_SET_COMPRESSION: a 16-bit compression format in, nothing out.
inline constexpr std::uint32_t kSetCompressionInputSize = 2;

// The LCN of a run that has no clusters on disk.
inline constexpr std::int64_t kUnallocatedLcn = -1;

// ---- Records -------------------------------------------------------------------
// One run of a file. The first node belongs to the caller; GetFileClusters
// allocates the following ones.
struct ClusterRun {
  std::int64_t lcn = 0;
  std::uint32_t count = 0;
  std::unique_ptr<ClusterRun> next;

  ClusterRun() = default;
  ClusterRun(const ClusterRun&) = delete;
  ClusterRun& operator=(const ClusterRun&) = delete;
  // Releases the following nodes one by one, so a list of many fragments
  // does not unwind through as many nested destructors.
  ~ClusterRun();
};

// Releases the allocated nodes and zeroes the first.
void FreeRuns(ClusterRun& runs);
// The sum of the counts, in 32 bits.
std::uint32_t SumClusters(const ClusterRun& runs);
std::uint32_t CountRuns(const ClusterRun& runs);
// Writes the list to the trace: "lcn-last; lcn; n unused." and the total.
void PrintRuns(const ClusterRun& runs);

// The volume's allocation bitmap: bit n (bit n mod 8 of byte n / 8) set when
// cluster n is in use.
class ClusterBitmap {
 public:
  std::uint32_t bitCount() const { return bitCount_; }
  const std::uint8_t* bits() const { return bits_; }
  std::size_t byteCount() const { return (static_cast<std::size_t>(bitCount_) + 7) / 8; }

  // Replaces the contents with a copy of `bitCount` bits; kFailure (and an
  // empty bitmap) when the copy cannot be allocated.
  Status Assign(const std::uint8_t* bits, std::uint32_t bitCount);
  // Replaces the contents with the `bitCount` bits at `offset` of `buffer`,
  // which the bitmap keeps: a volume's bitmap can be hundreds of megabytes,
  // too much to copy out of the request's answer.
  void Adopt(std::unique_ptr<std::uint8_t[]> buffer, std::size_t offset, std::uint32_t bitCount);
  void Clear();

 private:
  std::uint32_t bitCount_ = 0;
  std::unique_ptr<std::uint8_t[]> storage_;
  const std::uint8_t* bits_ = nullptr;
};

bool IsClusterUsed(const ClusterBitmap& bitmap, std::uint32_t cluster);

// ---- The file object ---------------------------------------------------------
class CFileData {
 public:
  explicit CFileData(std::u16string_view path);
  virtual ~CFileData();

  // The first character of the file's path and a terminating zero.
  std::array<char16_t, 2> drive{};
};

// The file, open for reading and writing without sharing for the object's
// whole life, so no other program can move or change it meanwhile. A failed
// open leaves an invalid handle.
class CNTFSFile final : public CFileData {
 public:
  CNTFSFile(Platform& platform, std::u16string_view path);
  ~CNTFSFile() override;
  CNTFSFile(const CNTFSFile&) = delete;
  CNTFSFile& operator=(const CNTFSFile&) = delete;

  Handle handle() const { return handle_; }

 private:
  Platform& platform_;
  Handle handle_;
};

// ---- The primitives ----------------------------------------------------------
class CLowDefrag {
 public:
  virtual ~CLowDefrag();

  // Moves `count` clusters of the file from `vcn` to the free run at `lcn`.
  // 0 moved; 1 when the file system answered STATUS_ALREADY_COMMITTED;
  // kFailure otherwise.
  virtual Status MoveClusters(std::int64_t vcn, std::uint32_t count, std::int64_t lcn) = 0;
  // The file's runs into `runs` (first node). 0, or kFailure with the runs
  // gathered so far.
  virtual Status GetFileClusters(ClusterRun& runs) = 0;
  // The volume's bitmap with about its first eighth marked in use. 0, or
  // kFailure with the bitmap cleared.
  virtual Status GetVolumeBitmap(ClusterBitmap& bitmap) = 0;
  // The volume-relative sector of cluster `lcn`.
  virtual void ClusterToSector(std::int64_t lcn, std::uint64_t* sector) = 0;
  // The file's drive letter alone ("C").
  virtual std::u16string_view GetDriveName() = 0;
  // Opens the file's volume for the control requests; an invalid handle on
  // failure.
  virtual Handle OpenVolume() = 0;
  virtual void CloseVolume() = 0;

 protected:
  Handle volume_;
};

// The primitives for the Windows NT family, on the file at `path`.
class CNTDefrag final : public CLowDefrag {
 public:
  CNTDefrag(Platform& platform, std::u16string_view path);
  ~CNTDefrag() override;
  CNTDefrag(const CNTDefrag&) = delete;
  CNTDefrag& operator=(const CNTDefrag&) = delete;

  Status MoveClusters(std::int64_t vcn, std::uint32_t count, std::int64_t lcn) override;
  Status GetFileClusters(ClusterRun& runs) override;
  Status GetVolumeBitmap(ClusterBitmap& bitmap) override;
  void ClusterToSector(std::int64_t lcn, std::uint64_t* sector) override;
  std::u16string_view GetDriveName() override;
  Handle OpenVolume() override;
  void CloseVolume() override;

 private:
  Platform& platform_;
  std::unique_ptr<CNTFSFile> file_;
};

// Marks the first (floor(bitCount / 8) + 7) / 8 bytes of a volume bitmap as
// in use, about the first eighth of its clusters, so that no file is ever
// placed there.
void ReserveStartOfVolume(std::uint8_t* bits, std::uint32_t bitCount);

}  // namespace qb::disklayout
