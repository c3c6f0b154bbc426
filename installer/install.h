// The installation state: the configuration read from Setup.ini, the paths
// and flags the steps share, and the steps themselves (configuration,
// earlier installation, copies, uninstaller registration, questions, boot
// program patching).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootconfig/boot_entry.h"
#include "common/fixed_string.h"
#include "common/installation.h"
#include "installer/image_preparation.h"
#include "installer/log_error.h"
#include "installer/messages.h"
#include "qb/platform.h"
#include "updateresult/record.h"

namespace qb::installer {

enum Choice : std::uint8_t { Yes = 0, No = 1, Ask = 2 };

// The installation's names, as every program knows them.
using installation::kBootIniDescriptionTail;
using installation::kEmulatorName;
using installation::kLoaderName;
using installation::kProductFolder;
using installation::kRootFolder;
using installation::kRunOnceKey;
using installation::kUninstallerName;
using installation::kUninstallKeyPattern;
// read-only, hidden, system, archive
inline constexpr std::uint32_t kInstalledFileAttributes = 0x27;

// True for a single plain file or folder name: not empty, no path
// separators, drive colon, wildcards, double quotes or control characters,
// not "." or "..", and, for a folder name, no trailing dot or blank (which
// Windows drops, so the folder would be another than the one named). Dots
// inside a name ("Update..2") are ordinary characters.
bool IsPlainName(std::u16string_view name);

// The installation as bootconfig's routes see it.
class Install final : public bootconfig::RouteInstallation {
 public:
  Install(Platform& platform, std::u16string_view sourceFolder, CLogError* errors);
  ~Install() override;

  // ---- Configuration -----------------------------------------------------
  // Reads Setup.ini into the state; false when it is unusable (the caller
  // records code 3).
  bool ReadSetupIni(bool silent);
  void LanguageSection(WideText& name) const;
  static Choice ParseChoice(std::u16string_view text, Choice fallback, bool silent);
  // The next "File<n>" of [Additional Files], counting from File1 for the
  // whole process; false at the first missing or empty key.
  bool NextAdditionalFile(WideText& name);

  // ---- Earlier installation, copies, clean-up --------------------------------
  bool IsInstalled();
  void RemoveOldInstall();
  // What interrupted runs left: boot entries of this product that no
  // installation owns, and uninstaller copies that no registration names
  // (this run's own copy aside). Called once the files are in place, just
  // before the boot entry is written.
  void RemoveLeftovers();
  bool CopyFiles();
  void CleanUpFailedInstall();
  // A folder of the installation, `holdsFiles` when the run puts files in
  // it. An existing one must not be a reparse point (a junction would send
  // the files, and the clean-up's deletions, elsewhere). On a volume with
  // access lists it must belong to Administrators or SYSTEM (anyone else
  // could change what the installation leaves there), or to the account
  // the installer runs as, which hands it over: Administrators become its
  // owner and it gets the protected list. A folder that holds files and
  // whose list lets others change it gets the protected list too. A missing
  // one is created, owned by Administrators and given the protected list;
  // *created says so. False: the folder cannot be used.
  bool UseFolder(const std::u16string& path, bool* created, bool holdsFiles);

  // ---- Uninstaller and questions ----------------------------------------------
  bool CopyUninstaller();
  // The folder the uninstaller copy goes to: the system folder on Windows
  // 2000, otherwise "Norvane\QB" under the all-users application-data
  // folder, asked for with `create`.
  bool UninstallerFolder(bool create, WidePath& folder) const;
  bool RegisterUninstaller() override;
  // Deletes the registration that RegisterUninstaller wrote.
  void UnregisterUninstaller() override;
  void AskRestart() override;
  // The replacement question; true when the user wants the earlier
  // installation replaced.
  bool AskReplace();

  // ---- The sequence ------------------------------------------------------------
  // Configuration, earlier installation, copies and patching; true only when
  // the boot entry may be written.
  bool Prepare(bool silent);
  // LoadQB.bin, QuillDrv.bin and Unins.exe of the source folder are what
  // they claim to be: the loader one sector with the boot signature and its
  // patch header, the emulator with its header within the loader's 64 KB,
  // the uninstaller a 32-bit Windows program. Failure: code 5 for a boot
  // program, 4 for the uninstaller, each with a detail text of its own.
  // Files that are missing are left to the copy step.
  bool CheckPackagePrograms();
  bool PatchBootPrograms();
  bool AddBinMessages(const std::u16string& quillDrvPath);

