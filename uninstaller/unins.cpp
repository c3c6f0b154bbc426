#include "uninstaller/unins.h"

#include <vector>

#include "base/case.h"
#include "bootchain/patch/patch_header.h"
#include "bootconfig/boot_entry.h"
#include "common/fixed_string.h"
#include "common/format.h"
#include "common/installation.h"
#include "common/whole_file.h"
#include "uninstaller/registration.h"
#include "updateresult/record.h"

namespace qb::uninstaller {

namespace {

using installation::kUninstallKeyPattern;
// The longest RunOnce value read back: a command of 255 characters.
constexpr std::uint32_t kValueLimit = 2 * 256;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The folder cut at its last "\", or nothing when it has none.
bool CutAtLastSeparator(WidePath& path) {
  const std::size_t cut = path.view().rfind(u'\\');
  if (cut == std::u16string_view::npos) return false;
  path.Truncate(cut);
  return true;
}

// Whether the environment says this is a 32-bit program on 64-bit x64
// Windows.
bool IsWow64(System& system) {
  std::u16string value;
  return system.GetEnvironmentVariable(u"PROCESSOR_ARCHITEW6432", &value) == kErrorSuccess &&
         value == u"AMD64";
}

std::uint32_t ViewFlags(bool wow64) { return wow64 ? kKeyWow64_64Key : 0; }

// The last component of the folder: the product text.
std::u16string_view ProductOf(std::u16string_view folder) {
  const std::size_t cut = folder.rfind(u'\\');
  return cut == std::u16string_view::npos ? folder : folder.substr(cut + 1);
}

// Whether the record of the store's entry is gone: no key, or a key
// without its value (a run cut short between the two deletions, whose
// empty key goes now).
bool EntryRecordGone(Registry& registry, bool wow64) {
  RegKey key;
  const WinError opened = registry.OpenKey(kHkeyLocalMachine, std::u16string(bootconfig::kRecordKey),
                                           kKeyRead | ViewFlags(wow64), &key);
  if (opened == kErrorFileNotFound) return true;
  if (opened) return false;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  const WinError read = registry.QueryValue(key, std::u16string(bootconfig::kRecordValue), &type, &data, kValueLimit);
  registry.CloseKey(key);
  if (read != kErrorFileNotFound) return false;
  registry.DeleteKey(kHkeyLocalMachine, std::u16string(bootconfig::kRecordKey), ViewFlags(wow64));
  return true;
}

}  // namespace

std::u16string TakeInstallFolder(std::u16string_view commandLine) {
  std::size_t i = 0;
  if (!commandLine.empty() && commandLine[0] == u'"') {
    const std::size_t close = commandLine.find(u'"', 1);
    i = close == std::u16string_view::npos ? commandLine.size() : close + 1;
  } else {
    while (i < commandLine.size() && !IsBlank(commandLine[i])) ++i;
  }
  while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
  return std::u16string(commandLine.substr(i));
}

bool IsInstallFolder(std::u16string_view folder) {
  // The only folders the uninstaller empties: "C:\KitRoot\QB\" and one
  // further name.
  const std::u16string_view root = installation::kProductFolder;
  if (folder.size() > WidePath::kMaxLength || !StartsWithIgnoreAsciiCase(folder, root) ||
      folder.size() == root.size() || folder[root.size()] != u'\\') {
    return false;
  }
  const std::u16string_view name = folder.substr(root.size() + 1);
  if (name.empty() || name == u"." || name == u"..") return false;
  // Windows drops trailing dots and blanks, which would make the name
  // another folder's.
  if (name.back() == u'.' || name.back() == u' ' || IsBlank(name.front())) return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' ||
        c == u'"' || c == u'<' || c == u'>' || c == u'|') {
      return false;
    }
  }
  return true;
}

bool DeleteUninstallKey(Registry& registry, std::u16string_view folder) {
  const std::size_t cut = folder.rfind(u'\\');
  if (cut == std::u16string_view::npos) return true;
  WidePath keyName;
  if (!Format(keyName, kUninstallKeyPattern, folder.substr(cut + 1)).ok()) return false;
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, keyName.str(), kKeyAllAccess, &key)) return true;
  registry.CloseKey(key);
  return registry.DeleteKey(kHkeyLocalMachine, keyName.str(), /*viewFlags=*/0) == kErrorSuccess;
}

