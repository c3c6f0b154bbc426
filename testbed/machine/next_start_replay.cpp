/*
 * Plays the next Windows start on a machine folder, times it and sums up its report for the user.
 */
#include "testbed/machine/next_start_replay.h"

#include "testbed/sim/next_start.h"
#include "sim.h"
#include "testbed/machine/screen_watch.h"

namespace qb::machine {

std::string ReplayNextStart(const std::string& dir, bool played, const std::string& logonName,
                            Timings& timings) {
  Say("boot: the next Windows start");
  const auto started = Clock::now();
  sim::Logon logon = sim::Logon::kAdministrator;
  if (!sim::LogonFromName(logonName, &logon)) return "unknown logon " + logonName;
  sim::NextStartReport report;
  std::string error = sim::PlayNextWindowsStart(
      dir, &report, [](const std::string& line) { Say("next start: " + line); }, logon);
  // Set before the error is looked at, so a start that fails still leaves its phase in `timings`.
  // An unknown logon returns earlier and sets none.
  timings.Set("next_start", Clock::now() - started);
  if (!error.empty()) return "the next Windows start: " + error;
  Say("boot: " + std::string(played ? "the update's boot ran; " : "") + "Windows is up (" +
      std::to_string(report.deleted.size()) + " files deleted at restart, " +
      std::to_string(report.services.size()) + " services started, " +
      std::to_string(report.runOnce.size()) + " RunOnce commands run)");
  return "";
}

}  // namespace qb::machine
