// Volume bitmaps of the shapes the free-run search meets, at any size, for
// the tests and the benchmark: a set bit is a cluster in use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qb::disklayout::testing {

struct BitmapShape {
  std::string name;
  std::vector<std::uint8_t> bits;
  std::uint32_t bitCount = 0;
};

inline void SetBits(std::vector<std::uint8_t>& bits, std::uint64_t first, std::uint64_t count,
                    std::uint64_t bitCount) {
  for (std::uint64_t c = first; c < first + count && c < bitCount; ++c) {
    bits[c / 8] = static_cast<std::uint8_t>(bits[c / 8] | (1u << (c % 8)));
  }
}

// The bytes of a bitmap of `bitCount` clusters whose clusters from 0 to
// `end` follow `pattern` (called with the cluster, true when used); the
// rest are free.
template <typename Pattern>
std::vector<std::uint8_t> Shaped(std::uint32_t bitCount, std::uint64_t end, Pattern pattern) {
  std::vector<std::uint8_t> bits((static_cast<std::size_t>(bitCount) + 7) / 8, 0);
  for (std::uint64_t c = 0; c < end && c < bitCount; ++c) {
    if (pattern(c)) bits[c / 8] = static_cast<std::uint8_t>(bits[c / 8] | (1u << (c % 8)));
  }
  return bits;
}

// The five shapes, by index: the `--fragment` layout (16 used, 16 free)
// with room from 7/8 of the volume on; every other cluster used with room
// at the end; used runs of 1 to 64 clusters with gaps of 1 to 8 and room at
// the end; the first eighth used and the rest free; full but the last 512
// clusters.
inline constexpr std::size_t kBitmapShapeCount = 5;

inline BitmapShape MakeBitmapShape(std::size_t index, std::uint32_t bitCount) {
  const std::uint64_t room = 1024;
  switch (index) {
    case 0:
      return {"16 used / 16 free, room from 7/8",
              Shaped(bitCount, std::uint64_t{bitCount} / 8 * 7, [](std::uint64_t c) { return c % 32 < 16; }),
              bitCount};
    case 1:
      return {"every other cluster used, room at the end",
              Shaped(bitCount, bitCount - room, [](std::uint64_t c) { return c % 2 == 0; }), bitCount};
    case 2: {
      std::vector<std::uint8_t> bits((static_cast<std::size_t>(bitCount) + 7) / 8, 0);
      std::mt19937_64 random(2026);
      std::uint64_t at = 0;
      while (at < bitCount - room) {
        const std::uint64_t used = 1 + random() % 64;
        SetBits(bits, at, std::min<std::uint64_t>(used, bitCount - room - at), bitCount);
        at += used + 1 + random() % 8;
      }
      return {"used runs with gaps of 1 to 8, room at the end", std::move(bits), bitCount};
    }
    case 3:
      return {"first eighth used, the rest free",
              Shaped(bitCount, std::uint64_t{bitCount} / 8, [](std::uint64_t) { return true; }), bitCount};
    default:
      return {"full but the last 512 clusters",
              Shaped(bitCount, bitCount - 512u, [](std::uint64_t) { return true; }), bitCount};
  }
}

inline std::vector<BitmapShape> BitmapShapes(std::uint32_t bitCount) {
  std::vector<BitmapShape> shapes;
  for (std::size_t index = 0; index < kBitmapShapeCount; ++index) {
    shapes.push_back(MakeBitmapShape(index, bitCount));
  }
  return shapes;
}

// The rule cluster by cluster, as the search must answer it: skip used
// clusters, count the free ones that follow, take the first run long
// enough.
inline bool ReferenceFirstFit(const std::vector<std::uint8_t>& bits, std::uint32_t bitCount,
                              std::uint64_t needed, std::uint32_t* first) {
  auto used = [&](std::uint32_t c) { return (bits[c / 8] >> (c % 8)) & 1; };
  std::uint32_t c = 0;
  while (c < bitCount) {
    if (used(c)) {
      ++c;
      continue;
    }
    const std::uint32_t start = c;
    while (c < bitCount && !used(c)) ++c;
    if (c - start >= needed) {
      *first = start;
      return true;
    }
  }
  return false;
}

}  // namespace qb::disklayout::testing
