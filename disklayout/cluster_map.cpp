/*
 * Finds where a file's clusters lie and which clusters of its volume are free, and moves clusters,
 * through file system control requests. CNTDefrag keeps the file open for its whole life, but
 * opens the volume anew for each operation that uses it and closes it before returning. Positions
 * come back as a list of ClusterRun whose head belongs to the caller, free space as a
 * ClusterBitmap. The geometry is taken from CurrentPartitionInfo and has to be there beforehand:
 * without it the list and the bitmap fail, and a sector number comes out as 0.
 */
#include "disklayout/cluster_map.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/little_endian.h"
#include "disklayout/partition_info.h"
#include "disklayout/trace.h"

namespace qb::disklayout {
namespace {

// The statuses that leave an answer in the output: success, and
// STATUS_BUFFER_OVERFLOW, whose output holds the first part of the answer
// (what a one-extent retrieval request answers while more extents follow).
bool Answered(NtStatus status) { return status == kStatusSuccess || status == kStatusBufferOverflow; }

}  // namespace

// ---- Runs ------------------------------------------------------------------------

ClusterRun::~ClusterRun() {
  // Left to themselves, the nodes would destroy each other recursively, one stack level per run,
  // which a badly fragmented file could make very deep. The loop frees them one after another
  // instead.
  std::unique_ptr<ClusterRun> rest = std::move(next);
  // Each assignment detaches the node's successor before the node goes.
  while (rest) rest = std::move(rest->next);
}

// The head is the caller's own object, so it is reset and not freed. Its count of 0 marks it as
// unfilled, which GetFileClusters relies on to put the first extent there.
void FreeRuns(ClusterRun& runs) {
  runs.next.reset();
  runs.lcn = 0;
  runs.count = 0;
}

// Unallocated runs count too, so this is the length of the file's map and not the space it takes
// on disk.
std::uint32_t SumClusters(const ClusterRun& runs) {
  std::uint32_t sum = 0;
  for (const ClusterRun* run = &runs; run != nullptr; run = run->next.get()) sum += run->count;
  return sum;
}

// The head is counted even when it is unfilled, so an emptied list gives 1, not 0.
std::uint32_t CountRuns(const ClusterRun& runs) {
  std::uint32_t count = 0;
  for (const ClusterRun* run = &runs; run != nullptr; run = run->next.get()) ++count;
  return count;
}

// A run of 5 clusters at 100 prints as "100-104", a single cluster as "100", and a hole of 5 as "5
// unused". The text is gathered first and traced in one piece.
void PrintRuns(const ClusterRun& runs) {
  if (!TraceEnabled()) return;
  std::string text;
  int fragments = 0;
  for (const ClusterRun* run = &runs; run != nullptr; run = run->next.get()) {
    ++fragments;
    if (run->lcn != kUnallocatedLcn) {
      text += FormatString("%I64u", static_cast<std::uint64_t>(run->lcn));
      if (run->count > 1) {
        text += FormatString("-%I64u", static_cast<std::uint64_t>(run->lcn) + run->count - 1);
      }
    } else {
      text += FormatString("%ld unused", static_cast<std::int32_t>(run->count));
    }
    if (run->next) text += "; ";
  }
  text += ".\n";
  text += FormatString("Total: %ld clusters in %d fragments.\n",
                       static_cast<std::int32_t>(SumClusters(runs)), fragments);
  TraceText(text);
}

// ---- Bitmap ----------------------------------------------------------------------

Status ClusterBitmap::Assign(const std::uint8_t* bits, std::uint32_t bitCount) {
  // Clearing first means a failed allocation leaves the bitmap empty, not with its old contents.
  // It also means `bits` must not point into this bitmap's own storage.
  Clear();
  const std::size_t bytes = (static_cast<std::size_t>(bitCount) + 7) / 8;
  // Rounded up to whole bytes, 9 bits taking 2. An empty bitmap still gets one byte, so its bits
  // pointer is not null.
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[bytes == 0 ? 1 : bytes]);
  if (!copy) return kFailure;
  if (bytes != 0) std::memcpy(copy.get(), bits, bytes);
  storage_ = std::move(copy);
  bits_ = storage_.get();
  bitCount_ = bitCount;
  return kOk;
}

