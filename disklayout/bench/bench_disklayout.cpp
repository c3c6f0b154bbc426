// The free-run search on a 2 TiB-class volume: 2^29 clusters of 4 KiB, a
// 64 MiB allocation bitmap whose used runs look like a long-used disk
// (files of every size, short gaps between them), with the first gap that
// holds the DOS image and its margin far into the volume. Compares the
// search, with the reservation of the volume's first eighth, against a
// plain pass over the bitmap's bytes, and checks that it finds the same run
// as the cluster-by-cluster rule.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "disklayout/cluster_map.h"
#include "disklayout/defrag.h"

namespace {

using qb::disklayout::ClusterBitmap;
using qb::disklayout::FindFirstFreeRun;
using qb::disklayout::IsClusterUsed;
using qb::disklayout::ReserveStartOfVolume;

constexpr std::uint32_t kClusters = 1u << 29;
constexpr std::size_t kBitmapBytes = kClusters / 8;
// The 1,474,560-byte image in 4 KiB clusters, plus the 16-cluster margin.
constexpr std::uint64_t kNeeded = 360 + 16;

void SetRun(std::vector<std::uint8_t>& bits, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t c = first; c < first + count && c < kClusters; ++c) {
    bits[c / 8] = static_cast<std::uint8_t>(bits[c / 8] | (1u << (c % 8)));
  }
}

// Used runs of 1 to 65,536 clusters (log-uniform: many small files, some
// large ones), gaps of 1 to 375 clusters, and one gap that fits at 15/16 of
// the volume.
std::vector<std::uint8_t> RealisticBitmap(std::uint64_t* fitAt) {
  std::vector<std::uint8_t> bits(kBitmapBytes, 0);
  std::mt19937_64 random(2026);
  std::uniform_real_distribution<double> logUsed(0.0, std::log(65536.0));
  std::uniform_real_distribution<double> logGap(0.0, std::log(static_cast<double>(kNeeded - 1)));
  const std::uint64_t fit = kClusters / 16 * 15;
  std::uint64_t at = 0;
  while (at < kClusters) {
    const std::uint64_t used = static_cast<std::uint64_t>(std::exp(logUsed(random)));
    SetRun(bits, at, used);
    at += used;
    if (at >= fit && *fitAt == 0) {
      *fitAt = at;
      at += kNeeded + 100;
      continue;
    }
    at += std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::exp(logGap(random))));
  }
  return bits;
}

// The rule cluster by cluster: skip used clusters, count the free ones
// that follow, take the first run long enough.
bool ReferenceSearch(const ClusterBitmap& bitmap, std::uint64_t needed, std::uint32_t* first) {
  std::uint32_t c = 0;
  while (c < bitmap.bitCount()) {
    if (IsClusterUsed(bitmap, c)) {
      ++c;
      continue;
    }
    const std::uint32_t start = c;
    while (c < bitmap.bitCount() && !IsClusterUsed(bitmap, c)) ++c;
    if (c - start >= needed) {
      *first = start;
      return true;
    }
  }
  return false;
}

template <typename F>
double BestMilliseconds(F&& work) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  std::uint64_t fitAt = 0;
  const std::vector<std::uint8_t> answer = RealisticBitmap(&fitAt);

  // What the bitmap request leaves in its buffer, reserved and held as the
  // search sees it.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBitmapBytes]);
  std::memcpy(buffer.get(), answer.data(), kBitmapBytes);
  ReserveStartOfVolume(buffer.get(), kClusters);
  ClusterBitmap bitmap;
  bitmap.Adopt(std::move(buffer), 0, kClusters);

  std::uint32_t expected = 0;
  if (!ReferenceSearch(bitmap, kNeeded, &expected)) {
    std::printf("free-run search: the cluster-by-cluster rule found no run\n");
    return 1;
  }

  std::uint32_t found = 0;
  bool ok = true;
  const double searchMs = BestMilliseconds([&] {
    // The reservation is redone on the held bits each round: it is part of
    // the bitmap handling, and rewriting FFh bytes changes nothing.
    ReserveStartOfVolume(const_cast<std::uint8_t*>(bitmap.bits()), bitmap.bitCount());
    ok = FindFirstFreeRun(bitmap.bits(), bitmap.bitCount(), kNeeded, &found) && ok;
  });

  volatile std::uint64_t sink = 0;
  const double scanMs = BestMilliseconds([&] {
    std::uint64_t free = 0;
    const std::uint8_t* bytes = bitmap.bits();
    for (std::size_t i = 0; i < kBitmapBytes; ++i) free += bytes[i] != 0xFF;
    sink = sink + free;
  });

  if (!ok || found != expected) {
    std::printf("free-run search: found cluster %u, the cluster-by-cluster rule %u\n", found,
                expected);
    return 1;
  }
  std::printf("free-run search: %.2f ms, byte scan: %.2f ms, ratio %.2f\n", searchMs, scanMs,
              searchMs / scanMs);
  return 0;
}
