// Asks Windows to restart, with the shutdown privilege enabled for the
// request and disabled again afterwards.
#pragma once

#include <functional>
#include <string_view>

#include "qb/platform.h"

namespace qb::launcher {

// The caption of the launcher's own message boxes.
inline constexpr char16_t kLauncherCaption[] = u"Stellix Vaultmark Update";

// Whether the process runs where a user sees its windows: its window
// station is visible. A process started as SYSTEM by a deployment tool's
// service, in session 0 or in a service's window station, is not; a
// failed query counts as interactive, as every run was before.
bool HasInteractiveDesktop(Platform& platform);

class Logoff {
 public:
  // Where the failures go in a silent run, which shows no box.
  using Report = std::function<void(std::u16string_view text)>;

  // Failures are shown in message boxes.
  Logoff() = default;
  explicit Logoff(Report report) : report_(std::move(report)) {}
  virtual ~Logoff() = default;

  // On the user's desktop ExitWindowsEx(EWX_REBOOT, 0); outside it, where
  // ExitWindowsEx only ends the caller's own session (and may answer
  // success without restarting anything), InitiateSystemShutdownEx with a
  // planned-installation reason, or on Windows 2000, which lacks it,
  // InitiateSystemShutdownW. True when Windows took the request; a
  // refused request is reported like the privilege failures.
  bool Restart(Platform& platform);
  // Enable or disable SeShutdownPrivilege in the process token. A failure
  // is reported and does not stop the caller.
  void AcquireShutdownPrivilege(Platform& platform);
  void ReleaseShutdownPrivilege(Platform& platform);

 private:
  void AdjustShutdownPrivilege(Platform& platform, std::uint32_t attributes);
  void Fail(Platform& platform, std::u16string_view text);

  Report report_;
};

}  // namespace qb::launcher
