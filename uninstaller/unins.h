// Unins.exe: removes an installation. Its one argument is the install
// folder; it removes, in this order, the boot entry, the program's entry in
// the list of installed programs, the files of the install folder with the
// folder itself, and finally schedules its own file for deletion at the
// next restart. Its exit code is its only report.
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
// After a boot step that could not reach the store: when the installation
// was registered to be removed at the next logon (it has no entry in the
// list of installed programs), registers the same command in RunOnce
// again, so that the next logon tries again.
bool RegisterRetry(Platform& platform, std::u16string_view folder, bool wow64);

// The whole run.
std::uint32_t UninstallMain(const std::u16string& commandLine, Platform& platform);

}  // namespace qb::uninstaller
