// The BIOS parameter block's figures, read the way every reader of a FAT
// boot sector reads them. The figures are as stored: what a reader accepts,
// and how it answers a volume it cannot use, is the reader's own affair.
#pragma once

#include <cstdint>

#include "base/little_endian.h"
#include "fat/layout.h"

namespace qb::fat {

struct BpbFigures {
  uint16_t bytesPerSector = 0;
  uint8_t sectorsPerCluster = 0;
  uint16_t reservedSectors = 0;
  uint8_t fatCount = 0;
  uint16_t rootEntries = 0;
  uint8_t media = 0;
  uint32_t hiddenSectors = 0;
  // Each 16-bit size that holds 0 gives way to its 32-bit field.
  uint32_t totalSectors = 0;
  uint32_t sectorsPerFat = 0;
  // The 16-bit FAT size is 0: the FAT32 layout of the extended fields.
  bool fat32Layout = false;
  // Sectors of the fixed root directory, whole sectors; 0 when the sector
  // size is 0.
  uint32_t rootDirSectors = 0;
};

// Reads bytes 0Bh-27h of the boot sector.
inline BpbFigures ReadBpbFigures(const uint8_t* sector) {
  using namespace layout;
  BpbFigures f;
  f.bytesPerSector = Load16(sector, kBpbBytesPerSector);
  f.sectorsPerCluster = Load8(sector, kBpbSectorsPerCluster);
  f.reservedSectors = Load16(sector, kBpbReservedSectors);
  f.fatCount = Load8(sector, kBpbFatCount);
  f.rootEntries = Load16(sector, kBpbRootEntries);
  f.media = Load8(sector, kBpbMedia);
  f.hiddenSectors = Load32(sector, kBpbHiddenSectors);
  const uint16_t total16 = Load16(sector, kBpbTotalSectors16);
  f.totalSectors = total16 != 0 ? total16 : Load32(sector, kBpbTotalSectors32);
  const uint16_t fat16Size = Load16(sector, kBpbSectorsPerFat16);
  f.fat32Layout = fat16Size == 0;
  f.sectorsPerFat = fat16Size != 0 ? fat16Size : Load32(sector, kBpb32SectorsPerFat);
  if (f.bytesPerSector != 0) {
    f.rootDirSectors = (f.rootEntries * uint32_t{kDirEntryBytes} + f.bytesPerSector - 1) / f.bytesPerSector;
  }
  return f;
}

// The cluster counts below which a volume is FAT12, then FAT16: the count
// alone decides, whatever the boot sector's type text says.
inline constexpr uint32_t kFat12ClusterLimit = 4085;
inline constexpr uint32_t kFat16ClusterLimit = 65525;

inline constexpr unsigned FatBitsOfClusterCount(uint32_t clusters) {
  return clusters < kFat12ClusterLimit ? 12 : clusters < kFat16ClusterLimit ? 16 : 32;
}

}  // namespace qb::fat
