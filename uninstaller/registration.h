// The uninstaller's two registrations for the next start, shared by the
// installer that makes them and the uninstaller that keeps or removes
// them: the RunOnce value (run at an administrator's logon) and a service
// of its own (run as SYSTEM at the system start, before any logon). Both
// hold the same command; the first to run does the work.
//
// A service is the one registration that runs a program at the system
// start, as SYSTEM and without a logon, on every NT-family Windows from
// 2000 on (README, "What an installation changes").
#pragma once

#include <string_view>

#include "common/fixed_string.h"
#include "common/format.h"
#include "common/installation.h"
#include "qb/platform.h"

namespace qb::uninstaller {

using installation::kRunOnceKey;

// The service's name and display name, with the product text.
constexpr char16_t kServiceNamePattern[] = u"QB Uninstall %s";
// Held by the uninstaller while it works, so that the service and the
// RunOnce command never work at once; "Global\" reaches from the
// services' session to the user's.
constexpr char16_t kMutexNamePattern[] = u"Global\\QB Uninstall %s";

// The service's name for `productText`; false when it would not fit (the
// manager takes 256 characters).
inline bool FormatServiceName(std::u16string_view productText, WideText& name) {
  return Format(name, kServiceNamePattern, productText).ok();
}

// Creates the auto-start LocalSystem service that runs `command` once at
// the next start. A service of that name left by an earlier installation
// of the product is replaced. Returns 0 or the Windows error.
WinError CreateCleanupService(Platform& platform, std::u16string_view productText,
                              std::u16string_view command);
// Deletes the service of `productText`; when `command` is not empty, only
// if it runs that command. True when it is gone (or was never there).
bool DeleteCleanupService(Platform& platform, std::u16string_view productText,
                          std::u16string_view command = {});
// The command the service of `productText` runs; empty when there is none.
std::u16string CleanupServiceCommand(Platform& platform, std::u16string_view productText);

}  // namespace qb::uninstaller
