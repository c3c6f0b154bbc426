#include "uninstaller/unins.h"

#include "base/case.h"
#include "bootconfig/boot_entry.h"
#include "common/fixed_string.h"
#include "common/format.h"
#include "common/installation.h"

namespace qb::uninstaller {

namespace {

using installation::kRunOnceKey;
using installation::kUninstallKeyPattern;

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

bool RegisterRetry(Platform& platform, std::u16string_view folder, bool wow64) {
  const std::size_t cut = folder.rfind(u'\\');
  if (cut == std::u16string_view::npos) return false;
  const std::u16string_view product = folder.substr(cut + 1);
  Registry& registry = platform.registry();
  WidePath keyName;
  if (!Format(keyName, kUninstallKeyPattern, product).ok()) return false;
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, keyName.str(), kKeyRead, &key) == kErrorSuccess) {
    // Listed among the installed programs: the user starts it again.
    registry.CloseKey(key);
    return false;
  }
  std::u16string self;
  WideText command;
  // The form the installer registers: the program quoted, then the folder.
  if (platform.processes().GetModuleFileName(&self) || self.empty() ||
      !Format(command, u"\"%s\" %s", self, folder).ok()) {
    return false;
  }
  const std::uint32_t view = wow64 ? kKeyWow64_64Key : 0;
  if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRunOnceKey), kKeySetValue | view, &key)) return false;
  const bool set = registry.SetValue(key, std::u16string(product), kRegSz,
                                     RegSzBytes(command.str())) == kErrorSuccess;
  registry.CloseKey(key);
  return set;
}

std::uint32_t UninstallMain(const std::u16string& commandLine, Platform& platform) {
  const std::u16string folder = TakeInstallFolder(commandLine);
  // Everything in the folder is deleted: anything but an install folder is
  // refused before the boot entry, the registry or a file is touched.
  if (!IsInstallFolder(folder)) return kFolderFailed;
  // A folder that is not there is no installation of this program (a
  // mistyped command, or one whose run has ended already); its boot entry
  // and registration may be another installation's.
  std::uint32_t attributes = 0;
  if (platform.files().GetFileAttributes(folder, &attributes) ||
      !(attributes & kFileAttributeDirectory)) {
    return kFolderFailed;
  }
  const bool wow64 = IsWow64(platform.system());
  switch (bootconfig::RemoveBootEntry(platform, folder, wow64)) {
    case bootconfig::Removal::kRemoved:
      break;
    case bootconfig::Removal::kStoreNotReached:
      // The entry may still start the loader: keep the record and the
      // files it needs, and come back at the next logon.
      RegisterRetry(platform, folder, wow64);
      return kBootEntryFailed;
    case bootconfig::Removal::kFailed:
      return kBootEntryFailed;
  }
  if (!DeleteUninstallKey(platform.registry(), folder)) return kUninstallKeyFailed;
  if (!DeleteInstallFolder(platform, folder)) return kFolderFailed;
  if (!ScheduleSelfDelete(platform)) return kSelfDeleteFailed;
  return kRemoved;
}

}  // namespace qb::uninstaller
