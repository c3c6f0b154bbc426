// Asks Windows to restart, with the shutdown privilege enabled for the
// request and disabled again afterwards.
#pragma once

#include "qb/platform.h"

namespace qb::launcher {

// The caption of the launcher's own message boxes.
inline constexpr char16_t kLauncherCaption[] = u"Stellix Vaultmark Update";

class Logoff {
 public:
  virtual ~Logoff() = default;

  // ExitWindowsEx(EWX_REBOOT, 0). A refused request is not reported.
  void Restart(Platform& platform);
  // Enable or disable SeShutdownPrivilege in the process token. A failure
  // shows a message box and does not stop the caller.
  void AcquireShutdownPrivilege(Platform& platform);
  void ReleaseShutdownPrivilege(Platform& platform);

 private:
  void AdjustShutdownPrivilege(Platform& platform, std::uint32_t attributes);
};

}  // namespace qb::launcher
