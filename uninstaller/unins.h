// Unins.exe: removes an installation. Its one argument is the install
// folder; it removes, in this order, the boot entry, the program's entry in
// the list of installed programs, the files of the install folder with the
// folder itself, schedules its own file for deletion at the next restart,
// and removes its registrations for the next start last. Its exit code is
// its only report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qb/platform.h"

namespace qb::uninstaller {

enum ExitCode : std::uint32_t {
  kRemoved = 0,
  kBootEntryFailed = 1,
  kUninstallKeyFailed = 2,
  kFolderFailed = 3,
  kSelfDeleteFailed = 4,
};

// The command line after the program's name: the name ends at the closing
// double quote when the line begins with one, otherwise at the first blank
// or tab; the blanks and tabs after it are skipped; the rest is the folder,
// unsplit, quotes kept.
std::u16string TakeInstallFolder(std::u16string_view commandLine);

// Whether `folder` is an install folder: "C:\KitRoot\QB\" and one plain
// name (no separator, wildcard, quote or other character Windows forbids,
// not "." or "..", no trailing dot or blank), 259 characters at most.
bool IsInstallFolder(std::u16string_view folder);

// Deletes HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<last
// component of the folder>; a key that is not there is no failure.
bool DeleteUninstallKey(Registry& registry, std::u16string_view folder);
// Deletes every file of the folder (read-only, hidden and system ones too),
// the folder, and its two parents when they are left empty.
bool DeleteInstallFolder(Platform& platform, std::u16string_view folder);
// Asks Windows to delete the running program's file at the next restart.
bool ScheduleSelfDelete(Platform& platform);
// Whether `folder` holds this program's installation: our LoadQB.bin (512
// bytes, the boot signature, the patch header, patched with a disk
// position), or a registered clean-up service that names the folder (a run
// that was cut short may have deleted the loader already).
bool HoldsInstallation(Platform& platform, std::u16string_view folder,
                       std::u16string_view registeredCommand);
// The command the installer registered for `folder`: the clean-up
// service's, when it names this folder; empty otherwise.
std::u16string RegisteredCommand(Platform& platform, std::u16string_view folder);
// Sets the RunOnce value of the folder's product text to `command` (the
// registered command, never the running program: a copy run by hand from
// a folder users can change must not become an administrator's logon
// command), so that a run cut short is tried again at the next logon.
bool RegisterRetry(Platform& platform, std::u16string_view folder, std::u16string_view command,
                   bool wow64);
// Removes both registrations of `command` for the next start: the RunOnce
// value that holds it and the clean-up service that runs it.
void RemoveRegistrations(Platform& platform, std::u16string_view folder,
                         std::u16string_view command, bool wow64);

// The removal itself, once this process holds the uninstaller's mutex.
std::uint32_t Uninstall(Platform& platform, std::u16string_view folder);

// How long a run waits for another one (the service's or the logon's) to
// finish before it gives up without changing anything.
constexpr std::uint32_t kOtherRunWaitMilliseconds = 10 * 60 * 1000;

// The whole run: as the clean-up service when the service manager started
// it, else as a plain program; the exit code is the same either way.
std::uint32_t UninstallMain(const std::u16string& commandLine, Platform& platform);

}  // namespace qb::uninstaller
