// The master boot record's partition table: reading one entry to open the
// volume inside it, and writing a disk with a single partition.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fat/device.h"
#include "fat/status.h"

namespace qb::fat {

// Partition type bytes of the FAT family.
inline constexpr uint8_t kPartitionFat12 = 0x01;
inline constexpr uint8_t kPartitionFat16Small = 0x04;  // under 32 MiB
inline constexpr uint8_t kPartitionFat16 = 0x06;
inline constexpr uint8_t kPartitionFat32Chs = 0x0B;
inline constexpr uint8_t kPartitionFat32Lba = 0x0C;
inline constexpr uint8_t kPartitionFat16Lba = 0x0E;

// Bytes 0..439 of the MBR hold the code the BIOS runs.
inline constexpr size_t kMbrCodeBytes = 440;

struct PartitionEntry {
  bool active = false;
  uint8_t type = 0;           // 0: unused slot
  uint32_t firstSector = 0;   // LBA
  uint32_t sectorCount = 0;
};

// The four primary entries of sector 0. Fails with corrupt when the sector
// has no 55h AAh signature or an entry reaches past the end of the device.
Result<std::array<PartitionEntry, 4>> ReadPartitionTable(SectorDevice& disk);

struct MbrOptions {
  uint32_t firstSector = 2048;  // 63 for the old cylinder-aligned layout
  uint32_t sectorCount = 0;     // 0: up to the end of the disk
  uint8_t type = kPartitionFat32Lba;
  bool active = true;
  uint32_t diskSignature = 0;
  std::span<const uint8_t> code;  // at most kMbrCodeBytes; empty: zeros
};

// Writes sector 0 with one partition (CHS fields for 255 heads and 63
// sectors per track, saturated past cylinder 1023) and returns the entry.
Result<PartitionEntry> WriteMbr(SectorDevice& disk, const MbrOptions& options);

}  // namespace qb::fat
