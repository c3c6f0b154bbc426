// Making one file contiguous: its attributes cleared, NTFS compression off,
// and, while it lies in more than one run, the whole file moved in one
// request into the first free run that holds it plus a margin, outside the
// volume's first eighth. Up to five passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "disklayout/cluster_map.h"
#include "disklayout/status.h"
#include "qb/platform.h"

namespace qb::disklayout {

inline constexpr int kDefragmentPasses = 5;
// A free run must be this many clusters longer than the file...
inline constexpr std::uint32_t kFreeRunMargin = 16;
// ...and the file starts at a multiple of this many clusters.
inline constexpr std::uint32_t kFreeRunAlignment = 16;

// The first run of at least `needed` clear bits, lowest first. True with
// its first bit in *first; false when there is none. Reads the bitmap a
// 64-bit word at a time: whole words of set bits are passed over, whole
// words of clear bits lengthen the run, a mixed word costs a few bit
// operations, and a run is measured only until it is long enough.
bool FindFirstFreeRun(const std::uint8_t* bits, std::uint32_t bitCount, std::uint64_t needed,
                      std::uint32_t* first);

// The defragmentation strategy for one file.
class CHighDefrag {
 public:
  explicit CHighDefrag(Platform& platform) : platform_(platform) {}
  virtual ~CHighDefrag();
  CHighDefrag(const CHighDefrag&) = delete;
  CHighDefrag& operator=(const CHighDefrag&) = delete;

  // 0 with the primitives of the Windows NT family for `path`; 1 on another
  // platform (then there are none).
  Status Init(std::u16string_view path);
  // True when the file's run list has exactly one node.
  bool IsContiguous();
  // The first cluster, rounded up to a multiple of 16, of the lowest free
  // run of at least `clusters` + 16 clusters. 0; the bitmap's failure value;
  // kNoFreeRun.
  Status FindFreeRun(std::uint32_t clusters, std::int64_t* lcn);
  // One attempt: 0 when the file is (or was made) contiguous, 1 when the
  // file system refused the move as already committed, a failure otherwise.
  Status Pass();
  // Init, then up to five passes until one answers 0. Then the run list is
  // fetched once more: 0 only when it has exactly one run, else the last
  // pass's failure or kFailure. The primitives (and with them the open
  // file) are gone afterwards.
  Status Defragment(std::u16string_view path);

  // The primitives in use, for tests that hand in their own.
  void SetLowDefragForTesting(std::unique_ptr<CLowDefrag> low) { low_ = std::move(low); }

 private:
  void TraceRuns();

  Platform& platform_;
  std::unique_ptr<CLowDefrag> low_;
};

// Makes the file at `path` (a full path with its drive) uncompressed and
// contiguous. True only when its run list, fetched after the passes, has
// exactly one run: moves refused as already committed in every pass leave
// the file where it was and answer false. The file's read-only, hidden and
// system attributes are cleared whatever the outcome, once the file was
// found.
bool MakeContiguous(Platform& platform, std::u16string_view path);

}  // namespace qb::disklayout