// Takes the buffer over without copying. The bits begin `offset` bytes into it, behind the
// answer's header, and the caller must make sure that bitCount bits follow there.
void ClusterBitmap::Adopt(std::unique_ptr<std::uint8_t[]> buffer, std::size_t offset,
                          std::uint32_t bitCount) {
  storage_ = std::move(buffer);
  bits_ = storage_.get() + offset;
  bitCount_ = bitCount;
}

void ClusterBitmap::Clear() {
  storage_.reset();
  bits_ = nullptr;
  bitCount_ = 0;
}

bool IsClusterUsed(const ClusterBitmap& bitmap, std::uint32_t cluster) {
  // Clusters past the bitmap's end are no place for a file.
  if (cluster >= bitmap.bitCount()) return true;
  // The lowest bit of each byte is the lowest cluster: cluster 10 is bit 2 of byte 1.
  return (bitmap.bits()[cluster / 8] >> (cluster % 8)) & 1;
}

// Marks the first eighth of the volume as used, rounded up to whole bytes: of 1000 clusters, 125
// become 16 bytes, so 128 clusters. With fewer than 8 clusters nothing is marked.
void ReserveStartOfVolume(std::uint8_t* bits, std::uint32_t bitCount) {
  std::memset(bits, 0xFF, (bitCount / 8 + 7) / 8);
}

// ---- The file ----------------------------------------------------------------------

CFileData::CFileData(std::u16string_view path) {
  // An empty path leaves a null letter, which GetDriveName reports as an empty name.
  drive = {path.empty() ? u'\0' : path[0], u'\0'};
}

CFileData::~CFileData() = default;

CNTFSFile::CNTFSFile(Platform& platform, std::u16string_view path)
    : CFileData(path), platform_(platform) {
  Handle opened;
  // With no sharing, nobody else can open the file and change its length while its clusters are
  // looked up and moved. If the open fails, handle_ stays invalid and GetFileClusters reports the
  // failure later, since a constructor returns no status.
  if (platform_.files().CreateFile(std::u16string(path), kGenericRead | kGenericWrite,
                                   /*share=*/0, kOpenExisting, kFileAttributeNormal,
                                   &opened) == kErrorSuccess) {
    handle_ = opened;
  }
}

CNTFSFile::~CNTFSFile() {
  if (handle_.valid()) platform_.handles().CloseHandle(handle_);
}

// ---- The primitives ------------------------------------------------------------------

CLowDefrag::~CLowDefrag() = default;

// The allocation does not throw, so file_ may be null; the methods test it before use.
CNTDefrag::CNTDefrag(Platform& platform, std::u16string_view path)
    : platform_(platform), file_(new (std::nothrow) CNTFSFile(platform, path)) {}

CNTDefrag::~CNTDefrag() { CloseVolume(); }

std::u16string_view CNTDefrag::GetDriveName() {
  if (!file_) return {};
  return std::u16string_view(file_->drive.data(), file_->drive[0] == u'\0' ? 0 : 1);
}

// Closes a volume still open first, so its handle is not lost when volume_ is overwritten. A
// failed open shows only as an invalid handle in the result.
Handle CNTDefrag::OpenVolume() {
  CloseVolume();
  std::u16string device = u"\\\\.\\";
  device += GetDriveName();
  device += u':';
  Handle opened;
  if (platform_.device().OpenVolume(device, kGenericRead | kGenericWrite,
                                    kFileShareRead | kFileShareWrite,
                                    kFileFlagNoBuffering | kFileAttributeNormal,
                                    &opened) == kErrorSuccess) {
    volume_ = opened;
  }
  return volume_;
}

// Resetting the member makes a second call harmless, as when the destructor runs after an
// operation has already closed the volume.
void CNTDefrag::CloseVolume() {
  if (volume_.valid()) platform_.handles().CloseHandle(volume_);
  volume_ = Handle();
}

