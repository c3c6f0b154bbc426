// Asks Windows to restart, with the shutdown privilege enabled for the
// request and disabled again afterwards.
#pragma once

#include <functional>
#include <string_view>

#include "qb/platform.h"

namespace qb::launcher {

// The caption of the launcher's own message boxes.
inline constexpr char16_t kLauncherCaption[] = u"Stellix Vaultmark Update";

class Logoff {
 public:
  // Where the failures go in a silent run, which shows no box.
  using Report = std::function<void(std::u16string_view text)>;

  // Failures are shown in message boxes.
  Logoff() = default;
  explicit Logoff(Report report) : report_(std::move(report)) {}
  virtual ~Logoff() = default;

  // ExitWindowsEx(EWX_REBOOT, 0). True when Windows took the request; a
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
