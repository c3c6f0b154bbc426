// The guest's part of `machine boot`: QEMU on the machine's disk, started
// again each time the guest resets the machine, until the stand-in boot
// manager reports that the guest restarted into "Windows".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "testbed/machine/boot.h"
#include "testbed/machine/screen_watch.h"

namespace qb::machine {

struct GuestRun {
  bool backInWindows = false;
  std::string failure;
  Clock::duration total{};
  std::optional<Clock::duration> toStandIn, toRestartNotice;
  int screens = 0;
};

// Boots `disk` (its MBR already armed) within options.timeLimit; QEMU's logs
// and the transcript go to DIR/qemu, the screen pictures to `screens`.
GuestRun RunGuest(const BootOptions& options, const std::filesystem::path& disk,
                  const std::filesystem::path& screens);

}  // namespace qb::machine
