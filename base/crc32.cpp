#include "base/crc32.h"

#include <array>

namespace qb {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t r = n;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ kPolynomial : r >> 1;
    table[n] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t Crc32Register(std::uint32_t reg, std::span<const std::uint8_t> bytes) noexcept {
  for (const std::uint8_t b : bytes) reg = kTable[(reg ^ b) & 0xFFu] ^ (reg >> 8);
  return reg;
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous) noexcept {
  return ~Crc32Register(~previous, bytes);
}

std::uint32_t SectorChainStep(std::uint32_t chain, std::span<const std::uint8_t> sector) noexcept {
  return ~Crc32Register(chain, sector);
}

std::uint32_t SectorChainCrc(std::span<const std::uint8_t> data, std::size_t sectorSize) noexcept {
  if (sectorSize == 0) sectorSize = data.size();
  std::uint32_t chain = kCrc32Start;
  for (std::size_t offset = 0; offset < data.size(); offset += sectorSize) {
    const std::size_t n = data.size() - offset < sectorSize ? data.size() - offset : sectorSize;
    chain = SectorChainStep(chain, data.subspan(offset, n));
  }
  return chain;
}

}  // namespace qb
