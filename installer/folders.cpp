// The install folder: an earlier installation, the copies, the clean-up.
#include <algorithm>
#include <vector>

#include "base/case.h"
#include "base/little_endian.h"
#include "common/format.h"
#include "installer/file_io.h"
#include "installer/install.h"

namespace qb::installer {

bool Install::EntryTestPasses() {
  OsVersionInfo version;
  if (platform_.system().GetVersionEx(&version) != kErrorSuccess) return false;
  if (version.majorVersion >= 6) return true;

  // The line bootconfig writes is what bootconfig recognises.
  return bootconfig::HasBootIniEntry(platform_, installFolder_.view(), productText_.view());
}

bool Install::IsInstalled() {
  if (installFolder_.empty() || !EntryTestPasses()) return false;
  Files& files = platform_.files();
  if (!FolderExists(files, installFolder_.str())) return false;
  for (std::u16string_view name : {kLoaderName, kEmulatorName, std::u16string_view(imageFileName_)}) {
    WidePath path;
    if (!JoinPath(path, installFolder_, name) || !FileExists(files, path.str())) return false;
  }
  return true;
}

void Install::RemoveOldInstall() {
  Registry& registry = platform_.registry();
  WideText command;

  WideText uninstallKey;
  RegKey key;
  if (Format(uninstallKey, kUninstallKeyPattern, productText_).ok() &&
      registry.OpenKey(kHkeyLocalMachine, uninstallKey.str(), kKeyRead, &key) == kErrorSuccess) {
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    if (registry.QueryValue(key, u"UninstallString", &type, &data, kTextCapacity * 2) ==
        kErrorSuccess) {
      command.Assign(RegSzText(data));
    }
    registry.CloseKey(key);
  } else {
    const std::uint32_t view = is64Bit_ ? kKeyWow64_64Key : 0;
    if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRunOnceKey),
                         kKeyQueryValue | kKeySetValue | view, &key) == kErrorSuccess) {
      std::vector<std::uint8_t> data;
      std::uint32_t type = 0;
      if (registry.QueryValue(key, productText_.str(), &type, &data, kTextCapacity * 2) ==
          kErrorSuccess) {
        command.Assign(RegSzText(data));
      }
      registry.DeleteValue(key, productText_.str());
      registry.CloseKey(key);
    }
  }
  if (command.empty()) return;

  const std::u16string upper = ToAsciiUpper(command.view());

  // The program is the quoted first part, or everything up to the first
  // ".EXE"; the character after it is a separator, the rest the arguments.
  std::u16string program;
  std::u16string arguments;
  if (!upper.empty() && upper.front() == u'"') {
    const std::size_t close = upper.find(u'"', 1);
    if (close == std::u16string::npos) return;
    program = upper.substr(1, close - 1);
    std::size_t rest = close + 1;
    while (rest < upper.size() && (upper[rest] == u' ' || upper[rest] == u'\t')) ++rest;
    arguments = upper.substr(rest);
  } else {
    const std::size_t exe = upper.find(u".EXE");
    if (exe == std::u16string::npos) {
      program = upper;
    } else {
      program = upper.substr(0, exe + 4);
      if (exe + 5 < upper.size()) arguments = upper.substr(exe + 5);
    }
  }
  if (program.empty()) return;

  // The child sees its own name quoted, whatever blanks the path holds.
  std::u16string childCommandLine = u"\"" + program + u"\"";
  if (!arguments.empty()) childCommandLine += u" " + arguments;
  StartupInfo startup;
  ProcessInformation child;
  if (platform_.processes().CreateProcess(program, childCommandLine, /*inheritHandles=*/false,
                                          /*creationFlags=*/0, /*currentDirectory=*/u"", startup,
                                          &child) != kErrorSuccess) {
    return;
  }
  platform_.handles().WaitForSingleObject(child.process, kInfinite);
  platform_.handles().CloseHandle(child.thread);
  platform_.handles().CloseHandle(child.process);
}

