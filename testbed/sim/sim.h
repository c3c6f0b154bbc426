// The simulated Windows machine: a folder that is one PC.
//
//   DIR/machine.json     the knobs, the folders and the base environment
//   DIR/registry.json    HKEY_LOCAL_MACHINE, both views (Wow6432Node inside)
//   DIR/disk.img         the first disk: an MBR and the FAT32 partition that
//                        is drive C:
//   DIR/ui.json          the message-box transcript and the script position
//   DIR/clock.json       the virtual clock and the sleeps
//   DIR/events.json      restart requests and privilege adjustments
//   DIR/tokens.json      the privileges each running process has enabled
//   DIR/open_files.json  the machine's open files and their sharing
//   DIR/encrypted.json   the files and folders of C: that Windows encrypts
//   DIR/procs/           exit codes of the machine's processes
//   DIR/exe-cache/       host copies of the programs started from C:
//
// Tests and the `machine` tool use this header; programs only see the ports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qb/platform.h"
// The text forms the tool and the tests use (ToUtf8, FromUtf8).
#include "text.h"

namespace qb::sim {

struct Knobs {
  std::uint32_t majorVersion = 6;
  std::uint32_t minorVersion = 1;
  std::uint32_t buildNumber = 0;   // 0: the usual build of that version
  std::uint32_t platformId = kVerPlatformWin32Nt;
  LangId languageId = 0x0409;
  std::uint32_t ansiCodePage = 1252;
  std::uint8_t acLineStatus = kAcLineOnline;
  bool administrator = true;
  // A 32-bit program on 64-bit Windows: PROCESSOR_ARCHITEW6432 = AMD64 and
  // the registry's 32-bit view redirected to Wow6432Node.
  bool wow64 = false;
  // The first physical disk's model; none: the machine has no such disk.
  std::optional<std::u16string> driveModel = std::u16string(u"STX SK5000MRQV-83C0PN");
  // Answers for the coming message boxes, in order (kIdYes, kIdNo, ...).
  std::vector<int> messageBoxAnswers;
  // Whether the process token holds the shutdown privilege.
  bool shutdownPrivilege = true;
  // Privileges an administrator's token lacks although Windows gives them
  // to administrators, as after a policy took the user right away
  // ("SeBackupPrivilege", ...). Enabling one answers ERROR_NOT_ALL_ASSIGNED.
  std::vector<std::u16string> withheldPrivileges;
  // Real milliseconds per simulated millisecond for waits on real processes
  // and events; below 1 makes a long time limit run out sooner.
  double waitTimeScale = 1.0;
  // How the machine starts: through a legacy BIOS, or through UEFI (then
  // GetFirmwareEnvironmentVariableW answers as UEFI firmware does).
  bool uefi = false;
  // The number N of "\\.\PhysicalDriveN" that disk.img, the disk of C:, is;
  // the BIOS starts disk 0 whatever this says.
  std::uint32_t systemDisk = 0;
  // The disk of C: has a GUID partition table: the volume answers the MBR
  // partition query (IOCTL_DISK_GET_PARTITION_INFO) as Windows does on such
  // a disk, with ERROR_INVALID_FUNCTION. disk.img itself keeps its MBR.
  bool gptDisk = false;
  // C: keeps owners and access lists of folders, as NTFS does (the volume
  // underneath stays FAT32): folders have owners (a new one its creator's
  // default owner: Administrators for an administrator on Windows 2000 and
  // from Vista on, the administrator's own account on XP and Server 2003,
  // the user's account for a user), a folder with the
  // installation's protected list refuses changes below it to a process
  // without administrator rights, and the Files port's security calls
  // answer instead of kErrorNotSupported.
  bool accessLists = false;
  // BitLocker encrypts C:, or is encrypting or decrypting it: read through
  // the physical disk, the volume's boot sector carries the BitLocker
  // signature and the sectors after it are not the files' bytes, while
  // "\\.\C:" and the files read as usual.
  bool bitLocker = false;
  // What DecryptFileW answers on an existing file (0: it decrypts), as when
  // the key is missing (kErrorAccessDenied) or the volume is full.
  WinError decryptFileError = 0;
};

// The first disk, DIR/disk.img: one FAT32 partition that is drive C:.
struct DiskOptions {
  // The whole disk; 0: the partition start plus 260 MiB, the smallest FAT32
  // volume of 4 KiB clusters (FAT32 needs 65,525 clusters) near 256 MiB.
  std::uint64_t diskBytes = 0;
  std::uint32_t partitionStart = 2048;  // 63: the old cylinder-aligned layout
  std::uint32_t bytesPerCluster = 4096; // 512 .. 65536, a power of two
  // Leaves the free space in short runs: a filler file takes every other
  // run of 16 clusters over the first half of the volume, so nothing as
  // large as the DOS image fits there, while the second half stays free.
  bool fragmentFreeSpace = false;
  // Fills C: with filler files until about this many bytes stay free (with
  // fragmentFreeSpace, the second half is filled first, so what stays free
  // are the short runs).
  std::optional<std::uint64_t> leaveFreeBytes;
};

// The folder that holds the filler files of DiskOptions.
inline constexpr char16_t kFillerFolder[] = u"C:\\filler";

// Creates the machine folder `dir` (missing or empty) with these knobs and
// lays out C: (Windows and system folders, the all-users application-data
// folder, c:\boot.ini on Windows 5.x) and the registry. Returns an empty
// text, or what went wrong.
std::string CreateMachine(const std::string& dir, const Knobs& knobs);
std::string CreateMachine(const std::string& dir, const Knobs& knobs, const DiskOptions& disk);
// The fragmenting and filling of `disk` alone, on an existing machine, for
// a creator that puts more files on C: first (the `machine` tool puts the
// boot-configuration tool there). Empty text, or what went wrong.
std::string ShapeMachineFreeSpace(const std::string& dir, const DiskOptions& disk);

// Reads the knobs of an existing machine.
bool ReadKnobs(const std::string& dir, Knobs* knobs, std::string* error);

// Who the opening process is on the machine.
struct ProcessStart {
  std::u16string commandLine = u"test.exe";
  std::u16string currentDirectory = u"C:\\";
  std::u16string programPath = u"C:\\test.exe";
  // The Windows environment; none: the machine's base environment.
  std::optional<std::vector<std::pair<std::u16string, std::u16string>>> environment;
  // The name of the exit-code file of this process in DIR/procs, if any.
  std::string processTag;
  // A process of a user without administrator rights, whatever the
  // machine's knob says.
  bool withoutAdministratorRights = false;
  // A process of the LocalSystem account (a service, or what runs before
  // anyone logs on): administrator rights whatever the knob says.
  bool asSystem = false;
  // Whether the process's window station is one a user sees (WinSta0 of
  // the console); a service's is not. Children inherit it.
  bool interactiveWindowStation = true;
  // Set when the service manager started the process for this service:
  // its dispatcher then connects.
  std::u16string serviceName;
};

// Opens the machine as the platform of one process on it. Throws
// std::runtime_error with a clear message when `dir` is no machine folder.
std::unique_ptr<Platform> OpenMachine(const std::string& dir,
                                      const ProcessStart& start = ProcessStart());

// ---- Inspection (tests and `machine show`) --------------------------------
struct MessageBoxRecord {
  std::u16string text;
  std::u16string caption;
  std::uint32_t style = 0;
  int answer = 0;
  bool scripted = false;  // the answer came from the script
  std::u16string program;
};
std::vector<MessageBoxRecord> ReadMessageBoxTranscript(const std::string& dir);

struct SleepRecord {
  std::uint32_t milliseconds = 0;
  std::uint32_t tickBefore = 0;
  std::u16string program;
};
std::vector<SleepRecord> ReadSleeps(const std::string& dir);

struct RestartRecord {
  std::u16string call;  // "ExitWindowsEx", "InitiateSystemShutdownEx", ...
  std::uint32_t flags = 0;
  std::uint32_t reason = 0;
  WinError result = 0;  // what the call answered
  // Whether the machine really goes down: an accepted ExitWindowsEx from
  // outside the interactive session restarts nothing.
  bool restarts = false;
  std::u16string program;
};
std::vector<RestartRecord> ReadRestarts(const std::string& dir);

struct PrivilegeRecord {
  std::u16string privilege;
  std::uint32_t attributes = 0;
  WinError result = 0;
  std::u16string program;
};
std::vector<PrivilegeRecord> ReadPrivilegeAdjustments(const std::string& dir);

// The services of the machine's service manager.
struct ServiceRecord {
  std::u16string name;
  std::u16string displayName;
  std::u16string binaryPath;
  std::uint32_t startType = 0;
  std::u16string account;
  bool deletePending = false;
};
std::vector<ServiceRecord> ReadServices(const std::string& dir);

// Files recorded for deletion at the next restart (MoveFileEx with
// MOVEFILE_DELAY_UNTIL_REBOOT), as Windows paths.
std::vector<std::u16string> ReadDelayedDeletions(const std::string& dir);

// One registry key with its values, as stored (the 64-bit layout: a 32-bit
// program's SOFTWARE lies under SOFTWARE\Wow6432Node).
struct RegistryValueRecord {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RegistryValueRecord&, const RegistryValueRecord&) = default;
};
struct RegistryKeyRecord {
  std::u16string path;  // below HKEY_LOCAL_MACHINE
  std::vector<RegistryValueRecord> values;
  friend bool operator==(const RegistryKeyRecord&, const RegistryKeyRecord&) = default;
};
std::vector<RegistryKeyRecord> ReadRegistry(const std::string& dir);

