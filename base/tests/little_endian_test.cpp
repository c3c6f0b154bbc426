#include "base/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace qb {
namespace {

// The byte order of every field: lowest byte first (a FAT boot sector's
// 0Bh field of 00h 02h is 512 bytes per sector).
TEST(LittleEndian, LoadsReadTheLowestByteFirst) {
  const std::array<std::uint8_t, 10> bytes = {0x00, 0x02, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
  EXPECT_EQ(Load16(bytes.data()), 0x0200u);
  EXPECT_EQ(Load32(bytes.data() + 2), 0x12345678u);
  EXPECT_EQ(Load64(bytes.data() + 2), 0x9ABCDEF012345678ull);
  EXPECT_EQ(Load8(bytes.data(), 1), 0x02u);
  EXPECT_EQ(Load16(bytes.data(), 8), 0x9ABCu);
  EXPECT_EQ(Load32(bytes.data(), 2), 0x12345678u);
  EXPECT_EQ(Load64(bytes.data(), 2), 0x9ABCDEF012345678ull);
}

TEST(LittleEndian, StoresWriteOnlyTheirOwnBytes) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(0xEE);
  Store16(bytes.data(), 1, 0xA1B2);
  Store32(bytes.data() + 3, 0xC1D2E3F4u);
  Store64(bytes.data(), 7, 0x0102030405060708ull);
  const std::array<std::uint8_t, 16> expected = {0xEE, 0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1, 0x08,
                                                 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xEE};
  EXPECT_EQ(bytes, expected);
  Store16(bytes.data(), 0x1234);
  Store32(bytes.data() + 2, 0);
  Store64(bytes.data() + 6, ~0ull);
  EXPECT_EQ(Load16(bytes.data()), 0x1234u);
  EXPECT_EQ(Load32(bytes.data(), 2), 0u);
  EXPECT_EQ(Load64(bytes.data(), 6), ~0ull);
  EXPECT_EQ(bytes[13], 0xFFu);
  EXPECT_EQ(bytes[14], 0x01u);
}

}  // namespace
}  // namespace qb
