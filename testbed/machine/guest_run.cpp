#include "testbed/machine/guest_run.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "testbed/bootmgr/bootmgr_layout.h"

namespace qb::machine {

namespace {

using bootharness::Qemu;

// A guest that resets the machine (a real DOS's restart tool) ends QEMU
// under -no-reboot; it is started again this often at most.
constexpr int kMaxResets = 3;

// Whether QEMU ends within a moment: its monitor closes a little before the
// process is gone, so a failed look at the guest may just mean it ended.
bool EndsSoon(Qemu& qemu) {
  for (int i = 0; i < 40 && qemu.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return !qemu.Running();
}

}  // namespace

GuestRun RunGuest(const BootOptions& options, const std::filesystem::path& disk,
                  const std::filesystem::path& screens) {
  GuestRun run;
  const auto start = Clock::now();
  TranscriptFollower transcript(options.echoScreens, start);
  ScreenPictures pictures(screens);
  const std::filesystem::path work = std::filesystem::path(options.dir) / "qemu";
  std::filesystem::create_directories(work);
  // The pictures become PNG files and the transcript is saved once QEMU has
  // ended, whichever way.
  struct AtEnd {
    ScreenPictures& pictures;
    TranscriptFollower& transcript;
    std::filesystem::path work;
    ~AtEnd() {
      transcript.Flush();
      std::ofstream(work / "transcript.txt", std::ios::binary) << transcript.Text();
      pictures.Convert(work / "convert.log");
    }
  } atEnd{pictures, transcript, work};
  for (int boot = 0; boot <= kMaxResets; ++boot) {
    const auto left = options.timeLimit - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    if (left.count() <= 0) break;
    bootharness::QemuOptions qemuOptions{.disk = disk, .floppy = {}, .work_dir = work, .time_limit = left,
                                         .memory_mb = 32, .extra_args = {}, .standin_exit = options.standinExit};
    transcript.NewRun();
    Qemu qemu(qemuOptions);
    const auto deadline = Clock::now() + left;
    auto nextLook = Clock::now() + ScreenPictures::kInterval;
    bool timedOut = false;
    while (qemu.Running()) {
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      transcript.Poll(qemu);
      if (Clock::now() >= nextLook) {
        nextLook = Clock::now() + ScreenPictures::kInterval;
        try {
          pictures.Look(qemu);
        } catch (const std::runtime_error&) {
          // QEMU may end between the check and the look at its memory.
          if (!EndsSoon(qemu)) throw;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    transcript.Poll(qemu);
    run.total = Clock::now() - start;
    run.screens = pictures.count();
    run.toStandIn = transcript.FirstSeen(kStandInShown);
    run.toRestartNotice = transcript.FirstSeen(kRestartNotice);
    if (timedOut) {
      run.failure = "the guest did not come back to the boot manager within " +
                    std::to_string(options.timeLimit.count()) + " s (what it wrote: " +
                    (work / "transcript.txt").string() + ")";
      return run;
    }
    std::optional<int> code = qemu.DebugExitCode();
    if (code == static_cast<int>(layout::kBootmgrExitWindows)) {
      run.backInWindows = true;
      return run;
    }
    if (code == static_cast<int>(layout::kBootmgrExitDiskError)) {
      run.failure = "the stand-in boot manager met a disk error (COM1: " + work.string() + "/serial.log)";
      return run;
    }
    if (!code && qemu.ExitStatus() == 0) {
      transcript.Flush();
      Say("boot: the guest reset the machine; it starts again");
      continue;
    }
    run.failure = "QEMU ended with status " + std::to_string(qemu.ExitStatus().value_or(-1)) +
                  (code ? " (debug-exit code " + std::to_string(*code) + ")" : "") + "; see " + work.string();
    return run;
  }
  run.failure = "the guest kept resetting the machine";
  return run;
}

}  // namespace qb::machine
