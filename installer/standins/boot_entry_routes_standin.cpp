// Stand-in for the boot-configuration side, linked into the installer until
// the real boot.ini, bcdedit and WMI routes are part of the build.
//
// The boot.ini route edits the machine's "c:\boot.ini" as the real one
// does. The two BCD routes have no store to write to: each checks that the
// machine has the bcdedit tool in its system folder (without it, code 13),
// makes up an identifier of the store's form and keeps it in the real
// registry record, in the view of its route. Both then register the
// uninstaller and ask the restart question through the installation.
#include <vector>

#include "common/format.h"
#include "common/codepage_codec.h"
#include "common/profile.h"
#include "installer/boot_entry_routes.h"
#include "installer/file_io.h"

namespace qb::installer {
namespace {

constexpr std::u16string_view kBootIni = u"c:\\boot.ini";
constexpr std::u16string_view kRecordKey = u"SOFTWARE\\Norvane\\QB";

class StandInBootEntryRoutes final : public BootEntryRoutes {
 public:
  bool AddBootIniEntry(BootEntryInstallation& install) override {
    Platform& platform = install.platform();
    Files& files = platform.files();
    const std::u16string bootIni(kBootIni);
    std::uint32_t remembered = 0;
    if (files.GetFileAttributes(bootIni, &remembered) != kErrorSuccess ||
        files.SetFileAttributes(bootIni, kFileAttributeNormal) != kErrorSuccess) {
      install.errors().SetError(BootIniError);
      return false;
    }
    bool written = false;
    std::u16string shortFolder;
    std::vector<std::uint8_t> bytes;
    WidePath key;
    WideText value;
    if (files.GetShortPathName(install.InstallFolder().str(), &shortFolder) == kErrorSuccess &&
        Format(key, u"%s\\LoadQB.bin", shortFolder).ok() &&
        ReadWholeFile(platform, bootIni, &bytes)) {
      Format(value, u"%s%s", install.ProductText(),
             std::u16string_view(u". If you powered on after DOS update, select OS above."));
      ProfileFile profile(bytes, CodePageCodec(platform.system().GetAnsiCodePage()));
      if (profile.WriteString(u"operating systems", key.view(), value.view())) {
        if (profile.GetUnsigned(u"boot loader", u"timeout", 0) < 30) {
          profile.WriteString(u"boot loader", u"timeout", u"30");
        }
        written = profile.WriteString(u"boot loader", u"default", key.view()) &&
                  WriteWholeFile(platform, bootIni, profile.Bytes());
      }
    }
    files.SetFileAttributes(bootIni, remembered);
    if (!written) {
      install.errors().SetError(BootIniError);
      return false;
    }
    install.RegisterUninstaller();
    install.AskRestart();
    return true;
  }

  bool AddBcdEntryByTool(BootEntryInstallation& install) override {
    return AddBcdEntry(install, /*viewFlags=*/0);
  }

  bool AddBcdEntryByWmi(BootEntryInstallation& install) override {
    return AddBcdEntry(install, kKeyWow64_64Key);
  }

  // The stand-in's entries start nothing; there is nothing to sweep.
  void RemoveLeftoverEntries(BootEntryInstallation&) override {}

  bool StoreEntryId(Registry& registry, const std::u16string& identifier,
                    std::uint32_t viewFlags) override {
    RegKey key;
    if (registry.CreateKey(kHkeyLocalMachine, std::u16string(kRecordKey), kRegOptionNonVolatile,
                           kKeySetValue | viewFlags, &key, nullptr) != kErrorSuccess) {
      return false;
    }
    const bool set =
        registry.SetValue(key, u"DOSEntryGuid", kRegSz, RegSzBytes(identifier)) == kErrorSuccess;
    registry.CloseKey(key);
    return set;
  }

 private:
  bool AddBcdEntry(BootEntryInstallation& install, std::uint32_t viewFlags) {
    Platform& platform = install.platform();
    std::u16string system;
    WidePath tool;
    if (platform.files().GetSystemDirectory(&system) != kErrorSuccess ||
        !Format(tool, u"%s\\bcdedit.exe", system).ok() ||
        !FileExists(platform.files(), tool.str())) {
      install.errors().SetError(BcdError);
      return false;
    }
    const std::uint64_t seed = static_cast<std::uint64_t>(platform.clock().GetUnixTime()) ^
                               (static_cast<std::uint64_t>(platform.clock().GetTickCount()) << 20);
    WideText identifier;
    Format(identifier, u"{%08x-%04x-%04x-%04x-%012I64x}", static_cast<std::uint32_t>(seed),
           static_cast<std::uint32_t>((seed >> 32) & 0xFFFF), 0x4000u | (seed & 0x0FFF), 0x8000u,
           seed & 0xFFFFFFFFFFFFull);
    if (!StoreEntryId(platform.registry(), identifier.str(), viewFlags)) {
      install.errors().SetError(BcdError);
      return false;
    }
    install.RegisterUninstaller();
    install.AskRestart();
    return true;
  }
};

}  // namespace

std::unique_ptr<BootEntryRoutes> CreateBootEntryRoutes() {
  return std::make_unique<StandInBootEntryRoutes>();
}

}  // namespace qb::installer