bool DeleteInstallFolder(Platform& platform, std::u16string_view folder) {
  Files& files = platform.files();
  WidePath pattern;
  if (!Format(pattern, u"%s\\*.*", folder).ok()) return false;
  Handle find;
  FindData entry;
  if (files.FindFirstFile(pattern.str(), &find, &entry)) return false;
  bool deleted = true;
  do {
    if (entry.attributes & kFileAttributeDirectory) continue;
    WidePath path;
    if (!Format(path, u"%s\\%s", folder, entry.name).ok()) {
      deleted = false;
      break;
    }
    files.SetFileAttributes(path.str(), kFileAttributeNormal);
    if (files.DeleteFile(path.str())) {
      deleted = false;
      break;
    }
  } while (files.FindNextFile(find, &entry) == kErrorSuccess);
  files.FindClose(find);
  if (!deleted) return false;

  WidePath path(folder);
  if (files.RemoveDirectory(path.str())) return false;
  // The product folder's parents go too when nothing else is left in them.
  for (int parent = 0; parent < 2; ++parent) {
    if (!CutAtLastSeparator(path)) return false;
    files.RemoveDirectory(path.str());
  }
  return true;
}

bool ScheduleSelfDelete(Platform& platform) {
  std::u16string self;
  if (platform.processes().GetModuleFileName(&self) || self.empty() ||
      self.size() > WidePath::kMaxLength) {
    return false;
  }
  return platform.files().MoveFileEx(self, u"", kMoveFileDelayUntilReboot) == kErrorSuccess;
}

bool HoldsInstallation(Platform& platform, std::u16string_view folder,
                       std::u16string_view registeredCommand) {
  if (!registeredCommand.empty()) return true;
  WidePath path;
  if (!Format(path, u"%s\\%s", folder, bootconfig::kLoaderName).ok()) return false;
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(platform, path.str(), &bytes, bootpatch::layout::kLoaderSectorSize) ||
      !bootpatch::IsPackageLoader(bytes)) {
    return false;
  }
  // The installer patches in where the emulator lies; an unpatched copy
  // was never armed.
  return bootpatch::HeaderReader(bytes).FirstSector().value_or(0) != 0;
}

std::u16string RegisteredCommand(Platform& platform, std::u16string_view folder) {
  const std::u16string command = CleanupServiceCommand(platform, ProductOf(folder));
  // The service's command is the installer's: the uninstaller copy, then
  // the install folder.
  if (command.empty() || !EqualsIgnoreAsciiCase(TakeInstallFolder(command), folder)) return {};
  return command;
}

bool RegisterRetry(Platform& platform, std::u16string_view folder, std::u16string_view command,
                   bool wow64) {
  Registry& registry = platform.registry();
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRunOnceKey), kKeySetValue | ViewFlags(wow64), &key)) {
    return false;
  }
  const bool set = registry.SetValue(key, std::u16string(ProductOf(folder)), kRegSz,
                                     RegSzBytes(std::u16string(command))) == kErrorSuccess;
  registry.CloseKey(key);
  return set;
}

void RemoveRegistrations(Platform& platform, std::u16string_view folder,
                         std::u16string_view command, bool wow64) {
  Registry& registry = platform.registry();
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRunOnceKey), kKeyRead | kKeySetValue | ViewFlags(wow64),
                       &key) == kErrorSuccess) {
    const std::u16string name(ProductOf(folder));
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (registry.QueryValue(key, name, &type, &data, kValueLimit) == kErrorSuccess &&
        type == kRegSz && EqualsIgnoreAsciiCase(RegSzText(data), command)) {
      registry.DeleteValue(key, name);
    }
    registry.CloseKey(key);
  }
  DeleteCleanupService(platform, ProductOf(folder), command);
}

namespace {

// The boot step. With the folder gone on Windows 5.x the line can no
// longer be named by the folder's short name; it is found as a line that
// names a loader under C:\KitRoot\QB in a folder that no longer exists.
bool RemoveEntry(Platform& platform, std::u16string_view folder, bool wow64, bool folderThere) {
  OsVersionInfo version;
  if (platform.system().GetVersionEx(&version)) return false;
  if (!folderThere && version.majorVersion <= 5) {
    bootconfig::RemoveLeftoverBootIniLines(platform, folder);
    return true;
  }
  switch (bootconfig::RemoveBootEntry(platform, folder, wow64)) {
    case bootconfig::Removal::kRemoved:
      return true;
    case bootconfig::Removal::kStoreNotReached:
      // The entry may still start the loader: keep the record and the
      // files it needs, and come back at the next start.
      return false;
    case bootconfig::Removal::kFailed:
      // A run cut short after the record went has removed the entry
      // already.
      return version.majorVersion >= 6 && EntryRecordGone(platform.registry(), wow64);
  }
  return false;
}

// The product folder's parents, when nothing else is left in them.
void RemoveEmptyParents(Files& files, std::u16string_view folder) {
  WidePath path(folder);
  for (int parent = 0; parent < 2 && CutAtLastSeparator(path); ++parent) {
    files.RemoveDirectory(path.str());
  }
}

}  // namespace

