#include "bootconfig/boot_entry.h"

#include "bootconfig/bcdedit.h"
#include "bootconfig/wmi_bcdedit.h"
#include "common/format.h"

namespace qb::bootconfig {

namespace {

// The bcdedit route works in the program's own view, the WMI route (a
// 32-bit program on 64-bit Windows) in the 64-bit view.
std::uint32_t RecordView(bool wow64) { return wow64 ? kKeyWow64_64Key : 0; }

// Both routes: create the entry, record its identifier, then register the
// uninstaller.
template <typename Editor>
bool AddBcdEntry(RouteInstallation& install, Editor& editor, std::uint32_t viewFlags) {
  const std::u16string loaderPath = LoaderPathOnC(install.InstallFolder());
  if (loaderPath.empty() || !editor.CreateEntry(loaderPath) ||
      !StoreEntryId(install.platform().registry(), editor.GetEntryId(), viewFlags)) {
    install.RecordError(kBcdError);
    return false;
  }
  install.RegisterUninstaller();
  install.AskRestart();
  return true;
}

template <typename Editor>
bool RemoveWith(Platform& platform, Editor& editor, std::uint32_t viewFlags) {
  const std::u16string identifier = ReadEntryId(platform.registry(), viewFlags);
  // The identifier goes into the tool's command line: anything but the
  // plain form counts as an entry that is no longer there.
  if (IsWellFormedEntryId(identifier) && editor.EntryExists(identifier) &&
      !editor.DeleteEntry(identifier)) {
    return false;
  }
  return DeleteEntryRecord(platform.registry(), viewFlags);
}

}  // namespace

std::u16string LoaderPathOnC(std::u16string_view installFolder) {
  WidePath path;
  if (!Format(path, u"%s\\%s", installFolder, kLoaderName).ok() || path.size() <= 2) return {};
  return std::u16string(path.view().substr(2));
}

bool AddBcdEntryByTool(RouteInstallation& install) {
  BCDEdit editor(install.platform(), /*separateChunks=*/false);
  return AddBcdEntry(install, editor, RecordView(false));
}

bool AddBcdEntryByWmi(RouteInstallation& install) {
  WMIBCDEdit editor(install.platform());
  return AddBcdEntry(install, editor, RecordView(true));
}

bool StoreEntryId(Registry& registry, std::u16string_view identifier, std::uint32_t viewFlags) {
  RegKey key;
  if (registry.CreateKey(kHkeyLocalMachine, kRecordKey, kRegOptionNonVolatile,
                         kKeySetValue | viewFlags, &key, /*disposition=*/nullptr)) {
    return false;
  }
  const bool set = registry.SetValue(key, kRecordValue, kRegSz,
                                     RegSzBytes(std::u16string(identifier))) == kErrorSuccess;
  registry.CloseKey(key);
  return set;
}

std::u16string ReadEntryId(Registry& registry, std::uint32_t viewFlags) {
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, kRecordKey, kKeyRead | viewFlags, &key)) return {};
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  const WinError error = registry.QueryValue(key, kRecordValue, &type, &data,
                                             /*maximumSize=*/kTextCapacity * 2);
  registry.CloseKey(key);
  if (error) return {};
  return RegSzText(data);
}

bool DeleteEntryRecord(Registry& registry, std::uint32_t viewFlags) {
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, kRecordKey, kKeySetValue | viewFlags, &key)) {
    return false;
  }
  if (registry.DeleteValue(key, kRecordValue)) {
    registry.CloseKey(key);
    return false;
  }
  const bool deleted = registry.DeleteKey(kHkeyLocalMachine, kRecordKey, viewFlags) == kErrorSuccess;
  registry.CloseKey(key);
  return deleted;
}

bool RemoveBootEntry(Platform& platform, std::u16string_view installFolder, bool wow64) {
  OsVersionInfo version;
  if (platform.system().GetVersionEx(&version)) return false;
  if (version.majorVersion <= 5) return RemoveBootIniEntry(platform, installFolder);
  return RemoveBcdEntry(platform, wow64);
}

bool RemoveBcdEntry(Platform& platform, bool wow64) {
  if (wow64) {
    WMIBCDEdit editor(platform);
    return RemoveWith(platform, editor, RecordView(true));
  }
  BCDEdit editor(platform, /*separateChunks=*/true);
  return RemoveWith(platform, editor, RecordView(false));
}

}  // namespace qb::bootconfig