// Copies between the host and the machine's C: through the simulated Files
// port (missing folders on the way are created by PutFile). Empty text, or
// what went wrong.
std::string PutFile(const std::string& dir, const std::string& hostPath,
                    const std::u16string& windowsPath);
std::string GetFile(const std::string& dir, const std::u16string& windowsPath,
                    const std::string& hostPath);

// ---- Owners, access lists and reparse points of C: ---------------------------
// Marks an existing folder of C: as a reparse point (a junction that a user
// made): its attributes then carry FILE_ATTRIBUTE_REPARSE_POINT. Empty
// text, or what went wrong.
std::string MarkReparsePoint(const std::string& dir, const std::u16string& windowsPath);
// What the model holds of a folder (with Knobs::accessLists): its owner as
// a SID string (a folder the model does not know is SYSTEM's) and whether
// it has the installation's protected list.
struct FolderSecurity {
  std::u16string owner;
  bool isProtected = false;
};
// Encrypts an existing file or folder of C: as EFS does (a file's sectors
// then hold other bytes than the file; what is made in a folder later is
// encrypted too). Empty text, or what went wrong.
std::string MarkEncrypted(const std::string& dir, const std::u16string& windowsPath);
FolderSecurity ReadFolderSecurity(const std::string& dir, const std::u16string& windowsPath);
// The accounts the model's tokens act for (GetTokenUser): an
// administrator's own account, and that of a user without administrator
// rights.
inline constexpr char16_t kSimAdministratorSid[] = u"S-1-5-21-3623811015-3361044348-30300820-500";
inline constexpr char16_t kSimUserSid[] = u"S-1-5-21-3623811015-3361044348-30300820-1013";

}  // namespace qb::sim

namespace qb::sim {
// "file not found (2)": a Windows error code with its meaning, for messages.
std::string DescribeError(WinError error);
}  // namespace qb::sim
