// The file system as the programs see it: paths are Windows paths
// ("C:\KitRoot\QB"), compared without regard to case.
//
// Every call returns 0 (kErrorSuccess) or the Win32 error code that the
// corresponding Windows call leaves in GetLastError. Outputs are untouched
// on failure unless a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qb/handles.h"
#include "qb/win_values.h"

namespace qb {

// One entry of a directory search (WIN32_FIND_DATAW, the fields we use).
struct FindData {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::u16string name;
  // The 8.3 name; empty when `name` already is a valid 8.3 name.
  std::u16string alternateName;
};

struct VolumeInformation {
  std::u16string volumeName;
  std::uint32_t serialNumber = 0;
  std::uint32_t maximumComponentLength = 0;
  std::uint32_t fileSystemFlags = 0;
  std::u16string fileSystemName;  // "FAT32", "NTFS"
};

// One entry of an access list (an ACE), as the programs read it.
struct AccessEntry {
  std::uint8_t type = kAccessAllowedAceType;  // kAccessAllowedAceType, kAccessDeniedAceType, ...
  std::uint8_t flags = 0;                     // kObjectInheritAce, kInheritOnlyAce, kInheritedAce, ...
  std::uint32_t mask = 0;                     // the rights, generic ones as written
  // The SID it names, in string form; empty for the entry types that carry
  // more than a SID (object and callback entries).
  std::u16string sid;
};

// GetDiskFreeSpaceW's four figures.
struct DiskFreeSpace {
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t numberOfFreeClusters = 0;
  std::uint32_t totalNumberOfClusters = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // ---- Names and attributes ----------------------------------------------
  // GetFileAttributesW. kErrorFileNotFound for a missing last component,
  // kErrorPathNotFound for a missing folder on the way.
  // Left out under Wine (FilesContract.AMissingDriveAnswersPathNotFound):
  //   Wine answers kErrorFileNotFound on a drive letter that is not there.
  virtual WinError GetFileAttributes(const std::u16string& path,
                                     std::uint32_t* attributes) = 0;
  // SetFileAttributesW. kFileAttributeNormal clears every attribute; the
  // directory bit of the argument is ignored.
  // Left out under Wine (FilesContract.ClearedAttributesReadBackAsNormal):
  //   a file whose attributes were all cleared reports the archive bit
  //   (20h), not FILE_ATTRIBUTE_NORMAL (80h).
  virtual WinError SetFileAttributes(const std::u16string& path,
                                     std::uint32_t attributes) = 0;
  // CreateDirectoryW (one level). kErrorAlreadyExists (183) when the folder
  // or a file of that name exists, kErrorPathNotFound when the parent is
  // missing.
  virtual WinError CreateDirectory(const std::u16string& path) = 0;
  // RemoveDirectoryW. kErrorDirNotEmpty (145) when anything is left in it.
  virtual WinError RemoveDirectory(const std::u16string& path) = 0;
  // DeleteFileW. kErrorAccessDenied for a read-only file or a folder,
  // kErrorSharingViolation (32) for a file open without FILE_SHARE_DELETE.
  virtual WinError DeleteFile(const std::u16string& path) = 0;
  // CopyFileW. With failIfExists an existing target gives kErrorFileExists
  // (80); an existing read-only or hidden target gives kErrorAccessDenied.
  // The copy takes the source's attributes plus the archive bit.
  // Left out under Wine (FilesContract.CopyRefusesAReadOnlyHiddenTarget):
  //   the tests run as root, and Wine copies over a read-only, hidden
  //   target.
  virtual WinError CopyFile(const std::u16string& existing,
                            const std::u16string& target,
                            bool failIfExists) = 0;
  // DecryptFileW: a file that carries kFileAttributeEncrypted (EFS) stored
  // as plain bytes again, in place or in clusters of its own choosing, so
  // its position must be read afterwards. A file that is not encrypted
  // answers 0 and stays as it is. The file must not be open
  // (kErrorSharingViolation); a read-only one gives kErrorFileReadOnly.
  virtual WinError DecryptFile(const std::u16string& path) = 0;
  // MoveFileExW. With kMoveFileDelayUntilReboot and an empty `target` the
  // file is recorded for deletion at the next restart (that needs
  // administrator rights, else kErrorAccessDenied); nothing else happens now.
  virtual WinError MoveFileEx(const std::u16string& existing,
                              const std::u16string& target,
                              std::uint32_t flags) = 0;
  // GetShortPathNameW: the path with each component replaced by its 8.3
  // name. The path must exist.
  // Left out under Wine (FilesContract.ShortNamesAreGeneratedTheWindowsWay):
  //   Wine makes the short names up from a hash ("HD_V~I0B"), not as
  //   Windows numbers them ("HDVAUL~1").
  virtual WinError GetShortPathName(const std::u16string& path,
                                    std::u16string* shortPath) = 0;
  // GetFullPathNameW: an absolute path, resolved against the current
  // directory; "." and ".." components removed. The path need not exist.
  virtual WinError GetFullPathName(const std::u16string& path,
                                   std::u16string* fullPath) = 0;

