// The uninstaller's private copy, its registration and the closing questions.
#include <array>
#include <vector>

#include "common/format.h"
#include "installer/file_io.h"
#include "installer/install.h"
#include "uninstaller/registration.h"

namespace qb::installer {
namespace {

// The C runtime's generator (srand/rand), so a seed draws the same numbers
// in both builds.
class RuntimeRandom {
 public:
  explicit RuntimeRandom(std::uint32_t seed) : state_(seed) {}
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  std::uint32_t state_;
};

constexpr int kUninstallerNames = 1000;

}  // namespace

void Install::FormatWithProduct(std::uint16_t id, WideText& out) const {
  WideText pattern;
  messages_.LoadLocalString(id, pattern);
  // The buffer cuts a long product text; the question stays readable.
  Format(out, pattern.view(), productText_);
}

bool Install::UninstallerFolder(bool create, WidePath& folder) const {
  Files& files = platform_.files();
  OsVersionInfo version;
  if (platform_.system().GetVersionEx(&version) != kErrorSuccess) return false;
  if (version.majorVersion == 5 && version.minorVersion == 0) {
    std::u16string system;
    return files.GetSystemDirectory(&system) == kErrorSuccess && folder.Assign(system);
  }
  std::u16string appData;
  if (files.GetCommonAppDataFolder(create, &appData) < 0) return false;
  WidePath vendor;
  return JoinPath(vendor, appData, u"Norvane") && JoinPath(folder, vendor, u"QB");
}

bool Install::CopyUninstaller() {
  Files& files = platform_.files();
  OsVersionInfo version;
  if (platform_.system().GetVersionEx(&version) != kErrorSuccess) return false;

  WidePath folder;
  if (!UninstallerFolder(/*create=*/true, folder)) return false;
  if (version.majorVersion != 5 || version.minorVersion != 0) {
    // Windows starts the copy with administrator rights at the next
    // logon: neither folder may be one a user made or can change.
    WidePath vendor(folder.view().substr(0, folder.view().rfind(u'\\')));
    bool created = false;
    if (!UseFolder(vendor.str(), &created, /*holdsFiles=*/false) ||
        !UseFolder(folder.str(), &created, /*holdsFiles=*/true)) {
      return false;
    }
  }

  WidePath source;
  if (!JoinPath(source, sourceFolder_, kUninstallerName)) return false;

  RuntimeRandom random(static_cast<std::uint32_t>(platform_.clock().GetUnixTime()));
  auto pathFor = [&folder](int number, WidePath& path) {
    return Format(path, u"%s\\unins%03d.exe", folder, number).ok();
  };
  WidePath target;
  bool found = false;
  // Draw as the generator gives; should the draws keep hitting taken names,
  // look at every number once, and give up only when all are taken.
  std::array<bool, kUninstallerNames> tried{};
  for (int draw = 0; draw < kUninstallerNames && !found; ++draw) {
    const int number = random.Next() % kUninstallerNames;
    tried[number] = true;
    if (!pathFor(number, target)) return false;
    std::uint32_t attributes = 0;
    found = files.GetFileAttributes(target.str(), &attributes) != kErrorSuccess;
  }
  for (int number = 0; number < kUninstallerNames && !found; ++number) {
    if (tried[number]) continue;
    if (!pathFor(number, target)) return false;
    std::uint32_t attributes = 0;
    found = files.GetFileAttributes(target.str(), &attributes) != kErrorSuccess;
  }
  if (!found) return false;

  if (files.CopyFile(source.str(), target.str(), /*failIfExists=*/true) != kErrorSuccess) {
    return false;
  }
  uninstallerPath_ = target;
  return true;
}

bool Install::UninstallCommand(WideText& command) const {
  // Quoted: the common application-data folder of Windows XP has blanks in
  // its path, and the uninstaller reads a quoted program name.
  return Format(command, u"\"%s\" %s", uninstallerPath_, installFolder_).ok();
}

bool Install::RegisterUninstaller() {
  if (removeNextReboot_ == Ask) {
    WideText question;
    FormatWithProduct(kMsgKeepInstalled, question);
    const int answer = ShowBox(question, productText_, kMbYesNo | kMbIconQuestion);
    removeNextReboot_ = answer == kIdNo ? Yes : No;
  }

  WideText command;
  // A command cut at its buffer would name another folder; register nothing.
  if (!UninstallCommand(command)) return false;

  Registry& registry = platform_.registry();
  RegKey key;
  if (removeNextReboot_ == Yes) {
    const std::uint32_t view = is64Bit_ ? kKeyWow64_64Key : 0;
    if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRunOnceKey), kKeySetValue | view,
                         &key) != kErrorSuccess) {
      return false;
    }
    const bool set = registry.SetValue(key, productText_.str(), kRegSz, RegSzBytes(command.str())) ==
                     kErrorSuccess;
    registry.CloseKey(key);
    if (!set) return false;
    // The same command once more, as SYSTEM at the next system start: the
    // RunOnce value runs only when an administrator logs on.
    if (uninstaller::CreateCleanupService(platform_, productText_.view(), command.view()) !=
        kErrorSuccess) {
      registry.OpenKey(kHkeyLocalMachine, std::u16string(kRunOnceKey), kKeySetValue | view, &key);
      registry.DeleteValue(key, productText_.str());
      registry.CloseKey(key);
      return false;
    }
    return true;
  }

  WideText keyName;
  if (!Format(keyName, kUninstallKeyPattern, productText_).ok()) return false;
  if (registry.CreateKey(kHkeyLocalMachine, keyName.str(), kRegOptionNonVolatile, kKeySetValue,
                         &key, nullptr) != kErrorSuccess) {
    return false;
  }
  registry.SetValue(key, u"DisplayName", kRegSz, RegSzBytes(productText_.str()));
  const bool set =
      registry.SetValue(key, u"UninstallString", kRegSz, RegSzBytes(command.str())) == kErrorSuccess;
  registry.CloseKey(key);
  return set;
}

void Install::UnregisterUninstaller() {
  Registry& registry = platform_.registry();
  RegKey key;
  if (removeNextReboot_ == Yes) {
    const std::uint32_t view = is64Bit_ ? kKeyWow64_64Key : 0;
    if (registry.OpenKey(kHkeyLocalMachine, std::u16string(kRunOnceKey), kKeySetValue | view,
                         &key) == kErrorSuccess) {
      registry.DeleteValue(key, productText_.str());
      registry.CloseKey(key);
    }
    WideText command;
    if (UninstallCommand(command)) {
      uninstaller::DeleteCleanupService(platform_, productText_.view(), command.view());
    }
    return;
  }
  WideText keyName;
  if (Format(keyName, kUninstallKeyPattern, productText_).ok()) {
    registry.DeleteKey(kHkeyLocalMachine, keyName.str(), /*viewFlags=*/0);
  }
}

void Install::AskRestart() {
  if (reboot_ != Ask) return;
  WideText text;
  FormatWithProduct(kMsgRestartEntry, text);
  WideText second;
  messages_.LoadLocalString(kMsgRestartNow, second);
  text.Append(u'\n');
  text.Append(second.view());
  // The answer changes nothing: restarting is the launcher's business.
  ShowBox(text, productText_, kMbYesNo | kMbIconQuestion);
}

bool Install::AskReplace() {
  WideText text;
  messages_.LoadLocalString(kMsgReplaceExisting, text);
  return ShowBox(text, productText_, kMbYesNo | kMbIconQuestion) == kIdYes;
}

}  // namespace qb::installer
