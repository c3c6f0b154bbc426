// The file operations that make the boot chain's files readable by sector
// number and measure them: decryption, decompression, location, padding to whole
// clusters, the boot record's size and the two checksums the boot programs
// verify. The installer's preparation step (installer/image_preparation.h) runs
// them in order and records their failures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bootchain/include/pc_layout.h"
#include "qb/platform.h"

namespace qb::disklayout {

// The size of the blocks GetBootRecordSize walks, and where the boot
// signature 55h AAh sits in each.
inline constexpr std::uint32_t kBootBlockSize = 512;
inline constexpr std::uint32_t kBootSignatureOffset = pc::kBootSignatureOffset;

// Makes the file system store the file uncompressed; its content does not
// change. True when it is stored uncompressed. On a volume other than NTFS,
// or for a file without the compressed attribute, nothing is opened.
bool Decompress(Platform& platform, std::u16string_view path);

// Makes the file system store a file that carries the encrypted attribute
// (EFS) as plain bytes; its content does not change, but its clusters may.
// 0 when it is stored unencrypted or its attributes cannot be read (the
// steps that open it then fail on their own), else the Windows error of the
// decryption (kErrorDecryptionFailed when the attribute stays).
WinError Decrypt(Platform& platform, std::u16string_view path);

// Where a file lies on its disk.
class FileInfo {
 public:
  virtual ~FileInfo();

  // The file's first and last absolute sectors (partition start plus the
  // volume sector, in the volume's sectors) and its number of runs. The last
  // sector is that of the file's last cluster, so first..last covers whole
  // clusters. False when the geometry or the runs cannot be read, or the
  // file has no clusters on disk at its start or end (then first and last
  // are untouched; fragments is 1 or the count found).
  bool GetFileInfo(Platform& platform, std::u16string_view path, std::uint64_t* first,
                   std::uint64_t* last, std::uint32_t* fragments);
};

// Appends zeros up to a whole number of clusters of the file's volume. True
// when the size is then a multiple of the cluster size (a file that already
// is one is not touched).
bool PadToCluster(Platform& platform, std::u16string_view path);

// 512 x (n + 1) for the first 512-byte block n of the file that ends in
// 55h AAh; 0 when there is none or the file cannot be opened.
std::uint32_t GetBootRecordSize(Platform& platform, std::u16string_view path);

// The same size for an image held in memory: 512 x (n + 1) for its first
// whole 512-byte block n that ends in 55h AAh; 0 when there is none.
std::uint32_t BootRecordSize(std::span<const std::uint8_t> image);

// Bytes per sector of "C:\"; 0 when the free-space query fails.
std::uint32_t GetSystemSectorSize(Platform& platform);

enum class ChecksumResult {
  kOk,
  kNoBootRecord,  // the image has no 512-byte block ending in 55h AAh
  kOutOfMemory,   // the buffer could not be allocated
  kUnreadable,    // the file cannot be opened, or is shorter than its boot record
};

// The CRC-32 of the image's boot record (GetBootRecordSize bytes).
ChecksumResult GetImageCRC32(Platform& platform, std::u16string_view image,
                             std::uint32_t* checksum);

// The sector-chained CRC of the file in sectors of `sectorSize` bytes; a
// trailing partial sector is not folded in. A sector size of 0 is
// kUnreadable.
ChecksumResult GetCRC32(Platform& platform, std::u16string_view path, std::uint32_t sectorSize,
                        std::uint32_t* checksum);

}  // namespace qb::disklayout