  // ---- Searching ------------------------------------------------------------
  // FindFirstFileW. The last component of `pattern` may hold the wildcards
  // "*" and "?" ("*.*" matches every name, with or without a dot). A folder
  // search lists "." and ".." first, as Windows does on FAT. A pattern ending
  // in "\" (a drive root, "C:\") finds nothing: kErrorFileNotFound. No match
  // in an existing folder: kErrorFileNotFound; missing folder:
  // kErrorPathNotFound. *find and *data untouched on failure.
  virtual WinError FindFirstFile(const std::u16string& pattern, Handle* find,
                                 FindData* data) = 0;
  // FindNextFileW. kErrorNoMoreFiles (18) at the end.
  virtual WinError FindNextFile(Handle find, FindData* data) = 0;
  // FindClose.
  virtual WinError FindClose(Handle find) = 0;

  // ---- Handles ---------------------------------------------------------------
  // CreateFileW for files (volumes are opened through Device). `access` is a
  // mask of kGenericRead/kGenericWrite or specific rights, `share` of
  // kFileShare*, `disposition` one of kCreateNew...kTruncateExisting,
  // `flagsAndAttributes` the attributes for a new file plus kFileFlag*.
  // kErrorSharingViolation when the access clashes with another open's
  // sharing; kErrorFileExists for kCreateNew on an existing file;
  // kErrorAccessDenied for write access to a read-only file, for a folder,
  // and for kCreateAlways over a hidden or system file whose attributes the
  // call does not repeat.
  // Left out under Wine (FilesContract.AReadOnlyFileIsNotOpenedForWriting):
  //   the tests run as root, and Wine opens a read-only file for writing.
  // Left out under Wine (FilesContract.CreateAlwaysReplacesAHiddenFileOnlyWithTheAttributeRepeated):
  //   Wine lets kCreateAlways replace a hidden file without the attribute.
  virtual WinError CreateFile(const std::u16string& path, std::uint32_t access,
                              std::uint32_t share, std::uint32_t disposition,
                              std::uint32_t flagsAndAttributes,
                              Handle* file) = 0;
  // ReadFile on a file, a volume or a pipe's read end. *bytesRead = 0 at the
  // end of a file (and the call succeeds). A pipe read waits for data and
  // fails with kErrorBrokenPipe (109) once every write end is closed and the
  // pipe is empty.
  virtual WinError ReadFile(Handle handle, void* buffer, std::uint32_t size,
                            std::uint32_t* bytesRead) = 0;
  // WriteFile. On a pipe whose read end is closed: kErrorNoData (232).
  virtual WinError WriteFile(Handle handle, const void* data,
                             std::uint32_t size,
                             std::uint32_t* bytesWritten) = 0;
  // SetFilePointerEx. `method` is kFileBegin, kFileCurrent or kFileEnd.
  // kErrorNegativeSeek before the start.
  virtual WinError SetFilePointer(Handle file, std::int64_t distance,
                                  std::uint32_t method,
                                  std::uint64_t* newPosition) = 0;
  // GetFileSizeEx.
  virtual WinError GetFileSize(Handle file, std::uint64_t* size) = 0;
  // SetEndOfFile: the size becomes the current position.
  virtual WinError SetEndOfFile(Handle file) = 0;

