// Little-endian loads and stores for on-disk fields and control-request
// buffers. Every field is read and written at its byte offset through these,
// never through a packed struct, so the layouts are the same in the 32-bit
// Windows build and on the host. Each comes in two forms: at a pointer, and
// at a byte offset into a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb {

inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t Load64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Load32(p)) | (static_cast<std::uint64_t>(Load32(p + 4)) << 32);
}

inline void Store16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void Store32(std::uint8_t* p, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void Store64(std::uint8_t* p, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint8_t Load8(const std::uint8_t* bytes, std::size_t offset) { return bytes[offset]; }
inline std::uint16_t Load16(const std::uint8_t* bytes, std::size_t offset) { return Load16(bytes + offset); }
inline std::uint32_t Load32(const std::uint8_t* bytes, std::size_t offset) { return Load32(bytes + offset); }
inline std::uint64_t Load64(const std::uint8_t* bytes, std::size_t offset) { return Load64(bytes + offset); }

inline void Store16(std::uint8_t* bytes, std::size_t offset, std::uint16_t value) {
  Store16(bytes + offset, value);
}
inline void Store32(std::uint8_t* bytes, std::size_t offset, std::uint32_t value) {
  Store32(bytes + offset, value);
}
inline void Store64(std::uint8_t* bytes, std::size_t offset, std::uint64_t value) {
  Store64(bytes + offset, value);
}

}  // namespace qb
