// The Win32 adapter's classes: each one passes its port's calls through to
// the Windows function of the same name and hands back Windows' own result.
#pragma once

#include <string>

#include "qb/platform.h"
#include "win32.h"

namespace qb::win32 {

// Windows' wchar_t is 16 bits wide, so the ports' UTF-16 text can be handed
// over as it is.
inline const wchar_t* W(const std::u16string& text) {
  // The pointer belongs to text and is valid only while that string lives unchanged. Windows reads
  // up to the first null character, so anything after an embedded one is ignored.
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
// Needs terminated text and copies it, so the source may be freed afterwards. Null becomes an
// empty string.
inline std::u16string U(const wchar_t* text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}
// For text whose length is already known: no terminator is looked for, and embedded null
// characters are kept.
inline std::u16string U(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
// Changes the type only; ownership does not move, and closing stays with whoever holds the handle.
inline HANDLE H(Handle handle) { return reinterpret_cast<HANDLE>(handle.value()); }
// No value is filtered out: INVALID_HANDLE_VALUE would become an ordinary Handle, so callers test
// for failure before converting.
inline Handle FromH(HANDLE handle) { return Handle(reinterpret_cast<std::uintptr_t>(handle)); }
inline HKEY K(RegKey key) { return reinterpret_cast<HKEY>(key.value()); }

// The error of a BOOL-returning call: 0 when it succeeded.
inline WinError LastErrorUnless(BOOL ok) { return ok ? 0 : ::GetLastError(); }

// Like the classes below, this one has no data members; whatever lasts between two calls lives in
// Windows or in the handles that the caller holds.
class Win32Handles final : public Handles {
 public:
  WinError CloseHandle(Handle handle) override;
  WinError DuplicateHandle(Handle source, bool inheritable, Handle* duplicate) override;
  std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) override;
  std::uint32_t WaitForAnyObject(const std::vector<Handle>& handles,
                                 std::uint32_t milliseconds) override;
};

// Each thing opened here has its own way to be released: files and mappings through
// Win32Handles::CloseHandle, searches through FindClose and views through UnmapViewOfFile.
class Win32Files final : public Files {
 public:
  WinError GetFileAttributes(const std::u16string& path, std::uint32_t* attributes) override;
  WinError SetFileAttributes(const std::u16string& path, std::uint32_t attributes) override;
  WinError CreateDirectory(const std::u16string& path) override;
  WinError RemoveDirectory(const std::u16string& path) override;
  WinError DeleteFile(const std::u16string& path) override;
  WinError CopyFile(const std::u16string& existing, const std::u16string& target,
                    bool failIfExists) override;
  WinError DecryptFile(const std::u16string& path) override;
  WinError MoveFileEx(const std::u16string& existing, const std::u16string& target,
                      std::uint32_t flags) override;
  WinError GetShortPathName(const std::u16string& path, std::u16string* shortPath) override;
  WinError GetFullPathName(const std::u16string& path, std::u16string* fullPath) override;
  WinError FindFirstFile(const std::u16string& pattern, Handle* find, FindData* data) override;
  WinError FindNextFile(Handle find, FindData* data) override;
  WinError FindClose(Handle find) override;
  WinError CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                      std::uint32_t disposition, std::uint32_t flagsAndAttributes,
                      Handle* file) override;
  WinError ReadFile(Handle handle, void* buffer, std::uint32_t size,
                    std::uint32_t* bytesRead) override;
  WinError WriteFile(Handle handle, const void* data, std::uint32_t size,
                     std::uint32_t* bytesWritten) override;
  WinError SetFilePointer(Handle file, std::int64_t distance, std::uint32_t method,
                          std::uint64_t* newPosition) override;
  WinError GetFileSize(Handle file, std::uint64_t* size) override;
  WinError SetEndOfFile(Handle file) override;
  WinError CreateFileMapping(Handle file, std::uint32_t protect, std::uint64_t maximumSize,
                             Handle* mapping) override;
  WinError MapViewOfFile(Handle mapping, std::uint32_t access, std::uint64_t offset,
                         std::size_t bytes, void** view) override;
  WinError UnmapViewOfFile(void* view) override;
  WinError GetVolumeInformation(const std::u16string& root, VolumeInformation* info) override;
  WinError GetDiskFreeSpace(const std::u16string& root, DiskFreeSpace* space) override;
  WinError GetCurrentDirectory(std::u16string* path) override;
  WinError SetCurrentDirectory(const std::u16string& path) override;
  WinError GetSystemDirectory(std::u16string* path) override;
  WinError GetWindowsDirectory(std::u16string* path) override;
  WinError GetTempPath(std::u16string* path) override;
  // The one method of this class that returns an HResult, so its result must not be compared with
  // Win32 error codes.
  HResult GetCommonAppDataFolder(bool create, std::u16string* path) override;
  // This method and the three after it work only on paths of the form "X:\..." whose volume keeps
  // access lists.
  WinError GetOwner(const std::u16string& path, std::u16string* ownerSid) override;
  WinError ProtectFolder(const std::u16string& path) override;
  WinError SetOwner(const std::u16string& path, const std::u16string& ownerSid) override;
  WinError GetAccessList(const std::u16string& path, std::vector<AccessEntry>* entries) override;
};

class Win32Device final : public Device {
 public:
  WinError OpenVolume(const std::u16string& deviceName, std::uint32_t access,
                      std::uint32_t share, std::uint32_t flagsAndAttributes,
                      Handle* volume) override;
  // Both sizes count bytes. What the buffers must contain depends on the control code.
  WinError DeviceIoControl(Handle handle, std::uint32_t controlCode, const void* input,
                           std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                           std::uint32_t* bytesReturned) override;
  WinError FlushFileBuffers(Handle volume) override;
  // An NTSTATUS comes from another range of numbers than a Win32 error: access denied is
  // 0xC0000022 here and 5 there. Only 0 means success in both.
  NtStatus NtFsControlFile(Handle handle, std::uint32_t controlCode, const void* input,
                           std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                           std::uint32_t* information) override;
};

// Registry keys have a type of their own, RegKey, and are released with CloseKey rather than
// CloseHandle.
class Win32Registry final : public Registry {
 public:
  WinError OpenKey(RegKey parent, const std::u16string& subKey, std::uint32_t access,
                   RegKey* key) override;
  // disposition tells a newly created key from one that already existed, as both count as success.
  WinError CreateKey(RegKey parent, const std::u16string& subKey, std::uint32_t options,
                     std::uint32_t access, RegKey* key, std::uint32_t* disposition) override;
  WinError CloseKey(RegKey key) override;
  // data is the raw value, so text has to be supplied as UTF-16 bytes including its terminator:
  // "AB" takes 6 bytes.
  WinError SetValue(RegKey key, const std::u16string& name, std::uint32_t type,
                    const std::vector<std::uint8_t>& data) override;
  WinError QueryValue(RegKey key, const std::u16string& name, std::uint32_t* type,
                      std::vector<std::uint8_t>* data, std::uint32_t maximumSize) override;
  WinError DeleteValue(RegKey key, const std::u16string& name) override;
  // viewFlags picks the 32-bit or 64-bit view of the registry, in which the same path can name
  // different keys.
  WinError DeleteKey(RegKey parent, const std::u16string& subKey,
                     std::uint32_t viewFlags) override;
  // Indexes start at 0 and move when a subkey is deleted, so a loop that deletes as it goes should
  // run from the last index down or keep asking for index 0.
  WinError EnumKey(RegKey key, std::uint32_t index, std::u16string* name) override;
  // Yields name and type but no data, which takes a QueryValue with the name.
  WinError EnumValue(RegKey key, std::uint32_t index, std::u16string* name,
                     std::uint32_t* type) override;
};

class Win32Processes final : public Processes {
 public:
  WinError CreateProcess(const std::u16string& applicationName,
                         const std::u16string& commandLine, bool inheritHandles,
                         std::uint32_t creationFlags, const std::u16string& currentDirectory,
                         const StartupInfo& startup, ProcessInformation* information) override;
  // Windows reports STILL_ACTIVE, 259, for a process that is still running, so a wait on the
  // handle is the sure way to know that it has ended.
  WinError GetExitCodeProcess(Handle process, std::uint32_t* exitCode) override;
  WinError TerminateProcess(Handle process, std::uint32_t exitCode) override;
  // The reader sees the end of the data only after every copy of the write end is closed,
  // including one that a child process inherited.
  WinError CreatePipe(Handle* readEnd, Handle* writeEnd, bool inheritable,
                      std::uint32_t size) override;
  // Looks at the pipe without removing data, so a caller can avoid a read that would block.
  WinError PeekNamedPipe(Handle readEnd, std::uint32_t* bytesAvailable) override;
  // A manual-reset event stays signalled until ResetEvent; the other kind releases one waiter and
  // resets itself.
  WinError CreateEvent(bool manualReset, bool initiallySignalled, Handle* event) override;
  WinError SetEvent(Handle event) override;
  WinError ResetEvent(Handle event) override;
  // An existing mutex of the same name is opened and still yields a handle, so alreadyExisted is
  // what tells the two cases apart.
  WinError CreateMutex(const std::u16string& name, Handle* mutex, bool* alreadyExisted) override;
  // Windows accepts the release only from the thread that owns the mutex.
  WinError ReleaseMutex(Handle mutex) override;
  WinError GetModuleFileName(std::u16string* path) override;
  std::uint32_t GetCurrentProcessId() override;
  WinError CheckProgramImage(const std::u16string& path) override;
};

class Win32System final : public System {
 public:
  WinError GetVersionEx(OsVersionInfo* info) override;
  LangId GetSystemDefaultLangId() override;
  WinError GetSystemPowerStatus(SystemPowerStatus* status) override;
  std::uint32_t GetAnsiCodePage() override;
  WinError GetEnvironmentVariable(const std::u16string& name, std::u16string* value) override;
  // remove separates deleting a variable from giving it an empty value, which the text alone could
  // not express.
  WinError SetEnvironmentVariable(const std::u16string& name, const std::u16string& value,
                                  bool remove) override;
  WinError CheckTokenMembership(const Sid& sid, bool* isMember) override;
  WinError GetFirmwareEnvironmentVariable(const std::u16string& name, const std::u16string& guid,
                                          std::vector<std::uint8_t>* value) override;
  // A thread that is not impersonating has no token of its own, and Windows answers
  // ERROR_NO_TOKEN; the process token is then the one that applies.
  WinError OpenThreadToken(std::uint32_t access, bool openAsSelf, Handle* token) override;
  WinError OpenProcessToken(std::uint32_t access, Handle* token) override;
  WinError GetTokenGroups(Handle token, std::vector<TokenGroup>* groups) override;
  WinError GetTokenUser(Handle token, Sid* user) override;
  WinError GetTokenPrivileges(Handle token, std::vector<TokenPrivilege>* privileges) override;
  // The Luid found here is what AdjustTokenPrivilege expects. Windows keeps such values only until
  // the next restart, so they must not be stored.
  WinError LookupPrivilegeValue(const std::u16string& name, Luid* luid) override;
  WinError AdjustTokenPrivilege(Handle token, const Luid& luid,
                                std::uint32_t attributes) override;
  WinError ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) override;
  WinError InitiateSystemShutdownEx(const std::u16string& message, std::uint32_t timeoutSeconds,
                                    bool forceAppsClosed, bool rebootAfterShutdown,
                                    std::uint32_t reason) override;
  // Takes the same arguments as the Ex form above except for the reason code.
  WinError InitiateSystemShutdown(const std::u16string& message, std::uint32_t timeoutSeconds,
                                  bool forceAppsClosed, bool rebootAfterShutdown) override;
  WinError GetWindowStationFlags(std::uint32_t* flags) override;
};

