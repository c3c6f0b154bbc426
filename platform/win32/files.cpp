#include "ports.h"

#include <shlobj.h>

#include <vector>

namespace qb::win32 {
namespace {

void ToFindData(const WIN32_FIND_DATAW& raw, FindData* data) {
  data->attributes = raw.dwFileAttributes;
  data->size = (static_cast<std::uint64_t>(raw.nFileSizeHigh) << 32) | raw.nFileSizeLow;
  data->name = U(raw.cFileName);
  data->alternateName = U(raw.cAlternateFileName);
}

// Calls a Get...W function that reports the length it needs when the buffer
// is too small, until the answer fits. A zero answer is a failure.
template <typename Call>
WinError GrowingCall(Call call, std::u16string* out) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return ::GetLastError();
    if (length < buffer.size()) {
      *out = U(buffer.data(), length);
      return 0;
    }
    buffer.resize(length + 1);
  }
}

}  // namespace

WinError Win32Files::GetFileAttributes(const std::u16string& path, std::uint32_t* attributes) {
  DWORD value = ::GetFileAttributesW(W(path));
  if (value == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  *attributes = value;
  return 0;
}

WinError Win32Files::SetFileAttributes(const std::u16string& path, std::uint32_t attributes) {
  return LastErrorUnless(::SetFileAttributesW(W(path), attributes));
}

WinError Win32Files::CreateDirectory(const std::u16string& path) {
  return LastErrorUnless(::CreateDirectoryW(W(path), /*lpSecurityAttributes=*/nullptr));
}

WinError Win32Files::RemoveDirectory(const std::u16string& path) {
  return LastErrorUnless(::RemoveDirectoryW(W(path)));
}

WinError Win32Files::DeleteFile(const std::u16string& path) {
  return LastErrorUnless(::DeleteFileW(W(path)));
}

WinError Win32Files::CopyFile(const std::u16string& existing, const std::u16string& target,
                              bool failIfExists) {
  return LastErrorUnless(::CopyFileW(W(existing), W(target), failIfExists ? TRUE : FALSE));
}

WinError Win32Files::MoveFileEx(const std::u16string& existing, const std::u16string& target,
                                std::uint32_t flags) {
  // An empty target means "delete", which Windows spells as a null pointer.
  return LastErrorUnless(
      ::MoveFileExW(W(existing), target.empty() ? nullptr : W(target), flags));
}

WinError Win32Files::GetShortPathName(const std::u16string& path, std::u16string* shortPath) {
  return GrowingCall(
      [&](wchar_t* buffer, DWORD size) { return ::GetShortPathNameW(W(path), buffer, size); },
      shortPath);
}

WinError Win32Files::GetFullPathName(const std::u16string& path, std::u16string* fullPath) {
  return GrowingCall(
      [&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(W(path), size, buffer, /*lpFilePart=*/nullptr);
      },
      fullPath);
}

WinError Win32Files::FindFirstFile(const std::u16string& pattern, Handle* find,
                                   FindData* data) {
  WIN32_FIND_DATAW raw{};
  HANDLE handle = ::FindFirstFileW(W(pattern), &raw);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  *find = FromH(handle);
  ToFindData(raw, data);
  return 0;
}

WinError Win32Files::FindNextFile(Handle find, FindData* data) {
  WIN32_FIND_DATAW raw{};
  if (!::FindNextFileW(H(find), &raw)) return ::GetLastError();
  ToFindData(raw, data);
  return 0;
}

WinError Win32Files::FindClose(Handle find) { return LastErrorUnless(::FindClose(H(find))); }

WinError Win32Files::CreateFile(const std::u16string& path, std::uint32_t access,
                                std::uint32_t share, std::uint32_t disposition,
                                std::uint32_t flagsAndAttributes, Handle* file) {
  HANDLE handle = ::CreateFileW(W(path), access, share, /*lpSecurityAttributes=*/nullptr,
                                disposition, flagsAndAttributes, /*hTemplateFile=*/nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  *file = FromH(handle);
  return 0;
}

WinError Win32Files::ReadFile(Handle handle, void* buffer, std::uint32_t size,
                              std::uint32_t* bytesRead) {
  DWORD done = 0;
  if (!::ReadFile(H(handle), buffer, size, &done, /*lpOverlapped=*/nullptr)) {
    return ::GetLastError();
  }
  *bytesRead = done;
  return 0;
}

WinError Win32Files::WriteFile(Handle handle, const void* data, std::uint32_t size,
                               std::uint32_t* bytesWritten) {
  DWORD done = 0;
  if (!::WriteFile(H(handle), data, size, &done, /*lpOverlapped=*/nullptr)) {
    return ::GetLastError();
  }
  *bytesWritten = done;
  return 0;
}

WinError Win32Files::SetFilePointer(Handle file, std::int64_t distance, std::uint32_t method,
                                    std::uint64_t* newPosition) {
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER position;
  if (!::SetFilePointerEx(H(file), move, &position, method)) return ::GetLastError();
  if (newPosition) *newPosition = static_cast<std::uint64_t>(position.QuadPart);
  return 0;
}

WinError Win32Files::GetFileSize(Handle file, std::uint64_t* size) {
  LARGE_INTEGER value;
  if (!::GetFileSizeEx(H(file), &value)) return ::GetLastError();
  *size = static_cast<std::uint64_t>(value.QuadPart);
  return 0;
}

WinError Win32Files::SetEndOfFile(Handle file) { return LastErrorUnless(::SetEndOfFile(H(file))); }

WinError Win32Files::CreateFileMapping(Handle file, std::uint32_t protect,
                                       std::uint64_t maximumSize, Handle* mapping) {
  HANDLE handle = ::CreateFileMappingW(H(file), /*lpFileMappingAttributes=*/nullptr, protect,
                                       static_cast<DWORD>(maximumSize >> 32),
                                       static_cast<DWORD>(maximumSize), /*lpName=*/nullptr);
  // CreateFileMapping answers NULL, not INVALID_HANDLE_VALUE, on failure.
  if (handle == nullptr) return ::GetLastError();
  *mapping = FromH(handle);
  return 0;
}

WinError Win32Files::MapViewOfFile(Handle mapping, std::uint32_t access, std::uint64_t offset,
                                   std::size_t bytes, void** view) {
  void* address = ::MapViewOfFile(H(mapping), access, static_cast<DWORD>(offset >> 32),
                                  static_cast<DWORD>(offset), bytes);
  if (address == nullptr) return ::GetLastError();
  *view = address;
  return 0;
}

WinError Win32Files::UnmapViewOfFile(void* view) {
  return LastErrorUnless(::UnmapViewOfFile(view));
}

WinError Win32Files::GetVolumeInformation(const std::u16string& root, VolumeInformation* info) {
  wchar_t volumeName[MAX_PATH + 1] = {};
  wchar_t fileSystemName[MAX_PATH + 1] = {};
  DWORD serial = 0, maximumComponent = 0, flags = 0;
  if (!::GetVolumeInformationW(W(root), volumeName, MAX_PATH + 1, &serial, &maximumComponent,
                               &flags, fileSystemName, MAX_PATH + 1)) {
    return ::GetLastError();
  }
  info->volumeName = U(volumeName);
  info->serialNumber = serial;
  info->maximumComponentLength = maximumComponent;
  info->fileSystemFlags = flags;
  info->fileSystemName = U(fileSystemName);
  return 0;
}

WinError Win32Files::GetDiskFreeSpace(const std::u16string& root, DiskFreeSpace* space) {
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (!::GetDiskFreeSpaceW(W(root), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
    return ::GetLastError();
  }
  space->sectorsPerCluster = sectorsPerCluster;
  space->bytesPerSector = bytesPerSector;
  space->numberOfFreeClusters = freeClusters;
  space->totalNumberOfClusters = totalClusters;
  return 0;
}

WinError Win32Files::GetCurrentDirectory(std::u16string* path) {
  return GrowingCall(
      [](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); }, path);
}

WinError Win32Files::SetCurrentDirectory(const std::u16string& path) {
  return LastErrorUnless(::SetCurrentDirectoryW(W(path)));
}

WinError Win32Files::GetSystemDirectory(std::u16string* path) {
  return GrowingCall(
      [](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); }, path);
}

WinError Win32Files::GetWindowsDirectory(std::u16string* path) {
  return GrowingCall(
      [](wchar_t* buffer, DWORD size) { return ::GetWindowsDirectoryW(buffer, size); }, path);
}

WinError Win32Files::GetTempPath(std::u16string* path) {
  return GrowingCall([](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); },
                     path);
}

HResult Win32Files::GetCommonAppDataFolder(bool create, std::u16string* path) {
  wchar_t buffer[MAX_PATH] = {};
  int folder = CSIDL_COMMON_APPDATA | (create ? CSIDL_FLAG_CREATE : 0);
  HRESULT result = ::SHGetFolderPathW(/*hwnd=*/nullptr, folder, /*hToken=*/nullptr,
                                      SHGFP_TYPE_CURRENT, buffer);
  if (FAILED(result)) return result;
  *path = U(buffer);
  return result;
}

}  // namespace qb::win32
