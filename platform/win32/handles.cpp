/*
 * Closes, duplicates and waits on kernel handles; the waits return Windows' raw codes, so the
 * caller has to recognise WAIT_FAILED itself.
 */
#include "ports.h"

namespace qb::win32 {

WinError Win32Handles::CloseHandle(Handle handle) {
  return LastErrorUnless(::CloseHandle(H(handle)));
}

WinError Win32Handles::DuplicateHandle(Handle source, bool inheritable, Handle* duplicate) {
  HANDLE copy = nullptr;
  HANDLE self = ::GetCurrentProcess();
  // DUPLICATE_SAME_ACCESS makes Windows ignore the access argument. The copy must be closed
  // separately from the source.
  if (!::DuplicateHandle(self, H(source), self, &copy, /*dwDesiredAccess=*/0,
                         inheritable ? TRUE : FALSE, DUPLICATE_SAME_ACCESS)) {
    return ::GetLastError();
  }
  *duplicate = FromH(copy);
  return 0;
}

std::uint32_t Win32Handles::WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  return ::WaitForSingleObject(H(handle), milliseconds);
}

std::uint32_t Win32Handles::WaitForAnyObject(const std::vector<Handle>& handles,
                                             std::uint32_t milliseconds) {
  std::vector<HANDLE> raw;
  raw.reserve(handles.size());
  for (Handle h : handles) raw.push_back(H(h));
  // The answer is WAIT_OBJECT_0 plus an index into handles, the lowest if several are signalled.
  // Windows accepts 1 to 64 handles; an empty list gives WAIT_FAILED.
  return ::WaitForMultipleObjects(static_cast<DWORD>(raw.size()), raw.data(),
                                  /*bWaitAll=*/FALSE, milliseconds);
}

}  // namespace qb::win32
