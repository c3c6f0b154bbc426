#include "launcher/logoff.h"

namespace qb::launcher {

void Logoff::Restart(Platform& platform) {
  AcquireShutdownPrivilege(platform);
  platform.system().ExitWindowsEx(kEwxReboot, /*reason=*/0);
  ReleaseShutdownPrivilege(platform);
}

void Logoff::AcquireShutdownPrivilege(Platform& platform) {
  AdjustShutdownPrivilege(platform, kSePrivilegeEnabled);
}

void Logoff::ReleaseShutdownPrivilege(Platform& platform) {
  AdjustShutdownPrivilege(platform, 0);
}

void Logoff::AdjustShutdownPrivilege(Platform& platform, std::uint32_t attributes) {
  System& system = platform.system();
  Handle token;
  if (system.OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token) != kErrorSuccess) {
    platform.ui().MessageBox(u"ERROR: Unable to open process token.", kLauncherCaption, kMbOk);
    // Goes on with no token: the adjustment below then fails and says so.
  }
  Luid luid;
  system.LookupPrivilegeValue(kSeShutdownName, &luid);
  // The thread's last error after the adjustment; 1300 when the token does
  // not hold the privilege at all.
  if (system.AdjustTokenPrivilege(token, luid, attributes) != kErrorSuccess) {
    platform.ui().MessageBox(u"ERROR: Uanble to adjust token privileges.", kLauncherCaption,
                             kMbOk);
  }
  if (token.valid()) platform.handles().CloseHandle(token);
}

}  // namespace qb::launcher
