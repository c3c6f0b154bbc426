// Privileges a program enables in its own token for the calls that need
// them (the boot configuration provider's backup and restore privileges,
// the firmware query's system-environment privilege), written once over
// the System port. An administrator's token holds such privileges disabled
// until the program enables them.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "qb/platform.h"

namespace qb {

// Enables the named privileges in the process token for as long as it
// lives, and disables again, when it ends, those it enabled.
class EnabledPrivileges {
 public:
  EnabledPrivileges(Platform& platform, std::initializer_list<const char16_t*> names)
      : platform_(platform) {
    System& system = platform_.system();
    for (const char16_t* name : names) {
      failed_ = name;
      if (!token_.valid()) {
        error_ = system.OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token_);
        if (error_ != kErrorSuccess) return;
      }
      Luid luid;
      error_ = system.LookupPrivilegeValue(name, &luid);
      // AdjustTokenPrivileges "succeeds" for a privilege the token does not
      // hold as well; the port answers the thread's last error, 1300 then.
      if (error_ == kErrorSuccess) error_ = system.AdjustTokenPrivilege(token_, luid, kSePrivilegeEnabled);
      if (error_ != kErrorSuccess) return;
      enabled_.push_back(luid);
    }
    failed_ = {};
  }
  ~EnabledPrivileges() {
    for (const Luid& luid : enabled_) platform_.system().AdjustTokenPrivilege(token_, luid, 0);
    if (token_.valid()) platform_.handles().CloseHandle(token_);
  }
  EnabledPrivileges(const EnabledPrivileges&) = delete;
  EnabledPrivileges& operator=(const EnabledPrivileges&) = delete;

  // 0 when every one is enabled; else the Windows error of the first that
  // is not (kErrorNotAllAssigned: the token does not hold it), whose name
  // failedPrivilege() gives. The ones after it are not tried.
  WinError error() const { return error_; }
  std::u16string_view failedPrivilege() const { return failed_; }

 private:
  Platform& platform_;
  Handle token_;
  std::vector<Luid> enabled_;
  WinError error_ = kErrorSuccess;
  std::u16string_view failed_;
};

}  // namespace qb
