// The order of the installation steps.
#include "installer/install.h"

#include <vector>

#include "common/format.h"
#include "qb/privileges.h"

namespace qb::installer {

namespace {

// The boot entry starts a real-mode boot sector, which only a legacy BIOS
// start can run: on a UEFI start the entry would be written and the update
// would never happen. Firmware variables tell the two apart: a BIOS start
// has none, and answers even a dummy name with ERROR_INVALID_FUNCTION. A
// Windows without the call (2000) starts through a BIOS. The call needs the
// system-environment privilege enabled; without it Windows answers
// ERROR_PRIVILEGE_NOT_HELD on either firmware, which tells nothing.
bool StartsThroughBios(Platform& platform, CLogError& errors) {
  const EnabledPrivileges privilege(platform, {kSeSystemEnvironmentName});
  std::vector<std::uint8_t> value;
  const WinError answer = platform.system().GetFirmwareEnvironmentVariable(
      u"", u"{00000000-0000-0000-0000-000000000000}", &value);
  if (answer == kErrorProcNotFound) return true;
  const bool asked = privilege.error() == kErrorSuccess && answer != kErrorPrivilegeNotHeld;
  if (asked && answer == kErrorInvalidFunction) return true;
  if (asked) {
    errors.SetError(PlatformNotSupported,
                    u"The computer starts through UEFI; the boot programs need a legacy BIOS start.");
    return false;
  }
  WideText detail;
  Format(detail,
         u"The firmware type could not be read (Windows error %u); the boot programs need a legacy "
         u"BIOS start.",
         privilege.error() != kErrorSuccess ? privilege.error() : answer);
  errors.SetError(PlatformNotSupported, detail.view());
  return false;
}

}  // namespace

bool Install::Prepare(bool silent) {
  languageId_ = platform_.system().GetSystemDefaultLangId();

  if (!ReadSetupIni(silent)) {
    errors_->SetError(IniReadError);
    return false;
  }
  DebugBox(u"Read Input File OK!!!");

  // Before anything is written or moved, not even an earlier installation
  // removed: a machine the boot chain cannot start from is refused.
  if (!StartsThroughBios(platform_, *errors_)) return false;
  if (preparation_ && !preparation_->CheckSystemDisk()) return false;
  if (!CheckPackagePrograms()) return false;

  if (IsInstalled()) {
    // Declining the replacement ends the run with nothing recorded.
    if (removeOld_ == No) return false;
    if (removeOld_ == Ask && !AskReplace()) return false;
    RemoveOldInstall();
  }

  if (!CopyFiles()) {
    errors_->SetError(CopyError);
    return false;
  }
  DebugBox(u"Copy OK!!!");

  const bool patched = PatchBootPrograms();
  // A boot chain that is not in place must never be reported as a success.
  if (!patched && errors_->GetError() == Success) errors_->SetError(PatchError);
  return patched;
}

bool InstallSequence(Platform& platform, std::u16string_view sourceFolder, CLogError& errors,
                     bool silent, bool debug, std::uint32_t majorVersion,
                     std::uint32_t minorVersion, bool is64Bit,
                     updateresult::Installation* armed) {
  Install install(platform, sourceFolder, &errors);
  install.SetRun(debug, majorVersion, minorVersion, is64Bit);
  install.SetParts(CreateImagePreparation(PreparationContext{platform, errors, debug}));

  bool entryWritten = false;
  if (install.Prepare(silent)) {
    // After the earlier installation's own uninstaller and once everything
    // is in place: what is left now of earlier runs belongs to no
    // installation. A run that fails before this point changes nothing of
    // the boot configuration.
    install.RemoveLeftovers();
    if (majorVersion <= 5) {
      entryWritten = bootconfig::AddBootIniEntry(install);
      if (!entryWritten) errors.SetError(BootIniError);
    } else if (!is64Bit) {
      entryWritten = bootconfig::AddBcdEntryByTool(install);
      if (!entryWritten) errors.SetError(BcdError);
    } else {
      entryWritten = bootconfig::AddBcdEntryByWmi(install);
      if (!entryWritten) errors.SetError(BcdError);
    }
  }

  if (errors.GetError() != Success) {
    install.CleanUpFailedInstall();
    return false;
  }
  if (!entryWritten) return false;
  if (armed) {
    armed->productText = std::u16string(install.ProductText());
    armed->imageName = install.ImageFileName().str();
    armed->launcherFolder = std::u16string(sourceFolder);
    armed->wow64 = is64Bit;
  }
  return true;
}

}  // namespace qb::installer
