// Where a file lies on a simulated machine's disk image, read with the FAT
// library.
#include <filesystem>

#include "fat/device.h"
#include "fat/mbr.h"
#include "fat/volume.h"
#include "installer/tests/machine_fixture.h"

namespace qb::installer::testing {

// Follows the disk image down to the file: partition entry 0, a slice over that partition, the FAT
// volume in it, then the file's cluster runs. A step that fails, or a file without clusters, gives
// nullopt. ClusterToSector counts from the volume's start, so the partition's first sector is
// added for absolute sectors.
std::optional<DiskLocation> LocateOnDisk(const std::string& machineDir, const std::u16string& path) {
  const std::string image = machineDir + "/disk.img";
  if (!std::filesystem::exists(image)) return std::nullopt;
  auto disk = fat::FileDevice::Open(image, fat::FileDevice::Access::read_only);
  if (!disk) return std::nullopt;
  auto table = fat::ReadPartitionTable(*disk.value());
  if (!table) return std::nullopt;
  const fat::PartitionEntry& partition = table.value()[0];
  fat::SliceDevice slice(*disk.value(), partition.firstSector, partition.sectorCount);
  auto volume = fat::Volume::Open(slice);
  if (!volume) return std::nullopt;
  // The volume's own path: without the drive.
  auto runs = volume.value().ClusterRuns(path.substr(2));
  if (!runs || runs.value().empty()) return std::nullopt;
  const fat::Run& first = runs.value().front();
  const fat::Run& last = runs.value().back();
  DiskLocation location;
  location.firstSector = partition.firstSector + volume.value().ClusterToSector(first.firstCluster);
  // Last sector of the last run's last cluster. Runs are in file order, so this is an unbroken
  // range from firstSector only when runs is 1.
  location.lastSector = partition.firstSector +
                        volume.value().ClusterToSector(last.firstCluster + last.count - 1) +
                        volume.value().geometry().sectorsPerCluster - 1;
  location.runs = runs.value().size();
  return location;
}

}  // namespace qb::installer::testing
