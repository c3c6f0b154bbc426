// "The next Windows start" of a simulated machine: what Windows does
// between a restart and the administrator's desktop, as far as the
// programs can tell.
//
// 1. The deletions recorded for the restart (MoveFileEx with
//    MOVEFILE_DELAY_UNTIL_REBOOT) are carried out and their record cleared.
// 2. The administrator logs on: every value of the RunOnce key
//    (HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce) is removed
//    and its command run as a real child process, one after the other, each waited for. A 64-bit
//    machine runs both registry views, the 64-bit one first.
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

struct NextStartReport {
  std::vector<std::u16string> deleted;      // files removed by the delayed deletions
  std::vector<std::u16string> notDeleted;   // recorded, but missing or not removable
  std::vector<RunOnceRecord> runOnce;
};

// Plays the next start on machine folder `dir`. Each step is also printed
// through `print` (one line each, no line end), when given. Returns an
// empty text, or what went wrong with the machine itself.
std::string PlayNextWindowsStart(const std::string& dir, NextStartReport* report,
                                 const std::function<void(const std::string&)>& print = {});

}  // namespace qb::sim
