// The free-run search on a 2 TiB-class volume: 2^29 clusters of 4 KiB, a
// 64 MiB allocation bitmap, in the five shapes of the tests' bitmap_shapes.h
// (the `--fragment` layout with room at 7/8, every other cluster used,
// used runs with short gaps, the first eighth used, full but the last 512
// clusters). Each is searched for the DOS image (360 clusters and the
// 16-cluster margin) and for the emulator (6 clusters and the margin), by
// the search the installer uses and by a plain byte scan written here, and
// both must give the cluster-by-cluster rule's answer.
//
// One line per shape and length with both times and their ratio (search
// time / byte-scan time), then "worst ratio R".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "disklayout/defrag.h"
#include "disklayout/tests/bitmap_shapes.h"

namespace {

using qb::disklayout::FindFirstFreeRun;
using qb::disklayout::testing::BitmapShape;
using qb::disklayout::testing::MakeBitmapShape;
using qb::disklayout::testing::ReferenceFirstFit;

constexpr std::uint32_t kClusters = 1u << 29;
// The 1,474,560-byte image and the padded emulator in 4 KiB clusters, each
// with the 16-cluster margin.
constexpr std::uint64_t kNeeds[] = {360 + 16, 6 + 16};

// The plain search: bytes of FFh skipped eight clusters at a time, bytes of
// 00h counted eight at a time, mixed bytes walked bit by bit, and the first
// run that reaches the length needed taken at once.
bool ByteScanSearch(const std::uint8_t* bits, std::uint32_t bitCount, std::uint64_t needed,
                    std::uint32_t* first) {
  std::uint64_t run = 0;
  std::uint64_t start = 0;
  const std::uint64_t fullBytes = bitCount / 8;
  for (std::uint64_t i = 0; i < fullBytes; ++i) {
    const std::uint8_t byte = bits[i];
    if (byte == 0xFF) {
      run = 0;
      continue;
    }
    if (byte == 0x00) {
      if (run == 0) start = i * 8;
      run += 8;
      if (run >= needed) {
        *first = static_cast<std::uint32_t>(start);
        return true;
      }
      continue;
    }
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((byte >> bit) & 1) {
        run = 0;
        continue;
      }
      if (run == 0) start = i * 8 + bit;
      if (++run >= needed) {
        *first = static_cast<std::uint32_t>(start);
        return true;
      }
    }
  }
  for (std::uint64_t c = fullBytes * 8; c < bitCount; ++c) {
    if ((bits[c / 8] >> (c % 8)) & 1) {
      run = 0;
      continue;
    }
    if (run == 0) start = c;
    if (++run >= needed) {
      *first = static_cast<std::uint32_t>(start);
      return true;
    }
  }
  return false;
}

template <typename F>
double BestMilliseconds(F&& work) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  double worst = 0;
  bool agreed = true;
  // One shape in memory at a time: each is 64 MiB.
  for (std::size_t index = 0; index < qb::disklayout::testing::kBitmapShapeCount; ++index) {
    const BitmapShape shape = MakeBitmapShape(index, kClusters);
    for (const std::uint64_t needed : kNeeds) {
      std::uint32_t expected = 0;
      const bool fits = ReferenceFirstFit(shape.bits, shape.bitCount, needed, &expected);
      std::uint32_t searchFound = 0;
      std::uint32_t scanFound = 0;
      bool searchFits = false;
      bool scanFits = false;
      const double searchMs = BestMilliseconds(
          [&] { searchFits = FindFirstFreeRun(shape.bits.data(), shape.bitCount, needed, &searchFound); });
      const double scanMs = BestMilliseconds(
          [&] { scanFits = ByteScanSearch(shape.bits.data(), shape.bitCount, needed, &scanFound); });
      const bool same = searchFits == fits && scanFits == fits &&
                        (!fits || (searchFound == expected && scanFound == expected));
      agreed = agreed && same;
      const double ratio = searchMs / scanMs;
      worst = std::max(worst, ratio);
      std::printf("free-run search, %s, %llu clusters: search %.3f ms, byte scan %.3f ms, ratio %.3f%s\n",
                  shape.name.c_str(), static_cast<unsigned long long>(needed), searchMs, scanMs, ratio,
                  same ? "" : " (ANSWERS DIFFER)");
    }
  }
  std::printf("worst ratio %.3f\n", worst);
  if (!agreed) {
    std::printf("free-run search: the searches and the cluster-by-cluster rule disagree\n");
    return 1;
  }
  return 0;
}
