#include "disklayout/defrag.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "disklayout/bytes.h"
#include "disklayout/partition_info.h"
#include "disklayout/trace.h"

namespace qb::disklayout {
namespace {

constexpr std::uint64_t kAllSet = ~std::uint64_t{0};

// Eight bitmap bytes as one little-endian word, in one load where the
// machine is little-endian (the bitmap of a large volume is scanned word by
// word, so this is the search's inner loop).
std::uint64_t Word(const std::uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  } else {
    return Load64(bytes, 0);
  }
}

// Word `index` of the bitmap (bits 64 x index up), little-endian; bytes past
// the end read as `fill`.
std::uint64_t LoadWord(const std::uint8_t* bits, std::size_t byteCount, std::size_t index,
                       std::uint8_t fill) {
  const std::size_t offset = index * 8;
  if (offset + 8 <= byteCount) return Word(bits + offset);
  std::uint8_t tail[8];
  std::memset(tail, fill, sizeof tail);
  if (offset < byteCount) std::memcpy(tail, bits + offset, byteCount - offset);
  return Word(tail);
}

// The first bit at or after `from` whose value is `set`, or bitCount.
std::uint32_t NextBit(const std::uint8_t* bits, std::uint32_t bitCount, std::uint32_t from,
                      bool set) {
  if (from >= bitCount) return bitCount;
  const std::size_t byteCount = (static_cast<std::size_t>(bitCount) + 7) / 8;
  const std::size_t words = (byteCount + 7) / 8;
  // Bytes past the end read as set: a search for a set bit stops there (and
  // answers bitCount), a search for a clear bit passes over them.
  const std::uint8_t fill = 0xFF;
  const std::uint64_t skip = set ? 0 : kAllSet;
  const std::size_t fullWords = byteCount / 8;
  std::size_t index = from / 64;
  std::uint64_t word = LoadWord(bits, byteCount, index, fill);
  if (!set) word = ~word;
  word &= kAllSet << (from % 64);
  while (word == 0) {
    if (++index >= words) return bitCount;
    // Whole words of the wrong kind are passed over with one comparison.
    while (index < fullWords && Word(bits + index * 8) == skip) ++index;
    if (index >= words) return bitCount;
    word = LoadWord(bits, byteCount, index, fill);
    if (!set) word = ~word;
  }
  const std::uint64_t found = index * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
  return found < bitCount ? static_cast<std::uint32_t>(found) : bitCount;
}

// Whether the file's path names its drive ("C:...").
bool HasDrive(std::u16string_view path) { return path.size() >= 2 && path[1] == u':'; }

}  // namespace

bool FindFirstFreeRun(const std::uint8_t* bits, std::uint32_t bitCount, std::uint64_t needed,
                      std::uint32_t* first) {
  std::uint32_t position = 0;
  while (position < bitCount) {
    const std::uint32_t start = NextBit(bits, bitCount, position, /*set=*/false);
    if (start >= bitCount) break;
    const std::uint32_t end = NextBit(bits, bitCount, start, /*set=*/true);
    if (end - start >= needed) {
      *first = start;
      return true;
    }
    position = end;
  }
  return false;
}

CHighDefrag::~CHighDefrag() = default;

Status CHighDefrag::Init(std::u16string_view path) {
  low_.reset();
  OsVersionInfo version;
  if (platform_.system().GetVersionEx(&version) != kErrorSuccess ||
      version.platformId != kVerPlatformWin32Nt) {
    return 1;
  }
  low_.reset(new (std::nothrow) CNTDefrag(platform_, path));
  return kOk;
}

bool CHighDefrag::IsContiguous() {
  if (!low_) return false;
  ClusterRun runs;
  // A list that could not be fetched says nothing about the file: taking
  // its single zeroed node for one run would report a failure as success.
  const bool single = low_->GetFileClusters(runs) == kOk && !runs.next;
  FreeRuns(runs);
  return single;
}

