#include "disklayout/partition_info.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "disklayout/trace.h"
#include "fat/bpb.h"
#include "fat/layout.h"

namespace qb::disklayout {
namespace {

using namespace fat::layout;

CPartitionInfo* g_current = nullptr;

// A FAT of this many sectors or more cannot belong to a volume we place
// files on.
constexpr std::uint32_t kFatSectorsLimit = 0x8000;

std::uint32_t Megabytes(std::uint32_t sectors, std::uint32_t bytesPerSector) {
  const std::uint32_t sectorsPerMegabyte = bytesPerSector == 0 ? 0 : 1048576 / bytesPerSector;
  return sectorsPerMegabyte == 0 ? 0 : sectors / sectorsPerMegabyte;
}

void TraceBootSector(const BootSectorInfo& info) {
  if (!TraceEnabled()) return;
  const std::uint8_t* raw = info.raw.data();
  const fat::BpbFigures bpb = fat::ReadBpbFigures(raw);
  const std::uint32_t bytesPerSector = bpb.bytesPerSector;
  const std::uint32_t sectorsPerCluster = bpb.sectorsPerCluster;
  // The signature (the OEM name field, where NTFS writes its name) is eight
  // bytes without a terminator; text ends at a zero.
  std::string signature(reinterpret_cast<const char*>(raw + kBsOemName), 8);
  signature.resize(std::min(signature.find('\0'), signature.size()));
  const std::uint16_t clusterSize = static_cast<std::uint16_t>(sectorsPerCluster * bytesPerSector);

  if (info.fatBits != 0) {
    Trace("Volume %c: is FAT%d\n", info.driveLetter, static_cast<int>(info.fatBits));
  } else {
    Trace("Volume %c: is NTFS\n", info.driveLetter);
  }
  Trace("File system signature: %s\n", signature);
  Trace("Total sectors = %lu (%lu MB)\n", info.totalSectors,
        Megabytes(info.totalSectors, bytesPerSector));
  Trace("Hidden sectors: %lu\n", bpb.hiddenSectors);
  Trace("Reserved sectors: %u\n", bpb.reservedSectors);
  Trace("FATs: %d * %lu sectors\n", static_cast<int>(bpb.fatCount), info.sectorsPerFat);
  Trace("Number of clusters = %lu\n", info.clusterCount);
  Trace("Cluster size: %u (%u%s KB)\n", clusterSize, clusterSize / 1024,
        clusterSize % 1024 != 0 ? ".5" : "");
  Trace("Root directory: %d entries (%d sectors) at sector %lu\n",
        static_cast<int>(bpb.rootEntries), static_cast<int>(info.rootDirSectors),
        info.rootDirSector);
  Trace("Data sectors = %lu (%lu MB)\n", info.dataSectors,
        Megabytes(info.dataSectors, bytesPerSector));
  Trace("Virtual cluster 0 at sector %lu\n", info.cluster0Sector);
  Trace("First actual data cluster at sector %lu\n", info.firstDataSector);
}

// Leaves only what a failed parse keeps: the raw bytes and the letter.
std::int32_t Unusable(BootSectorInfo& info) {
  const BootSectorInfo kept = info;
  info = BootSectorInfo{};
  info.raw = kept.raw;
  info.driveLetter = kept.driveLetter;
  return kUnusableBootSector;
}

}  // namespace

CPartitionInfo::~CPartitionInfo() = default;

std::int32_t CPartitionInfoNT::ReadDiskFreeSpace() {
  std::u16string root(DriveText());
  root += u":\\";
  DiskFreeSpace space;
  const WinError error = platform_.files().GetDiskFreeSpace(root, &space);
  if (error != kErrorSuccess) return static_cast<std::int32_t>(error);
  bytesPerSector = space.bytesPerSector;
  totalClusters = space.totalNumberOfClusters;
  bytesPerCluster = space.bytesPerSector * space.sectorsPerCluster;
  return 0;
}

std::int32_t CPartitionInfoNT::ReadLayout() {
  if (bytesPerSector == 0) ReadDiskFreeSpace();
  if (bytesPerSector == 0) return kNoFreeSpaceFigures;

  std::u16string device = u"\\\\.\\";
  device += DriveText();
  device += u':';
  Handle volume;
  WinError error = platform_.device().OpenVolume(
      device, kGenericRead, kFileShareRead | kFileShareWrite, /*flagsAndAttributes=*/0, &volume);
  if (error != kErrorSuccess) return static_cast<std::int32_t>(error);
  ScopedHandle closer(platform_.handles(), volume);

  std::array<std::uint8_t, kPartitionInfoSize> partition{};
  std::uint32_t returned = 0;
  error = platform_.device().DeviceIoControl(volume, kIoctlDiskGetPartitionInfo,
                                             /*input=*/nullptr, /*inputSize=*/0, partition.data(),
                                             kPartitionInfoSize, &returned);
  if (error != kErrorSuccess) return static_cast<std::int32_t>(error);
  partitionStartSector = Load64(partition.data(), kPartitionStartingOffset) / bytesPerSector;

  // The parse reads the parameter block from the first 90 bytes, so a
  // buffer never smaller than that keeps it inside, whatever the query said.
  std::vector<std::uint8_t> sector;
  try {
    sector.assign(std::max<std::size_t>(bytesPerSector, kBootSectorRawSize), 0);
  } catch (const std::bad_alloc&) {
    return static_cast<std::int32_t>(kErrorNotEnoughMemory);
  }
  std::uint32_t bytesRead = 0;
  error = platform_.files().ReadFile(volume, sector.data(), bytesPerSector, &bytesRead);
  if (error != kErrorSuccess) return static_cast<std::int32_t>(error);
  // A volume shorter than one sector has no boot sector to read.
  if (bytesRead < bytesPerSector) return static_cast<std::int32_t>(kErrorHandleEof);

  if (ParseBootSector(bootSector, static_cast<char>(drive[0]), sector) != 0) {
    return kUnusableBootSector;
  }
  firstDataSector = bootSector.firstDataSector;
  return 0;
}

std::int32_t OpenPartitionInfo(Platform& platform, std::u16string_view drive) {
  DeleteCurrentPartitionInfo();
  if (drive.empty()) return static_cast<std::int32_t>(kErrorInvalidDrive);
  CPartitionInfoNT* info = new (std::nothrow) CPartitionInfoNT(platform);
  if (info == nullptr) return kOutOfMemory;
  g_current = info;
  info->drive = {drive[0], u'\0'};
  info->ReadDiskFreeSpace();
  return info->ReadLayout();
}

CPartitionInfo* CurrentPartitionInfo() { return g_current; }

void DeleteCurrentPartitionInfo() {
  delete g_current;
  g_current = nullptr;
}

std::int32_t ParseBootSector(BootSectorInfo& info, char letter,
                             std::span<const std::uint8_t> sector) {
  info = BootSectorInfo{};
  std::copy_n(sector.begin(), std::min(sector.size(), kBootSectorRawSize), info.raw.begin());
  info.driveLetter = letter;
  const std::uint8_t* raw = info.raw.data();

  const fat::BpbFigures bpb = fat::ReadBpbFigures(raw);
  const std::uint32_t bytesPerSector = bpb.bytesPerSector;
  const std::uint32_t sectorsPerCluster = bpb.sectorsPerCluster;
  const std::uint32_t fats = bpb.fatCount;

  if (fats != 0) {
    info.sectorsPerFat = bpb.sectorsPerFat;
    if (info.sectorsPerFat == 0 || info.sectorsPerFat >= kFatSectorsLimit) return Unusable(info);
    // Zero sizes would divide by zero below; a data area that starts past
    // the volume's end would count billions of clusters that are not there.
    if (bytesPerSector == 0 || sectorsPerCluster == 0) return Unusable(info);

    info.rootDirSector = fats * info.sectorsPerFat + bpb.reservedSectors;
    info.rootDirSectors = static_cast<std::uint16_t>(bpb.rootDirSectors);
    info.firstDataSector = info.rootDirSector + info.rootDirSectors;
    info.cluster0Sector = info.firstDataSector - 2 * sectorsPerCluster;
    info.totalSectors = bpb.totalSectors;
    if (info.firstDataSector > info.totalSectors) return Unusable(info);
    info.dataSectors = info.totalSectors - info.firstDataSector;
    info.clusterCount = info.dataSectors / sectorsPerCluster;

    info.fatBits = fat::FatBitsOfClusterCount(info.clusterCount);
    if (info.fatBits == 32) {
      info.rootDirSector = FatClusterToSector(info, Load32(raw, kBpb32RootCluster));
      info.rootDirSectors = static_cast<std::uint16_t>(sectorsPerCluster);
    }
  } else if (std::equal(raw + kBsOemName, raw + kBsOemName + 4, "NTFS")) {
    if (sectorsPerCluster == 0) return Unusable(info);
    // NTFS numbers clusters from the volume's first sector: no offset.
    info.totalSectors = static_cast<std::uint32_t>(Load64(raw, kNtfsTotalSectors));
    info.dataSectors = info.totalSectors;
    info.clusterCount = info.totalSectors / sectorsPerCluster;
  }

  TraceBootSector(info);
  return 0;
}

std::uint32_t FatClusterToSector(const BootSectorInfo& info, std::uint32_t cluster) {
  return Load8(info.raw.data(), kBpbSectorsPerCluster) * cluster + info.cluster0Sector;
}

}  // namespace qb::disklayout