// Handles of the service manager and of services belong to CloseServiceHandle; CloseHandle does
// not accept them.
class Win32Services final : public Services {
 public:
  WinError OpenServiceManager(std::uint32_t access, Handle* manager) override;
  WinError CreateService(Handle manager, const ServiceConfig& config, std::uint32_t access,
                         Handle* service) override;
  WinError OpenService(Handle manager, const std::u16string& name, std::uint32_t access,
                       Handle* service) override;
  WinError QueryServiceBinaryPath(Handle service, std::u16string* binaryPath) override;
  // Windows only marks the service for deletion. It disappears once it has stopped and the last
  // handle to it is closed.
  WinError DeleteService(Handle service) override;
  WinError CloseServiceHandle(Handle handle) override;
  WinError RunAsService(const ServiceWork& work, std::uint32_t* exitCode) override;
};

class Win32Clock final : public Clock {
 public:
  void Sleep(std::uint32_t milliseconds) override;
  // A 32-bit count of milliseconds returns to 0 after about 49.7 days. Unsigned subtraction still
  // gives the right interval: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
  std::uint32_t GetTickCount() override;
  std::int64_t GetUnixTime() override;
};

class Win32Ui final : public Ui {
 public:
  // The result is the button chosen, not an error code, so here 0 means failure.
  int MessageBox(const std::u16string& text, const std::u16string& caption,
                 std::uint32_t style) override;
  // A process can have only one console, so Windows refuses a second one until FreeConsole has
  // been called.
  WinError AllocConsole() override;
  WinError FreeConsole() override;
};

class Win32Resources final : public Resources {
 public:
  WinError FindResource(std::uint16_t id, std::uint16_t type, ResourceInfo* info) override;
  // info comes from an earlier FindResource call.
  WinError LoadResource(const ResourceInfo& info, ResourceBytes* bytes) override;
  // Windows stores string resources in blocks of 16, numbered from 1. String 100 is in block 100 /
  // 16 + 1 = 7, at place 100 % 16 = 4.
  WinError FindStringBlock(std::uint16_t blockId, LangId language,
                           StringBlock* block) override;
};

// Defined in wmi.cpp, which alone needs the COM headers.
Wmi& TheWmi();

}  // namespace qb::win32
