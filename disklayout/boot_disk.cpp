/*
 * Finds the physical disk and the start of a volume's partition, and reads raw sectors back from a
 * disk. Questions about a volume go to its "\\.\X:" device, sector reads to "\\.\PhysicalDriveN",
 * with N as GetVolumeDiskNumber gives it. Sector numbers count from the start of the disk, not of
 * the partition. No state is kept between calls, since each opens its own handle. After files were
 * written, FlushVolume has to come before ReadDiskSectors, or the raw disk may still hold the old
 * contents.
 */
#include "disklayout/boot_disk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/little_endian.h"
#include "disklayout/partition_info.h"

namespace qb::disklayout {
namespace {

// The longest range read back: the DOS image and the emulator are a small
// part of it.
constexpr std::uint64_t kMaxReadBytes = std::uint64_t{64} << 20;
// Bytes per read request, and the buffer's alignment: raw disk reads want
// whole sectors into a buffer aligned as the device requires, which a page
// boundary satisfies on every disk.
constexpr std::uint32_t kReadChunk = 64 * 1024;
constexpr std::uintptr_t kBufferAlignment = 4096;

// "\\.\C:" for a drive text that starts with the letter.
std::u16string VolumeDevice(std::u16string_view drive) {
  std::u16string device = u"\\\\.\\";
  if (!drive.empty()) device += drive[0];
  device += u':';
  return device;
}

std::u16string PhysicalDrive(std::uint32_t disk) {
  std::u16string device = u"\\\\.\\PhysicalDrive";
  // The decimal digits are ASCII, so widening each char gives correct UTF-16: disk 12 becomes
  // "\\.\PhysicalDrive12".
  for (char c : std::to_string(disk)) device += static_cast<char16_t>(c);
  return device;
}

}  // namespace

WinError GetVolumeDiskNumber(Platform& platform, std::u16string_view drive, std::uint32_t* disk) {
  ScopedHandle volume(platform.handles());
  // The query needs no access to the volume's data.
  WinError error = platform.device().OpenVolume(VolumeDevice(drive), /*access=*/0,
                                                kFileShareRead | kFileShareWrite,
                                                kFileAttributeNormal, volume.receive());
  if (error != kErrorSuccess) return error;
  std::array<std::uint8_t, kDeviceNumberSize> answer{};
  std::uint32_t returned = 0;
  error = platform.device().DeviceIoControl(volume.get(), kIoctlStorageGetDeviceNumber,
                                            /*input=*/nullptr, /*inputSize=*/0, answer.data(),
                                            kDeviceNumberSize, &returned);
  if (error != kErrorSuccess) return error;
  // The length is tested first, so the type is looked at only in a complete answer and not in the
  // zeros the array began with.
  if (returned < kDeviceNumberSize || Load32(answer.data(), kDeviceNumberType) != kFileDeviceDisk) {
    return kErrorNotSupported;
  }
  *disk = Load32(answer.data(), kDeviceNumberDisk);
  return kErrorSuccess;
}

WinError QueryPartitionInfo(Platform& platform, std::u16string_view drive,
                            std::uint64_t* startingOffset) {
  ScopedHandle volume(platform.handles());
  // Unlike the device number query, this request needs a handle with read access.
  WinError error = platform.device().OpenVolume(VolumeDevice(drive), kGenericRead,
                                                kFileShareRead | kFileShareWrite,
                                                kFileAttributeNormal, volume.receive());
  if (error != kErrorSuccess) return error;
  std::array<std::uint8_t, kPartitionInfoSize> answer{};
  std::uint32_t returned = 0;
  error = platform.device().DeviceIoControl(volume.get(), kIoctlDiskGetPartitionInfo,
                                            /*input=*/nullptr, /*inputSize=*/0, answer.data(),
                                            kPartitionInfoSize, &returned);
  if (error != kErrorSuccess) return error;
  if (startingOffset) {
    // The length matters only to a caller that wants the offset; without one, the call just tells
    // whether the request succeeds. The 8 is the size of the 64-bit field.
    if (returned < kPartitionStartingOffset + 8) return kErrorInvalidData;
    *startingOffset = Load64(answer.data(), kPartitionStartingOffset);
  }
  return kErrorSuccess;
}

bool CarriesBitLockerSignature(const std::vector<std::uint8_t>& bootSector) {
  // The signature ends at byte 11. A shorter buffer counts as not carrying it, and the comparison
  // below cannot run past the vector's end.
  if (bootSector.size() < kBitLockerSignatureOffset + kBitLockerSignature.size()) return false;
  return std::equal(kBitLockerSignature.begin(), kBitLockerSignature.end(),
                    bootSector.begin() + kBitLockerSignatureOffset,
                    [](char expected, std::uint8_t byte) { return static_cast<std::uint8_t>(expected) == byte; });
}

WinError FlushVolume(Platform& platform, std::u16string_view drive) {
  ScopedHandle volume(platform.handles());
  // Flushing a volume needs write access to it.
  WinError error = platform.device().OpenVolume(VolumeDevice(drive), kGenericRead | kGenericWrite,
                                                kFileShareRead | kFileShareWrite,
                                                kFileAttributeNormal, volume.receive());
  if (error != kErrorSuccess) return error;
  // On a volume handle this flushes the whole volume, not just one file.
  return platform.device().FlushFileBuffers(volume.get());
}

WinError ReadDiskSectors(Platform& platform, std::uint32_t disk, std::uint64_t first,
                         std::uint64_t last, std::vector<std::uint8_t>* bytes) {
  // 64 MiB are 131,072 sectors. The difference is one less than the count, so a range of exactly
  // 131,072 sectors still passes. Comparing before the 1 is added keeps a huge range from wrapping
  // round to a small one.
  if (last < first || last - first >= kMaxReadBytes / kBiosSectorSize) {
    return kErrorInvalidParameter;
  }
  const std::uint64_t total = (last - first + 1) * kBiosSectorSize;
  ScopedHandle device(platform.handles());
  WinError error = platform.device().OpenVolume(PhysicalDrive(disk), kGenericRead,
                                                kFileShareRead | kFileShareWrite,
                                                kFileAttributeNormal, device.receive());
  if (error != kErrorSuccess) return error;
  Files& files = platform.files();
  std::uint64_t position = 0;
  // A raw disk is addressed in bytes: sector 63 is at byte 32,256.
  error = files.SetFilePointer(device.get(), static_cast<std::int64_t>(first * kBiosSectorSize),
                               kFileBegin, &position);
  if (error != kErrorSuccess) return error;

  // One page more than a chunk, so that an aligned chunk fits wherever the allocation happens to
  // begin.
  std::unique_ptr<std::uint8_t[]> storage(new (std::nothrow)
                                              std::uint8_t[kReadChunk + kBufferAlignment]);
  if (!storage) return kErrorNotEnoughMemory;
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(storage.get());
  // Steps up to the next page boundary: an address 16 bytes past one moves by 4080. The outer
  // remainder turns a full step of 4096 into 0 when the address is aligned already.
  std::uint8_t* chunk = storage.get() + ((kBufferAlignment - raw % kBufferAlignment) % kBufferAlignment);

  std::vector<std::uint8_t> read;
  try {
    // Reserving everything here keeps the insert in the loop from allocating, so running out of
    // memory is met in this one place.
    read.reserve(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
  while (read.size() < total) {
    // Both values are multiples of 512, so requests stay in whole sectors as long as the reads do.
    // 2880 sectors, 1,474,560 bytes, take 22 full chunks and one of 32,768 bytes.
    const std::uint32_t want =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadChunk, total - read.size()));
    std::uint32_t got = 0;
    error = files.ReadFile(device.get(), chunk, want, &got);
    if (error != kErrorSuccess) return error;
    // A read that succeeds with no bytes means the end of the disk; going on would repeat it for
    // ever.
    if (got == 0) return kErrorHandleEof;
    read.insert(read.end(), chunk, chunk + got);
  }
  *bytes = std::move(read);
  return kErrorSuccess;
}

}  // namespace qb::disklayout
