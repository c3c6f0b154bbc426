/*
 * Carries file, folder, volume and mapping requests to the Windows API and turns its several ways
 * of signalling failure into one error code, 0 meaning success; only the common data folder
 * answers with an HRESULT. Results are gathered in locals and reach the caller's outputs only on
 * success, apart from the buffer that ReadFile fills directly. Calls that return a path of unknown
 * length share GrowingCall. The owner and access-list methods first ask KeepsAccessLists and
 * refuse with ERROR_NOT_SUPPORTED when it says no.
 */
#include "ports.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

namespace qb::win32 {
namespace {

void ToFindData(const WIN32_FIND_DATAW& raw, FindData* data) {
  data->attributes = raw.dwFileAttributes;
  // The high half is widened before the shift, because a 32-bit value cannot be shifted by 32. A
  // high part of 1 and a low part of 0x10 give 0x100000010.
  data->size = (static_cast<std::uint64_t>(raw.nFileSizeHigh) << 32) | raw.nFileSizeLow;
  data->name = U(raw.cFileName);
  // Windows leaves this name empty when the file has no separate short name.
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
    // On success Windows returns the length without the terminator, and on a short buffer the size
    // with it. Only a value strictly below the buffer size therefore means that the text is
    // complete.
    if (length < buffer.size()) {
      *out = U(buffer.data(), length);
      return 0;
    }
    // With the first buffer of 261 characters, an answer of 300 leads to a buffer of 301, and the
    // next answer of 299 fits. The loop asks again rather than once, as the path may have grown
    // between two calls.
    buffer.resize(length + 1);
  }
}

// Whether the volume of an absolute path "X:\..." keeps access lists.
bool KeepsAccessLists(const std::u16string& path) {
  // Network paths such as "\\server\share" and relative paths stop here and count as having no
  // access lists. For "C:\Data" the volume asked about is "C:\", with the trailing backslash that
  // Windows requires.
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return false;
  const std::u16string root = path.substr(0, 3);
  DWORD flags = 0;
  if (!::GetVolumeInformationW(W(root), /*lpVolumeNameBuffer=*/nullptr, 0, nullptr, nullptr, &flags,
                               /*lpFileSystemNameBuffer=*/nullptr, 0)) {
    // A volume that cannot be queried, such as an empty drive, is treated like one without access
    // lists, and the reason is not passed on.
    return false;
  }
  return (flags & FS_PERSISTENT_ACLS) != 0;
}

// A well-known SID, freed with the object.
class WellKnownSid {
 public:
  // Only the first count of the sub-authorities go into the SID, so second is ignored when count
  // is 1. After a failed allocation get() returns null, which the user of the object has to check.
  WellKnownSid(DWORD first, DWORD second, BYTE count) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!::AllocateAndInitializeSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, &sid_)) {
      sid_ = nullptr;
    }
  }
  ~WellKnownSid() {
    if (sid_) ::FreeSid(sid_);
  }
  // A copy would free the same SID twice.
  WellKnownSid(const WellKnownSid&) = delete;
  WellKnownSid& operator=(const WellKnownSid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

}  // namespace

WinError Win32Files::GetOwner(const std::u16string& path, std::u16string* ownerSid) {
  if (!KeepsAccessLists(path)) return ERROR_NOT_SUPPORTED;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The path is not const in the declaration, but the call only reads it.
  std::wstring name(W(path));
  // owner will point into descriptor and has no memory of its own, so the descriptor must outlive
  // the conversion to text below.
  const DWORD error = ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                              &owner, /*ppsidGroup=*/nullptr, /*ppDacl=*/nullptr,
                                              /*ppSacl=*/nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  LPWSTR text = nullptr;
  // The error is captured here, before the LocalFree calls can change the thread's last error.
  const WinError converted = LastErrorUnless(::ConvertSidToStringSidW(owner, &text));
  if (!converted) *ownerSid = U(text);
  if (text) ::LocalFree(text);
  ::LocalFree(descriptor);
  return converted;
}

