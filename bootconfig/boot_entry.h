// The boot entry that starts the boot loader: its creation by the
// installer's three routes, the registry record of a boot configuration
// entry's identifier, and its removal by the uninstaller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/fixed_string.h"
#include "common/installation.h"
#include "qb/platform.h"

namespace qb::bootconfig {

// The installer's exit codes for a failed route.
constexpr std::uint32_t kBootIniError = installation::BootIniError;
constexpr std::uint32_t kBcdError = installation::BcdError;

using installation::kBootIniPath;
using installation::kLoaderName;
using installation::kRecordKey;
using installation::kRecordValue;

// What the store said about an entry. Only an answer of the store itself
// counts as "gone": a tool that could not run, ran out of time or could not
// open the store, and a provider that could not be reached, say nothing
// about the entry.
enum class EntryState { kExists, kGone, kStoreNotReached };

// How the uninstaller's boot step ended.
enum class Removal {
  kRemoved,
  kFailed,
  // The store did not answer; the entry and its record are kept, so a
  // later run can try again.
  kStoreNotReached,
};

// What a route needs of the installation, and what it calls back.
class RouteInstallation {
 public:
  virtual ~RouteInstallation() = default;
  virtual Platform& platform() = 0;
  // "C:\KitRoot\QB\<product text>".
  virtual std::u16string_view InstallFolder() const = 0;
  // The configuration's Text value.
  virtual std::u16string_view ProductText() const = 0;
  // Records the route's failure (kBootIniError or kBcdError).
  virtual void RecordError(std::uint32_t code) = 0;
  // The uninstaller's registration, made after the entry exists and before
  // it can start (made the default, put into the one-time sequence): an
  // entry that starts always has an uninstaller that removes it. A route
  // whose registration fails, or whose entry fails after the registration,
  // takes the registration back and fails.
  virtual bool RegisterUninstaller() = 0;
  virtual void UnregisterUninstaller() = 0;
  // Called once the entry is written; its outcome does not matter.
  virtual void AskRestart() = 0;
};

// ---- Installer routes -------------------------------------------------------
// Each route makes its entry active last: the record of the identifier
// the entry is to have, the entry, the uninstaller's registration, and
// only then the step that makes the next start run it. A process killed at any point leaves either no active entry
// or one that a registered uninstaller removes.
//
// Windows 5.x: a line of "c:\boot.ini" for the loader, made the default,
// time-out at least 30 s. Failure: kBootIniError recorded, false.
bool AddBootIniEntry(RouteInstallation& install);
// Whether "c:\boot.ini" holds the line AddBootIniEntry writes for this
// install folder and product text (the description compared without regard
// to case), its attributes cleared for the read and given back.
bool HasBootIniEntry(Platform& platform, std::u16string_view installFolder,
                     std::u16string_view productText);
// Windows 6 and later, WOW64 flag clear: through the bcdedit tool, the
// identifier recorded in the default view. Failure: kBcdError, false.
bool AddBcdEntryByTool(RouteInstallation& install);
// Windows 6 and later, WOW64 flag set: through WMI, the identifier recorded
// in the 64-bit view. Failure: kBcdError, false.
bool AddBcdEntryByWmi(RouteInstallation& install);

// A fresh identifier for a new entry, in the braced form: lower-case
// hexadecimal, a random (version 4) identifier.
std::u16string NewEntryId(Platform& platform);

// The loader's path as the store takes it: the install folder without its
// drive, then "\LoadQB.bin". Empty when it would not fit 259 characters.
std::u16string LoaderPathOnC(std::u16string_view installFolder);

// ---- The record ---------------------------------------------------------------
// `viewFlags` is 0 (the program's own view) or kKeyWow64_64Key.
bool StoreEntryId(Registry& registry, std::u16string_view identifier, std::uint32_t viewFlags);
// The identifier, or empty when the key or the value cannot be read.
std::u16string ReadEntryId(Registry& registry, std::uint32_t viewFlags);
// True when both the value and the key were deleted.
bool DeleteEntryRecord(Registry& registry, std::uint32_t viewFlags);

// ---- Leftovers of interrupted runs ------------------------------------------------
// What a run that was killed part way may have left of this product's boot
// entries, removed before a new run writes its own. On Windows 5.x: the
// lines of "c:\boot.ini" that name a LoadQB.bin under "C:\KitRoot\QB" in
// `installFolder` or in a folder that no longer exists (a default among
// them becomes the section's first line). On 6 and later: the entry the
// record names, with the record (the run that made it is over), and every
// entry that starts `installFolder`'s LoadQB.bin from partition C:.
void RemoveLeftoverEntries(Platform& platform, std::u16string_view installFolder,
                           std::uint32_t majorVersion, bool wow64);
// Whether a listed entry is provably this folder's: a well-formed
// identifier, every element read, `loaderPath` as one value and
// "partition=C:" as another (entry_steps.h).
struct ListedEntry;
bool IsOurs(const ListedEntry& entry, std::u16string_view loaderPath);
// The boot.ini part of it.
void RemoveLeftoverBootIniLines(Platform& platform, std::u16string_view installFolder);

// ---- Uninstaller ------------------------------------------------------------------
// Deletes the loader's line from "c:\boot.ini" and makes the section's first
// line the default. A line that is no longer there (taken out with a boot
// menu editor) counts as deleted.
bool RemoveBootIniEntry(Platform& platform, std::u16string_view installFolder);
// By the Windows version: boot.ini on 5.x, the store on 6 and later.
Removal RemoveBootEntry(Platform& platform, std::u16string_view installFolder, bool wow64);
// The store's entry named by the record, then the record itself. The
// record goes only once the store has said that the entry is gone.
Removal RemoveBcdEntry(Platform& platform, bool wow64);

}  // namespace qb::bootconfig
