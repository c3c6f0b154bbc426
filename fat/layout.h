// Byte offsets of the on-disk structures, with their width and unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootchain/include/pc_layout.h"

namespace qb::fat::layout {

// Boot sector and BIOS parameter block, common part.
inline constexpr size_t kBsJump = 0x00;              // 3 bytes, EBh xx 90h
inline constexpr size_t kBsOemName = 0x03;           // 8 bytes, text
inline constexpr size_t kBpbBytesPerSector = 0x0B;   // 16-bit, bytes
inline constexpr size_t kBpbSectorsPerCluster = 0x0D;// 8-bit, sectors
inline constexpr size_t kBpbReservedSectors = 0x0E;  // 16-bit, sectors
inline constexpr size_t kBpbFatCount = 0x10;         // 8-bit
inline constexpr size_t kBpbRootEntries = 0x11;      // 16-bit, 32-byte entries
inline constexpr size_t kBpbTotalSectors16 = 0x13;   // 16-bit, sectors; 0 when the 32-bit field holds it
inline constexpr size_t kBpbMedia = 0x15;            // 8-bit
inline constexpr size_t kBpbSectorsPerFat16 = 0x16;  // 16-bit, sectors; 0 on FAT32
inline constexpr size_t kBpbSectorsPerTrack = 0x18;  // 16-bit
inline constexpr size_t kBpbHeads = 0x1A;            // 16-bit
inline constexpr size_t kBpbHiddenSectors = 0x1C;    // 32-bit, sectors before the volume on its disk
inline constexpr size_t kBpbTotalSectors32 = 0x20;   // 32-bit, sectors

// Extended boot record of FAT12 and FAT16.
inline constexpr size_t kBs16DriveNumber = 0x24;     // 8-bit
inline constexpr size_t kBs16Reserved = 0x25;        // 8-bit, bit 0 the dirty flag on NT
inline constexpr size_t kBs16BootSignature = 0x26;   // 8-bit, 29h
inline constexpr size_t kBs16VolumeId = 0x27;        // 32-bit
inline constexpr size_t kBs16VolumeLabel = 0x2B;     // 11 bytes, text
inline constexpr size_t kBs16FileSystemType = 0x36;  // 8 bytes, text
inline constexpr size_t kBs16Code = 0x3E;            // boot code up to the signature

// Extended boot record of FAT32.
inline constexpr size_t kBpb32SectorsPerFat = 0x24;  // 32-bit, sectors
inline constexpr size_t kBpb32ExtFlags = 0x28;       // 16-bit; bit 7 set: only FAT (bits 0-3) is active
inline constexpr size_t kBpb32Version = 0x2A;        // 16-bit, 0
inline constexpr size_t kBpb32RootCluster = 0x2C;    // 32-bit, cluster
inline constexpr size_t kBpb32FsInfoSector = 0x30;   // 16-bit, sector in the reserved area
inline constexpr size_t kBpb32BackupBootSector = 0x32;  // 16-bit, sector in the reserved area
inline constexpr size_t kBs32DriveNumber = 0x40;     // 8-bit
inline constexpr size_t kBs32Reserved = 0x41;        // 8-bit
inline constexpr size_t kBs32BootSignature = 0x42;   // 8-bit, 29h
inline constexpr size_t kBs32VolumeId = 0x43;        // 32-bit
inline constexpr size_t kBs32VolumeLabel = 0x47;     // 11 bytes, text
inline constexpr size_t kBs32FileSystemType = 0x52;  // 8 bytes, text
inline constexpr size_t kBs32Code = 0x5A;            // boot code up to the signature

// NTFS keeps its size where FAT32 keeps its FAT size; the 16-bit FAT size
// and the FAT count are 0 there.
inline constexpr size_t kNtfsTotalSectors = 0x28;    // 64-bit, sectors

inline constexpr size_t kBsSignature = pc::kBootSignatureOffset;  // 2 bytes, 55h AAh
inline constexpr uint8_t kExtendedBootSignature = 0x29;

// FAT32 FSInfo sector.
inline constexpr size_t kFsiLeadSignature = 0x000;   // 32-bit, 41615252h
inline constexpr size_t kFsiStructSignature = 0x1E4; // 32-bit, 61417272h
inline constexpr size_t kFsiFreeCount = 0x1E8;       // 32-bit, clusters; FFFFFFFFh unknown
inline constexpr size_t kFsiNextFree = 0x1EC;        // 32-bit, cluster; a hint only
inline constexpr size_t kFsiTrailSignature = 0x1FC;  // 32-bit, AA550000h
inline constexpr uint32_t kFsiLeadValue = 0x41615252;
inline constexpr uint32_t kFsiStructValue = 0x61417272;
inline constexpr uint32_t kFsiTrailValue = 0xAA550000;

// Directory entry (32 bytes).
inline constexpr size_t kDirEntryBytes = 32;
inline constexpr size_t kDirName = 0x00;             // 11 bytes: 8 name + 3 extension, blank-padded, OEM code page
inline constexpr size_t kDirAttributes = 0x0B;       // 8-bit
inline constexpr size_t kDirNtCase = 0x0C;           // 8-bit: 08h name lower case, 10h extension lower case
inline constexpr size_t kDirCreateTenths = 0x0D;     // 8-bit, units of 10 ms, 0..199
inline constexpr size_t kDirCreateTime = 0x0E;       // 16-bit, DOS time
inline constexpr size_t kDirCreateDate = 0x10;       // 16-bit, DOS date
inline constexpr size_t kDirAccessDate = 0x12;       // 16-bit, DOS date
inline constexpr size_t kDirClusterHigh = 0x14;      // 16-bit, upper half of the first cluster (FAT32)
inline constexpr size_t kDirWriteTime = 0x16;        // 16-bit, DOS time
inline constexpr size_t kDirWriteDate = 0x18;        // 16-bit, DOS date
inline constexpr size_t kDirClusterLow = 0x1A;       // 16-bit, lower half of the first cluster
inline constexpr size_t kDirFileSize = 0x1C;         // 32-bit, bytes
inline constexpr uint8_t kDirEndMarker = 0x00;       // first name byte: this and all later slots are free
inline constexpr uint8_t kDirDeletedMarker = 0xE5;   // first name byte: this slot is free
inline constexpr uint8_t kDirKanjiE5 = 0x05;         // first name byte standing for a real E5h
inline constexpr uint8_t kNtCaseLowerName = 0x08;
inline constexpr uint8_t kNtCaseLowerExtension = 0x10;

// Long-name entry (32 bytes), stored just before its short entry, last part first.
inline constexpr size_t kLfnOrder = 0x00;            // 8-bit: part number 1..20, 40h on the last part
inline constexpr size_t kLfnChars1 = 0x01;           // 5 UCS-2 characters
inline constexpr size_t kLfnAttributes = 0x0B;       // 8-bit, 0Fh
inline constexpr size_t kLfnType = 0x0C;             // 8-bit, 0
inline constexpr size_t kLfnChecksum = 0x0D;         // 8-bit, of the short name
inline constexpr size_t kLfnChars2 = 0x0E;           // 6 UCS-2 characters
inline constexpr size_t kLfnCluster = 0x1A;          // 16-bit, 0
inline constexpr size_t kLfnChars3 = 0x1C;           // 2 UCS-2 characters
inline constexpr uint8_t kLfnLastPart = 0x40;
inline constexpr uint8_t kLfnAttributeValue = 0x0F;
inline constexpr size_t kLfnCharsPerEntry = 13;

}  // namespace qb::fat::layout
