#pragma once

// The patch header of LoadQB.bin and QuillDrv.bin as the installer and the
// tests see it. The offsets and defaults come from bootchain/include/*.inc
// through the generated layout headers, so they are the ones the boot
// programs were assembled with.
//
// Two ways to write a field: as a FieldWrite (offset plus little-endian bytes)
// for code that patches a file in place, or through HeaderWriter on a copy of
// the program held in memory. Nothing here checks Magic; HeaderReader::HasMagic
// is there for callers that want to.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bootchain/patch/field.h"
#include "bootchain/patch/loader_layout.h"
#include "bootchain/patch/patch_header_layout.h"

namespace qb::bootpatch {

inline constexpr unsigned kMessageSlotCount = layout::kMessageSlotCount;
inline constexpr std::uint32_t kMessageSlotSize = layout::kMessageSlotSize;
using MessageLengths = std::array<std::uint8_t, layout::kMessageSlotCount>;

// Where message slot k starts in QuillDrv.bin (k < kMessageSlotCount).
constexpr Field MessageSlotField(unsigned slot) {
  return Field{layout::QuillDrvHeader::kMessageSlots.offset + slot * kMessageSlotSize,
               kMessageSlotSize};
}

// New bytes for one field, to be written at `offset` of a boot program.
struct FieldWrite {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const FieldWrite&) const = default;
};

FieldWrite FirstSectorWrite(std::uint64_t sector);
FieldWrite LastSectorWrite(std::uint64_t sector);
FieldWrite StageChecksumWrite(std::uint32_t checksum);   // LoadQB.bin
FieldWrite ImageChecksumWrite(std::uint32_t checksum);   // QuillDrv.bin
FieldWrite SectorSizeWrite(std::uint16_t bytes_per_sector);
FieldWrite MessageModeWrite(std::uint8_t mode);
FieldWrite MessageLengthsWrite(const MessageLengths& lengths);
// The bytes go into the slot as they are (a text slot's caller includes the
// terminating zero). Empty when slot >= kMessageSlotCount or the bytes do not
// fit the slot.
std::optional<FieldWrite> MessageWrite(unsigned slot, std::span<const std::uint8_t> bytes);

// Copies a write into a program held in memory. False, with the program
// untouched, when the program is too short to hold the field.
bool Apply(std::span<std::uint8_t> program, const FieldWrite& write);

// Little-endian value of a field of up to 8 bytes; empty when the program is
// too short to hold it.
std::optional<std::uint64_t> ReadField(std::span<const std::uint8_t> program, Field field);

// Typed reads of a boot program's header. Each accessor is empty when the
// program is too short to hold its field.
class HeaderReader {
 public:
  explicit HeaderReader(std::span<const std::uint8_t> program) : program_(program) {}
  // The reader only looks at the bytes: a temporary would be gone before
  // the first field is read.
  explicit HeaderReader(std::vector<std::uint8_t>&&) = delete;

  bool HasMagic() const;
  // Offset EntryCall jumps to, when the first byte is the near-call opcode.
  std::optional<std::uint32_t> EntryCallTarget() const;
  std::optional<std::uint32_t> EntryOffset() const;
  std::optional<std::uint64_t> FirstSector() const;
  std::optional<std::uint64_t> LastSector() const;
  std::optional<std::uint8_t> BiosDrive() const;
  std::optional<std::uint32_t> StageChecksum() const;
  std::optional<std::uint32_t> ImageChecksum() const;
  std::optional<std::uint16_t> SectorSize() const;
  std::optional<std::uint8_t> MessageMode() const;
  std::optional<MessageLengths> Lengths() const;
  // The whole slot (kMessageSlotSize bytes), whatever its length byte says.
  std::optional<std::span<const std::uint8_t>> Message(unsigned slot) const;
  std::optional<std::uint16_t> ChecksumLength() const;

 private:
  std::span<const std::uint8_t> program_;
};

// The header as the package's boot programs are built with it: the magic,
// and an entry call and entry offset that both name `entry`.
bool HasBuiltHeader(std::span<const std::uint8_t> program, std::uint32_t entry);
// The package's loader: one sector ending in the boot signature, with its
// header (patched or not).
bool IsPackageLoader(std::span<const std::uint8_t> program);

// In-memory patching of a boot program; every setter returns false, leaving
// the program untouched, when the field does not fit. SetMessage also needs
// the whole slot to lie inside the program.
class HeaderWriter {
 public:
  explicit HeaderWriter(std::span<std::uint8_t> program) : program_(program) {}

  bool SetFirstSector(std::uint64_t sector) { return Apply(program_, FirstSectorWrite(sector)); }
  bool SetLastSector(std::uint64_t sector) { return Apply(program_, LastSectorWrite(sector)); }
  bool SetStageChecksum(std::uint32_t checksum) {
    return Apply(program_, StageChecksumWrite(checksum));
  }
  bool SetImageChecksum(std::uint32_t checksum) {
    return Apply(program_, ImageChecksumWrite(checksum));
  }
  bool SetSectorSize(std::uint16_t bytes) { return Apply(program_, SectorSizeWrite(bytes)); }
  bool SetMessageMode(std::uint8_t mode) { return Apply(program_, MessageModeWrite(mode)); }
  bool SetMessageLengths(const MessageLengths& lengths) {
    return Apply(program_, MessageLengthsWrite(lengths));
  }
  bool SetMessage(unsigned slot, std::span<const std::uint8_t> bytes);

 private:
  std::span<std::uint8_t> program_;
};

}  // namespace qb::bootpatch
