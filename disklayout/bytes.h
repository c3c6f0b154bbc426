// Little-endian loads and stores for boot-sector fields and control-request
// buffers. Every field is read and written at its byte offset through these,
// never through a packed struct, so the layouts are the same in the 32-bit
// Windows build and on the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::disklayout {

inline std::uint8_t Load8(const std::uint8_t* bytes, std::size_t offset) {
  return bytes[offset];
}

inline std::uint16_t Load16(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t Load32(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

inline std::uint64_t Load64(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint64_t>(Load32(bytes, offset)) |
         (static_cast<std::uint64_t>(Load32(bytes, offset + 4)) << 32);
}

inline void Store16(std::uint8_t* bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void Store32(std::uint8_t* bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void Store64(std::uint8_t* bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace qb::disklayout
