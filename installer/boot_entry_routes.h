// The three ways the installer writes its boot entry, and the registry
// record of a boot configuration entry's identifier.
//
// A route is called only after every copy and patch step has succeeded. It
// records its own failure in the run's CLogError (12 for boot.ini, 13 for
// either BCD route) and answers false. It calls RegisterUninstaller once
// the entry exists and before the entry can start, so a failed
// registration fails the route; after the entry is active it calls
// AskRestart and answers true.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/fixed_string.h"
#include "installer/log_error.h"
#include "qb/platform.h"

namespace qb::installer {

// What a route sees of the installation.
class BootEntryInstallation {
 public:
  virtual ~BootEntryInstallation() = default;

  virtual Platform& platform() = 0;
  virtual CLogError& errors() = 0;
  // "C:\KitRoot\QB\<product text>".
  virtual const WidePath& InstallFolder() const = 0;
  // The configuration's Text value.
  virtual const WideText& ProductText() const = 0;
  virtual std::uint32_t MajorVersion() const = 0;
  // A 32-bit installer on 64-bit Windows.
  virtual bool Is64Bit() const = 0;
  virtual bool Debug() const = 0;

  // The uninstaller's registration (RunOnce or the Uninstall key), and its
  // removal again when the entry it was made for fails.
  virtual bool RegisterUninstaller() = 0;
  virtual void UnregisterUninstaller() = 0;
  // The restart question; shown only when the Reboot choice is Ask.
  virtual void AskRestart() = 0;
};

class BootEntryRoutes {
 public:
  virtual ~BootEntryRoutes() = default;

  // Windows 5.x and earlier: a line of "c:\boot.ini" naming the short path
  // of the install folder's LoadQB.bin, made the default, time-out at least
  // 30 seconds. Failure: code 12.
  virtual bool AddBootIniEntry(BootEntryInstallation& install) = 0;
  // Windows 6 and later, native view: the entry through the bcdedit tool,
  // first in the one-time boot sequence, its identifier kept by
  // StoreEntryId in the default view. Failure: code 13.
  virtual bool AddBcdEntryByTool(BootEntryInstallation& install) = 0;
  // Windows 6 and later under WOW64: the same through the WMI provider,
  // the identifier kept in the 64-bit view. Failure: code 13.
  virtual bool AddBcdEntryByWmi(BootEntryInstallation& install) = 0;

  // Windows 5.x: whether "c:\boot.ini" holds the line AddBootIniEntry
  // writes for this installation (an earlier installation is there).
  virtual bool HasBootIniEntry(BootEntryInstallation& install) = 0;

  // What interrupted runs left of this product's boot entries (boot.ini
  // lines, store entries, a stale record), removed before a new entry is
  // written.
  virtual void RemoveLeftoverEntries(BootEntryInstallation& install) = 0;

  // The record: "DOSEntryGuid" = identifier (REG_SZ) under
  // HKLM\SOFTWARE\Norvane\QB, created if missing, in the view given by
  // `viewFlags` (0 or kKeyWow64_64Key).
  virtual bool StoreEntryId(Registry& registry, const std::u16string& identifier,
                            std::uint32_t viewFlags) = 0;
};

// The implementation linked into this program.
std::unique_ptr<BootEntryRoutes> CreateBootEntryRoutes();

}  // namespace qb::installer