std::uint32_t Uninstall(Platform& platform, std::u16string_view folder) {
  const bool wow64 = IsWow64(platform.system());
  std::uint32_t attributes = 0;
  const bool folderThere = platform.files().GetFileAttributes(std::u16string(folder), &attributes) ==
                               kErrorSuccess &&
                           (attributes & kFileAttributeDirectory);
  const std::u16string command = RegisteredCommand(platform, folder);
  if (!folderThere && command.empty()) {
    // Nothing registered names the folder: a removal that has finished (a
    // second run), or a folder deleted by hand.
    if (bootconfig::RemoveBootEntry(platform, folder, wow64) != bootconfig::Removal::kRemoved) {
      return kBootEntryFailed;
    }
    if (!DeleteUninstallKey(platform.registry(), folder)) return kUninstallKeyFailed;
    return kFolderFailed;
  }
  // Everything in the folder is deleted: a folder that is not this
  // installation's is left as it is.
  if (folderThere && !HoldsInstallation(platform, folder, command)) return kFolderFailed;

  // Windows deleted the RunOnce value before it started this run: should
  // the run fail or be cut short, the command is there again for the next
  // logon, and the service stays for the next start. A folder that is gone
  // while the registrations still name it is a run cut short after the
  // folder went; this one finishes it.
  if (!command.empty()) RegisterRetry(platform, folder, command, wow64);
  // What the update did is read from the image before anything changes,
  // and kept where the clean-up does not reach once the boot entry is gone.
  updateresult::FolderOutcome outcome;
  if (folderThere) outcome = updateresult::ReadFolderOutcome(platform, folder, wow64);
  if (!RemoveEntry(platform, folder, wow64, folderThere)) return kBootEntryFailed;
  if (folderThere) updateresult::RecordOutcome(platform, outcome);
  if (!DeleteUninstallKey(platform.registry(), folder)) return kUninstallKeyFailed;
  if (folderThere) {
    if (!DeleteInstallFolder(platform, folder)) return kFolderFailed;
  } else {
    RemoveEmptyParents(platform.files(), folder);
  }
  // The registrations go before the program's own deletion is scheduled:
  // the restart would delete the program that a registration left by a
  // run cut short in between would start.
  if (!command.empty()) RemoveRegistrations(platform, folder, command, wow64);
  if (!ScheduleSelfDelete(platform)) return kSelfDeleteFailed;
  return kRemoved;
}

namespace {

// Uninstall, while no other run of the same installation works.
std::uint32_t UninstallAlone(Platform& platform, std::u16string_view folder) {
  WideText name;
  Handle mutex;
  bool existed = false;
  if (!Format(name, kMutexNamePattern, ProductOf(folder)).ok() ||
      platform.processes().CreateMutex(name.str(), &mutex, &existed)) {
    // Without the guard the run still does its work: at worst a second run
    // at the same moment finds some steps done.
    return Uninstall(platform, folder);
  }
  const std::uint32_t wait = platform.handles().WaitForSingleObject(mutex, kOtherRunWaitMilliseconds);
  std::uint32_t code = kFolderFailed;
  // An owner that ended without releasing it was cut short: this run
  // finishes its work.
  if (wait == kWaitObject0 || wait == kWaitAbandoned) {
    code = Uninstall(platform, folder);
    platform.processes().ReleaseMutex(mutex);
  }
  platform.handles().CloseHandle(mutex);
  return code;
}

}  // namespace

std::uint32_t UninstallMain(const std::u16string& commandLine, Platform& platform) {
  const std::u16string folder = TakeInstallFolder(commandLine);
  // Everything in the folder is deleted: anything but an install folder is
  // refused before the boot entry, the registry or a file is touched.
  if (!IsInstallFolder(folder)) return kFolderFailed;
  std::uint32_t code = 0;
  const WinError service = platform.services().RunAsService(
      [&](const std::u16string&) { return UninstallAlone(platform, folder); }, &code);
  if (service == kErrorSuccess) return code;
  // Started by the logon or by hand, not by the service manager.
  return UninstallAlone(platform, folder);
}

}  // namespace qb::uninstaller