Status CNTDefrag::GetFileClusters(ClusterRun& runs) {
  if (!OpenVolume().valid()) return kFailure;
  std::uint64_t size = 0;
  if (!file_ || !file_->handle().valid() ||
      platform_.files().GetFileSize(file_->handle(), &size) != kErrorSuccess) {
    CloseVolume();
    return kFailure;
  }
  Trace("The file is %I64d bytes long.\n", static_cast<std::int64_t>(size));
  const CPartitionInfo* geometry = CurrentPartitionInfo();
  if (geometry == nullptr || geometry->bytesPerCluster == 0) {
    CloseVolume();
    return kFailure;
  }
  const std::uint64_t bytesPerCluster = geometry->bytesPerCluster;
  // Rounds up: with 4096-byte clusters, 4097 bytes need 2 and an empty file needs 0.
  const std::uint32_t clusters =
      static_cast<std::uint32_t>((size + bytesPerCluster - 1) / bytesPerCluster);
  Trace("The file occupies %ld clusters.\n", static_cast<std::int32_t>(clusters));

  FreeRuns(runs);
  ClusterRun* current = &runs;
  std::int64_t vcn = 0;
  std::uint64_t covered = 0;
  Status result = kOk;
  // Each pass asks for one extent, starting where the last one ended. For 10 clusters, an answer
  // of 0 to 6 sets vcn to 6, and the next, 6 to 10, completes the file. Even an empty file gets
  // one pass, which ends at the break below and leaves the head unfilled.
  do {
    std::array<std::uint8_t, kRetrievalInputSize> input{};
    std::array<std::uint8_t, kRetrievalOutputSize> output{};
    Store64(input.data(), kRetrievalInputStartingVcn, static_cast<std::uint64_t>(vcn));
    std::uint32_t information = 0;
    const NtStatus status = platform_.device().NtFsControlFile(
        file_->handle(), kFsctlGetRetrievalPointers, input.data(), kRetrievalInputSize,
        output.data(), kRetrievalOutputSize, &information);
    // Leaves the result as it is; the test of `covered` after the loop decides. A small file that
    // NTFS keeps inside its own record has no extents, so it ends here and fails as not covered.
    if (!Answered(status) || Load32(output.data(), kRetrievalExtentCount) == 0) break;

    // Each answer must continue exactly where the previous extent ended and
    // cover at least one cluster; anything else would repeat or skip part
    // of the file, or never reach its end.
    const std::int64_t start = static_cast<std::int64_t>(Load64(output.data(), kRetrievalStartingVcn));
    const std::int64_t nextVcn = static_cast<std::int64_t>(Load64(output.data(), kRetrievalNextVcn));
    const std::int64_t lcn = static_cast<std::int64_t>(Load64(output.data(), kRetrievalLcn));
    // The length must also fit the run's 32-bit count. kUnallocatedLcn itself passes, since a hole
    // is a valid extent, but anything below it is no position.
    if (information < kRetrievalOutputSize || start != vcn || nextVcn <= start ||
        static_cast<std::uint64_t>(nextVcn - start) > 0xFFFFFFFFu || lcn < kUnallocatedLcn) {
      result = kFailure;
      break;
    }

    // The first extent goes into the caller's head; later ones each get a node at the tail, which
    // keeps the list in file order.
    if (current->count != 0) {
      ClusterRun* node = new (std::nothrow) ClusterRun;
      if (node == nullptr) {
        result = kFailure;
        break;
      }
      current->next.reset(node);
      current = node;
    }
    current->lcn = lcn;
    current->count = static_cast<std::uint32_t>(nextVcn - start);
    vcn = nextVcn;
    covered += current->count;
  } while (covered < clusters);
  CloseVolume();

  // More clusters than the size needs are accepted, since a file can have extra space allocated.
  // On failure `runs` may hold the extents gathered so far, so only a list returned with kOk is
  // complete.
  if (result != kOk || covered < clusters) return kFailure;
  return kOk;
}

