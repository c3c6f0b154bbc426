// Drive C: as the FAT32 partition of the machine's disk image.
//
// The image is DIR/disk.img: a master boot record with one FAT32 partition
// (type 0Ch) that is C:. Every operation takes the machine's lock, opens the
// image afresh, does its work and writes it through before it returns, so a
// parent and a child process that use C: at the same time always see each
// other's changes and never a half-written volume.
#pragma once

#include <memory>
#include <string>

#include "sim.h"
#include "volume.h"

namespace qb::sim {

class MachineFolder;

constexpr char kDiskImageFile[] = "disk.img";

// C: on the FAT partition of `image` (the active FAT partition, else the
// first one).
std::unique_ptr<Volume> OpenFatVolume(MachineFolder& machine, const std::string& image);

// Writes a new disk image: the boot record with one partition from
// options.partitionStart to the end of the disk, formatted FAT32 with
// options.bytesPerCluster. Empty text, or what is wrong with the options.
std::string CreateDiskImage(const std::string& image, const DiskOptions& options);

// The sizes CreateDiskImage uses: the whole disk in bytes (options.diskBytes,
// or the partition start plus 260 MiB).
std::uint64_t DiskImageBytes(const DiskOptions& options);

// Shapes the free space of C: as the options ask, after the machine's
// folders exist: leaves it fragmented (options.fragmentFreeSpace) and fills
// it up to options.leaveFreeBytes. Empty text, or what went wrong.
std::string ShapeFreeSpace(const std::string& image, const DiskOptions& options);

}  // namespace qb::sim
