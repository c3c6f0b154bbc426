#include "fat/mbr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/little_endian.h"

namespace qb::fat {
namespace {

TEST(Mbr, OnePartitionWrittenAndReadBack) {
  struct Case {
    uint32_t start;
    uint8_t chsFirst[3];  // head, sector | cylinder high bits, cylinder
  } cases[] = {
      {2048, {0x20, 0x21, 0x00}},  // the bytes every disk partitioned at 1 MiB carries
      {63, {0x01, 0x01, 0x00}},    // cylinder 0, head 1, sector 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    MemoryDevice disk(131072);  // 64 MiB
    const std::vector<uint8_t> code = {0xFA, 0xF4};
    MbrOptions options;
    options.firstSector = c.start;
    options.code = code;
    options.diskSignature = 0xA1B2C3D4;
    Result<PartitionEntry> written = WriteMbr(disk, options);
    ASSERT_TRUE(written.ok()) << written.status().ToString();
    // The options set no count, so the partition runs to the end of the disk: 131072 - 2048 =
    // 129024 sectors.
    EXPECT_EQ(written->sectorCount, 131072 - c.start);

    const uint8_t* e = &disk.bytes()[0x1BE];
    EXPECT_EQ(e[0], 0x80);
    // With 255 heads and 63 sectors per track, 2048 = 32 * 63 + 32: head 32 (0x20) and, as sectors
    // count from 1, sector 33 (0x21).
    EXPECT_EQ(std::vector<uint8_t>(e + 1, e + 4), std::vector<uint8_t>(c.chsFirst, c.chsFirst + 3));
    EXPECT_EQ(e[4], 0x0C);
    // Last sector 131071: cylinder 8, head 40, sector 32.
    EXPECT_EQ(std::vector<uint8_t>(e + 5, e + 8), (std::vector<uint8_t>{0x28, 0x20, 0x08}));
    EXPECT_EQ(Load32(&disk.bytes()[0x1B8]), 0xA1B2C3D4u);
    EXPECT_EQ(disk.bytes()[0], 0xFA);
    EXPECT_EQ(disk.bytes()[0x1FE], 0x55);
    EXPECT_EQ(disk.bytes()[0x1FF], 0xAA);

    Result<std::array<PartitionEntry, 4>> table = ReadPartitionTable(disk);
    ASSERT_TRUE(table.ok()) << table.status().ToString();
    EXPECT_TRUE((*table)[0].active);
    EXPECT_EQ((*table)[0].type, kPartitionFat32Lba);
    EXPECT_EQ((*table)[0].firstSector, c.start);
    EXPECT_EQ((*table)[0].sectorCount, 131072 - c.start);
    EXPECT_EQ((*table)[1].type, 0);
  }
}

// A 10 GiB disk that keeps only its first sector.
class LargeDisk : public SectorDevice {
 public:
  uint32_t SectorSize() const override { return 512; }
  uint64_t SectorCount() const override { return 20u << 20; }
  // Any access other than 512 bytes at sector 0 fails, so the test also shows that no other sector
  // is touched.
  Status Read(uint64_t first, std::span<uint8_t> out) override {
    if (first != 0 || out.size() != 512) return Status(Errc::io, "only sector 0");
    std::copy(sector0.begin(), sector0.end(), out.begin());
    return Status::Ok();
  }
  Status Write(uint64_t first, std::span<const uint8_t> data) override {
    if (first != 0 || data.size() != 512) return Status(Errc::io, "only sector 0");
    std::copy(data.begin(), data.end(), sector0.begin());
    return Status::Ok();
  }
  std::vector<uint8_t> sector0 = std::vector<uint8_t>(512);
};

TEST(Mbr, CylindersPastTheChsLimitSaturate) {
  LargeDisk disk;
  ASSERT_TRUE(WriteMbr(disk, {}).ok());
  // The last sector lies in cylinder 20971519 / 16065 = 1305, past the field's limit of 1023. Head
  // 254, sector 63 and cylinder 1023 are stored instead; the cylinder's two high bits share the
  // sector byte: 0xC0 | 63 = 0xFF.
  EXPECT_EQ(std::vector<uint8_t>(disk.sector0.begin() + 0x1C3, disk.sector0.begin() + 0x1C6),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(ReadPartitionTable(disk)->front().sectorCount, (20u << 20) - 2048);
}

TEST(Mbr, BadTablesAndRequests) {
  MemoryDevice disk(4096);
  EXPECT_EQ(ReadPartitionTable(disk).status().code(), Errc::corrupt) << "no signature";
  ASSERT_TRUE(WriteMbr(disk, {}).ok());
  // The entry starts at 2048, so with 5000 sectors it would end at 7048 on a disk of 4096.
  Store32(&disk.bytes()[0x1BE + 12], 5000);  // reaches past the disk
  EXPECT_EQ(ReadPartitionTable(disk).status().code(), Errc::corrupt);

  MbrOptions options;
  options.firstSector = 0;
  EXPECT_EQ(WriteMbr(disk, options).status().code(), Errc::invalid_argument);
  options.firstSector = 4096;
  EXPECT_EQ(WriteMbr(disk, options).status().code(), Errc::invalid_argument);
  options.firstSector = 2048;
  // 2048 + 2049 = 4097, one sector more than the disk has.
  options.sectorCount = 2049;
  EXPECT_EQ(WriteMbr(disk, options).status().code(), Errc::invalid_argument);
  // Code has the 440 bytes before the disk signature at 0x1B8; one more would run into it.
  std::vector<uint8_t> tooLong(441);
  MbrOptions code;
  code.code = tooLong;
  EXPECT_EQ(WriteMbr(disk, code).status().code(), Errc::invalid_argument);
}

}  // namespace
}  // namespace qb::fat