Status CNTDefrag::GetVolumeBitmap(ClusterBitmap& bitmap) {
  bitmap.Clear();
  if (!OpenVolume().valid()) return kFailure;
  const CPartitionInfo* geometry = CurrentPartitionInfo();
  if (geometry == nullptr) {
    CloseVolume();
    return kFailure;
  }
  // The free-space total is only a first guess at the bitmap's size: under
  // a disk quota it is the user's share, smaller than the volume. An answer
  // that does not fit says how many clusters it holds, and the request is
  // made once more with room for exactly those.
  std::uint64_t clusters = geometry->totalClusters;
  Status result = kFailure;
  for (int attempt = 0; attempt < kBitmapAttempts && result != kOk; ++attempt) {
    const std::uint64_t bytes = (clusters + 7) / 8 + kBitmapBufferExtra;
    // The request takes its buffer length in 32 bits.
    if (bytes > 0xFFFFFFFFu) break;
    const std::size_t bufferSize = static_cast<std::size_t>(bytes);
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bufferSize]);
    if (!buffer) break;

    std::array<std::uint8_t, kBitmapInputSize> input{};
    Store64(input.data(), kBitmapInputStartingLcn, 0);
    std::uint32_t information = 0;
    const NtStatus status = platform_.device().NtFsControlFile(
        volume_, kFsctlGetVolumeBitmap, input.data(), kBitmapInputSize, buffer.get(),
        static_cast<std::uint32_t>(bufferSize), &information);
    // An overflow status is let through because the header at the front of the answer still
    // carries the volume's real size. An answer without a full header is useless, and the test
    // also keeps the subtraction below from wrapping.
    if (!Answered(status) || information < kBitmapBits) break;
    // Bounds the count by the buffer, so the bits counted as returned are never more than it can
    // hold.
    information = static_cast<std::uint32_t>(std::min<std::size_t>(information, bufferSize));
    const std::uint64_t startingLcn = Load64(buffer.get(), kBitmapStartingLcn);
    const std::uint64_t size = Load64(buffer.get(), kBitmapSizeInClusters);
    const std::uint64_t bitsReturned = static_cast<std::uint64_t>(information - kBitmapBits) * 8;
    // Only a bitmap of the whole volume, all of whose bits arrived, tells
    // where a free run is: a short one would be read past its end, or
    // would hide the volume's last clusters.
    if (startingLcn != 0 || size > 0xFFFFFFFFu || size < geometry->totalClusters) break;
    // If the guess was 1,000,000 clusters and the answer says 8,000,000, the second pass asks with
    // room for all of those. Once the attempts are used up, the result is still kFailure.
    if (size > bitsReturned) {
      if (size <= clusters) break;  // room was there, yet the bits did not come
      clusters = size;
      continue;
    }
    const std::uint32_t bitCount = static_cast<std::uint32_t>(size);
    // Changes only this copy of the bitmap, not the volume. It comes before the bitmap is handed
    // over, so a search through it finds the start of the volume taken.
    ReserveStartOfVolume(buffer.get() + kBitmapBits, bitCount);
    bitmap.Adopt(std::move(buffer), kBitmapBits, bitCount);
    result = kOk;
  }
  CloseVolume();
  return result;
}

// Moves `count` clusters of the file, from its cluster `vcn` on, to the volume's cluster `lcn`.
// The request goes to the volume, with the file named by its handle in the input.
Status CNTDefrag::MoveClusters(std::int64_t vcn, std::uint32_t count, std::int64_t lcn) {
  if (!OpenVolume().valid()) return kFailure;
  std::array<std::uint8_t, kMoveFileInputSize> input{};
  const Handle file = file_ ? file_->handle() : Handle();
  // A 32-bit program's MOVE_FILE_DATA carries the handle in 32 bits.
  Store32(input.data(), kMoveFileHandle, static_cast<std::uint32_t>(file.value()));
  Store64(input.data(), kMoveFileStartingVcn, static_cast<std::uint64_t>(vcn));
  Store64(input.data(), kMoveFileStartingLcn, static_cast<std::uint64_t>(lcn));
  Store32(input.data(), kMoveFileClusterCount, count);
  std::uint32_t information = 0;
  const NtStatus status =
      platform_.device().NtFsControlFile(volume_, kFsctlMoveFile, input.data(), kMoveFileInputSize,
                                         /*output=*/nullptr, /*outputSize=*/0, &information);
  CloseVolume();
  if (status == kStatusSuccess) return kOk;
  // The target clusters are in use, perhaps taken since the bitmap was read. This has its own
  // status so that a caller can tell it from other failures and try another place.
  if (status == kStatusAlreadyCommitted) return kAlreadyCommitted;
  return kFailure;
}

// With 4096-byte clusters, 512-byte sectors and a first data sector of 63, cluster 1000 is sector
// 1000 * 8 + 63 = 8063.
void CNTDefrag::ClusterToSector(std::int64_t lcn, std::uint64_t* sector) {
  const CPartitionInfo* geometry = CurrentPartitionInfo();
  if (geometry == nullptr) {
    *sector = 0;
    return;
  }
  // A sector size of 0 makes the factor 0 and avoids a division by zero; the result is then just
  // the first data sector.
  const std::uint32_t sectorsPerCluster =
      geometry->bytesPerSector == 0 ? 0 : geometry->bytesPerCluster / geometry->bytesPerSector;
  *sector = static_cast<std::uint64_t>(lcn) * sectorsPerCluster + geometry->firstDataSector;
}

}  // namespace qb::disklayout
