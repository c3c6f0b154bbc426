#pragma once

// Boots a disk image in Bochs (its own BIOS and VGA BIOS), headless, for
// the boot tests that must hold on a second PC model besides QEMU's. What
// a test sees: COM1 output, Bochs's own log (each line starts with the
// guest's virtual time in instructions, at kBochsInstructionsPerSecond), and
// the disk file afterwards.
//
// Debian's Bochs has its internal debugger built in: the run is started
// with a command file that lets the guest go; the debugger takes control
// again when the guest resets the machine and, having no more commands,
// ends Bochs. So a reset ends a run, as -no-reboot ends QEMU's, and a test
// boots the same disk again for the next start. Any other run ends at the
// test's condition or its time limit, when the harness kills Bochs.
//
// The display is the curses one, on a pseudo-terminal that Bochs opens for
// itself; nothing reads it. The virtual clock runs by instructions and
// skips the time the guest spends halted, so timer waits pass quickly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "testbed/qemu/process.h"
#include "testbed/qemu/qemu.h"

namespace qb::bootharness {

inline constexpr std::uint64_t kBochsInstructionsPerSecond = 50'000'000;

struct BochsOptions {
  // Raw, ATA primary master (BIOS drive 80h). Its size must be a whole number
  // of cylinders of 16 heads and 63 or 32 sectors (8,192 sectors are 16 x 16 x 32).
  std::filesystem::path disk{};
  // Gets bochsrc, commands, serial.log (COM1), bochs.log and console.log
  // (Bochs's standard output and error). Created when missing.
  std::filesystem::path work_dir{};
  std::chrono::milliseconds time_limit{30000};
  unsigned memory_mb = 32;
};

class Bochs {
 public:
  // Starts Bochs; throws std::runtime_error when it cannot, or for a disk
  // size that fits no geometry.
  explicit Bochs(BochsOptions options);
  // Ends Bochs if it still runs.
  ~Bochs();
  Bochs(const Bochs&) = delete;
  Bochs& operator=(const Bochs&) = delete;

  // Waits until Bochs ends by itself (a reset, or an error it reports in
  // its log), `until` returns true (polled about every 50 ms), or the time
  // limit passes.
  RunEnd Wait(const std::function<bool(Bochs&)>& until = {});
  bool Running() { return process_.Running(); }
  // Kills Bochs if it still runs, and removes the lock it put beside the disk.
  void Stop();

  std::string Serial() const;
  std::string Log() const;
  const BochsOptions& options() const { return options_; }

 private:
  BochsOptions options_;
  ChildProcess process_;
  std::chrono::steady_clock::time_point started_;
};

struct BochsResult {
  RunEnd end = RunEnd::kTimeLimit;
  std::string serial;
  std::string log;

  // The guest's resets through the keyboard controller, as the log has them.
  int KeyboardControllerResets() const;
  // The virtual time of the first log line that holds `text`, in seconds;
  // negative when no line holds it.
  double SecondsAt(const std::string& text) const;
  std::string Describe() const;
};

// Boots, waits as Bochs::Wait does, then stops Bochs.
BochsResult BootBochs(const BochsOptions& options, const std::function<bool(Bochs&)>& until = {});

std::function<bool(Bochs&)> BochsSerialContains(std::string text);

}  // namespace qb::bootharness
