// Writing a new, empty FAT volume onto a device.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "fat/device.h"
#include "fat/status.h"
#include "fat/volume.h"

namespace qb::fat {

struct FormatOptions {
  // The type is asked for, not chosen: it follows from the cluster count
  // (below 4085 FAT12, below 65525 FAT16, else FAT32), and a layout whose
  // count does not give this type is refused.
  FatType type = FatType::fat32;
  uint32_t sectorsPerCluster = 8;
  uint32_t reservedSectors = 0;  // 0: 1 on FAT12/16, 32 on FAT32
  uint32_t fatCount = 2;
  uint32_t rootEntries = 512;    // FAT12/16 only
  uint8_t media = 0xF8;
  uint16_t sectorsPerTrack = 63;
  uint16_t heads = 255;
  uint32_t hiddenSectors = 0;    // sectors before the volume on its disk: the partition start
  uint8_t driveNumber = 0x80;
  uint32_t volumeId = 0;
  std::string oemName = "MSDOS5.0";   // 8 characters at most
  std::string label = "NO NAME";      // 11 characters at most; any other label also gets a root entry
  // Code placed right after the parameter block (at 3Eh on FAT12/16, 5Ah on
  // FAT32), reached by the jump EBh xx 90h. Empty: a short program that
  // says the volume cannot start the machine, waits for a key and asks the
  // BIOS to boot from elsewhere (INT 19h).
  std::span<const uint8_t> bootCode;

  // The 1.44 MB floppy of the DOS update image: 512-byte sectors, 1 sector
  // per cluster, 1 reserved sector, 2 FATs, 224 root entries, media F0h,
  // 18 sectors per track, 2 heads, drive 0. Its device has 2,880 sectors.
  static FormatOptions Floppy144();
};

// The layout that Format would write on a device of `totalSectors` sectors:
// the smallest FAT that maps every cluster, grown when that leaves too many
// clusters for the type.
Result<Geometry> PlanFormat(uint64_t totalSectors, uint32_t bytesPerSector,
                            const FormatOptions& options);

// Formats the whole device. Only the system areas are written (boot
// sectors, FSInfo, the FATs, the root directory): a sparse image stays
// sparse.
Status Format(SectorDevice& device, const FormatOptions& options);

}  // namespace qb::fat
