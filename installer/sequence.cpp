// The order of the installation steps.
#include "installer/install.h"

namespace qb::installer {

bool Install::Prepare(bool silent) {
  languageId_ = platform_.system().GetSystemDefaultLangId();

  if (!ReadSetupIni(silent)) {
    errors_->SetError(IniReadError);
    return false;
  }
  DebugBox(u"Read Input File OK!!!");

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

void InstallSequence(Platform& platform, std::u16string_view sourceFolder, CLogError& errors,
                     bool silent, bool debug, std::uint32_t majorVersion,
                     std::uint32_t minorVersion, bool is64Bit) {
  Install install(platform, sourceFolder, &errors);
  install.SetRun(debug, majorVersion, minorVersion, is64Bit);
  install.SetParts(CreateImagePreparation(PreparationContext{platform, errors, debug}),
                   CreateBootEntryRoutes());

  if (install.Prepare(silent)) {
    BootEntryRoutes& routes = *install.routes();
    if (majorVersion <= 5) {
      if (!routes.AddBootIniEntry(install)) errors.SetError(BootIniError);
    } else if (!is64Bit) {
      if (!routes.AddBcdEntryByTool(install)) errors.SetError(BcdError);
    } else {
      if (!routes.AddBcdEntryByWmi(install)) errors.SetError(BcdError);
    }
  }

  if (errors.GetError() != Success) install.CleanUpFailedInstall();
}

}  // namespace qb::installer
