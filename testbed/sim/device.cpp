// The volume device "\\.\C:" and the control calls, passed to the Volume
// that stores C: with their byte buffers as they are.

#include <cstring>

#include "core.h"
#include "text.h"

namespace qb::sim {

namespace {

// Opens volume and disk names as handles and carries out control calls on them. OpenVolume puts a
// VolumeObject into the core, where the later calls look up their handle. DeviceIoControl goes by
// the upper 16 bits of the control code: on a volume handle, codes outside the file system type
// are answered here or by the volume's own DeviceIoControl, and the rest go to Control, which
// NtFsControlFile also uses. Control answers with an NtStatus, which DeviceIoControl turns into a
// WinError. Output is cut to the size of the caller's buffer.
constexpr std::uint32_t kFileDeviceFileSystem = 0x9;
// STORAGE_DEVICE_NUMBER: device type, disk number, partition number.
constexpr std::uint32_t kDeviceNumberSize = 12;

// N of a device name "PhysicalDriveN" (any case, decimal N).
bool PhysicalDriveNumber(const std::u16string& device, std::uint32_t* number) {
  constexpr std::u16string_view kPrefix = u"PHYSICALDRIVE";
  // One to three digits must follow the prefix, so the number stays at or below 999 and cannot
  // overflow. The bare prefix fails.
  if (device.size() <= kPrefix.size() || device.size() > kPrefix.size() + 3) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (NameUpper(device[i]) != kPrefix[i]) return false;
  }
  std::uint32_t n = 0;
  for (std::size_t i = kPrefix.size(); i < device.size(); ++i) {
    if (device[i] < u'0' || device[i] > u'9') return false;
    // For "PhysicalDrive12" n goes 0, 1, 12. Leading zeros pass, so "PhysicalDrive007" is 7.
    n = n * 10 + static_cast<std::uint32_t>(device[i] - u'0');
  }
  *number = n;
  return true;
}

// RtlNtStatusToDosError for the statuses the volumes answer.
WinError ToWinError(NtStatus status) {
  switch (status) {
    case kStatusSuccess: return kErrorSuccess;
    case kStatusBufferOverflow: return kErrorMoreData;
    case kStatusInvalidDeviceRequest: return kErrorInvalidFunction;
    case kStatusBufferTooSmall: return kErrorInsufficientBuffer;
    case kStatusInvalidParameter: return kErrorInvalidParameter;
    case kStatusAccessDenied: return kErrorAccessDenied;
    // Shares its error with kStatusAccessDenied, so only a caller of NtFsControlFile can tell the
    // two apart.
    case kStatusAlreadyCommitted: return kErrorAccessDenied;
    case kStatusInvalidHandle: return kErrorInvalidHandle;
    case kStatusNotSupported: return kErrorNotSupported;
    case kStatusDiskFull: return kErrorDiskFull;
    case kStatusEndOfFile: return kErrorHandleEof;
    case kStatusNoMemory: return kErrorNotEnoughMemory;
    // A status without its own case still reads as a failure.
    default: return kErrorInvalidFunction;
  }
}

// Keeps no state of its own: handles, knobs and the volume all belong to the core, which must
// outlive this object.
class SimDevice : public Device {
 public:
  explicit SimDevice(Core& core) : core_(core) {}

  WinError OpenVolume(const std::u16string& deviceName, std::uint32_t access, std::uint32_t,
                      std::uint32_t, Handle* volume) override {
    std::u16string name = deviceName;
    // With slashes turned round, "//./C:" opens the same volume as "\\.\C:".
    for (auto& c : name) {
      if (c == u'/') c = u'\\';
    }
    // A name shorter than four characters simply compares unequal, so the substr below always
    // starts within the name.
    if (name.compare(0, 4, u"\\\\.\\") != 0) return kErrorFileNotFound;
    const std::u16string device = name.substr(4);
    bool wholeDisk = false;
    // Exactly a letter and a colon: "\\.\C:\" leaves "C:\", which is tried as a disk name and not
    // found.
    if (device.size() == 2 && device[1] == u':') {
      if (NameUpper(device[0]) != u'C') return kErrorFileNotFound;
    } else {
      // The machine has one disk, disk.img, as number systemDisk.
      std::uint32_t number = 0;
      if (!PhysicalDriveNumber(device, &number) || number != core_.knobs.systemDisk) {
        return kErrorFileNotFound;
      }
      wholeDisk = true;
    }
    // Opening a volume or disk for its data needs administrator rights; a
    // handle for queries alone (access 0) does not.
    if (access != 0 && !core_.knobs.administrator) return kErrorAccessDenied;
    *volume = core_.Add(std::make_shared<VolumeObject>(access, wholeDisk));
    return kErrorSuccess;
  }

  WinError FlushFileBuffers(Handle handle) override {
    auto volume = core_.GetAs<VolumeObject>(handle, KernelObject::Kind::kVolume);
    if (!volume) return kErrorInvalidHandle;
    // Needs write access in the handle itself, so one opened for queries or for reading alone is
    // refused.
    if ((volume->access & kGenericWrite) == 0) return kErrorAccessDenied;
    // Every change to disk.img is written through before its call returns.
    return kErrorSuccess;
  }