Status CHighDefrag::FindFreeRun(std::uint32_t clusters, std::int64_t* lcn) {
  if (!low_) return kFailure;
  const std::uint64_t needed = static_cast<std::uint64_t>(clusters) + kFreeRunMargin;
  ClusterBitmap bitmap;
  const Status fetched = low_->GetVolumeBitmap(bitmap);
  if (fetched != kOk) return fetched;
  std::uint32_t first = 0;
  const bool found = FindFirstFreeRun(bitmap.bits(), bitmap.bitCount(), needed, &first);
  bitmap.Clear();
  if (!found) return kNoFreeRun;
  // The run holds clusters + 16, so after rounding up by at most 15 the
  // file still fits.
  *lcn = static_cast<std::int64_t>((first + (kFreeRunAlignment - 1)) / kFreeRunAlignment *
                                   kFreeRunAlignment);
  return kOk;
}

Status CHighDefrag::Pass() {
  if (!low_) return kFailure;
  if (IsContiguous()) return kOk;
  ClusterRun runs;
  const Status fetched = low_->GetFileClusters(runs);
  if (fetched != kOk) return fetched;
  const std::uint32_t clusters = SumClusters(runs);
  std::int64_t lcn = 0;
  const Status found = FindFreeRun(clusters, &lcn);
  if (found != kOk) {
    FreeRuns(runs);
    return found;
  }
  const Status moved = low_->MoveClusters(/*vcn=*/0, clusters, lcn);
  FreeRuns(runs);
  return moved;
}

void CHighDefrag::TraceRuns() {
  if (!low_ || !TraceEnabled()) return;
  ClusterRun runs;
  low_->GetFileClusters(runs);
  PrintRuns(runs);
  FreeRuns(runs);
}

Status CHighDefrag::Defragment(std::u16string_view path) {
  Init(path);
  Trace("Cluster list before defragmentation:\n");
  TraceRuns();
  Status status = kFailure;
  for (int pass = 1; pass <= kDefragmentPasses; ++pass) {
    status = Pass();
    Trace("Cluster list after defragmentation pass #%d\n", pass);
    TraceRuns();
    if (status == kOk) break;
  }
  low_.reset();
  return status;
}

bool MakeContiguous(Platform& platform, std::u16string_view path) {
  // The drive is the path's own, or the current directory's for a path
  // without one.
  std::u16string drive;
  if (HasDrive(path)) {
    drive.assign(path.substr(0, 2));
  } else {
    std::u16string current;
    if (platform.files().GetCurrentDirectory(&current) == kErrorSuccess && HasDrive(current)) {
      drive.assign(current.substr(0, 2));
    }
  }
  OpenPartitionInfo(platform, drive);
  EnableTrace();

  bool result = false;
  Files& files = platform.files();
  const std::u16string file(path);
  std::uint32_t attributes = 0;
  if (files.GetFileAttributes(file, &attributes) == kErrorSuccess &&
      files.SetFileAttributes(file, kFileAttributeNormal) == kErrorSuccess) {
    Handle handle;
    if (files.CreateFile(file, kGenericRead | kGenericWrite, /*share=*/0, kOpenExisting,
                         kFileAttributeNormal, &handle) == kErrorSuccess) {
      // Compressed clusters cannot be read by sector number at boot. The
      // answer is not needed: FAT has no compression and refuses the call.
      const std::uint8_t format[kSetCompressionInputSize] = {
          static_cast<std::uint8_t>(kCompressionFormatNone),
          static_cast<std::uint8_t>(kCompressionFormatNone >> 8)};
      std::uint32_t returned = 0;
      platform.device().DeviceIoControl(handle, kFsctlSetCompression, format,
                                        kSetCompressionInputSize, /*output=*/nullptr,
                                        /*outputSize=*/0, &returned);
      platform.handles().CloseHandle(handle);

      CHighDefrag strategy(platform);
      result = strategy.Defragment(path) >= 0;
    }
  }
  DeleteCurrentPartitionInfo();
  return result;
}

}  // namespace qb::disklayout