  // ---- Mappings ------------------------------------------------------------
  // CreateFileMappingW without a name: `protect` kPageReadOnly or
  // kPageReadWrite; a `maximumSize` beyond the file's size grows the file
  // (read-write only); 0 means the file's size (which must not be 0).
  virtual WinError CreateFileMapping(Handle file, std::uint32_t protect,
                                     std::uint64_t maximumSize,
                                     Handle* mapping) = 0;
  // MapViewOfFile: `bytes` = 0 maps from `offset` to the mapping's end.
  // *view untouched on failure.
  virtual WinError MapViewOfFile(Handle mapping, std::uint32_t access,
                                 std::uint64_t offset, std::size_t bytes,
                                 void** view) = 0;
  // UnmapViewOfFile. What was written into a writable view reaches the
  // file by the time this returns.
  virtual WinError UnmapViewOfFile(void* view) = 0;

  // ---- Volumes and folders ---------------------------------------------------
  // GetVolumeInformationW for a root such as "C:\" (the trailing "\" is
  // required: kErrorInvalidName without it).
  virtual WinError GetVolumeInformation(const std::u16string& root,
                                        VolumeInformation* info) = 0;
  // GetDiskFreeSpaceW for a root such as "C:\".
  virtual WinError GetDiskFreeSpace(const std::u16string& root,
                                    DiskFreeSpace* space) = 0;
  // GetCurrentDirectoryW: the process's current directory, "C:\" for the
  // root, otherwise without a trailing "\".
  virtual WinError GetCurrentDirectory(std::u16string* path) = 0;
  // SetCurrentDirectoryW for the calling process.
  virtual WinError SetCurrentDirectory(const std::u16string& path) = 0;
  // GetSystemDirectoryW ("C:\WINDOWS\system32").
  virtual WinError GetSystemDirectory(std::u16string* path) = 0;
  // GetWindowsDirectoryW ("C:\WINDOWS").
  virtual WinError GetWindowsDirectory(std::u16string* path) = 0;
  // GetTempPathW, with its trailing "\".
  virtual WinError GetTempPath(std::u16string* path) = 0;
  // SHGetFolderPathW(CSIDL_COMMON_APPDATA [| CSIDL_FLAG_CREATE]): the
  // all-users application-data folder, created first when `create` is set.
  // An HRESULT, as the shell answers.
  virtual HResult GetCommonAppDataFolder(bool create, std::u16string* path) = 0;

  // ---- Owners and access lists ----------------------------------------------
  // Both answer kErrorNotSupported on a volume that keeps no access lists
  // (FAT: GetVolumeInformationW without FS_PERSISTENT_ACLS), which is also
  // what an adapter without them answers.
  //
  // GetNamedSecurityInfoW(OWNER_SECURITY_INFORMATION): the owner of a file
  // or folder as a SID string (kSidAdministrators, kSidLocalSystem, a
  // user's "S-1-5-21-...").
  virtual WinError GetOwner(const std::u16string& path, std::u16string* ownerSid) {
    (void)path;
    (void)ownerSid;
    return kErrorNotSupported;
  }
  // SetNamedSecurityInfoW(DACL | PROTECTED_DACL): the folder's access list
  // becomes Administrators and SYSTEM full control, Users read and execute,
  // each inherited by what is created below it, and nothing is inherited
  // from its parent any more.
  virtual WinError ProtectFolder(const std::u16string& path) {
    (void)path;
    return kErrorNotSupported;
  }
  // SetNamedSecurityInfoW(OWNER_SECURITY_INFORMATION): `ownerSid` (a SID
  // string) becomes the owner. The caller needs WRITE_OWNER on the object
  // (kErrorAccessDenied), and the owner must be one its token may assign:
  // its own account, or a group of the token that may own objects, as
  // Administrators in an administrator's token (else kErrorInvalidOwner).
  virtual WinError SetOwner(const std::u16string& path, const std::u16string& ownerSid) {
    (void)path;
    (void)ownerSid;
    return kErrorNotSupported;
  }
  // GetNamedSecurityInfoW(DACL_SECURITY_INFORMATION): the entries of the
  // object's access list in their order. An object without a list (a NULL
  // DACL, which grants everyone everything) answers one entry that allows
  // Everyone kGenericAll.
  virtual WinError GetAccessList(const std::u16string& path, std::vector<AccessEntry>* entries) {
    (void)path;
    (void)entries;
    return kErrorNotSupported;
  }
};

}  // namespace qb
