#include "bootchain/patch/patch_header.h"

#include <algorithm>

#include "base/little_endian.h"

namespace qb::bootpatch {
namespace {

using layout::PatchHeader;
using layout::QuillDrvHeader;

FieldWrite LittleEndian(Field field, std::uint64_t value) {
  FieldWrite write{field.offset, std::vector<std::uint8_t>(field.size)};
  for (std::uint32_t i = 0; i < field.size; ++i) {
    write.bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return write;
}

bool Holds(std::span<const std::uint8_t> program, Field field) {
  return field.offset <= program.size() && field.size <= program.size() - field.offset;
}

template <typename T>
std::optional<T> Read(std::span<const std::uint8_t> program, Field field) {
  std::optional<std::uint64_t> value = ReadField(program, field);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<T>(*value);
}

}  // namespace

FieldWrite FirstSectorWrite(std::uint64_t sector) {
  return LittleEndian(PatchHeader::kFirstSector, sector);
}
FieldWrite LastSectorWrite(std::uint64_t sector) {
  return LittleEndian(PatchHeader::kLastSector, sector);
}
FieldWrite StageChecksumWrite(std::uint32_t checksum) {
  return LittleEndian(PatchHeader::kStageChecksum, checksum);
}
FieldWrite ImageChecksumWrite(std::uint32_t checksum) {
  return LittleEndian(QuillDrvHeader::kImageChecksum, checksum);
}
FieldWrite SectorSizeWrite(std::uint16_t bytes_per_sector) {
  return LittleEndian(QuillDrvHeader::kSectorSize, bytes_per_sector);
}
FieldWrite MessageModeWrite(std::uint8_t mode) {
  return LittleEndian(QuillDrvHeader::kMessageMode, mode);
}
FieldWrite MessageLengthsWrite(const MessageLengths& lengths) {
  return FieldWrite{QuillDrvHeader::kMessageLengths.offset,
                    std::vector<std::uint8_t>(lengths.begin(), lengths.end())};
}

std::optional<FieldWrite> MessageWrite(unsigned slot, std::span<const std::uint8_t> bytes) {
  if (slot >= kMessageSlotCount || bytes.size() > kMessageSlotSize) {
    return std::nullopt;
  }
  return FieldWrite{MessageSlotField(slot).offset,
                    std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

bool Apply(std::span<std::uint8_t> program, const FieldWrite& write) {
  if (write.offset > program.size() || write.bytes.size() > program.size() - write.offset) {
    return false;
  }
  std::copy(write.bytes.begin(), write.bytes.end(), program.begin() + write.offset);
  return true;
}

std::optional<std::uint64_t> ReadField(std::span<const std::uint8_t> program, Field field) {
  if (field.size > sizeof(std::uint64_t) || !Holds(program, field)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::uint32_t i = field.size; i-- > 0;) {
    value = (value << 8) | program[field.offset + i];
  }
  return value;
}

bool HeaderReader::HasMagic() const {
  if (!Holds(program_, PatchHeader::kMagic)) {
    return false;
  }
  auto magic = program_.subspan(PatchHeader::kMagic.offset, PatchHeader::kMagic.size);
  return std::equal(magic.begin(), magic.end(), layout::kPatchHeaderMagic.begin(),
                    layout::kPatchHeaderMagic.end());
}

std::optional<std::uint32_t> HeaderReader::EntryCallTarget() const {
  if (!Holds(program_, PatchHeader::kEntryCall) ||
      program_[PatchHeader::kEntryCall.offset] != layout::kEntryCallOpcode) {
    return std::nullopt;
  }
  // A near call's displacement counts from the byte after the call and wraps
  // within the 64 KB code segment.
  const std::uint16_t displacement = Load16(program_.data(), PatchHeader::kEntryCall.offset + 1);
  return static_cast<std::uint16_t>(PatchHeader::kEntryCall.end() + displacement);
}

std::optional<std::uint32_t> HeaderReader::EntryOffset() const {
  return Read<std::uint32_t>(program_, PatchHeader::kEntryOffset);
}
std::optional<std::uint64_t> HeaderReader::FirstSector() const {
  return ReadField(program_, PatchHeader::kFirstSector);
}
std::optional<std::uint64_t> HeaderReader::LastSector() const {
  return ReadField(program_, PatchHeader::kLastSector);
}
std::optional<std::uint8_t> HeaderReader::BiosDrive() const {
  return Read<std::uint8_t>(program_, PatchHeader::kBiosDrive);
}
std::optional<std::uint32_t> HeaderReader::StageChecksum() const {
  return Read<std::uint32_t>(program_, PatchHeader::kStageChecksum);
}
std::optional<std::uint32_t> HeaderReader::ImageChecksum() const {
  return Read<std::uint32_t>(program_, QuillDrvHeader::kImageChecksum);
}
std::optional<std::uint16_t> HeaderReader::SectorSize() const {
  return Read<std::uint16_t>(program_, QuillDrvHeader::kSectorSize);
}
std::optional<std::uint8_t> HeaderReader::MessageMode() const {
  return Read<std::uint8_t>(program_, QuillDrvHeader::kMessageMode);
}
std::optional<MessageLengths> HeaderReader::Lengths() const {
  if (!Holds(program_, QuillDrvHeader::kMessageLengths)) {
    return std::nullopt;
  }
  MessageLengths lengths{};
  std::copy_n(program_.begin() + QuillDrvHeader::kMessageLengths.offset, lengths.size(),
              lengths.begin());
  return lengths;
}
std::optional<std::span<const std::uint8_t>> HeaderReader::Message(unsigned slot) const {
  if (slot >= kMessageSlotCount || !Holds(program_, MessageSlotField(slot))) {
    return std::nullopt;
  }
  return program_.subspan(MessageSlotField(slot).offset, kMessageSlotSize);
}
std::optional<std::uint16_t> HeaderReader::ChecksumLength() const {
  return Read<std::uint16_t>(program_, QuillDrvHeader::kChecksumLength);
}

bool HeaderWriter::SetMessage(unsigned slot, std::span<const std::uint8_t> bytes) {
  // The whole slot must exist: a short text would otherwise fit into a
  // program that has no slots, such as the loader, and overwrite its code.
  std::optional<FieldWrite> write = MessageWrite(slot, bytes);
  return write && Holds(program_, MessageSlotField(slot)) && Apply(program_, *write);
}

bool HasBuiltHeader(std::span<const std::uint8_t> program, std::uint32_t entry) {
  const HeaderReader header(program);
  return header.HasMagic() && header.EntryCallTarget() == entry && header.EntryOffset() == entry;
}

bool IsPackageLoader(std::span<const std::uint8_t> program) {
  return program.size() == layout::kLoaderSectorSize &&
         program[layout::kBootSignatureOffset] == (layout::kBootSignature & 0xFF) &&
         program[layout::kBootSignatureOffset + 1] == (layout::kBootSignature >> 8) &&
         HasBuiltHeader(program, layout::kLoaderEntryOffset);
}

}  // namespace qb::bootpatch