  WinError DeviceIoControl(Handle handle, std::uint32_t controlCode, const void* input,
                           std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                           std::uint32_t* bytesReturned) override {
    auto object = core_.Get(handle);
    if (!object) return kErrorInvalidHandle;
    // For example 0x900A8 >> 16 is 0x9, a file system request.
    bool fileSystemRequest = (controlCode >> 16) == kFileDeviceFileSystem;
    // A file handle skips this branch whatever the code is, and goes to Control.
    if (object->kind() == KernelObject::Kind::kVolume && !fileSystemRequest) {
      const Knobs& knobs = core_.knobs;
      if (controlCode == kIoctlStorageGetDeviceNumber) {
        if (outputSize < kDeviceNumberSize) return kErrorInsufficientBuffer;
        std::uint8_t answer[kDeviceNumberSize];
        const bool wholeDisk = std::static_pointer_cast<VolumeObject>(object)->wholeDisk;
        // The partition's number on its disk; the disk itself is partition 0.
        const std::uint32_t fields[] = {kFileDeviceDisk, knobs.systemDisk, wholeDisk ? 0u : 1u};
        // Stores each field with its low byte first, whatever the host's byte order: partition 1
        // becomes 01 00 00 00 at offsets 8 to 11.
        for (int f = 0; f < 3; ++f) {
          for (int b = 0; b < 4; ++b) answer[f * 4 + b] = static_cast<std::uint8_t>(fields[f] >> (8 * b));
        }
        std::memcpy(output, answer, kDeviceNumberSize);
        *bytesReturned = kDeviceNumberSize;
        return kErrorSuccess;
      }
      // The MBR form of the partition query knows no GPT partitions.
      if (controlCode == kIoctlDiskGetPartitionInfo && knobs.gptDisk) return kErrorInvalidFunction;
      // A null input gives an empty vector even when inputSize is not zero.
      std::vector<std::uint8_t> in(static_cast<const std::uint8_t*>(input),
                                   static_cast<const std::uint8_t*>(input) + (input ? inputSize : 0));
      std::vector<std::uint8_t> out;
      WinError e = core_.volume->DeviceIoControl(controlCode, in, &out, outputSize);
      // kErrorMoreData comes with a partial answer that must still be copied. Other errors leave
      // the output and *bytesReturned untouched.
      if (e && e != kErrorMoreData) return e;
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), outputSize));
      // Skipped for an empty answer, so output may be null then.
      if (n) std::memcpy(output, out.data(), n);
      *bytesReturned = n;
      return e;
    }
    std::uint32_t information = 0;
    NtStatus status = Control(object, controlCode, input, inputSize, output, outputSize, &information);
    WinError e = ToWinError(status);
    if (status == kStatusSuccess || status == kStatusBufferOverflow) *bytesReturned = information;
    return e;
  }

  NtStatus NtFsControlFile(Handle handle, std::uint32_t controlCode, const void* input,
                           std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                           std::uint32_t* information) override {
    auto object = core_.Get(handle);
    if (!object) return kStatusInvalidHandle;
    return Control(object, controlCode, input, inputSize, output, outputSize, information);
  }

 private:
  // Runs one request against the stored volume. A file handle passes its stored file along, a
  // volume handle passes null, and other kinds of object are refused before any buffer is read.
  NtStatus Control(const std::shared_ptr<KernelObject>& object, std::uint32_t code,
                   const void* input, std::uint32_t inputSize, void* output,
                   std::uint32_t outputSize, std::uint32_t* information) {
    VolumeFile* file = nullptr;
    std::shared_ptr<FileObject> held;
    if (object->kind() == KernelObject::Kind::kFile) {
      held = std::static_pointer_cast<FileObject>(object);
      file = held->file->Stored();
    } else if (object->kind() != KernelObject::Kind::kVolume) {
      return kStatusInvalidHandle;
    }
    std::vector<std::uint8_t> in(static_cast<const std::uint8_t*>(input),
                                 static_cast<const std::uint8_t*>(input) + (input ? inputSize : 0));
    std::vector<std::uint8_t> out;
    // The callback gives the volume bare pointers for handle values found in a request. This list
    // holds their FileObjects until the call is over, even if another thread closes a handle
    // meanwhile.
    std::vector<std::shared_ptr<FileObject>> resolved;
    NtStatus status = core_.volume->FileSystemControl(
        file, code, in, &out, outputSize, [&](std::uint32_t value) -> VolumeFile* {
          auto f = core_.FileByHandleValue(value);
          if (!f) return nullptr;
          resolved.push_back(f);
          return f->file->Stored();
        });
    if (status == kStatusSuccess || status == kStatusBufferOverflow) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), outputSize));
      if (n) std::memcpy(output, out.data(), n);
      *information = n;
    }
    return status;
  }

  Core& core_;
};

}  // namespace

std::unique_ptr<Device> MakeSimDevice(Core& core) { return std::make_unique<SimDevice>(core); }

}  // namespace qb::sim
