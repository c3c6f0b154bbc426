/*
 * Wraps the registry calls for keys and values. The API functions return their error code
 * directly, so it is passed on without GetLastError, and outputs are written only on success.
 * OpenKey and CreateKey hand out keys that the caller gives back through CloseKey. DeleteKey goes
 * through DeleteRegistryKey, which picks its API function at run time.
 */
#include "ports.h"
#include "registry_view.h"

namespace qb::win32 {
namespace {

using RegDeleteKeyExFunction = LONG(WINAPI*)(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired,
                                             DWORD Reserved);

// RegDeleteKeyExW exists from Windows XP x64 and Vista on; on older 32-bit
// Windows there is only one view and RegDeleteKeyW serves.
RegDeleteKeyExFunction LookUpRegDeleteKeyEx() {
  // GetModuleHandleW adds no reference to the library, so there is nothing to release afterwards.
  HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll");
  if (advapi == nullptr) return nullptr;
  // GetProcAddress yields a generic function pointer, or null where the export is absent. The
  // alias must match the real signature and WINAPI convention, or the call would upset the stack
  // on 32-bit x86.
  return reinterpret_cast<RegDeleteKeyExFunction>(
      reinterpret_cast<void*>(::GetProcAddress(advapi, "RegDeleteKeyExW")));
}

}  // namespace

// The access mask may also carry a view flag such as KEY_WOW64_64KEY, which decides the view
// searched on 64-bit Windows.
WinError Win32Registry::OpenKey(RegKey parent, const std::u16string& subKey,
                                std::uint32_t access, RegKey* key) {
  HKEY opened = nullptr;
  LONG result = ::RegOpenKeyExW(K(parent), W(subKey), /*ulOptions=*/0, access, &opened);
  if (result != ERROR_SUCCESS) return static_cast<WinError>(result);
  *key = RegKey(reinterpret_cast<std::uintptr_t>(opened));
  return 0;
}

// Opens the key if it exists already; the disposition tells the two cases apart, and may be null
// when the caller does not care.
WinError Win32Registry::CreateKey(RegKey parent, const std::u16string& subKey,
                                  std::uint32_t options, std::uint32_t access, RegKey* key,
                                  std::uint32_t* disposition) {
  HKEY created = nullptr;
  DWORD how = 0;
  LONG result = ::RegCreateKeyExW(K(parent), W(subKey), /*Reserved=*/0, /*lpClass=*/nullptr,
                                  options, access, /*lpSecurityAttributes=*/nullptr, &created,
                                  &how);
  if (result != ERROR_SUCCESS) return static_cast<WinError>(result);
  *key = RegKey(reinterpret_cast<std::uintptr_t>(created));
  if (disposition) *disposition = how;
  return 0;
}

WinError Win32Registry::CloseKey(RegKey key) {
  return static_cast<WinError>(::RegCloseKey(K(key)));
}

// The bytes are stored as given, so text types must bring their own terminator: "ab" as REG_SZ is
// the six bytes 61 00 62 00 00 00.
WinError Win32Registry::SetValue(RegKey key, const std::u16string& name, std::uint32_t type,
                                 const std::vector<std::uint8_t>& data) {
  return static_cast<WinError>(::RegSetValueExW(K(key), W(name), /*Reserved=*/0, type,
                                                data.data(),
                                                static_cast<DWORD>(data.size())));
}

// A value longer than maximumSize fails with ERROR_MORE_DATA and leaves the outputs alone; there
// is no retry with a larger buffer.
WinError Win32Registry::QueryValue(RegKey key, const std::u16string& name, std::uint32_t* type,
                                   std::vector<std::uint8_t>* data,
                                   std::uint32_t maximumSize) {
  // One byte at least keeps the pointer non-null. With a null pointer the call would only report
  // the size and succeed, even for a value over a limit of 0.
  std::vector<std::uint8_t> buffer(maximumSize ? maximumSize : 1);
  DWORD size = maximumSize;
  DWORD valueType = 0;
  LONG result = ::RegQueryValueExW(K(key), W(name), /*lpReserved=*/nullptr, &valueType,
                                   buffer.data(), &size);
  if (result != ERROR_SUCCESS) return static_cast<WinError>(result);
  // The call has replaced size by the bytes stored: with a limit of 1024, a REG_DWORD shrinks the
  // buffer to 4.
  buffer.resize(size);
  *data = std::move(buffer);
  if (type) *type = valueType;
  return 0;
}

WinError Win32Registry::DeleteValue(RegKey key, const std::u16string& name) {
  return static_cast<WinError>(::RegDeleteValueW(K(key), W(name)));
}

WinError DeleteRegistryKey(RegKey parent, const std::u16string& subKey, std::uint32_t viewFlags,
                           bool lookUpDeleteKeyEx) {
  // Looked up on the first call and kept for the life of the process, even when the caller asks
  // for the other path.
  static const RegDeleteKeyExFunction deleteKeyEx = LookUpRegDeleteKeyEx();
  if (lookUpDeleteKeyEx && deleteKeyEx) {
    return static_cast<WinError>(deleteKeyEx(K(parent), W(subKey), viewFlags, /*Reserved=*/0));
  }
  // The one view there is: the view flags have nothing to choose.
  return static_cast<WinError>(::RegDeleteKeyW(K(parent), W(subKey)));
}

// Both API functions refuse a key that still has subkeys, so a tree must be deleted from the
// leaves up.
WinError Win32Registry::DeleteKey(RegKey parent, const std::u16string& subKey,
                                  std::uint32_t viewFlags) {
  return DeleteRegistryKey(parent, subKey, viewFlags, /*lookUpDeleteKeyEx=*/true);
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. Deleting keys on the way shifts the
// later ones down.
WinError Win32Registry::EnumKey(RegKey key, std::uint32_t index, std::u16string* name) {
  // Key names are at most 255 characters.
  wchar_t buffer[256];
  // Going in, the length includes room for the terminator; coming back, it leaves the terminator
  // out, so a 255-character name just fits.
  DWORD length = 256;
  LONG result = ::RegEnumKeyExW(K(key), index, buffer, &length, /*lpReserved=*/nullptr,
                                /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                                /*lpftLastWriteTime=*/nullptr);
  if (result != ERROR_SUCCESS) return static_cast<WinError>(result);
  *name = U(buffer, length);
  return 0;
}

WinError Win32Registry::EnumValue(RegKey key, std::uint32_t index, std::u16string* name,
                                  std::uint32_t* type) {
  // Value names are at most 16,383 characters.
  std::vector<wchar_t> buffer(16384);
  DWORD length = static_cast<DWORD>(buffer.size());
  DWORD valueType = 0;
  // Null data pointers ask for the name and type alone, so a large value costs nothing extra;
  // QueryValue fetches the data.
  LONG result = ::RegEnumValueW(K(key), index, buffer.data(), &length, /*lpReserved=*/nullptr,
                                &valueType, /*lpData=*/nullptr, /*lpcbData=*/nullptr);
  if (result != ERROR_SUCCESS) return static_cast<WinError>(result);
  *name = U(buffer.data(), length);
  if (type) *type = valueType;
  return 0;
}

}  // namespace qb::win32
