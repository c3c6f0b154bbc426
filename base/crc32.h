// CRC-32 with the reflected polynomial EDB88320h, in the two forms the boot
// chain stores: the standard checksum (the one zlib computes) and the
// sector-chained form that the boot loader checks the emulator with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qb {

// The register value both checksums start from.
inline constexpr std::uint32_t kCrc32Start = 0xFFFFFFFFu;

// Runs bytes through the bare register update: no complement on entry or
// exit. The building block of both forms below.
std::uint32_t Crc32Register(std::uint32_t reg, std::span<const std::uint8_t> bytes) noexcept;

// The standard CRC-32. Incremental in zlib's manner: pass the previous
// result to continue, so Crc32(b, Crc32(a)) == Crc32(a followed by b).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0) noexcept;

// One step of the sector chain: the register is loaded with the chain value
// as it stands, the sector is run through, and the complement is the new
// chain value. Start the chain at kCrc32Start.
std::uint32_t SectorChainStep(std::uint32_t chain, std::span<const std::uint8_t> sector) noexcept;

// The chain over a whole file cut into sectors of sectorSize bytes. A final
// partial sector is run through as it is (callers that need whole sectors
// pad the file first); a sectorSize of 0 takes the data as one sector, and
// empty data leaves the chain at kCrc32Start.
std::uint32_t SectorChainCrc(std::span<const std::uint8_t> data, std::size_t sectorSize) noexcept;

}  // namespace qb