// Replaces the folder's whole access list: administrators and the system get full control, users
// may read and execute. Entries that were there before are lost, and the owner stays as it is.
WinError Win32Files::ProtectFolder(const std::u16string& path) {
  if (!KeepsAccessLists(path)) return ERROR_NOT_SUPPORTED;
  // The two numbers after the authority name a group inside the built-in domain, hence a count of
  // 2. The system account needs only one.
  const WellKnownSid administrators(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2);
  const WellKnownSid system(SECURITY_LOCAL_SYSTEM_RID, 0, 1);
  const WellKnownSid users(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 2);
  if (!administrators.get() || !system.get() || !users.get()) return ::GetLastError();
  const struct {
    PSID sid;
    DWORD rights;
  } entries[] = {{administrators.get(), FILE_ALL_ACCESS},
                 {system.get(), FILE_ALL_ACCESS},
                 {users.get(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
  DWORD size = sizeof(ACL);
  for (const auto& entry : entries) {
    // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so that is subtracted before
    // the full SID length is added. With SIDs of 16, 12 and 16 bytes the list takes 8 + 24 + 20 +
    // 24 = 76 bytes.
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(entry.sid);
  }
  // An ACL must be aligned on a DWORD, which a vector of DWORD provides. The size is rounded up to
  // whole elements: 76 bytes make 19.
  std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  PACL acl = reinterpret_cast<PACL>(storage.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) return ::GetLastError();
  for (const auto& entry : entries) {
    // The two inherit flags pass each entry on to files and subfolders. Without them the list
    // would cover the folder alone.
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 entry.rights, entry.sid)) {
      return ::GetLastError();
    }
  }
  std::wstring name(W(path));
  // PROTECTED_DACL_SECURITY_INFORMATION keeps entries of the parent folder from being inherited
  // into this list. The function returns its error directly instead of setting the last error.
  return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 /*psidOwner=*/nullptr, /*psidGroup=*/nullptr, acl,
                                 /*pSacl=*/nullptr);
}

// Windows lets a caller assign an owner other than itself or certain of its own groups only with
// SeRestorePrivilege enabled in its token.
WinError Win32Files::SetOwner(const std::u16string& path, const std::u16string& ownerSid) {
  if (!KeepsAccessLists(path)) return ERROR_NOT_SUPPORTED;
  PSID owner = nullptr;
  // The SID is allocated by Windows and has to be released with LocalFree, whether or not the
  // owner could be set.
  if (!::ConvertStringSidToSidW(W(ownerSid), &owner)) return ::GetLastError();
  std::wstring name(W(path));
  const DWORD error = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                              owner, /*psidGroup=*/nullptr, /*pDacl=*/nullptr,
                                              /*pSacl=*/nullptr);
  ::LocalFree(owner);
  return error;
}

// Lists the entries in the order in which Windows stores them, which matters because access checks
// read them from first to last.
WinError Win32Files::GetAccessList(const std::u16string& path, std::vector<AccessEntry>* entries) {
  if (!KeepsAccessLists(path)) return ERROR_NOT_SUPPORTED;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name(W(path));
  const DWORD error = ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                              /*ppsidOwner=*/nullptr, /*ppsidGroup=*/nullptr, &acl,
                                              /*ppSacl=*/nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  std::vector<AccessEntry> result;
  WinError failure = 0;
  // A missing list is the opposite of an empty one. An empty list grants nobody access and yields
  // no entries here, so the two must not be merged.
  if (acl == nullptr) {
    // No list at all: the system grants every access to everyone.
    result.push_back(AccessEntry{kAccessAllowedAceType, 0, kGenericAll, kSidEveryone});
  } else {
    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(acl, &size, sizeof(size), AclSizeInformation)) failure = ::GetLastError();
    // The first failure ends the loop, including one from GetAclInformation, after which AceCount
    // would mean nothing.
    for (DWORD index = 0; !failure && index < size.AceCount; ++index) {
      void* raw = nullptr;
      if (!::GetAce(acl, index, &raw)) {
        failure = ::GetLastError();
        break;
      }
      // raw points into the list inside descriptor, so whatever is kept has to be copied out
      // before the descriptor is freed.
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      AccessEntry entry;
      entry.type = header->AceType;
      entry.flags = header->AceFlags;
      // Allowed and denied entries share one layout: header, mask, SID.
      entry.mask = static_cast<const ACCESS_ALLOWED_ACE*>(raw)->Mask;
      // Other entry types may place further fields before the SID, so reading one at this offset
      // would be wrong. They are still reported, with sid left at its default.
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(raw)->SidStart);
        LPWSTR text = nullptr;
        if (!::ConvertSidToStringSidW(sid, &text)) {
          failure = ::GetLastError();
          break;
        }
        entry.sid = U(text);
        ::LocalFree(text);
      }
      result.push_back(std::move(entry));
    }
  }
  ::LocalFree(descriptor);
  // The check comes after the descriptor is freed, so both outcomes release it. A list that was
  // read only in part is dropped.
  if (failure) return failure;
  *entries = std::move(result);
  return 0;
}