namespace {

// Rights that let their holder change a folder, its list, or what it holds.
constexpr std::uint32_t kChangingRights = kFileAddFile | kFileAddSubdirectory | kFileWriteEa |
                                          kFileDeleteChild | kFileWriteAttributes | kDelete |
                                          kWriteDac | kWriteOwner | kGenericWrite | kGenericAll;

bool IsAdministratorsOrSystem(std::u16string_view sid) {
  return sid == kSidAdministrators || sid == kSidLocalSystem;
}

// Whether the list lets anyone but Administrators and SYSTEM change the
// folder or what is put in it: an entry that is no denial and gives
// someone else a changing right, on the folder or passed on below it (as
// the lists of C:\ and of the all-users application data do, and the
// creator-owner entry that makes a user who adds a file its master).
bool OthersMayChange(const std::vector<AccessEntry>& entries) {
  for (const AccessEntry& entry : entries) {
    if (entry.type != kAccessDeniedAceType && !IsAdministratorsOrSystem(entry.sid) &&
        (entry.mask & kChangingRights)) {
      return true;
    }
  }
  return false;
}

// The account the installer runs as, as a SID string; empty when the token
// cannot tell.
std::u16string RunningAccount(Platform& platform) {
  System& system = platform.system();
  Handle token;
  if (system.OpenProcessToken(kTokenQuery, &token) != kErrorSuccess) return {};
  Sid user;
  const bool known = system.GetTokenUser(token, &user) == kErrorSuccess;
  platform.handles().CloseHandle(token);
  return known ? SidString(user) : std::u16string();
}

// Makes Administrators the folder's owner and gives it the protected list.
// A volume without access lists has neither, which is no failure.
bool TakeOver(Files& files, const std::u16string& path) {
  const WinError owner = files.SetOwner(path, kSidAdministrators);
  if (owner != kErrorSuccess && owner != kErrorNotSupported) return false;
  const WinError protectedList = files.ProtectFolder(path);
  return protectedList == kErrorSuccess || protectedList == kErrorNotSupported;
}

}  // namespace

bool Install::UseFolder(const std::u16string& path, bool* created, bool holdsFiles) {
  Files& files = platform_.files();
  *created = false;
  if (!FolderExists(files, path)) {
    if (files.CreateDirectory(path) != kErrorSuccess) return false;
    *created = true;
    // A new folder belongs to the account that made it on XP, and C:\ lets
    // every user change what is later made in a new top-level folder: the
    // installation's folders belong to Administrators and take only what
    // their parents grant administrators.
    return TakeOver(files, path);
  }
  std::uint32_t attributes = 0;
  if (files.GetFileAttributes(path, &attributes) != kErrorSuccess ||
      (attributes & kFileAttributeReparsePoint)) {
    return false;
  }
  std::u16string owner;
  const WinError ownerRead = files.GetOwner(path, &owner);
  if (ownerRead == kErrorNotSupported) return true;
  if (ownerRead != kErrorSuccess) return false;
  // An earlier run by this same account (as on XP before its folders were
  // handed over) made it: no one else could have changed it.
  const std::u16string account = RunningAccount(platform_);
  if (!account.empty() && owner == account && !IsAdministratorsOrSystem(owner)) {
    return TakeOver(files, path);
  }
  if (!IsAdministratorsOrSystem(owner)) return false;
  if (!holdsFiles) return true;
  // Administrators' folder, but perhaps with the list it inherited, which
  // lets users add files beside the installation's.
  std::vector<AccessEntry> entries;
  if (files.GetAccessList(path, &entries) != kErrorSuccess) return false;
  return !OthersMayChange(entries) || files.ProtectFolder(path) == kErrorSuccess;
}

