// The files the concurrency test's writer leaves on C:, known to the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qb::test {

inline std::string FilePathForTesting(int n) { return "C:\\KitRoot\\QB\\file-" + std::to_string(n) + ".bin"; }
// From a few bytes to several clusters, so that files grow across clusters.
inline std::size_t FileSizeForTesting(int n) { return static_cast<std::size_t>(1 + (n * 7919) % 20000); }
inline std::uint8_t FileByteForTesting(int n, std::size_t k) {
  return static_cast<std::uint8_t>((k * 31 + static_cast<std::size_t>(n) * 17) % 251);
}

}  // namespace qb::test
