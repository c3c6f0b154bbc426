// Checks that the assembled boot programs carry every field where the C++
// side of the layout says, with the delivered defaults. The binaries come
// from the realmode build (out/bootchain); `./run build` makes it first.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bootchain/patch/patch_header.h"

namespace qb::bootpatch {
namespace {

using layout::LoaderData;
using layout::PatchHeader;
using layout::QuillDrvCommonTail;
using layout::QuillDrvHeader;

const std::filesystem::path kBootchainDir = QB_BOOTCHAIN_DIR;

// A file that cannot be opened gives an empty vector and no error, so the tests check existence
// and size before they index the result.
std::vector<std::uint8_t> ReadBinary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// There is no bounds check here: the field must end within `bytes`, so callers assert the
// program's size first.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, Field field) {
  return std::vector<std::uint8_t>(bytes.begin() + field.offset, bytes.begin() + field.end());
}

// Only the difference counts, so a gap can be given by its real offsets: 45h to 100h gives 187
// bytes. `from` must not exceed `to`, or the unsigned subtraction wraps to a huge size.
std::vector<std::uint8_t> Zeros(std::uint32_t from, std::uint32_t to) {
  return std::vector<std::uint8_t>(to - from, 0);
}

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The part both programs share; `entry` is where EntryCall must lead.
void ExpectCommonHeader(const std::vector<std::uint8_t>& program, std::uint32_t entry) {
  HeaderReader reader(program);
  EXPECT_TRUE(reader.HasMagic());
  // The entry is stored twice, as the displacement of the near call at offset 0 and as a plain
  // number in EntryOffset. For E8 32 00 the call leads to 3 + 32h = 35h, and both must agree.
  EXPECT_EQ(reader.EntryCallTarget(), entry);
  EXPECT_EQ(reader.EntryOffset(), entry);
  EXPECT_EQ(program[PatchHeader::kPadding.offset], layout::kPatchHeaderPaddingByte);
  EXPECT_EQ(program[PatchHeader::kFormatByte.offset], layout::kPatchHeaderFormatByte);
  // The reader returns optionals, so a field that does not fit in the program fails here too: an
  // empty optional does not equal 0.
  EXPECT_EQ(reader.FirstSector(), 0u);
  EXPECT_EQ(reader.LastSector(), 0u);
  EXPECT_EQ(reader.BiosDrive(), layout::kPatchHeaderDefaultBiosDrive);
  // The gaps between fields must be zero: 0Ah-0Ch before EntryOffset, 11h-18h before FirstSector
  // and 2Ah-2Ch after BiosDrive.
  EXPECT_EQ(Slice(program, {PatchHeader::kFormatByte.end(), 3}), Zeros(0, 3));
  EXPECT_EQ(Slice(program, {PatchHeader::kEntryOffset.end(), 8}), Zeros(0, 8));
  EXPECT_EQ(Slice(program, {PatchHeader::kBiosDrive.end(), 3}), Zeros(0, 3));
}

TEST(BootBinaries, LoaderCarriesItsLayoutAndDefaults) {
  const auto path = kBootchainDir / "LoadQB.bin";
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: build the realmode preset";
  const std::vector<std::uint8_t> loader = ReadBinary(path);
  ASSERT_EQ(loader.size(), layout::kLoaderSectorSize);

  ExpectCommonHeader(loader, layout::kLoaderEntryOffset);
  EXPECT_EQ(HeaderReader(loader).StageChecksum(), 0u);
  EXPECT_EQ(Slice(loader, {PatchHeader::kStageChecksum.end(), 4}), Zeros(0, 4));

  std::vector<std::uint8_t> message = Bytes(layout::kLoaderMessage);
  // The text ends in line feed, carriage return and a null. Comparing vectors includes their
  // length, so a message that no longer fills kMessage exactly fails as well.
  message.insert(message.end(), {0x0A, 0x0D, 0x00});
  EXPECT_EQ(Slice(loader, LoaderData::kMessage), message);

  const std::uint32_t packet = LoaderData::kPacket.offset;
  using layout::DiskAddressPacket;
  auto packet_field = [&](Field f) { return ReadField(loader, {packet + f.offset, f.size}); };
  EXPECT_EQ(packet_field(DiskAddressPacket::kSize), layout::kDiskAddressPacketSize);
  EXPECT_EQ(loader[packet + 1], 0);
  EXPECT_EQ(packet_field(DiskAddressPacket::kCount), 1u);
  EXPECT_EQ(packet_field(DiskAddressPacket::kBufferOffset), layout::kStageOffset);
  EXPECT_EQ(packet_field(DiskAddressPacket::kBufferSegment), layout::kStageSegment);
  EXPECT_EQ(packet_field(DiskAddressPacket::kStartSector), 0u);

  EXPECT_EQ(ReadField(loader, LoaderData::kChecksumRegister), layout::kChecksumRegisterInitial);
  const std::uint32_t pointer = LoaderData::kReadPointer.offset;
  // The read pointer and the packet's buffer must start at the same segment and offset, so a
  // change of the stage's address has to reach both.
  EXPECT_EQ(ReadField(loader, {pointer + layout::FarPointer::kOffset.offset, 2}),
            layout::kStageOffset);
  EXPECT_EQ(ReadField(loader, {pointer + layout::FarPointer::kSegment.offset, 2}),
            layout::kStageSegment);
  EXPECT_EQ(Slice(loader, LoaderData::kWorkArea), Zeros(0, LoaderData::kWorkArea.size));
  EXPECT_EQ(ReadField(loader, LoaderData::kBootSignature), layout::kBootSignature);
  // Literals repeat the check without ReadField or the constant: 55h must come before AAh at the
  // end of the 512-byte sector, or a BIOS does not take it as bootable.
  EXPECT_EQ(loader[510], 0x55);
  EXPECT_EQ(loader[511], 0xAA);
}

TEST(BootBinaries, EmulatorCarriesItsHeaderAndDefaults) {
  const auto path = kBootchainDir / "QuillDrv.bin";
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: build the realmode preset";
  const std::vector<std::uint8_t> emulator = ReadBinary(path);
  ASSERT_GT(emulator.size(), layout::kQuilldrvEntryOffset);

  ExpectCommonHeader(emulator, layout::kQuilldrvEntryOffset);
  // These eight bytes start at 2Dh, where the loader has its StageChecksum, so each test checks
  // that range itself and ExpectCommonHeader leaves it out.
  EXPECT_EQ(Slice(emulator, QuillDrvCommonTail::kUnused),
            std::vector<std::uint8_t>(layout::kQuilldrvUnusedBytes.begin(),
                                      layout::kQuilldrvUnusedBytes.end()));
  HeaderReader reader(emulator);
  EXPECT_EQ(reader.ImageChecksum(), layout::kQuilldrvDefaultImageChecksum);
  EXPECT_EQ(reader.SectorSize(), layout::kQuilldrvDefaultSectorSize);
  EXPECT_EQ(reader.MessageMode(), layout::kQuilldrvDefaultMessageMode);
  EXPECT_EQ(reader.Lengths(), layout::kQuilldrvDefaultMessageLengths);
  EXPECT_EQ(Slice(emulator, {QuillDrvHeader::kMessageLengths.end(),
                             QuillDrvHeader::kMessageSlots.offset - QuillDrvHeader::kMessageLengths.end()}),
            Zeros(QuillDrvHeader::kMessageLengths.end(), QuillDrvHeader::kMessageSlots.offset));
  EXPECT_EQ(reader.ChecksumLength(), layout::kQuilldrvDefaultChecksumLength);
  // ChecksumLength follows the last slot directly, as 100h + 9 * 500h = 2E00h. After its two
  // bytes, 254 zeros fill the header up to 2F00h.
  EXPECT_EQ(Slice(emulator, {QuillDrvHeader::kChecksumLength.end(),
                             QuillDrvHeader::kEnd - QuillDrvHeader::kChecksumLength.end()}),
            Zeros(QuillDrvHeader::kChecksumLength.end(), QuillDrvHeader::kEnd));
}

}  // namespace
}  // namespace qb::bootpatch
