/*
 * Pins the byte layout of the patch header and the behaviour of the code that reads and writes it,
 * all on byte vectors in memory. Offsets and encoded writes are compared with literals, so a
 * mistake shared by writer and reader cannot cancel out. HeaderWriter and HeaderReader then work
 * on the same buffer, and are also given bad slot numbers, oversized messages and programs too
 * short for a field. Finally, entry points are worked out from the bytes of a near call.
 */
#include "bootchain/patch/patch_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qb::bootpatch {
namespace {

using layout::PatchHeader;
using layout::QuillDrvCommonTail;
using layout::QuillDrvHeader;

// The header is a file format that outlives any one build, so its offsets
// are pinned here as literals: an edit of the include that moves a field
// fails here before it reaches a disk.
TEST(PatchHeaderLayout, FieldsSitAtThePublishedOffsets) {
  struct Case {
    const char* name;
    Field field;
    std::uint32_t offset;
    std::uint32_t size;
  };
  // StageChecksum and Unused both start at 2Dh: the loader and the emulator use that range
  // differently. The nine slots of 500h bytes run from 100h to 2E00h, right up to ChecksumLength.
  const Case cases[] = {
      {"EntryCall", PatchHeader::kEntryCall, 0x00, 3},
      {"Magic", PatchHeader::kMagic, 0x04, 5},
      {"FormatByte", PatchHeader::kFormatByte, 0x09, 1},
      {"EntryOffset", PatchHeader::kEntryOffset, 0x0D, 4},
      {"FirstSector", PatchHeader::kFirstSector, 0x19, 8},
      {"LastSector", PatchHeader::kLastSector, 0x21, 8},
      {"BiosDrive", PatchHeader::kBiosDrive, 0x29, 1},
      {"StageChecksum", PatchHeader::kStageChecksum, 0x2D, 4},
      {"Unused", QuillDrvCommonTail::kUnused, 0x2D, 8},
      {"ImageChecksum", QuillDrvHeader::kImageChecksum, 0x35, 4},
      {"SectorSize", QuillDrvHeader::kSectorSize, 0x39, 2},
      {"MessageMode", QuillDrvHeader::kMessageMode, 0x3B, 1},
      {"MessageLengths", QuillDrvHeader::kMessageLengths, 0x3C, 9},
      {"MessageSlots", QuillDrvHeader::kMessageSlots, 0x100, 9 * 0x500},
      {"ChecksumLength", QuillDrvHeader::kChecksumLength, 0x2E00, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.field.offset, c.offset);
    EXPECT_EQ(c.field.size, c.size);
  }
  EXPECT_EQ(PatchHeader::kEnd, 0x35u);
  EXPECT_EQ(QuillDrvHeader::kEnd, 0x2F00u);
  EXPECT_EQ(MessageSlotField(3).offset, 0x100u + 3 * 0x500u);
}

TEST(PatchHeaderWrites, FieldsAreWrittenLittleEndianAtTheirOffsets) {
  struct Case {
    const char* name;
    FieldWrite write;
    FieldWrite expected;
  };
  // These functions only build an offset and its bytes; no program is touched here. The low byte
  // goes first, so sector size 1000h becomes 00 10, and sector numbers take eight bytes even when
  // the upper ones are zero.
  const Case cases[] = {
      // Above sector FFFFFFFFh the upper half must not be dropped.
      {"FirstSector above 2^32", FirstSectorWrite(0x0000000123456789ull),
       {0x19, {0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00}}},
      {"LastSector", LastSectorWrite(0xFEDCBA9876543210ull),
       {0x21, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}}},
      {"StageChecksum", StageChecksumWrite(0xA2E025A9u), {0x2D, {0xA9, 0x25, 0xE0, 0xA2}}},
      {"ImageChecksum", ImageChecksumWrite(0xB2AA7578u), {0x35, {0x78, 0x75, 0xAA, 0xB2}}},
      {"SectorSize", SectorSizeWrite(0x1000), {0x39, {0x00, 0x10}}},
      {"MessageMode", MessageModeWrite(0), {0x3B, {0x00}}},
      {"MessageLengths", MessageLengthsWrite({26, 0, 28, 74, 0, 0, 85, 0, 0}),
       {0x3C, {26, 0, 28, 74, 0, 0, 85, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write, c.expected);
  }
}

TEST(PatchHeaderWrites, WriterAndReaderAgreeOnEveryField) {
  std::vector<std::uint8_t> program(QuillDrvHeader::kEnd, 0xCC);
  HeaderWriter writer(program);
  ASSERT_TRUE(writer.SetFirstSector(0x100000000ull + 7));
  ASSERT_TRUE(writer.SetLastSector(0x100000000ull + 54));
  ASSERT_TRUE(writer.SetImageChecksum(0x12345678u));
  ASSERT_TRUE(writer.SetSectorSize(512));
  ASSERT_TRUE(writer.SetMessageMode(0));
  ASSERT_TRUE(writer.SetMessageLengths({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const std::string text = "Starting virtual drive %s.";
  std::vector<std::uint8_t> slot(text.begin(), text.end());
  slot.push_back(0);
  ASSERT_TRUE(writer.SetMessage(8, slot));

  HeaderReader reader(program);
  EXPECT_EQ(reader.FirstSector(), 0x100000007ull);
  EXPECT_EQ(reader.LastSector(), 0x100000036ull);
  EXPECT_EQ(reader.ImageChecksum(), 0x12345678u);
  EXPECT_EQ(reader.SectorSize(), 512);
  EXPECT_EQ(reader.MessageMode(), 0);
  EXPECT_EQ(reader.Lengths(), (MessageLengths{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto message = reader.Message(8);
  ASSERT_TRUE(message);
  // Message returns the whole slot of 500h bytes, not just the text up to its null, so the bytes
  // behind the text can be checked too.
  EXPECT_EQ(message->size(), kMessageSlotSize);
  EXPECT_TRUE(std::equal(slot.begin(), slot.end(), message->begin()));
  // Nothing beyond the text's terminator was touched.
  EXPECT_EQ((*message)[slot.size()], 0xCC);
  EXPECT_EQ(program[MessageSlotField(8).offset - 1], 0xCC);
  // Fields nobody wrote keep their bytes.
  EXPECT_EQ(reader.BiosDrive(), 0xCC);
}

TEST(PatchHeaderWrites, MessagesOutsideTheSlotsAreRefused) {
  std::vector<std::uint8_t> program(QuillDrvHeader::kEnd, 0);
  const std::vector<std::uint8_t> before = program;
  HeaderWriter writer(program);
  // Valid slots are 0 to 8. Slot 9 would start at 2E00h and overwrite ChecksumLength.
  EXPECT_FALSE(writer.SetMessage(kMessageSlotCount, std::vector<std::uint8_t>{'x', 0}));
  // One byte too many would spill into slot 1 at 600h.
  EXPECT_FALSE(writer.SetMessage(0, std::vector<std::uint8_t>(kMessageSlotSize + 1, 'x')));
  EXPECT_EQ(program, before);
  // A full slot is allowed and ends right where the next one starts.
  EXPECT_TRUE(writer.SetMessage(0, std::vector<std::uint8_t>(kMessageSlotSize, 'x')));
  EXPECT_EQ(program[MessageSlotField(1).offset - 1], 'x');
  EXPECT_EQ(program[MessageSlotField(1).offset], 0);
}

TEST(PatchHeaderWrites, ShortProgramsAreLeftUntouched) {
  // A loader-sized file has no extension: extension writes must not land
  // anywhere, and reads of it come back empty.
  std::vector<std::uint8_t> loader(512, 0x5A);
  const std::vector<std::uint8_t> before = loader;
  HeaderWriter writer(loader);
  // Two bytes at 100h would fit in 512, but the write is refused because the whole slot, which
  // ends at 600h, must lie in the program.
  EXPECT_FALSE(writer.SetMessage(0, std::vector<std::uint8_t>{'a', 0}));
  EXPECT_EQ(loader, before);

  // This makes 37 bytes: LastSector starts at 21h and has to reach 29h, so only half of it is
  // there. The write must be refused whole, not cut short.
  std::vector<std::uint8_t> tiny(PatchHeader::kLastSector.offset + 4, 0);
  const std::vector<std::uint8_t> tiny_before = tiny;
  EXPECT_FALSE(HeaderWriter(tiny).SetLastSector(1));
  EXPECT_EQ(tiny, tiny_before);
  // In 32 bits FFFFFFFFh + 1 is 0, which would pass a plain comparison of the end with the size.
  EXPECT_FALSE(Apply(tiny, FieldWrite{0xFFFFFFFFu, {1}}));  // no wrap-around of the bounds

  HeaderReader reader(tiny);
  // These check presence, not value: FirstSector ends at 21h and fits, so it counts as true
  // although it holds zero.
  EXPECT_TRUE(reader.FirstSector());
  EXPECT_FALSE(reader.LastSector());
  EXPECT_FALSE(reader.Message(0));
  EXPECT_FALSE(HeaderReader(std::span<const std::uint8_t>()).HasMagic());
}

TEST(PatchHeaderReads, EntryCallTargetFollowsTheDisplacement) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> target;
  };
  // The target is 3, the length of the call, plus the displacement, kept to 16 bits: 3 + 2EFDh =
  // 2F00h and 3 + FFFCh = FFFFh. The rows carry no magic, so the result must not depend on it.
  const Case cases[] = {
      {"loader", {0xE8, 0x32, 0x00}, 0x35},
      {"emulator", {0xE8, 0xFD, 0x2E}, 0x2F00},
      {"backward wraps in the segment", {0xE8, 0xFC, 0xFF}, 0xFFFF},
      {"not a near call", {0xE9, 0x32, 0x00}, std::nullopt},
      {"too short", {0xE8, 0x32}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderReader(c.bytes).EntryCallTarget(), c.target);
  }
}

}  // namespace
}  // namespace qb::bootpatch
