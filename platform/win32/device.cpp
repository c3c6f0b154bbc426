/*
 * Passes volume and file-system control requests on to Windows, with two styles of answer.
 * Opening, DeviceIoControl and flushing return Win32 error codes, 0 meaning success, while the
 * native call returns a signed status that can be a warning and still come with data. OpenVolume
 * hands its handle to the caller, and nothing here closes it.
 */
#include "ports.h"

namespace qb::win32 {
namespace {

// IO_STATUS_BLOCK, declared here so the adapter needs no driver headers.
struct IoStatusBlock {
  // The pointer member gives the union pointer size, so Information sits at offset 8 in a 64-bit
  // build, where the system writes it.
  union {
    LONG Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};

using NtFsControlFileFunction = LONG(NTAPI*)(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine,
                                             PVOID ApcContext, IoStatusBlock* IoStatus,
                                             ULONG FsControlCode, PVOID InputBuffer,
                                             ULONG InputBufferLength, PVOID OutputBuffer,
                                             ULONG OutputBufferLength);

// This value is positive, so a plain test for result >= 0 would take an unfinished request for a
// success.
constexpr LONG kStatusPending = 0x00000103;

NtFsControlFileFunction LookUpNtFsControlFile() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<NtFsControlFileFunction>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtFsControlFile")));
}

}  // namespace

WinError Win32Device::OpenVolume(const std::u16string& deviceName, std::uint32_t access,
                                 std::uint32_t share, std::uint32_t flagsAndAttributes,
                                 Handle* volume) {
  HANDLE handle = ::CreateFileW(W(deviceName), access, share, /*lpSecurityAttributes=*/nullptr,
                                OPEN_EXISTING, flagsAndAttributes, /*hTemplateFile=*/nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null; the caller's handle is then
  // left unwritten.
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  *volume = FromH(handle);
  return 0;
}

WinError Win32Device::DeviceIoControl(Handle handle, std::uint32_t controlCode,
                                      const void* input, std::uint32_t inputSize, void* output,
                                      std::uint32_t outputSize, std::uint32_t* bytesReturned) {
  // Without an OVERLAPPED structure Windows requires a place for the count, so a local one stands
  // in when the caller passes null.
  DWORD returned = 0;
  if (!::DeviceIoControl(H(handle), controlCode, const_cast<void*>(input), inputSize, output,
                         outputSize, &returned, /*lpOverlapped=*/nullptr)) {
    WinError error = ::GetLastError();
    // For list-shaped answers Windows fills the first part and says so.
    if (error == ERROR_MORE_DATA && bytesReturned) *bytesReturned = returned;
    return error;
  }
  if (bytesReturned) *bytesReturned = returned;
  return 0;
}

WinError Win32Device::FlushFileBuffers(Handle volume) {
  return LastErrorUnless(::FlushFileBuffers(H(volume)));
}

NtStatus Win32Device::NtFsControlFile(Handle handle, std::uint32_t controlCode,
                                      const void* input, std::uint32_t inputSize, void* output,
                                      std::uint32_t outputSize, std::uint32_t* information) {
  // Looked up on the first call only; a failed lookup is remembered too, and every later call then
  // gives the same answer.
  static const NtFsControlFileFunction call = LookUpNtFsControlFile();
  if (call == nullptr) return kStatusProcedureNotFound;
  IoStatusBlock status{};
  LONG result = call(H(handle), /*Event=*/nullptr, /*ApcRoutine=*/nullptr,
                     /*ApcContext=*/nullptr, &status, controlCode, const_cast<void*>(input),
                     inputSize, output, outputSize);
  if (result == kStatusPending) {
    // Only a handle opened for overlapped use answers "pending"; the call
    // is complete once the handle is signalled.
    ::WaitForSingleObject(H(handle), INFINITE);
    // The first result only said the request was queued; its final status is in the block.
    result = status.Status;
  }
  // Errors and warnings are negative. Buffer overflow is a warning that comes with partial data,
  // so its byte count is passed on as well; after other negative results the caller's count stays
  // unchanged.
  if ((result >= 0 || result == kStatusBufferOverflow) && information) {
    *information = static_cast<std::uint32_t>(status.Information);
  }
  return result;
}

}  // namespace qb::win32
