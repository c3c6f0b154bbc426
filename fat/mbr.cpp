/*
 * Reads and writes the partition table in sector 0 of a disk. ReadPartitionTable checks the boot
 * signature and decodes the four primary entries, refusing the whole table if a used entry lies
 * outside the disk. WriteMbr goes the other way: it validates the options, builds a fresh sector
 * with boot code, disk signature and a single partition, and returns the entry it wrote. Both use
 * the same field offsets, and the sector numbers are what reading relies on; the
 * cylinder/head/sector fields are written but not read back.
 */
#include "fat/mbr.h"

#include <vector>

#include "base/little_endian.h"
#include "bootchain/include/pc_layout.h"

namespace qb::fat {
namespace {

constexpr size_t kMbrDiskSignature = 0x1B8;   // 32-bit
constexpr size_t kMbrPartitionTable = pc::kMbrPartitionTable;  // four entries of 16 bytes
constexpr size_t kMbrEntryBytes = 16;
constexpr size_t kEntryStatus = 0x00;         // 8-bit, 80h active
constexpr size_t kEntryChsFirst = 0x01;       // 3 bytes
constexpr size_t kEntryType = 0x04;           // 8-bit
constexpr size_t kEntryChsLast = 0x05;        // 3 bytes
constexpr size_t kEntryLbaFirst = 0x08;       // 32-bit, sectors
constexpr size_t kEntryLbaCount = 0x0C;       // 32-bit, sectors
constexpr size_t kSignatureOffset = pc::kBootSignatureOffset;  // 55h AAh

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSectorsPerTrack = 63;

// Packs a sector number as head, sector and cylinder, with cylinder bits 8 and 9 in the top two
// bits of the second byte. Sector 2048 is cylinder 0, head 32, sector 33, stored as 20 21 00. From
// sector 16,450,560 on the cylinder no longer fits in ten bits, and the fixed limit FE FF FF is
// stored instead.
void StoreChs(uint8_t* p, uint32_t lba) {
  uint32_t cylinder = lba / (kHeads * kSectorsPerTrack);
  uint32_t head = (lba / kSectorsPerTrack) % kHeads;
  uint32_t sector = lba % kSectorsPerTrack + 1;
  if (cylinder > 1023) {
    cylinder = 1023;
    head = 254;
    sector = 63;
  }
  p[0] = static_cast<uint8_t>(head);
  p[1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cylinder);
}

}  // namespace

Result<std::array<PartitionEntry, 4>> ReadPartitionTable(SectorDevice& disk) {
  if (disk.SectorSize() < 512) return Status(Errc::unsupported, "sectors smaller than 512 bytes");
  std::vector<uint8_t> sector(disk.SectorSize());
  if (Status s = disk.Read(0, sector); !s) return s;
  if (sector[kSignatureOffset] != 0x55 || sector[kSignatureOffset + 1] != 0xAA) {
    return Status(Errc::corrupt, "sector 0 has no boot signature 55h AAh: no partition table");
  }
  std::array<PartitionEntry, 4> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    const uint8_t* e = sector.data() + kMbrPartitionTable + i * kMbrEntryBytes;
    PartitionEntry& entry = table[i];
    entry.active = e[kEntryStatus] == 0x80;
    entry.type = e[kEntryType];
    entry.firstSector = Load32(e + kEntryLbaFirst);
    entry.sectorCount = Load32(e + kEntryLbaCount);
    // Type 0 marks an unused slot. It stays in the result, so indexes match the table's slots, but
    // its sector range is not checked.
    if (entry.type == 0) continue;
    // Sector 0 holds this table, so no partition can start there. The sum is made in 64 bits
    // because two 32-bit values could wrap and seem to fit.
    if (entry.firstSector == 0 ||
        uint64_t{entry.firstSector} + entry.sectorCount > disk.SectorCount()) {
      return Status(Errc::corrupt, "partition " + std::to_string(i + 1) + " (sectors " +
                                       std::to_string(entry.firstSector) + "+" +
                                       std::to_string(entry.sectorCount) +
                                       ") does not lie inside the disk of " +
                                       std::to_string(disk.SectorCount()) + " sectors");
    }
  }
  return table;
}

Result<PartitionEntry> WriteMbr(SectorDevice& disk, const MbrOptions& options) {
  if (disk.SectorSize() != 512) return Status(Errc::unsupported, "MBR disks need 512-byte sectors");
  if (options.code.size() > kMbrCodeBytes) {
    return Status(Errc::invalid_argument, "MBR code of " + std::to_string(options.code.size()) +
                                              " bytes; at most 440 fit");
  }
  // Also guarantees that the room computed next is at least one sector and doesn't wrap.
  if (options.firstSector == 0 || options.firstSector >= disk.SectorCount()) {
    return Status(Errc::invalid_argument, "partition start " + std::to_string(options.firstSector) +
                                              " is not inside the disk");
  }
  const uint64_t room = disk.SectorCount() - options.firstSector;
  // A count of 0 means the rest of the disk: 1,000,000 sectors with a start at 2048 give 997,952.
  // If the rest exceeds the 32-bit field, the call fails rather than shortening the partition.
  uint64_t count = options.sectorCount == 0 ? room : options.sectorCount;
  if (count > room || count > 0xFFFFFFFFu) {
    return Status(Errc::invalid_argument, "partition of " + std::to_string(count) +
                                              " sectors does not fit the disk");
  }
  PartitionEntry entry{options.active, options.type, options.firstSector,
                       static_cast<uint32_t>(count)};

  // The old sector 0 is not read first, so earlier boot code and all four old partition entries
  // are lost, with slots 2 to 4 left empty.
  std::vector<uint8_t> sector(512, 0);
  std::copy(options.code.begin(), options.code.end(), sector.begin());
  Store32(&sector[kMbrDiskSignature], options.diskSignature);
  uint8_t* e = &sector[kMbrPartitionTable];
  e[kEntryStatus] = entry.active ? 0x80 : 0x00;
  StoreChs(e + kEntryChsFirst, entry.firstSector);
  e[kEntryType] = entry.type;
  // The end address is inclusive, hence the minus 1: the partition in the example above ends at
  // sector 999,999.
  StoreChs(e + kEntryChsLast, entry.firstSector + entry.sectorCount - 1);
  Store32(e + kEntryLbaFirst, entry.firstSector);
  Store32(e + kEntryLbaCount, entry.sectorCount);
  sector[kSignatureOffset] = 0x55;
  sector[kSignatureOffset + 1] = 0xAA;
  if (Status s = disk.Write(0, sector); !s) return s;
  // Carries the resolved sector count, which tells a caller that passed 0 how large the partition
  // became.
  return entry;
}

}  // namespace qb::fat
