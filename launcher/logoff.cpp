#include "launcher/logoff.h"

#include "common/format.h"

namespace qb::launcher {

bool HasInteractiveDesktop(Platform& platform) {
  std::uint32_t flags = 0;
  return platform.system().GetWindowStationFlags(&flags) != kErrorSuccess || (flags & kWsfVisible);
}

bool Logoff::Restart(Platform& platform) {
  System& system = platform.system();
  AcquireShutdownPrivilege(platform);
  WinError refused = 0;
  if (HasInteractiveDesktop(platform)) {
    refused = system.ExitWindowsEx(kEwxReboot, /*reason=*/0);
  } else {
    constexpr std::uint32_t kReason =
        kShtdnReasonMajorApplication | kShtdnReasonMinorInstallation | kShtdnReasonFlagPlanned;
    // No countdown box (the launcher has counted down) and no forced end
    // of programs with unsaved work, as on the desktop.
    refused = system.InitiateSystemShutdownEx(/*message=*/u"", /*timeoutSeconds=*/0,
                                              /*forceAppsClosed=*/false,
                                              /*rebootAfterShutdown=*/true, kReason);
    if (refused == kErrorProcNotFound) {
      refused = system.InitiateSystemShutdown(u"", 0, /*forceAppsClosed=*/false,
                                              /*rebootAfterShutdown=*/true);
    }
  }
  ReleaseShutdownPrivilege(platform);
  // The boxes have always been silent about a refusal; a silent run's log
  // is where a deployment tool looks for why the machine did not restart.
  if (refused && report_) {
    Fail(platform, FormatString(u"ERROR: Windows did not accept the restart request (error %u).",
                                refused));
  }
  return !refused;
}

void Logoff::AcquireShutdownPrivilege(Platform& platform) {
  AdjustShutdownPrivilege(platform, kSePrivilegeEnabled);
}

void Logoff::ReleaseShutdownPrivilege(Platform& platform) {
  AdjustShutdownPrivilege(platform, 0);
}

void Logoff::Fail(Platform& platform, std::u16string_view text) {
  if (report_) {
    report_(text);
  } else {
    platform.ui().MessageBox(std::u16string(text), kLauncherCaption, kMbOk);
  }
}

void Logoff::AdjustShutdownPrivilege(Platform& platform, std::uint32_t attributes) {
  System& system = platform.system();
  Handle token;
  if (system.OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token) != kErrorSuccess) {
    Fail(platform, u"ERROR: Unable to open process token.");
    // Goes on with no token: the adjustment below then fails and says so.
  }
  Luid luid;
  system.LookupPrivilegeValue(kSeShutdownName, &luid);
  // The thread's last error after the adjustment; 1300 when the token does
  // not hold the privilege at all.
  if (system.AdjustTokenPrivilege(token, luid, attributes) != kErrorSuccess) {
    Fail(platform, u"ERROR: Uanble to adjust token privileges.");
  }
  if (token.valid()) platform.handles().CloseHandle(token);
}

}  // namespace qb::launcher