  // A box with caption "Debug", shown after a step in debug runs only.
  void DebugBox(std::u16string_view text);

  // ---- Set by the sequence before it runs ------------------------------------------
  void SetRun(bool debug, std::uint32_t major, std::uint32_t minor, bool is64Bit) {
    debug_ = debug;
    majorVersion_ = major;
    minorVersion_ = minor;
    is64Bit_ = is64Bit;
  }
  void SetParts(std::unique_ptr<ImagePreparation> preparation);

  // ---- bootconfig::RouteInstallation ------------------------------------------------
  Platform& platform() override { return platform_; }
  std::u16string_view InstallFolder() const override { return installFolder_.view(); }
  std::u16string_view ProductText() const override { return productText_.view(); }
  void RecordError(std::uint32_t code) override { errors_->SetError(static_cast<std::int32_t>(code)); }

  const Messages& messages() const { return messages_; }
  const WidePath& UninstallerPath() const { return uninstallerPath_; }
  const WideText& ImageFileName() const { return imageFileName_; }
  Choice removeOld() const { return removeOld_; }
  Choice removeNextReboot() const { return removeNextReboot_; }
  Choice reboot() const { return reboot_; }
  bool createdProductFolder() const { return createdProductFolder_; }
  bool createdRootFolder() const { return createdRootFolder_; }
  LangId languageId() const { return languageId_; }
  void SetLanguageIdForTesting(LangId id) { languageId_ = id; }
  std::uint16_t sectorSize() const { return sectorSize_; }

  // The uninstall command: the quoted uninstaller path, a blank and the
  // install folder. False when it does not fit 255 characters.
  bool UninstallCommand(WideText& command) const;

 private:
  // The configuration file read afresh, as the profile functions do.
  bool ReadProfileString(std::u16string_view section, std::u16string_view key,
                         std::u16string_view fallback, WideText& out) const;
  void RewriteSetupIniForOldSystems();
  // source folder or install folder + "\" + name; false when over 259.
  static bool JoinPath(WidePath& out, std::u16string_view folder, std::u16string_view name);
  int ShowBox(std::u16string_view text, std::u16string_view caption, std::uint32_t style);
  bool EntryTestPasses();
  // The file's sectors, as the preparation finds them, into FirstSector
  // (19h) and LastSector (21h) of the boot program `bin` that reads it
  // (code 5 when they cannot be written).
  bool LocateAndRecord(const WidePath& file, const WidePath& bin);
  // Whether every text formed from the product text fits its buffer: the
  // install folder, the registry names, the uninstall command, on Windows
  // 5.x the boot.ini line, and on later Windows the tool's command lines.
  bool ProductTextFits(std::u16string_view product, const WidePath& folder) const;
  // Formats `id` with the product text into at most 255 characters.
  void FormatWithProduct(std::uint16_t id, WideText& out) const;

  Platform& platform_;
  Messages messages_;
  std::unique_ptr<ImagePreparation> preparation_;

  bool debug_ = false;
  std::uint32_t majorVersion_ = 0;
  std::uint32_t minorVersion_ = 0;
  bool is64Bit_ = false;
  bool createdProductFolder_ = false;
  bool createdRootFolder_ = false;
  bool placingFiles_ = false;
  LangId languageId_ = kLangEnglishUs;
  std::uint16_t sectorSize_ = 0;
  WidePath uninstallerPath_;
  // The files this run copied into the install folder, which are all that
  // a failed run's clean-up deletes there.
  std::vector<WidePath> placedFiles_;
  WidePath installFolder_;
  WideText sourceFolder_;
  CLogError* errors_;
  WideText productText_;
  WideText imageFileName_;
  Choice reboot_ = No;
  Choice removeNextReboot_ = Yes;
  Choice removeOld_ = Yes;
  WidePath configurationPath_;
};

// Steps 2 to 8 of the run, after the frame's checks; the outcome is in
// `errors`. Returns true when the boot entry and the registration are
// written, with what the result record needs of the installation in
// `armed`.
bool InstallSequence(Platform& platform, std::u16string_view sourceFolder, CLogError& errors,
                     bool silent, bool debug, std::uint32_t majorVersion,
                     std::uint32_t minorVersion, bool is64Bit,
                     updateresult::Installation* armed = nullptr);

// The character table that turns ANSI text into the BIOS console font's
// code page 437.
std::uint8_t DosCharMap(std::uint8_t ansi);

}  // namespace qb::installer
