/*
 * Lays out an empty FAT12, FAT16 or FAT32 volume and writes its system areas to a sector device.
 * PlanFormat turns the device size and the options into a Geometry without touching the device,
 * and refuses a layout whose cluster count belongs to another FAT type. Format runs that plan
 * first, builds the boot sector in memory, clears the system areas, and then writes the boot
 * sector, the FAT32 information sectors, the start of each FAT and, for a real label, a root
 * entry. The clearing has to come before those writes, since they fill in just a few sectors and
 * rely on zeros everywhere else.
 */
#include "fat/format.h"

#include <algorithm>
#include <vector>

#include "base/little_endian.h"
#include "fat/layout.h"

namespace qb::fat {
namespace {

using namespace layout;

constexpr uint32_t kMaxClusters12 = 4084;
constexpr uint32_t kMaxClusters16 = 65524;
// Cluster numbers start at 2, so this count makes 0FFFFFF4h the highest number in use, below the
// bad-cluster mark 0FFFFFF7h.
constexpr uint32_t kMaxClusters32 = 0x0FFFFFF5 - 2;

// PlanFormat takes the enum's numeric value as the width of one FAT entry in bits, and also prints
// it after "FAT" in its error text.
uint32_t Bits(FatType type) { return static_cast<uint32_t>(type); }

// Each type starts one cluster above the previous type's maximum, so the ranges neither overlap
// nor leave a gap: 4084 clusters are FAT12, 4085 are FAT16.
uint32_t MinClusters(FatType type) {
  switch (type) {
    case FatType::fat12: return 1;
    case FatType::fat16: return kMaxClusters12 + 1;
    case FatType::fat32: return kMaxClusters16 + 1;
  }
  return 1;
}

uint32_t MaxClusters(FatType type) {
  switch (type) {
    case FatType::fat12: return kMaxClusters12;
    case FatType::fat16: return kMaxClusters16;
    case FatType::fat32: return kMaxClusters32;
  }
  return 0;
}

// Names the type that a count really produces, for the refusal message. A count of 0 would come
// out as "FAT12", so the caller handles it separately.
const char* TypeName(uint32_t clusters) {
  if (clusters <= kMaxClusters12) return "FAT12";
  if (clusters <= kMaxClusters16) return "FAT16";
  return "FAT32";
}

// Position-independent real-mode code: print the message that follows it
// with INT 10h teletype output, wait for a key (INT 16h), then INT 19h.
std::vector<uint8_t> DefaultBootCode(size_t codeOffset) {
  static const char kMessage[] =
      "This volume cannot start the computer.\r\n"
      "Press any key to try another disk.\r\n";
  // The 37 is the length of the machine code below, so SI points at the first message byte once
  // the sector is loaded at 7C00h. With code at 3Eh the address is 7C63h, at 5Ah it is 7C7Fh.
  // Adding or removing an instruction means changing this number, and the short jump distances too
  // if the change falls inside their span.
  const uint16_t message = static_cast<uint16_t>(0x7C00 + codeOffset + 37);
  std::vector<uint8_t> code = {
      0xFA,                                  // cli
      0x31, 0xC0,                            // xor ax, ax
      0x8E, 0xD8,                            // mov ds, ax
      0x8E, 0xD0,                            // mov ss, ax
      0xBC, 0x00, 0x7C,                      // mov sp, 7C00h
      0xFB,                                  // sti
      0xBE, static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),  // mov si, message
      0xAC,                                  // next: lodsb
      0x84, 0xC0,                            // test al, al
      0x74, 0x09,                            // jz wait
      0xB4, 0x0E,                            // mov ah, 0Eh
      0xBB, 0x07, 0x00,                      // mov bx, 0007h
      0xCD, 0x10,                            // int 10h
      0xEB, 0xF2,                            // jmp next
      0x30, 0xE4,                            // wait: xor ah, ah
      0xCD, 0x16,                            // int 16h
      0xCD, 0x19,                            // int 19h
      0xF4,                                  // halt: hlt
      0xEB, 0xFD,                            // jmp halt
  };
  // sizeof counts the terminating zero, which must be copied as well: the print loop stops when
  // lodsb loads a 0.
  code.insert(code.end(), kMessage, kMessage + sizeof(kMessage));
  return code;
}

// Fills a fixed-width field: short text is padded with blanks, longer text is cut at the width,
// and no terminator is stored.
void StoreText(uint8_t* p, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Writes in chunks of up to 64 sectors from one shared buffer, so memory use doesn't grow with the
// area: 100 sectors go out as 64 and then 36. A failed write ends the loop and leaves the earlier
// chunks zeroed; a count of 0 writes nothing.
Status WriteZeros(SectorDevice& device, uint64_t first, uint64_t count) {
  const uint32_t chunk = 64;
  std::vector<uint8_t> zeros(size_t{chunk} * device.SectorSize(), 0);
  while (count > 0) {
    const uint64_t n = std::min<uint64_t>(count, chunk);
    if (Status s = device.Write(first, std::span<const uint8_t>(zeros.data(), n * device.SectorSize())); !s) return s;
    first += n;
    count -= n;
  }
  return Status::Ok();
}

}  // namespace

// On 2,880 sectors of 512 bytes, PlanFormat turns these values into 9 sectors per FAT, a root
// directory of 14 sectors at sector 19, data from sector 33 on, and 2,847 clusters. The label and
// volume ID keep their defaults.
FormatOptions FormatOptions::Floppy144() {
  FormatOptions o;
  o.type = FatType::fat12;
  o.sectorsPerCluster = 1;
  o.reservedSectors = 1;
  o.fatCount = 2;
  o.rootEntries = 224;
  o.media = 0xF0;
  o.sectorsPerTrack = 18;
  o.heads = 2;
  o.hiddenSectors = 0;
  o.driveNumber = 0x00;
  return o;
}

Result<Geometry> PlanFormat(uint64_t totalSectors, uint32_t bytesPerSector,
                            const FormatOptions& options) {
  const uint32_t bps = bytesPerSector;
  const uint32_t spc = options.sectorsPerCluster;
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) {
    return Status(Errc::invalid_argument, "sector size " + std::to_string(bps) + " (512, 1024, 2048 or 4096)");
  }
  // A power of two has a single bit set, so ANDing it with itself minus one gives 0: 8 & 7 is 0,
  // while 6 & 5 is 4.
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) {
    return Status(Errc::invalid_argument, "sectors per cluster " + std::to_string(spc) + " (a power of two up to 128)");
  }
  // Both factors can be valid and still be too large together: 128 sectors of 1024 bytes make 128
  // KiB.
  if (uint64_t{spc} * bps > 65536) {
    return Status(Errc::invalid_argument, "clusters of " + std::to_string(uint64_t{spc} * bps) + " bytes; at most 64 KiB");
  }
  if (options.fatCount < 1 || options.fatCount > 2) {
    return Status(Errc::invalid_argument, "number of FATs " + std::to_string(options.fatCount) + " (1 or 2)");
  }
  if (totalSectors > 0xFFFFFFFFu) {
    return Status(Errc::invalid_argument, "device of " + std::to_string(totalSectors) + " sectors; a FAT volume has at most 2^32 - 1");
  }
  if (options.oemName.size() > 8) return Status(Errc::invalid_argument, "OEM name longer than 8 characters");
  if (options.label.size() > 11) return Status(Errc::invalid_argument, "volume label longer than 11 characters");

  const bool fat32 = options.type == FatType::fat32;
  Geometry g;
  g.type = options.type;
  g.bytesPerSector = bps;
  g.sectorsPerCluster = spc;
  g.bytesPerCluster = bps * spc;
  g.reservedSectors = options.reservedSectors != 0 ? options.reservedSectors : (fat32 ? 32 : 1);
  g.fatCount = options.fatCount;
  g.rootEntries = fat32 ? 0 : options.rootEntries;
  g.media = options.media;
  g.hiddenSectors = options.hiddenSectors;
  g.totalSectors = static_cast<uint32_t>(totalSectors);
  if (g.reservedSectors > 0xFFFF) return Status(Errc::invalid_argument, "more than 65535 reserved sectors");
  if (!fat32 && (g.rootEntries == 0 || g.rootEntries > 0xFFFF)) {
    return Status(Errc::invalid_argument, "FAT12/16 need 1 to 65535 root entries");
  }
  if (fat32) {
    // Format puts the boot sector copy at sector 6 and the FSInfo copy at sector 7, so sectors 0
    // to 7 must all lie in the reserved area, ahead of the first FAT.
    if (g.reservedSectors < 8) return Status(Errc::invalid_argument, "FAT32 needs at least 8 reserved sectors (boot, FSInfo and their copies)");
    g.fsInfoSector = 1;
    g.backupBootSector = 6;
    g.rootCluster = 2;
  }
  // Rounds up to whole sectors: 64 entries of 32 bytes take 4 sectors of 512 bytes. On FAT32
  // rootEntries is 0, which gives 0 sectors here.
  g.rootDirSectors = (g.rootEntries * kDirEntryBytes + bps - 1) / bps;

  const uint64_t bits = Bits(options.type);
  const uint64_t fixed = uint64_t{g.reservedSectors} + g.rootDirSectors;
  if (totalSectors <= fixed) return Status(Errc::invalid_argument, "device too small for its reserved area and root directory");
  // Clusters left over once every FAT copy has the given size. Sectors that don't fill a whole
  // cluster are dropped, and the comparison keeps the unsigned subtraction from wrapping when the
  // FATs alone use up the device.
  auto clustersFor = [&](uint64_t fatSectors) -> uint64_t {
    const uint64_t used = fixed + g.fatCount * fatSectors;
    return used >= totalSectors ? 0 : (totalSectors - used) / spc;
  };
  // The 2 stands for FAT entries 0 and 1, which exist in every FAT but describe no cluster.
  auto fits = [&](uint64_t fatSectors) { return (clustersFor(fatSectors) + 2) * bits <= fatSectors * bps * 8; };

  // The first guess maps every sector as a cluster; shrink it while it still
  // maps all the clusters that remain.
  uint64_t fatSectors = ((totalSectors - fixed) / spc + 2) * bits / 8 / bps + 1;
  while (fatSectors > 1 && fits(fatSectors - 1)) --fatSectors;
  uint64_t clusters = clustersFor(fatSectors);
  const uint64_t maxClusters = MaxClusters(options.type);
  if (clusters > maxClusters) {
    // A larger FAT than needed takes the surplus clusters away.
    const uint64_t maxData = (maxClusters + 1) * spc - 1;
    // The FAT may grow only up to the size that maps the type's largest
    // cluster count; a bigger device needs the next type.
    const uint64_t largestFat = ((maxClusters + 2) * bits / 8 + bps) / bps;
    const uint64_t grown = (totalSectors - fixed - maxData + g.fatCount - 1) / g.fatCount;
    if (grown <= largestFat) {
      fatSectors = grown;
      clusters = clustersFor(fatSectors);
    }
  }
  // The requested type is never switched silently. FAT16 on 2,880 sectors with one-sector
  // clusters, 1 reserved sector and 512 root entries gives 2,823 clusters, which is FAT12, so the
  // request fails.
  if (clusters < MinClusters(options.type) || clusters > maxClusters) {
    return Status(Errc::invalid_argument,
                  std::to_string(totalSectors) + " sectors in clusters of " + std::to_string(spc) +
                      " give " + std::to_string(clusters) + " clusters, which makes " +
                      (clusters == 0 ? "no volume" : TypeName(static_cast<uint32_t>(clusters))) + ", not FAT" +
                      std::to_string(bits));
  }
  if (!fat32 && fatSectors > 0xFFFF) return Status(Errc::invalid_argument, "FAT of more than 65535 sectors");
  g.sectorsPerFat = static_cast<uint32_t>(fatSectors);
  g.clusterCount = static_cast<uint32_t>(clusters);
  g.rootDirSector = g.reservedSectors + g.fatCount * g.sectorsPerFat;
  // Must be computed before rootDirSector is reset for FAT32. There rootDirSectors is 0, so the
  // data area starts right behind the last FAT.
  g.firstDataSector = g.rootDirSector + g.rootDirSectors;
  if (fat32) g.rootDirSector = 0;
  return g;
}

