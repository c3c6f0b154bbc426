// "The next Windows start" of a simulated machine: what Windows does
// between a restart and the desktop of whoever logs on, as far as the
// programs can tell.
//
// 1. The deletions recorded for the restart (MoveFileEx with
//    MOVEFILE_DELAY_UNTIL_REBOOT) are carried out and their record cleared.
// 2. The service manager removes the services marked for deletion and
//    starts every auto-start service as SYSTEM, in a window station no one
//    sees, one after the other: a service whose process does not connect
//    to the manager within 30 seconds is ended (error 1053), one whose
//    process ends without reporting SERVICE_STOPPED has failed (1067).
// 3. Someone logs on, or no one. Only an administrator's logon runs the
//    RunOnce key (HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce):
//    every value is removed and its command run as a real child process,
//    one after the other, each waited for. A 64-bit machine runs both
//    registry views, the 64-bit one first. A standard user's logon runs
//    nothing of HKEY_LOCAL_MACHINE's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qb/win_values.h"

namespace qb::sim {

struct RunOnceRecord {
  std::u16string view;     // "64-bit", "32-bit", or "" on a 32-bit machine
  std::u16string name;     // the value's name
  std::u16string command;  // its data
  WinError startError = 0; // CreateProcess's answer
  std::uint32_t exitCode = 0;
};

struct ServiceStartRecord {
  std::u16string name;
  std::u16string command;   // the service's binary path
  WinError startError = 0;  // CreateProcess's answer
  bool connected = false;   // the process reached the manager's dispatcher
  // 0, or why the manager counts the start as failed: kErrorServiceRequestTimeout
  // (1053) for a process that never connected, kErrorProcessAborted (1067)
  // for one that ended without reporting that it stopped.
  WinError failure = 0;
  std::uint32_t serviceExitCode = 0;  // the service-specific code it reported
  std::uint32_t exitCode = 0;         // the process's exit code
};

struct NextStartReport {
  std::vector<std::u16string> deleted;      // files removed by the delayed deletions
  std::vector<std::u16string> notDeleted;   // recorded, but missing or not removable
  std::vector<ServiceStartRecord> services;
  std::vector<RunOnceRecord> runOnce;
};

// Who logs on after the start.
enum class Logon { kNone, kStandardUser, kAdministrator };
// "none", "user", "admin".
bool LogonFromName(const std::string& name, Logon* logon);

// Plays the next start on machine folder `dir`. Each step is also printed
// through `print` (one line each, no line end), when given. Returns an
// empty text, or what went wrong with the machine itself.
std::string PlayNextWindowsStart(const std::string& dir, NextStartReport* report,
                                 const std::function<void(const std::string&)>& print = {},
                                 Logon logon = Logon::kAdministrator);

}  // namespace qb::sim
