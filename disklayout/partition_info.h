// The geometry of the volume that holds a file: sector and cluster sizes from
// the free-space query, the partition's first disk sector from the volume
// device, and the sector where cluster numbering begins from the boot
// sector's BIOS parameter block (FAT12, FAT16, FAT32 and NTFS).
//
// One geometry object is current in the process at a time. Whoever opens it
// (the contiguity step, a file-location query) deletes it when done; the
// cluster-map operations read it in between.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "disklayout/status.h"
#include "qb/platform.h"

namespace qb::disklayout {

// The boot sector's fields are read at fat/layout.h's offsets; the first
// 90 bytes, which hold all of them, are kept.
inline constexpr std::size_t kBootSectorRawSize = 90;

// IOCTL_DISK_GET_PARTITION_INFO's answer, PARTITION_INFORMATION.
inline constexpr std::uint32_t kPartitionInfoSize = 32;
inline constexpr std::size_t kPartitionStartingOffset = 0x00;  // 64-bit, bytes
inline constexpr std::size_t kPartitionLength = 0x08;          // 64-bit, bytes
inline constexpr std::size_t kPartitionHiddenSectors = 0x10;   // 32-bit, sectors
inline constexpr std::size_t kPartitionNumber = 0x14;          // 32-bit
inline constexpr std::size_t kPartitionType = 0x18;            // 8-bit

// ParseBootSector's answer for a boot sector it cannot use.
inline constexpr std::int32_t kUnusableBootSector = -1;
// ReadLayout's answer when the free-space figures are missing.
inline constexpr std::int32_t kNoFreeSpaceFigures = 1;

// The parsed boot sector; zeroed completely before each parse.
struct BootSectorInfo {
  std::array<std::uint8_t, kBootSectorRawSize> raw{};  // bytes 0-89, unchanged
  char driveLetter = 0;
  std::uint32_t sectorsPerFat = 0;
  // Sectors of the fixed root directory; FAT32: sectors per cluster.
  std::uint16_t rootDirSectors = 0;
  std::uint32_t rootDirSector = 0;
  // First sector after the FATs and the fixed root directory: where
  // Windows' cluster 0 (LCN 0) lies on FAT. 0 on NTFS.
  std::uint32_t firstDataSector = 0;
  // Where a FAT cluster number 0 would begin (FAT numbering starts at 2).
  std::uint32_t cluster0Sector = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t dataSectors = 0;
  std::uint32_t clusterCount = 0;
  // 12, 16 or 32; 0 for NTFS and for a volume without FATs.
  std::uint32_t fatBits = 0;
};

class CPartitionInfo {
 public:
  virtual ~CPartitionInfo();

  // Reads the partition information and the boot sector.
  virtual std::int32_t ReadLayout() = 0;
  // Reads the free-space figures of the drive's root.
  virtual std::int32_t ReadDiskFreeSpace() = 0;

  // The drive letter and a terminating zero.
  std::array<char16_t, 2> drive{};
  std::uint32_t bytesPerSector = 0;  // 0 until the free-space query succeeded
  std::uint32_t bytesPerCluster = 0;
  std::uint64_t partitionStartSector = 0;
  std::uint32_t totalClusters = 0;
  std::uint32_t firstDataSector = 0;  // the volume sector of LCN 0
  BootSectorInfo bootSector;

  std::u16string_view DriveText() const { return std::u16string_view(drive.data(), 1); }
};

// The Windows NT family's geometry: free space from GetDiskFreeSpace, the
// partition from the volume device, the boot sector read raw from it.
class CPartitionInfoNT final : public CPartitionInfo {
 public:
  explicit CPartitionInfoNT(Platform& platform) : platform_(platform) {}

  // 0; 1 when the free-space figures are missing; -1 when the boot sector
  // cannot be parsed; the Windows error code when the volume cannot be
  // opened, queried or read.
  std::int32_t ReadLayout() override;
  // 0, or the Windows error code of the failed query (fields untouched).
  std::int32_t ReadDiskFreeSpace() override;

 private:
  Platform& platform_;
};

// Makes a new geometry current for the drive whose letter is the first
// character of `drive` ("C:" or "C"), deleting the previous one. 0, or a
// nonzero failure value (8007000Eh when the object cannot be allocated, then
// nothing is current).
std::int32_t OpenPartitionInfo(Platform& platform, std::u16string_view drive);

// The current geometry, or null.
CPartitionInfo* CurrentPartitionInfo();
void DeleteCurrentPartitionInfo();

// Fills `info` from the first sector of a volume. 0, or -1 for an unusable
// FAT size or a parameter block whose sizes are zero or do not fit the
// volume (then `info` holds only the raw bytes and the letter).
std::int32_t ParseBootSector(BootSectorInfo& info, char letter,
                             std::span<const std::uint8_t> sector);

// The first sector of FAT cluster `cluster`: sectors per cluster x cluster +
// cluster0Sector, in 32 bits.
std::uint32_t FatClusterToSector(const BootSectorInfo& info, std::uint32_t cluster);

}  // namespace qb::disklayout
