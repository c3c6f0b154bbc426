#include "disklayout/defrag.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "base/little_endian.h"
#include "disklayout/partition_info.h"
#include "disklayout/trace.h"

namespace qb::disklayout {
namespace {

constexpr std::uint64_t kAllSet = ~std::uint64_t{0};
constexpr std::uint32_t kWordBits = 64;

// Eight bitmap bytes as one little-endian word, in one load where the
// machine is little-endian (the bitmap of a large volume is read word by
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

// The bitmap's last, partial word: its bytes, then every bit from bitCount
// on set, so that nothing past the end counts as free.
std::uint64_t TailWord(const std::uint8_t* bits, std::uint32_t bitCount) {
  const std::size_t offset = static_cast<std::size_t>(bitCount / kWordBits) * 8;
  const std::size_t byteCount = (static_cast<std::size_t>(bitCount) + 7) / 8;
  std::uint8_t tail[8];
  std::memset(tail, 0xFF, sizeof tail);
  std::memcpy(tail, bits + offset, byteCount - offset);
  return Word(tail) | (kAllSet << (bitCount % kWordBits));
}

// Bit p of the answer is set when bits p .. p + length - 1 of `free` are all
// set (1 <= length <= 64): `free` shifted and folded onto itself, doubling
// the span each step.
std::uint64_t WindowsOfLength(std::uint64_t free, std::uint32_t length) {
  std::uint32_t span = 1;
  while (span * 2 <= length) {
    free &= free >> span;
    span *= 2;
  }
  if (span < length) free &= free >> (length - span);
  return free;
}

// Whether the file's path names its drive ("C:...").
bool HasDrive(std::u16string_view path) { return path.size() >= 2 && path[1] == u':'; }

}  // namespace

bool FindFirstFreeRun(const std::uint8_t* bits, std::uint32_t bitCount, std::uint64_t needed,
                      std::uint32_t* first) {
  if (needed == 0 || needed > bitCount) return false;
  const std::uint32_t fullWords = bitCount / kWordBits;
  const std::uint32_t words = fullWords + (bitCount % kWordBits != 0 ? 1 : 0);
  // The free run that reaches the current word from below: its first bit,
  // when there is one.
  bool open = false;
  std::uint64_t start = 0;
  for (std::uint32_t index = 0; index < words; ++index) {
    const std::uint64_t base = static_cast<std::uint64_t>(index) * kWordBits;
    std::uint64_t word = index < fullWords ? Word(bits + static_cast<std::size_t>(index) * 8)
                                           : TailWord(bits, bitCount);
    if (word == kAllSet) {
      // Whole words in use: the open run, if any, ends here, and the search
      // passes over the rest of them with one comparison each.
      open = false;
      ++index;
      while (index < fullWords && Word(bits + static_cast<std::size_t>(index) * 8) == kAllSet) {
        ++index;
      }
      --index;
      continue;
    }
    if (word == 0) {
      // A whole free word: it opens a run or lengthens the open one, and the
      // measuring stops as soon as the run is long enough.
      if (!open) {
        open = true;
        start = base;
      }
      if (base + kWordBits - start >= needed) {
        *first = static_cast<std::uint32_t>(start);
        return true;
      }
      continue;
    }
    // A mixed word. Its lowest free bits end the open run...
    const std::uint32_t low = static_cast<std::uint32_t>(std::countr_zero(word));
    if (open && base + low - start >= needed) {
      *first = static_cast<std::uint32_t>(start);
      return true;
    }
    // ...and a run of `needed` free bits that lies within the word starts at
    // the lowest bit where that many free bits follow: the bit below it is
    // in use, or it is the word's first bit with no open run below...
    if (needed <= kWordBits) {
      const std::uint64_t windows = WindowsOfLength(~word, static_cast<std::uint32_t>(needed));
      if (windows != 0) {
        *first = static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(std::countr_zero(windows)));
        return true;
      }
    }
    // ...and its highest free bits open the next run.
    const std::uint32_t high = static_cast<std::uint32_t>(std::countl_zero(word));
    open = high != 0;
    start = base + kWordBits - high;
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
  // Neither answer proves the file is in one run: a fifth refusal (1) ends
  // the passes with the file where it was, and a move that was answered 0
  // is not fetched again. The boot programs read one range from its first
  // to its last sector, so only the run list, fetched once more, decides.
  if (status >= 0) status = IsContiguous() ? kOk : kFailure;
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
      result = strategy.Defragment(path) == kOk;
    }
  }
  DeleteCurrentPartitionInfo();
  return result;
}

}  // namespace qb::disklayout
