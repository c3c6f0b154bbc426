/*
 * Readies files for being read by sector number, and measures and checksums them. Decompress,
 * Decrypt and PadToCluster change a file in place; GetFileInfo turns its cluster runs into a range
 * of disk sectors; the remaining functions find the length of a boot record and compute checksums.
 * Nothing is kept here between calls: handles close with their scope, and the current partition
 * info that GetFileInfo opens is deleted before it returns. Paths must begin with their drive
 * ("C:\..."), because the volume queries use the first three characters and GetFileInfo the first
 * two.
 */
#include "disklayout/image_files.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/case.h"
#include "base/crc32.h"
#include "disklayout/cluster_map.h"
#include "disklayout/partition_info.h"

namespace qb::disklayout {
namespace {

// The root of the path's drive: its first three characters ("C:\").
std::u16string RootOf(std::u16string_view path) { return std::u16string(path.substr(0, 3)); }

// Opens the file as fopen "rb" does: read access, others may read and write.
bool OpenForReading(Platform& platform, std::u16string_view path, ScopedHandle& file) {
  return platform.files().CreateFile(std::u16string(path), kGenericRead,
                                     kFileShareRead | kFileShareWrite, kOpenExisting,
                                     kFileAttributeNormal, file.receive()) == kErrorSuccess;
}

// Reads until `size` bytes or the end of the file; false on a read error.
bool ReadFully(Files& files, Handle file, std::uint8_t* buffer, std::uint32_t size,
               std::uint32_t* got) {
  *got = 0;
  // One ReadFile may deliver less than was asked, so the loop goes on until the buffer is full.
  // Reaching the end of the file still answers true; callers must compare *got with the size they
  // wanted.
  while (*got < size) {
    std::uint32_t read = 0;
    if (files.ReadFile(file, buffer + *got, size - *got, &read) != kErrorSuccess) return false;
    if (read == 0) break;
    *got += read;
  }
  return true;
}

bool WriteFully(Files& files, Handle file, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::uint32_t written = 0;
    // The 1 MiB cap keeps the narrowing to 32 bits lossless for a size_t of any width. With full
    // writes, 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    const std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, 1u << 20));
    // A write that succeeds with zero bytes counts as a failure; otherwise the loop would never
    // advance.
    if (files.WriteFile(file, bytes + done, chunk, &written) != kErrorSuccess || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

bool Decompress(Platform& platform, std::u16string_view path) {
  Files& files = platform.files();
  VolumeInformation volume;
  if (files.GetVolumeInformation(RootOf(path), &volume) != kErrorSuccess) return false;
  // Only NTFS volumes go further. On another file system there is nothing to undo, so the answer
  // is success, as it is for a file without the compressed attribute.
  if (!EqualsIgnoreAsciiCase(volume.fileSystemName, u"NTFS")) return true;
  std::uint32_t attributes = 0;
  if (files.GetFileAttributes(std::u16string(path), &attributes) != kErrorSuccess) return false;
  if ((attributes & kFileAttributeCompressed) == 0) return true;

  ScopedHandle file(platform.handles());
  if (files.CreateFile(std::u16string(path), kFileAllAccess, kFileShareRead, kOpenExisting,
                       kFileAttributeNormal, file.receive()) != kErrorSuccess) {
    return false;
  }
  // The 16-bit format goes out low byte first, the order the control request expects.
  const std::uint8_t format[kSetCompressionInputSize] = {
      static_cast<std::uint8_t>(kCompressionFormatNone),
      static_cast<std::uint8_t>(kCompressionFormatNone >> 8)};
  std::uint32_t returned = 0;
  return platform.device().DeviceIoControl(file.get(), kFsctlSetCompression, format,
                                           kSetCompressionInputSize, /*output=*/nullptr,
                                           /*outputSize=*/0, &returned) == kErrorSuccess;
}

WinError Decrypt(Platform& platform, std::u16string_view path) {
  Files& files = platform.files();
  std::uint32_t attributes = 0;
  const std::u16string file(path);
  // A file that cannot be asked is no encrypted file; the steps that open
  // it report it with their own codes.
  if (files.GetFileAttributes(file, &attributes) != kErrorSuccess ||
      (attributes & kFileAttributeEncrypted) == 0) {
    return kErrorSuccess;
  }
  WinError error = files.DecryptFile(file);
  if (error != kErrorSuccess) return error;
  // A decryption that reports success but leaves the attribute would leave
  // the sectors unreadable before Windows runs.
  error = files.GetFileAttributes(file, &attributes);
  if (error != kErrorSuccess) return error;
  return (attributes & kFileAttributeEncrypted) ? kErrorDecryptionFailed : kErrorSuccess;
}

FileInfo::~FileInfo() = default;

// Returns true with *first and *last as sectors counted from the start of the disk. They are
// written only on success, whereas *fragments is always set: 1 until the run list has been
// fetched, then the number of runs. The range spans from the first run's start to the last run's
// end, so it describes the file alone only when *fragments is 1.
bool FileInfo::GetFileInfo(Platform& platform, std::u16string_view path, std::uint64_t* first,
                           std::uint64_t* last, std::uint32_t* fragments) {
  *fragments = 1;
  if (OpenPartitionInfo(platform, path.substr(0, 2)) != 0) {
    DeleteCurrentPartitionInfo();
    return false;
  }
  const std::uint64_t partitionStart = CurrentPartitionInfo()->partitionStartSector;
  bool located = false;
  {
    // CNTDefrag holds the file open without sharing, so the caller must have closed its own
    // handles first. The inner scope ends that hold before the partition info, which
    // ClusterToSector depends on, is deleted.
    CNTDefrag defrag(platform, path);
    ClusterRun runs;
    if (defrag.GetFileClusters(runs) == kOk) {
      const ClusterRun* lastRun = &runs;
      while (lastRun->next) lastRun = lastRun->next.get();
      *fragments = CountRuns(runs);
      // A file without clusters, or one that begins or ends in a run that
      // is not on disk, has no sector range to give.
      if (SumClusters(runs) != 0 && runs.lcn != kUnallocatedLcn &&
          lastRun->lcn != kUnallocatedLcn) {
        std::uint64_t sector = 0;
        defrag.ClusterToSector(runs.lcn, &sector);
        *first = sector + partitionStart;
        // Converts the cluster just past the last run and steps back one sector, which gives the
        // final sector of the last cluster. With 8 sectors per cluster and cluster 0 at sector 0,
        // a run of 5 clusters at 100 converts 105 to 840, so the last sector is 839.
        defrag.ClusterToSector(lastRun->lcn + lastRun->count, &sector);
        *last = sector - 1 + partitionStart;
        located = true;
      }
    }
  }
  DeleteCurrentPartitionInfo();
  return located;
}

bool PadToCluster(Platform& platform, std::u16string_view path) {
  DiskFreeSpace space;
  if (platform.files().GetDiskFreeSpace(RootOf(path), &space) != kErrorSuccess) return false;
  const std::uint64_t clusterSize =
      static_cast<std::uint64_t>(space.sectorsPerCluster) * space.bytesPerSector;
  if (clusterSize == 0) return false;

  std::uint64_t size = 0;
  {
    // The size is first read through a read-only handle, so a file already on a boundary, an empty
    // one included, succeeds without being opened for writing.
    ScopedHandle file(platform.handles());
    if (!OpenForReading(platform, path, file) ||
        platform.files().SetFilePointer(file.get(), 0, kFileEnd, &size) != kErrorSuccess) {
      return false;
    }
  }
  if (size % clusterSize == 0) return true;

  // "a+b": read and write, every write at the end.
  ScopedHandle file(platform.handles());
  if (platform.files().CreateFile(std::u16string(path), kGenericRead | kGenericWrite,
                                  kFileShareRead | kFileShareWrite, kOpenExisting,
                                  kFileAttributeNormal, file.receive()) != kErrorSuccess) {
    return false;
  }
  std::uint64_t end = 0;
  // This also leaves the file pointer at the end, where the zeros must go; a fresh handle starts
  // at 0 and would overwrite the file's beginning.
  if (platform.files().SetFilePointer(file.get(), 0, kFileEnd, &end) != kErrorSuccess) return false;
  std::vector<std::uint8_t> zeros;
  try {
    // With 4096-byte clusters and an end of 10000, the remainder is 1808, so 2288 zeros bring the
    // file to 12288, three clusters.
    zeros.assign(static_cast<std::size_t>(clusterSize - end % clusterSize), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A short append leaves the file off a cluster boundary: that is a failure.
  return WriteFully(platform.files(), file.get(), zeros.data(), zeros.size());
}

std::uint32_t GetBootRecordSize(Platform& platform, std::u16string_view path) {
  ScopedHandle file(platform.handles());
  if (!OpenForReading(platform, path, file)) return 0;
  std::uint8_t block[kBootBlockSize];
  // The bound on n keeps kBootBlockSize * (n + 1) within 32 bits.
  for (std::uint32_t n = 0; n < 0xFFFFFFFFu / kBootBlockSize; ++n) {
    std::uint32_t got = 0;
    if (!ReadFully(platform.files(), file.get(), block, kBootBlockSize, &got) ||
        got < kBootBlockSize) {
      return 0;
    }
    // The first block that ends in the signature closes the record and is counted in it: a match
    // at n = 2 gives three blocks. Zero means that no complete block carried it.
    if (block[kBootSignatureOffset] == 0x55 && block[kBootSignatureOffset + 1] == 0xAA) {
      return kBootBlockSize * (n + 1);
    }
  }
  return 0;
}

// Applies the same rule as GetBootRecordSize to an image in memory; a partial block at the end is
// never examined.
std::uint32_t BootRecordSize(std::span<const std::uint8_t> image) {
  for (std::size_t end = kBootBlockSize; end <= image.size() && end <= 0xFFFFFFFFu;
       end += kBootBlockSize) {
    const std::size_t block = end - kBootBlockSize;
    if (image[block + kBootSignatureOffset] == 0x55 && image[block + kBootSignatureOffset + 1] == 0xAA) {
      return static_cast<std::uint32_t>(end);
    }
  }
  return 0;
}

// Answers 0 on failure, which GetCRC32 reports as kUnreadable when given it as the sector size.
std::uint32_t GetSystemSectorSize(Platform& platform) {
  DiskFreeSpace space;
  if (platform.files().GetDiskFreeSpace(u"C:\\", &space) != kErrorSuccess) return 0;
  return space.bytesPerSector;
}

ChecksumResult GetImageCRC32(Platform& platform, std::u16string_view image,
                             std::uint32_t* checksum) {
  const std::uint32_t size = GetBootRecordSize(platform, image);
  if (size == 0) return ChecksumResult::kNoBootRecord;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
  if (!buffer) return ChecksumResult::kOutOfMemory;
  *checksum = kCrc32Start;
  ScopedHandle file(platform.handles());
  if (!OpenForReading(platform, image, file)) return ChecksumResult::kUnreadable;
  std::uint32_t got = 0;
  // The file is opened anew after its size was determined, so a file that has shrunk since then
  // shows up here as a short read.
  if (!ReadFully(platform.files(), file.get(), buffer.get(), size, &got) || got < size) {
    return ChecksumResult::kUnreadable;
  }
  *checksum = Crc32(std::span<const std::uint8_t>(buffer.get(), size));
  return ChecksumResult::kOk;
}

// Chains whole sectors only. With 512-byte sectors, a 1300-byte file contributes two sectors and
// its last 276 bytes are left out, so changes there do not alter the checksum. After a failed open
// or read, *checksum holds kCrc32Start, not a partial chain.
ChecksumResult GetCRC32(Platform& platform, std::u16string_view path, std::uint32_t sectorSize,
                        std::uint32_t* checksum) {
  if (sectorSize == 0) return ChecksumResult::kUnreadable;
  std::unique_ptr<std::uint8_t[]> sector(new (std::nothrow) std::uint8_t[sectorSize]);
  if (!sector) return ChecksumResult::kOutOfMemory;
  std::uint32_t chain = kCrc32Start;
  *checksum = chain;
  ScopedHandle file(platform.handles());
  if (!OpenForReading(platform, path, file)) return ChecksumResult::kUnreadable;
  for (;;) {
    std::uint32_t got = 0;
    if (!ReadFully(platform.files(), file.get(), sector.get(), sectorSize, &got)) {
      return ChecksumResult::kUnreadable;
    }
    if (got < sectorSize) break;
    chain = SectorChainStep(chain, std::span<const std::uint8_t>(sector.get(), sectorSize));
  }
  *checksum = chain;
  return ChecksumResult::kOk;
}

}  // namespace qb::disklayout
