#include "bootconfig/boot_entry.h"

#include "base/case.h"
#include "bootconfig/bcdedit.h"
#include "bootconfig/wmi_bcdedit.h"
#include "common/format.h"

namespace qb::bootconfig {

namespace {

// The bcdedit route works in the program's own view, the WMI route (a
// 32-bit program on 64-bit Windows) in the 64-bit view.
std::uint32_t RecordView(bool wow64) { return wow64 ? kKeyWow64_64Key : 0; }

// Both routes: create the entry and record its identifier at once, register
// the uninstaller, and only then put the entry into the one-time sequence.
template <typename Editor>
bool AddBcdEntry(RouteInstallation& install, Editor& editor, std::uint32_t viewFlags) {
  Registry& registry = install.platform().registry();
  const std::u16string loaderPath = LoaderPathOnC(install.InstallFolder());
  bool recorded = false;
  bool registered = false;
  EntrySteps steps;
  steps.chosen = [&](std::u16string_view identifier) {
    recorded = StoreEntryId(registry, identifier, viewFlags);
    return recorded;
  };
  steps.beforeSequence = [&] {
    registered = install.RegisterUninstaller();
    return registered;
  };
  if (loaderPath.empty() || !editor.CreateEntry(loaderPath, steps)) {
    // The entry is gone again (CreateEntry deleted it, or never made it);
    // what named it goes after it, the registration first.
    if (registered) install.UnregisterUninstaller();
    if (recorded) DeleteEntryRecord(registry, viewFlags);
    install.RecordError(kBcdError);
    return false;
  }
  install.AskRestart();
  return true;
}

template <typename Editor>
Removal RemoveWith(Platform& platform, Editor& editor, std::uint32_t viewFlags) {
  const std::u16string identifier = ReadEntryId(platform.registry(), viewFlags);
  // The identifier goes into the tool's command line: anything but the
  // plain form counts as an entry that is no longer there.
  if (IsWellFormedEntryId(identifier)) {
    switch (editor.QueryEntry(identifier)) {
      case EntryState::kStoreNotReached:
        return Removal::kStoreNotReached;
      case EntryState::kExists:
        if (!editor.DeleteEntry(identifier)) return Removal::kFailed;
        break;
      case EntryState::kGone:
        break;
    }
  }
  return DeleteEntryRecord(platform.registry(), viewFlags) ? Removal::kRemoved : Removal::kFailed;
}

}  // namespace

std::u16string NewEntryId(Platform& platform) {
  // No generator of identifiers is at hand on every Windows this runs on:
  // the clock, the tick count and the process make the seed, mixed so that
  // each of them changes every digit, and each call of the process draws
  // the next value.
  static std::uint64_t drawn = 0;
  std::uint64_t state = (static_cast<std::uint64_t>(platform.clock().GetUnixTime()) << 32) ^
                        platform.clock().GetTickCount() ^
                        (static_cast<std::uint64_t>(platform.processes().GetCurrentProcessId()) << 16) ^
                        (++drawn * 0x9E3779B97F4A7C15ull);
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::uint8_t bytes[16];
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t value = next();
    for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string id = u"{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += u'-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0F];
  }
  return id + u"}";
}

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
  if (registry.CreateKey(kHkeyLocalMachine, std::u16string(kRecordKey), kRegOptionNonVolatile,
                         kKeySetValue | viewFlags, &key, /*disposition=*/nullptr)) {
    return false;
  }
  const bool set = registry.SetValue(key, std::u16string(kRecordValue), kRegSz,
                                     RegSzBytes(std::u16string(identifier))) == kErrorSuccess;
  registry.CloseKey(key);
  return set;
}

std::u16string ReadEntryId(Registry& registry, std::uint32_t viewFlags) {
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRecordKey), kKeyRead | viewFlags, &key)) return {};
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  const WinError error = registry.QueryValue(key, std::u16string(kRecordValue), &type, &data,
                                             /*maximumSize=*/kTextCapacity * 2);
  registry.CloseKey(key);
  if (error) return {};
  return RegSzText(data);
}

bool DeleteEntryRecord(Registry& registry, std::uint32_t viewFlags) {
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRecordKey), kKeySetValue | viewFlags, &key)) {
    return false;
  }
  if (registry.DeleteValue(key, std::u16string(kRecordValue))) {
    registry.CloseKey(key);
    return false;
  }
  const bool deleted = registry.DeleteKey(kHkeyLocalMachine, std::u16string(kRecordKey), viewFlags) == kErrorSuccess;
  registry.CloseKey(key);
  return deleted;
}

bool IsOurs(const ListedEntry& entry, std::u16string_view loaderPath) {
  if (!entry.complete || !IsWellFormedEntryId(entry.identifier) || loaderPath.empty()) return false;
  bool path = false;
  bool partitionC = false;
  for (const std::u16string& value : entry.values) {
    path = path || EqualsIgnoreAsciiCase(value, loaderPath);
    partitionC = partitionC || EqualsIgnoreAsciiCase(value, u"partition=C:");
  }
  return path && partitionC;
}

void RemoveLeftoverEntries(Platform& platform, std::u16string_view installFolder,
                           std::uint32_t majorVersion, bool wow64) {
  if (majorVersion <= 5) {
    RemoveLeftoverBootIniLines(platform, installFolder);
    return;
  }
  // A record still there names the entry of a run that did not finish, or
  // of an installation whose uninstaller could not be found: the new run
  // replaces it.
  if (!ReadEntryId(platform.registry(), RecordView(wow64)).empty()) RemoveBcdEntry(platform, wow64);
  // Without a record, an entry is this product's only when it says so
  // itself: this folder's loader as its path, on partition C:. Anything
  // less (no path, another partition, elements that could not be read)
  // may be someone else's and stays.
  const std::u16string loaderPath = LoaderPathOnC(installFolder);
  if (loaderPath.empty()) return;
  auto sweep = [&](auto& editor) {
    std::vector<ListedEntry> entries;
    if (!editor.ListEntries(&entries)) return;
    for (const ListedEntry& entry : entries) {
      if (IsOurs(entry, loaderPath)) editor.DeleteEntry(entry.identifier);
    }
  };
  if (wow64) {
    WMIBCDEdit editor(platform);
    sweep(editor);
  } else {
    BCDEdit editor(platform, /*separateChunks=*/false);
    sweep(editor);
  }
}

Removal RemoveBootEntry(Platform& platform, std::u16string_view installFolder, bool wow64) {
  OsVersionInfo version;
  if (platform.system().GetVersionEx(&version)) return Removal::kFailed;
  if (version.majorVersion <= 5) {
    return RemoveBootIniEntry(platform, installFolder) ? Removal::kRemoved : Removal::kFailed;
  }
  return RemoveBcdEntry(platform, wow64);
}

Removal RemoveBcdEntry(Platform& platform, bool wow64) {
  if (wow64) {
    WMIBCDEdit editor(platform);
    return RemoveWith(platform, editor, RecordView(true));
  }
  BCDEdit editor(platform, /*separateChunks=*/true);
  return RemoveWith(platform, editor, RecordView(false));
}

}  // namespace qb::bootconfig
