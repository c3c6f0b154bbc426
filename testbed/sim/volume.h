// The storage behind the simulated drive C:.
//
// The simulated Files and Device adapters keep Windows' rules (paths, case,
// sharing, read-only checks, error codes) and ask a Volume only to store:
// directories, files with their bytes, attributes and short names, and, for
// a volume on a disk image, its sectors and cluster layout. C: is the FAT32
// partition of the machine's disk.img (fat_volume.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qb/files.h"
#include "qb/win_values.h"

namespace qb::sim {

// Components below the volume's root; empty for the root itself.
using VolumePath = std::vector<std::u16string>;

struct VolumeEntry {
  std::u16string name;       // the long name, as stored
  std::u16string shortName;  // the 8.3 name, as stored ("LOADQB.BIN", "HDVAUL~1")
  std::uint32_t attributes = 0;  // with kFileAttributeDirectory for folders; never Normal
  std::uint64_t size = 0;
};

// The bytes of one open file.
class VolumeFile {
 public:
  virtual ~VolumeFile() = default;
  // Reads up to `size` bytes at `offset`; *bytesRead = 0 at or past the end.
  virtual WinError Read(std::uint64_t offset, void* buffer, std::uint32_t size,
                        std::uint32_t* bytesRead) = 0;
  // Writes at `offset`, growing the file as needed (kErrorDiskFull when the
  // volume has no room).
  virtual WinError Write(std::uint64_t offset, const void* data, std::uint32_t size) = 0;
  virtual WinError GetSize(std::uint64_t* size) = 0;
  // Truncates or extends (with zeros).
  virtual WinError SetSize(std::uint64_t size) = 0;
  // The volume's own file under any view laid over it, for the requests
  // that work on clusters rather than bytes.
  virtual VolumeFile* Stored() { return this; }
};

class Volume {
 public:
  virtual ~Volume() = default;

  // Names are matched without regard to case (qb::EqualsIgnoreNameCase); the
  // answers carry the names as stored. A missing last component is
  // kErrorFileNotFound, a missing or non-folder component on the way
  // kErrorPathNotFound.
  virtual WinError Lookup(const VolumePath& path, VolumeEntry* entry) = 0;
  // The entries of a folder, in the order the volume keeps them, without
  // "." and "..".
  virtual WinError List(const VolumePath& folder, std::vector<VolumeEntry>* entries) = 0;

  // Creates a folder or an empty file (attributes without the directory
  // bit) whose parent exists and whose name is free; the volume generates
  // the short name. kErrorAlreadyExists when the name is taken.
  virtual WinError CreateDirectory(const VolumePath& path) = 0;
  virtual WinError CreateFile(const VolumePath& path, std::uint32_t attributes) = 0;
  // Removes a file or an empty folder (kErrorDirNotEmpty otherwise).
  virtual WinError Remove(const VolumePath& path) = 0;
  // Renames or moves an entry (the target's parent must exist, its name
  // must be free).
  virtual WinError Rename(const VolumePath& from, const VolumePath& to) = 0;
  // Stores the attribute bits (the directory bit is kept as it is).
  virtual WinError SetAttributes(const VolumePath& path, std::uint32_t attributes) = 0;
  // Opens a file's bytes.
  virtual WinError OpenFile(const VolumePath& path, bool writable,
                            std::unique_ptr<VolumeFile>* file) = 0;

  virtual WinError GetInformation(VolumeInformation* info) = 0;
  virtual WinError GetFreeSpace(DiskFreeSpace* space) = 0;

  // Raw access through the volume device "\\.\C:": reads whole sectors
  // from the start of the volume. A volume that is not on a disk answers
  // kErrorNotSupported.
  virtual WinError ReadSectors(std::uint64_t byteOffset, void* buffer, std::uint32_t size,
                               std::uint32_t* bytesRead) = 0;
  // The same from the start of the disk that holds the volume, as through
  // "\\.\PhysicalDriveN".
  virtual WinError ReadDiskSectors(std::uint64_t byteOffset, void* buffer, std::uint32_t size,
                                   std::uint32_t* bytesRead) = 0;
  // DeviceIoControl on the volume (IOCTL_DISK_GET_PARTITION_INFO, ...):
  // kErrorInvalidFunction for codes it does not serve.
  virtual WinError DeviceIoControl(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                   std::vector<std::uint8_t>* output,
                                   std::uint32_t outputSize) = 0;
  // A file-system control request, on the volume (`file` null) or on an
  // open file. `resolveFile` turns a file handle value found in a request
  // buffer (FSCTL_MOVE_FILE) into the open file, or null. Answers the
  // NTSTATUS; *output holds what was filled (at most `outputSize` bytes).
  virtual NtStatus FileSystemControl(
      VolumeFile* file, std::uint32_t code, const std::vector<std::uint8_t>& input,
      std::vector<std::uint8_t>* output, std::uint32_t outputSize,
      const std::function<VolumeFile*(std::uint32_t handleValue)>& resolveFile) = 0;
};

class MachineFolder;
class Json;

// The storage of the machine's C:: the FAT32 partition of DIR/disk.img.
std::unique_ptr<Volume> OpenMachineVolume(MachineFolder& machine, const Json& machineJson);

}  // namespace qb::sim