namespace {

// "unins" three digits ".exe", as CopyUninstaller names its copies.
bool IsUninstallerCopyName(std::u16string_view name) {
  const std::u16string upper = ToAsciiUpper(name);
  if (upper.size() != 12 || upper.substr(0, 5) != u"UNINS" || upper.substr(8) != u".EXE") return false;
  for (std::size_t i = 5; i < 8; ++i) {
    if (upper[i] < u'0' || upper[i] > u'9') return false;
  }
  return true;
}

// The text values of `key` in the given view, upper case.
void CollectValues(Registry& registry, std::u16string_view key, std::uint32_t view,
                   std::vector<std::u16string>& into) {
  RegKey opened;
  if (registry.OpenKey(kHkeyLocalMachine, std::u16string(key), kKeyRead | view, &opened)) return;
  for (std::uint32_t index = 0;; ++index) {
    std::u16string name;
    std::uint32_t type = 0;
    if (registry.EnumValue(opened, index, &name, &type)) break;
    std::vector<std::uint8_t> data;
    if (type == kRegSz && !registry.QueryValue(opened, name, &type, &data, kTextCapacity * 2)) {
      into.push_back(ToAsciiUpper(RegSzText(data)));
    }
  }
  registry.CloseKey(opened);
}

}  // namespace

void Install::RemoveLeftovers() {
  bootconfig::RemoveLeftoverEntries(platform_, installFolder_.view(), majorVersion_, is64Bit_);

  // An uninstaller copy is someone's while a registration names it: a
  // RunOnce command in either view or an UninstallString of any program.
  Registry& registry = platform_.registry();
  std::vector<std::u16string> commands;
  CollectValues(registry, kRunOnceKey, 0, commands);
  if (is64Bit_) CollectValues(registry, kRunOnceKey, kKeyWow64_64Key, commands);
  const std::u16string uninstallRoot(kUninstallKeyPattern.substr(0, kUninstallKeyPattern.size() - 3));
  RegKey root;
  if (registry.OpenKey(kHkeyLocalMachine, uninstallRoot, kKeyRead, &root) == kErrorSuccess) {
    std::vector<std::u16string> programs;
    for (std::uint32_t index = 0;; ++index) {
      std::u16string name;
      if (registry.EnumKey(root, index, &name)) break;
      programs.push_back(name);
    }
    registry.CloseKey(root);
    for (const std::u16string& program : programs) {
      CollectValues(registry, uninstallRoot + u"\\" + program, 0, commands);
    }
  }

  // A copy whose deletion at the restart is recorded (an earlier
  // uninstaller's, once it has run) goes then; its name stays taken until.
  RegKey sessionManager;
  if (registry.OpenKey(kHkeyLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                       kKeyQueryValue, &sessionManager) == kErrorSuccess) {
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    if (registry.QueryValue(sessionManager, u"PendingFileRenameOperations", &type, &data,
                            /*maximumSize=*/0xFFFF) == kErrorSuccess) {
      std::u16string pending;
      for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = Load16(data.data(), i);
        pending.push_back(c == 0 ? u'|' : c);
      }
      commands.push_back(ToAsciiUpper(pending));
    }
    registry.CloseKey(sessionManager);
  }

  // Only this package's uninstaller, or the start of it where a copy was
  // cut short, is taken for a copy; other files of that name stay.
  WidePath source;
  std::vector<std::uint8_t> ours;
  if (!JoinPath(source, sourceFolder_, kUninstallerName) ||
      !ReadWholeFile(platform_, source.str(), &ours)) {
    return;
  }

  Files& files = platform_.files();
  std::u16string appData;
  if (files.GetCommonAppDataFolder(/*create=*/false, &appData) < 0) return;
  const std::u16string folder = appData + u"\\Norvane\\QB";
  Handle find;
  FindData data;
  std::vector<std::u16string> unnamed;
  if (files.FindFirstFile(folder + u"\\unins*.exe", &find, &data) != kErrorSuccess) return;
  do {
    if ((data.attributes & kFileAttributeDirectory) || !IsUninstallerCopyName(data.name)) continue;
    const std::u16string path = folder + u"\\" + data.name;
    const std::u16string upper = ToAsciiUpper(path);
    // This run's own copy is registered only with its entry.
    bool named = !uninstallerPath_.empty() && ToAsciiUpper(uninstallerPath_.view()) == upper;
    for (const std::u16string& command : commands) named = named || command.find(upper) != std::u16string::npos;
    if (!named && data.size <= ours.size()) unnamed.push_back(path);
  } while (files.FindNextFile(find, &data) == kErrorSuccess);
  files.FindClose(find);
  for (const std::u16string& path : unnamed) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(platform_, path, &bytes) || bytes.size() > ours.size() ||
        !std::equal(bytes.begin(), bytes.end(), ours.begin())) {
      continue;
    }
    files.SetFileAttributes(path, kFileAttributeNormal);
    files.DeleteFile(path);
  }
}

