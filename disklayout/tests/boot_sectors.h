// Boot sectors for the tests, built field by field at the BIOS parameter
// block's offsets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/little_endian.h"

namespace qb::disklayout::testing {

struct Bpb {
  std::string signature = "MSWIN4.1";  // 8 bytes at 03h
  std::uint16_t bytesPerSector = 512;
  std::uint8_t sectorsPerCluster = 8;
  std::uint16_t reservedSectors = 32;
  std::uint8_t fats = 2;
  std::uint16_t rootEntries = 0;
  std::uint16_t totalSectors16 = 0;
  std::uint16_t sectorsPerFat16 = 0;
  std::uint32_t hiddenSectors = 2048;
  std::uint32_t totalSectors32 = 0;
  std::uint32_t sectorsPerFat32 = 0;
  std::uint64_t ntfsTotalSectors = 0;  // 28h; shares bytes with the FAT32 fields
  std::uint32_t rootCluster = 2;
};

inline std::vector<std::uint8_t> MakeBootSector(const Bpb& bpb, std::size_t size = 512) {
  std::vector<std::uint8_t> s(size, 0);
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  for (std::size_t i = 0; i < 8; ++i) s[3 + i] = i < bpb.signature.size() ? bpb.signature[i] : ' ';
  Store16(s.data(), 0x0B, bpb.bytesPerSector);
  s[0x0D] = bpb.sectorsPerCluster;
  Store16(s.data(), 0x0E, bpb.reservedSectors);
  s[0x10] = bpb.fats;
  Store16(s.data(), 0x11, bpb.rootEntries);
  Store16(s.data(), 0x13, bpb.totalSectors16);
  s[0x15] = 0xF8;
  Store16(s.data(), 0x16, bpb.sectorsPerFat16);
  Store32(s.data(), 0x1C, bpb.hiddenSectors);
  Store32(s.data(), 0x20, bpb.totalSectors32);
  if (bpb.ntfsTotalSectors != 0) {
    Store64(s.data(), 0x28, bpb.ntfsTotalSectors);
  } else {
    Store32(s.data(), 0x24, bpb.sectorsPerFat32);
    Store32(s.data(), 0x2C, bpb.rootCluster);
  }
  if (size >= 512) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  return s;
}

// A 512 MiB FAT32 volume of 4 KiB clusters: FATs of 1,024 sectors after 32
// reserved ones, so the data area (LCN 0) starts at volume sector 2,080.
inline Bpb Fat32Volume() {
  Bpb bpb;
  bpb.totalSectors32 = 1048576;
  bpb.sectorsPerFat32 = 1024;
  return bpb;
}

inline Bpb NtfsVolume(std::uint16_t bytesPerSector, std::uint8_t sectorsPerCluster,
                      std::uint64_t totalSectors) {
  Bpb bpb;
  bpb.signature = "NTFS    ";
  bpb.bytesPerSector = bytesPerSector;
  bpb.sectorsPerCluster = sectorsPerCluster;
  bpb.reservedSectors = 0;
  bpb.fats = 0;
  bpb.hiddenSectors = 2048;
  bpb.ntfsTotalSectors = totalSectors;
  return bpb;
}

}  // namespace qb::disklayout::testing
