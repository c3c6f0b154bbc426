// The DOS update image: a 1.44 MB FAT12 boot floppy built in memory from
// its boot sector, its system files and the rest of its files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bootchain/include/pc_layout.h"

#include "fat/status.h"

namespace qb::dosimage {

inline constexpr uint32_t kImageSectors = 2880;
inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint32_t kImageBytes = kImageSectors * kSectorBytes;  // 1,474,560

// The two names the package carries the image under; both hold the same bytes.
inline constexpr const char* kImageName = "KD60814.ima";
inline constexpr const char* kVistaImageName = "KD60814v.ima";

// Where a donor boot sector's code starts: right after the extended
// parameter block of a FAT12 volume, reached by the jump EBh 3Ch 90h.
inline constexpr size_t kBootCodeOffset = 0x3E;
inline constexpr size_t kBootSignatureOffset = pc::kBootSignatureOffset;  // 16-bit, 55h AAh

struct ImageFile {
  std::string name;  // an upper-case 8.3 name, "IO.SYS"
  std::vector<uint8_t> data;
  uint8_t attributes = 0;
};

struct ImageContents {
  // A 512-byte boot sector whose code (3Eh-1FDh) goes into the image; the
  // parameter block around it is always the image's own. Empty: code that
  // only says the disk cannot start the machine and restarts.
  std::vector<uint8_t> bootSector;
  // Files that the boot code finds by position: the first root entries in
  // this order, each in one run of clusters, the first from cluster 2 on.
  std::vector<ImageFile> systemFiles;
  std::vector<ImageFile> files;
};

// Checks that `sector` can lend its code: 512 bytes, the boot signature,
// and a jump to 3Eh (EBh 3Ch 90h), since the image's jump is always that one.
fat::Status CheckDonorBootSector(std::span<const uint8_t> sector);

// The image's bytes (kImageBytes of them). The volume serial number is a
// checksum of the contents, so equal inputs give equal images.
fat::Result<std::vector<uint8_t>> BuildImage(const ImageContents& contents);

}  // namespace qb::dosimage
