// The disk that holds a volume, and its sectors read back by number.
//
// The boot programs read their next stage by absolute sector from the disk
// the BIOS starts (80h), so the installer must know that C: lies on that
// disk and that the sectors it records really hold the files: it asks which
// physical disk holds the volume (IOCTL_STORAGE_GET_DEVICE_NUMBER on
// "\\.\C:") and reads the recorded ranges through "\\.\PhysicalDriveN",
// as the BIOS will, in 512-byte sectors from the start of the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qb/platform.h"

namespace qb::disklayout {

// The sector size of the BIOS disk services the boot programs use: the
// recorded sector numbers count in these.
inline constexpr std::uint32_t kBiosSectorSize = 512;

// IOCTL_STORAGE_GET_DEVICE_NUMBER: no input, STORAGE_DEVICE_NUMBER out.
inline constexpr std::uint32_t kDeviceNumberSize = 12;
inline constexpr std::size_t kDeviceNumberType = 0x00;       // 32-bit, FILE_DEVICE_DISK 7
inline constexpr std::size_t kDeviceNumberDisk = 0x04;       // 32-bit, N of PhysicalDriveN
inline constexpr std::size_t kDeviceNumberPartition = 0x08;  // 32-bit, from 1

// The number of the physical disk that holds the volume of `drive` (its
// first character is the letter). 0, or the Windows error of the open or
// the query; kErrorNotSupported when the volume is no single disk's
// partition (the answer names another kind of device). *disk untouched on
// failure.
WinError GetVolumeDiskNumber(Platform& platform, std::u16string_view drive, std::uint32_t* disk);

// Asks the volume of `drive` for its partition information, the request the
// geometry is built on: 0, or the Windows error with which the request (or
// the volume's open) failed. A partition of a GPT disk cannot be described
// this way. On success *startingOffset, when given, is where the partition
// starts on its disk, in bytes.
WinError QueryPartitionInfo(Platform& platform, std::u16string_view drive,
                            std::uint64_t* startingOffset = nullptr);

// A volume that BitLocker encrypts, or is encrypting or decrypting, keeps
// its own header in its first sector, with this signature where a plain
// volume has its OEM name. Only a read of the physical disk shows it: the
// volume device shows the decrypted file system's boot sector.
inline constexpr std::size_t kBitLockerSignatureOffset = 0x03;  // 8 bytes, ASCII
inline constexpr std::string_view kBitLockerSignature = "-FVE-FS-";

// Whether `bootSector`, a volume's first sector as the disk holds it,
// carries the BitLocker signature.
bool CarriesBitLockerSignature(const std::vector<std::uint8_t>& bootSector);

// Writes the volume's cached changes to its disk, so that a read of the raw
// disk sees what the files hold. 0 or the Windows error.
WinError FlushVolume(Platform& platform, std::u16string_view drive);

// Reads sectors first to last (inclusive, 512 bytes each) of physical disk
// `disk` into *bytes. 0, or the Windows error of the open or a read;
// kErrorHandleEof when the disk ends before `last`, kErrorInvalidParameter
// for last < first or a range over 64 MiB. *bytes untouched on failure.
WinError ReadDiskSectors(Platform& platform, std::uint32_t disk, std::uint64_t first,
                         std::uint64_t last, std::vector<std::uint8_t>* bytes);

}  // namespace qb::disklayout
