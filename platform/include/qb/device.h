// Volume devices and the control calls with their raw byte buffers.
//
// The request and answer buffers have exactly the layouts Windows gives them
// for a 32-bit program (little-endian; for example the 32-byte
// PARTITION_INFORMATION answer of IOCTL_DISK_GET_PARTITION_INFO, or the
// 32-byte FSCTL_MOVE_FILE input with a 32-bit file handle at offset 0). The
// callers build and read them with byte-offset helpers; this port passes them
// through untouched.
#pragma once

#include <cstdint>
#include <string>

#include "qb/handles.h"
#include "qb/win_values.h"

namespace qb {

class Device {
 public:
  virtual ~Device() = default;

  // CreateFileW on a volume device name, "\\.\C:", or on a physical disk,
  // "\\.\PhysicalDrive0". The handle also serves Files::ReadFile and
  // Files::SetFilePointer for raw sector reads from the start of the volume
  // or of the disk (reads must be whole sectors at sector offsets:
  // kErrorInvalidParameter otherwise). Closed with Handles::CloseHandle.
  // *volume untouched on failure; kErrorFileNotFound for a drive or disk
  // that does not exist, kErrorAccessDenied without administrator rights.
  // An access of 0 opens the device for queries only (such as
  // IOCTL_STORAGE_GET_DEVICE_NUMBER).
  virtual WinError OpenVolume(const std::u16string& deviceName,
                              std::uint32_t access, std::uint32_t share,
                              std::uint32_t flagsAndAttributes,
                              Handle* volume) = 0;

  // DeviceIoControl on a volume or file handle: the control code, the input
  // bytes and room for the output. *bytesReturned is how many output bytes
  // were filled; the output buffer is untouched when the call fails.
  // A code the device does not serve: kErrorInvalidFunction (1).
  // A too small output: kErrorInsufficientBuffer, or kErrorMoreData when the
  // first part was filled (as Windows does for list-shaped answers).
  // Left out under Wine (DeviceContract.TheVolumeDeviceAnswersForAFat32Volume):
  //   Wine has no volume control calls (IOCTL_DISK_GET_PARTITION_INFO
  //   answers 50, not supported), and its C: is a host folder, no FAT32
  //   volume with sectors to read.
  virtual WinError DeviceIoControl(Handle handle, std::uint32_t controlCode,
                                   const void* input, std::uint32_t inputSize,
                                   void* output, std::uint32_t outputSize,
                                   std::uint32_t* bytesReturned) = 0;

  // FlushFileBuffers on a volume handle opened for writing: every cached
  // change of the volume's files is written to its disk before the call
  // returns. kErrorAccessDenied on a handle without write access.
  virtual WinError FlushFileBuffers(Handle volume) = 0;

  // NtFsControlFile (synchronous: no event, no APC) on a volume or file
  // handle. Returns the NTSTATUS; kStatusBufferOverflow (80000005h) means
  // the output holds the first part of the answer. *information is the I/O
  // status block's Information field (the output bytes filled); it is set
  // whenever the status is a success or kStatusBufferOverflow.
  // An unknown control code: kStatusInvalidDeviceRequest. The Win32 adapter
  // looks the call up in ntdll.dll; when it is missing the answer is
  // kStatusProcedureNotFound.
  virtual NtStatus NtFsControlFile(Handle handle, std::uint32_t controlCode,
                                   const void* input, std::uint32_t inputSize,
                                   void* output, std::uint32_t outputSize,
                                   std::uint32_t* information) = 0;
};

}  // namespace qb
