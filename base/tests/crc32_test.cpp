#include "base/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace qb {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Check values: "123456789" is the catalogue check of CRC-32/ISO-HDLC; the
// zero-sector values are the ones the patch header's checksums must meet.
TEST(Crc32, KnownAnswers) {
  const std::vector<std::uint8_t> zeros(1024, 0);
  const std::span<const std::uint8_t> all(zeros);
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(all.first(512)), 0xB2AA7578u);
  EXPECT_EQ(Crc32(all), 0xEFB5AF2Eu);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(Crc32, ContinuesAcrossPieces) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog";
  const std::uint32_t whole = Crc32(Bytes(text));
  EXPECT_EQ(whole, 0x414FA339u);
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Crc32(Bytes(text.substr(cut)), Crc32(Bytes(text.substr(0, cut)))), whole);
  }
  EXPECT_EQ(~Crc32Register(kCrc32Start, Bytes(text)), whole);
}

TEST(SectorChainCrc, KnownAnswers) {
  const std::vector<std::uint8_t> zeros(1024, 0);
  const std::span<const std::uint8_t> all(zeros);
  EXPECT_EQ(SectorChainCrc(all.first(512), 512), 0xB2AA7578u);
  EXPECT_EQ(SectorChainCrc(all, 512), 0xA2E025A9u);
  EXPECT_EQ(SectorChainStep(SectorChainStep(kCrc32Start, all.first(512)), all.last(512)),
            0xA2E025A9u);
}

TEST(SectorChainCrc, DiffersFromThePlainCrcBeyondOneSectorAndSeesEveryByte) {
  std::vector<std::uint8_t> data(4 * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint32_t chained = SectorChainCrc(data, 512);
  EXPECT_EQ(SectorChainCrc(std::span(data).first(512), 512), Crc32(std::span(data).first(512)));
  EXPECT_NE(chained, Crc32(data));
  EXPECT_EQ(SectorChainCrc(data, 0), Crc32(data));  // one sector of everything

  for (const std::size_t at : {std::size_t{0}, std::size_t{511}, std::size_t{512}, data.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> changed = data;
    changed[at] ^= 0x01;
    EXPECT_NE(SectorChainCrc(changed, 512), chained);
  }

  // A short last sector is run as it stands, not padded.
  const std::span<const std::uint8_t> odd = std::span(data).first(700);
  EXPECT_EQ(SectorChainCrc(odd, 512),
            SectorChainStep(SectorChainStep(kCrc32Start, odd.first(512)), odd.subspan(512)));
}

}  // namespace
}  // namespace qb