// Bad options and oversized boot code are rejected before the first write. After that nothing is
// rolled back: a device error leaves the volume partly written.
Status Format(SectorDevice& device, const FormatOptions& options) {
  Result<Geometry> planned = PlanFormat(device.SectorCount(), device.SectorSize(), options);
  if (!planned) return planned.status();
  const Geometry& g = *planned;
  const bool fat32 = g.type == FatType::fat32;
  const uint32_t bps = g.bytesPerSector;

  const size_t codeOffset = fat32 ? kBs32Code : kBs16Code;
  // Boot code may run up to the 55h AAh signature but not over it, so FAT32, with its longer
  // parameter block, has 28 bytes less room than FAT12/16.
  const size_t codeRoom = kBsSignature - codeOffset;
  std::vector<uint8_t> code = options.bootCode.empty()
                                  ? DefaultBootCode(codeOffset)
                                  : std::vector<uint8_t>(options.bootCode.begin(), options.bootCode.end());
  if (code.size() > codeRoom) {
    return Status(Errc::invalid_argument, "boot code of " + std::to_string(code.size()) + " bytes; " +
                                              std::to_string(codeRoom) + " fit");
  }

  std::vector<uint8_t> boot(bps, 0);
  boot[kBsJump] = 0xEB;
  // A short jump counts from the end of its own two bytes, hence the minus 2: 3Ch reaches code at
  // 3Eh, 58h reaches 5Ah.
  boot[kBsJump + 1] = static_cast<uint8_t>(codeOffset - 2);
  boot[kBsJump + 2] = 0x90;
  StoreText(&boot[kBsOemName], options.oemName, 8);
  Store16(&boot[kBpbBytesPerSector], static_cast<uint16_t>(bps));
  boot[kBpbSectorsPerCluster] = static_cast<uint8_t>(g.sectorsPerCluster);
  Store16(&boot[kBpbReservedSectors], static_cast<uint16_t>(g.reservedSectors));
  boot[kBpbFatCount] = static_cast<uint8_t>(g.fatCount);
  Store16(&boot[kBpbRootEntries], static_cast<uint16_t>(g.rootEntries));
  // One of the two size fields is filled and the other stays 0 from the cleared buffer. A floppy's
  // 2,880 sectors go in the 16-bit field; 65,536 sectors, or any FAT32 volume, use the 32-bit one.
  if (!fat32 && g.totalSectors < 0x10000) {
    Store16(&boot[kBpbTotalSectors16], static_cast<uint16_t>(g.totalSectors));
  } else {
    Store32(&boot[kBpbTotalSectors32], g.totalSectors);
  }
  boot[kBpbMedia] = g.media;
  Store16(&boot[kBpbSectorsPerTrack], options.sectorsPerTrack);
  Store16(&boot[kBpbHeads], options.heads);
  Store32(&boot[kBpbHiddenSectors], g.hiddenSectors);
  if (fat32) {
    Store32(&boot[kBpb32SectorsPerFat], g.sectorsPerFat);
    Store16(&boot[kBpb32ExtFlags], 0);
    Store16(&boot[kBpb32Version], 0);
    Store32(&boot[kBpb32RootCluster], g.rootCluster);
    Store16(&boot[kBpb32FsInfoSector], static_cast<uint16_t>(g.fsInfoSector));
    Store16(&boot[kBpb32BackupBootSector], static_cast<uint16_t>(g.backupBootSector));
    boot[kBs32DriveNumber] = options.driveNumber;
    boot[kBs32BootSignature] = kExtendedBootSignature;
    Store32(&boot[kBs32VolumeId], options.volumeId);
    StoreText(&boot[kBs32VolumeLabel], options.label, 11);
    StoreText(&boot[kBs32FileSystemType], "FAT32", 8);
  } else {
    Store16(&boot[kBpbSectorsPerFat16], static_cast<uint16_t>(g.sectorsPerFat));
    boot[kBs16DriveNumber] = options.driveNumber;
    boot[kBs16BootSignature] = kExtendedBootSignature;
    Store32(&boot[kBs16VolumeId], options.volumeId);
    StoreText(&boot[kBs16VolumeLabel], options.label, 11);
    StoreText(&boot[kBs16FileSystemType], g.type == FatType::fat12 ? "FAT12" : "FAT16", 8);
  }
  std::copy(code.begin(), code.end(), boot.begin() + codeOffset);
  boot[kBsSignature] = 0x55;
  boot[kBsSignature + 1] = 0xAA;

  // System areas, cleared first.
  if (Status s = WriteZeros(device, 0, g.firstDataSector); !s) return s;
  if (fat32) {
    // The FAT32 root directory is an ordinary cluster in the data area, so the clearing above
    // stops just short of it.
    if (Status s = WriteZeros(device, g.firstDataSector, g.sectorsPerCluster); !s) return s;
  }
  if (Status s = device.Write(0, boot); !s) return s;
  if (fat32) {
    std::vector<uint8_t> info(bps, 0);
    Store32(&info[kFsiLeadSignature], kFsiLeadValue);
    Store32(&info[kFsiStructSignature], kFsiStructValue);
    // The root directory occupies cluster 2, so one cluster is already taken and the search for a
    // free one can begin at 3.
    Store32(&info[kFsiFreeCount], g.clusterCount - 1);
    Store32(&info[kFsiNextFree], 3);
    Store32(&info[kFsiTrailSignature], kFsiTrailValue);
    if (Status s = device.Write(g.fsInfoSector, info); !s) return s;
    if (Status s = device.Write(g.backupBootSector, boot); !s) return s;
    if (Status s = device.Write(g.backupBootSector + 1, info); !s) return s;
  }

  std::vector<uint8_t> fatStart(bps, 0);
  switch (g.type) {
    case FatType::fat12:
      // Two 12-bit entries share these three bytes. With media F0h the bytes F0 FF FF read back as
      // FF0h for entry 0 and FFFh for entry 1.
      fatStart[0] = g.media;
      fatStart[1] = 0xFF;
      fatStart[2] = 0xFF;
      break;
    case FatType::fat16:
      Store16(&fatStart[0], static_cast<uint16_t>(0xFF00 | g.media));
      Store16(&fatStart[2], 0xFFFF);
      break;
    case FatType::fat32:
      Store32(&fatStart[0], 0x0FFFFF00u | g.media);
      Store32(&fatStart[4], 0x0FFFFFFF);
      Store32(&fatStart[8], 0x0FFFFFFF);  // the root directory's one cluster
      break;
  }
  for (uint32_t i = 0; i < g.fatCount; ++i) {
    if (Status s = device.Write(g.reservedSectors + uint64_t{i} * g.sectorsPerFat, fatStart); !s) return s;
  }
  if (Status s = device.Flush(); !s) return s;

  if (options.label != "NO NAME" && !options.label.empty()) {
    // Windows shows the label of the root entry; the boot sector's copy is
    // what DOS tools read.
    const uint64_t sector = fat32 ? g.firstDataSector : g.rootDirSector;
    std::vector<uint8_t> root(bps, 0);
    StoreText(&root[kDirName], options.label, 11);
    root[kDirAttributes] = kAttrVolumeLabel;
    // A fixed value, so equal options give equal bytes. The year since 1980 sits from bit 9 up,
    // the month from bit 5 and the day in the low five bits: 20, 1 and 1 pack into 2821h.
    Store16(&root[kDirWriteDate], static_cast<uint16_t>((20 << 9) | (1 << 5) | 1));
    if (Status s = device.Write(sector, root); !s) return s;
  }
  return device.Flush();
}

}  // namespace qb::fat
