// The installation's layout, one home for each of its facts: where it puts
// its files, what it names in the registry and in "c:\boot.ini", and the
// installer's exit codes. The installer writes these, bootconfig writes and
// finds the boot entry by them, the uninstaller removes what they name.
#pragma once

#include <cstdint>
#include <string_view>

namespace qb::installation {

// "C:\KitRoot", and "C:\KitRoot\QB", the install folders' parent: an
// install folder is this, a backslash and the product text.
inline constexpr std::u16string_view kRootFolder = u"C:\\KitRoot";
inline constexpr std::u16string_view kProductFolder = u"C:\\KitRoot\\QB";

// The files of an install folder besides the image, and the uninstaller the
// installer copies from its own folder.
inline constexpr std::u16string_view kLoaderName = u"LoadQB.bin";
inline constexpr std::u16string_view kEmulatorName = u"QuillDrv.bin";
inline constexpr std::u16string_view kUninstallerName = u"Unins.exe";

// The logs in the launcher's working folder: the launcher's own, replaced
// at every run, and the installer's result log, deleted at the restart.
inline constexpr char16_t kLauncherLogName[] = u"StellixVaultmarkInstallerLog.txt";
inline constexpr char16_t kInstallerLogName[] = u"qb.log";

// The uninstaller's registrations: a value named by the product text under
// RunOnce, or the product text's key of the list of installed programs.
inline constexpr std::u16string_view kRunOnceKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::u16string_view kUninstallKeyPattern =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s";

// The record of a boot configuration entry's identifier (HKLM).
inline constexpr std::u16string_view kRecordKey = u"SOFTWARE\\Norvane\\QB";
inline constexpr std::u16string_view kRecordValue = u"DOSEntryGuid";

// The boot.ini line of Windows 5.x:
//   <short install folder>\LoadQB.bin=<product text><kBootIniDescriptionTail>
// in section [operating systems]; bootconfig writes and recognises it.
inline constexpr std::u16string_view kBootIniPath = u"c:\\boot.ini";
inline constexpr std::u16string_view kBootIniDescriptionTail =
    u". If you powered on after DOS update, select OS above.";

// The installer's exit codes; the launcher maps 1 to 16 to its own messages.
enum InstallError : std::int32_t {
  Success = 0,
  PlatformNotSupported = 1,
  OutOfMemory = 2,
  IniReadError = 3,
  CopyError = 4,
  PatchError = 5,
  NotContiguous = 6,
  InvalidImage = 7,
  DecompressError = 8,
  FileInfoError = 9,
  InvalidSectorSize = 10,
  CrcError = 11,
  BootIniError = 12,
  BcdError = 13,
  NotAdministrator = 14,
  NotOnACPower = 15,
  GeneralError = 16,
};

}  // namespace qb::installation
