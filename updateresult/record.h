// The update's outcome where deployment tools and administrators look for
// it after the restart, kept apart from everything the clean-up removes:
//
// - the registry key HKLM\SOFTWARE\Norvane\QB Result\<product text> (the
//   64-bit view on 64-bit Windows), with the values below;
// - the log file <Windows folder>\Logs\Norvane\QB Result\<product text>.log
//   (UTF-16LE with byte-order mark), which also keeps copies of the
//   launcher's log and of qb.log;
// - one event in the Application event log, source "QB Result".
//
// The installer records the installation once the update is armed; the
// uninstaller reads what the DOS side left in the image before it changes
// anything, and records it once it has found and removed the boot entry,
// before it deletes the image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/installation.h"
#include "qb/platform.h"
#include "updateresult/image_result.h"

namespace qb::updateresult {

inline constexpr char16_t kResultKeyRoot[] = u"SOFTWARE\\Norvane\\QB Result";

// Values of the product's key.
inline constexpr char16_t kValueState[] = u"State";        // REG_SZ, the texts below
inline constexpr char16_t kValueExitCode[] = u"ExitCode";  // REG_DWORD, only when the tool returned
inline constexpr char16_t kValueTime[] = u"Time";          // REG_SZ, "2026-12-18T21:52:51Z" (UTC)
inline constexpr char16_t kValueProduct[] = u"Product";    // REG_SZ, the product text
inline constexpr char16_t kValueLog[] = u"Log";            // REG_SZ, the log file's path
inline constexpr char16_t kValueImage[] = u"Image";        // REG_SZ, the image's name in the install folder
inline constexpr char16_t kValueLauncherFolder[] = u"LauncherFolder";  // REG_SZ

// The installer's state; the others are DescribeOutcome's texts ("updated",
// "tool failed with code 7", "started but no result", "not run", "no RAM
// disk", "unknown").
inline constexpr char16_t kStateInstalled[] = u"installed, not yet run";

inline constexpr char16_t kEventSource[] = u"QB Result";
// Event ids: the installation, then one per outcome.
inline constexpr std::uint32_t kEventInstalled = 100;
inline constexpr std::uint32_t kEventUpdated = 1000;
inline constexpr std::uint32_t kEventToolFailed = 1001;
inline constexpr std::uint32_t kEventStartedNoResult = 1002;
inline constexpr std::uint32_t kEventNotRun = 1003;
inline constexpr std::uint32_t kEventNoRamDisk = 1004;
inline constexpr std::uint32_t kEventUnknown = 1005;

using installation::kInstallerLogName;
using installation::kLauncherLogName;

struct Installation {
  std::u16string productText;
  // The image's file name in the install folder.
  std::u16string imageName;
  // The launcher's working folder, the installer's current directory,
  // where its log and qb.log are.
  std::u16string launcherFolder;
  bool wow64 = false;
};

// The installer, once the boot entry and the registration are written:
// the key gets "installed, not yet run" (any earlier outcome of the product
// is replaced), the log file starts anew with qb.log and the launcher's log
// as they are now, and an information event is reported. A failure of any
// of the three leaves the installation as it is.
void RecordInstallation(Platform& platform, const Installation& installation);

// What the uninstaller reads of an installation before it removes it.
struct FolderOutcome {
  ImageOutcome outcome;
  std::u16string productText;  // the install folder's last component
  std::u16string image;        // the image file read; empty when none was found
  std::u16string launcherFolder;  // as the installer recorded it
  bool wow64 = false;
};

// Reads the outcome out of the image in the install folder (the name the
// installer recorded, or else the folder's one file that is neither boot
// program). Changes nothing.
FolderOutcome ReadFolderOutcome(Platform& platform, std::u16string_view installFolder, bool wow64);

// Writes a read outcome to the key, the log file (with the launcher's log
// as the launcher left it, when its working folder still holds it) and the
// event log.
void RecordOutcome(Platform& platform, const FolderOutcome& found);

// The outcome of the image file at `path` (opened for reading only).
ImageOutcome ReadImageFile(Platform& platform, const std::u16string& path);

// "2026-12-18T21:52:51Z" for seconds since 1970-01-01 UTC.
std::u16string UtcTimeText(std::int64_t unixTime);

// The event that reports `outcome`: its type and id.
struct EventKind {
  std::uint16_t type = 0;
  std::uint32_t id = 0;
};
EventKind EventFor(const ImageOutcome& outcome);

}  // namespace qb::updateresult