WinError Win32Files::GetFileAttributes(const std::u16string& path, std::uint32_t* attributes) {
  DWORD value = ::GetFileAttributesW(W(path));
  // INVALID_FILE_ATTRIBUTES also stands for a path that does not exist, so the error code is what
  // tells absence from other failures.
  if (value == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  *attributes = value;
  return 0;
}

WinError Win32Files::SetFileAttributes(const std::u16string& path, std::uint32_t attributes) {
  return LastErrorUnless(::SetFileAttributesW(W(path), attributes));
}

// Creates the last component only: a missing parent gives ERROR_PATH_NOT_FOUND, an existing folder
// ERROR_ALREADY_EXISTS. With null security attributes the folder inherits its access list from the
// parent.
WinError Win32Files::CreateDirectory(const std::u16string& path) {
  return LastErrorUnless(::CreateDirectoryW(W(path), /*lpSecurityAttributes=*/nullptr));
}

// Windows removes only empty folders, so the contents have to be deleted first.
WinError Win32Files::RemoveDirectory(const std::u16string& path) {
  return LastErrorUnless(::RemoveDirectoryW(W(path)));
}

// A read-only file is refused with ERROR_ACCESS_DENIED until SetFileAttributes has cleared that
// attribute.
WinError Win32Files::DeleteFile(const std::u16string& path) {
  return LastErrorUnless(::DeleteFileW(W(path)));
}

WinError Win32Files::CopyFile(const std::u16string& existing, const std::u16string& target,
                              bool failIfExists) {
  return LastErrorUnless(::CopyFileW(W(existing), W(target), failIfExists ? TRUE : FALSE));
}

WinError Win32Files::DecryptFile(const std::u16string& path) {
  return LastErrorUnless(::DecryptFileW(W(path), /*dwReserved=*/0));
}

WinError Win32Files::MoveFileEx(const std::u16string& existing, const std::u16string& target,
                                std::uint32_t flags) {
  // An empty target means "delete", which Windows spells as a null pointer.
  return LastErrorUnless(
      ::MoveFileExW(W(existing), target.empty() ? nullptr : W(target), flags));
}

// The path must exist, because Windows looks up the short names on the volume.
WinError Win32Files::GetShortPathName(const std::u16string& path, std::u16string* shortPath) {
  return GrowingCall(
      [&](wchar_t* buffer, DWORD size) { return ::GetShortPathNameW(W(path), buffer, size); },
      shortPath);
}

// Works on the text and the current directory alone, so success does not show that the path
// exists.
WinError Win32Files::GetFullPathName(const std::u16string& path, std::u16string* fullPath) {
  return GrowingCall(
      [&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(W(path), size, buffer, /*lpFilePart=*/nullptr);
      },
      fullPath);
}

// Starts a search and already delivers its first match. FindNextFile continues from there, and the
// handle must be given to FindClose, not CloseHandle.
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
  // Running out of matches also arrives here, as ERROR_NO_MORE_FILES. That is the normal end of a
  // search.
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
  // CreateFile signals failure with INVALID_HANDLE_VALUE, so a test for null would miss it.
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  *file = FromH(handle);
  return 0;
}

WinError Win32Files::ReadFile(Handle handle, void* buffer, std::uint32_t size,
                              std::uint32_t* bytesRead) {
  DWORD done = 0;
  // The leading :: is needed, since the plain name would find this method itself. Reading at the
  // end of a file succeeds with 0 bytes, which is how a caller recognises the end.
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

// distance is signed, so it can move backwards from the current position or the end. newPosition
// may be null when the caller has no use for it.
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

// Cuts or extends the file at its current pointer, so SetFilePointer has to come first. Windows
// refuses to cut off a part that is still mapped.
WinError Win32Files::SetEndOfFile(Handle file) { return LastErrorUnless(::SetEndOfFile(H(file))); }

WinError Win32Files::CreateFileMapping(Handle file, std::uint32_t protect,
                                       std::uint64_t maximumSize, Handle* mapping) {
  // The size travels as two 32-bit halves: 0x180000000 becomes 1 and 0x80000000. A size of 0 means
  // the current size of the file, and an empty file then fails.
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
  // Windows requires offset to be a multiple of the allocation granularity. With bytes equal to 0
  // the view runs to the end of the mapping.
  void* address = ::MapViewOfFile(H(mapping), access, static_cast<DWORD>(offset >> 32),
                                  static_cast<DWORD>(offset), bytes);
  if (address == nullptr) return ::GetLastError();
  *view = address;
  return 0;
}

WinError Win32Files::UnmapViewOfFile(void* view) {
  return LastErrorUnless(::UnmapViewOfFile(view));
}

// root has to end in a backslash, as in "C:\".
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

// The space has to be multiplied out in 64 bits: 8 sectors of 512 bytes in 2,000,000 free clusters
// are 8,192,000,000 bytes, more than 32 bits hold.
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

// The current directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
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

// The path ends in a backslash, and Windows does not check that the folder exists.
WinError Win32Files::GetTempPath(std::u16string* path) {
  return GrowingCall([](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); },
                     path);
}

HResult Win32Files::GetCommonAppDataFolder(bool create, std::u16string* path) {
  // SHGetFolderPathW is given no buffer size and expects room for MAX_PATH characters.
  wchar_t buffer[MAX_PATH] = {};
  int folder = CSIDL_COMMON_APPDATA | (create ? CSIDL_FLAG_CREATE : 0);
  HRESULT result = ::SHGetFolderPathW(/*hwnd=*/nullptr, folder, /*hToken=*/nullptr,
                                      SHGFP_TYPE_CURRENT, buffer);
  // FAILED is used because an HRESULT can be a success without being 0. The code is handed back
  // unchanged in both cases.
  if (FAILED(result)) return result;
  *path = U(buffer);
  return result;
}

}  // namespace qb::win32