bool Install::CopyFiles() {
  if (!CopyUninstaller()) return false;
  Files& files = platform_.files();
  // From here on the install folder holds this run's files, so a failure
  // clears it; before, it may still hold an earlier installation.
  placingFiles_ = true;

  if (!UseFolder(std::u16string(kRootFolder), &createdRootFolder_, /*holdsFiles=*/false) ||
      !UseFolder(std::u16string(kProductFolder), &createdProductFolder_, /*holdsFiles=*/false)) {
    return false;
  }
  if (!Format(installFolder_, u"%s\\%s", kProductFolder, productText_).ok()) return false;
  bool createdInstallFolder = false;
  if (!UseFolder(installFolder_.str(), &createdInstallFolder, /*holdsFiles=*/true)) return false;

  const std::u16string_view names[] = {imageFileName_.view(), kEmulatorName, kLoaderName};
  WidePath sources[3];
  WidePath targets[3];
  for (int i = 0; i < 3; ++i) {
    if (!JoinPath(sources[i], sourceFolder_, names[i]) ||
        !JoinPath(targets[i], installFolder_, names[i])) {
      return false;
    }
  }
  // An earlier installation's copies are read-only, hidden and system.
  for (const WidePath& target : targets) files.SetFileAttributes(target.str(), kFileAttributeNormal);
  for (int i = 0; i < 3; ++i) {
    if (files.CopyFile(sources[i].str(), targets[i].str(), /*failIfExists=*/false) !=
        kErrorSuccess) {
      return false;
    }
    placedFiles_.push_back(targets[i]);
  }

  WideText name;
  while (NextAdditionalFile(name)) {
    WidePath source;
    WidePath target;
    if (!IsPlainName(name) || !JoinPath(source, sourceFolder_, name) ||
        !JoinPath(target, installFolder_, name)) {
      continue;
    }
    files.SetFileAttributes(target.str(), kFileAttributeNormal);
    if (files.CopyFile(source.str(), target.str(), /*failIfExists=*/false) == kErrorSuccess) {
      placedFiles_.push_back(target);
    }
  }
  return true;
}

void Install::CleanUpFailedInstall() {
  Files& files = platform_.files();
  if (placingFiles_ && !installFolder_.empty()) {
    // Only what this run copied: anything else in the folder is not its
    // to delete.
    for (const WidePath& path : placedFiles_) {
      files.SetFileAttributes(path.str(), kFileAttributeNormal);
      files.DeleteFile(path.str());
    }
    files.RemoveDirectory(installFolder_.str());
  }
  if (createdProductFolder_) files.RemoveDirectory(std::u16string(kProductFolder));
  if (createdRootFolder_) files.RemoveDirectory(std::u16string(kRootFolder));
  if (!uninstallerPath_.empty()) {
    files.SetFileAttributes(uninstallerPath_.str(), kFileAttributeNormal);
    files.DeleteFile(uninstallerPath_.str());
  }
}

}  // namespace qb::installer
