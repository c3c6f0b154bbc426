// `machine boot`: follow the boot configuration in QEMU, then play the next
// Windows start. The parts: guest_run (QEMU and the guest's resets),
// screen_watch (what the guest shows), next_start_replay, timings.

#include "testbed/machine/boot.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "sim.h"
#include "testbed/bootmgr/bootmgr_layout.h"
#include "testbed/machine/guest_run.h"
#include "testbed/machine/next_start_replay.h"
#include "testbed/sim/next_start.h"
#include "testbed/machine/screen_watch.h"
#include "testbed/machine/timings.h"

namespace qb::machine {

namespace {

// Cuts to whole milliseconds first; dividing by the floating-point 1000.0 then keeps the fraction,
// so 12,345,678 microseconds become 12.345.
double Seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0;
}

// Rounds to one decimal, 12.345 to "12.3"; snprintf cuts the text at the buffer's size, so a huge
// value cannot overrun it.
std::string Fixed1(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Answers the failing exit status so that a caller can report and leave in one statement, `return
// Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "machine: %s\n", message.c_str());
  return 1;
}

}  // namespace

// The ranges and defaults quoted here repeat those in ParseBootOptions and BootOptions; a change
// there has to be made in this text too.
const char kBootHelp[] =
    "boot DIR [--screens FOLDER] [--time-limit SECONDS] [--no-next-start] [--quiet]\n"
    "         [--timings FILE] [--logon none|user|admin] [--standin-exit N]\n"
    "             restarts the machine: reads its boot configuration as the Windows\n"
    "             loaders do (5.x: the default of c:\\boot.ini; 6.x and later: the first\n"
    "             entry of the Boot Manager's one-time sequence, which is consumed), finds\n"
    "             the boot-sector file on C: in DIR/disk.img, arms a stand-in boot\n"
    "             manager in the MBR's code area to start its first sector once, and\n"
    "             boots the disk in QEMU. Every line the guest writes through the BIOS\n"
    "             is printed as it comes (\"| \" before it) and kept in\n"
    "             DIR/qemu/transcript.txt; each screen that stays a moment is pictured\n"
    "             as screen-NN.txt (code page 437) and screen-NN.png in FOLDER (default\n"
    "             DIR/screens). --quiet prints none of the guest's lines. QEMU's logs go\n"
    "             to DIR/qemu. When the guest restarts into\n"
    "             \"Windows\" the MBR's code is put back and the next Windows start is\n"
    "             played as `start` plays it (--logon as there). --timings writes\n"
    "             \"name milliseconds\" lines of the phases. Default time limit 240 s.\n"
    "             --standin-exit N (0 to 255): where the image holds the stand-in boot\n"
    "             program instead of the vendor's DOS, it records N as the firmware\n"
    "             tool's exit code on A: (QBSTART.TXT, then \"RESULT N\" in QBRESULT.TXT),\n"
    "             as the start script does; without it the stand-in writes nothing.\n";

// Stores each option as it is met, so after an error text the options before the bad one are
// already set in *options. Options that are not given keep the caller's values, and a repeated one
// takes its last value.
std::string ParseBootOptions(const std::vector<std::string>& args, BootOptions* options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument whatever it looks like, even one that begins with "--", and
    // moves i past it so that the loop does not read it as an option. Answers false when the list
    // ends here.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (a == "--screens") {
      if (!value(&options->screens)) return "--screens needs a folder";
    } else if (a == "--timings") {
      if (!value(&options->timings)) return "--timings needs a file";
    } else if (a == "--time-limit") {
      std::string text;
      if (!value(&text)) return "--time-limit needs a number of seconds";
      char* end = nullptr;
      long seconds = std::strtol(text.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "60s" leaves *end at 's' and is
      // refused. An empty text needs its own test, because there *end is already the terminating
      // zero. A number too large for long comes back as the largest long and fails the upper
      // limit.
      if (text.empty() || *end || seconds <= 0 || seconds > 3600) return "--time-limit: 1 to 3600 seconds, not " + text;
      options->timeLimit = std::chrono::seconds(seconds);
    } else if (a == "--logon") {
      sim::Logon logon;
      // The parsed value is dropped: the call only checks the name, and the name itself is what
      // Boot hands to ReplayNextStart.
      if (!value(&options->logon) || !sim::LogonFromName(options->logon, &logon)) {
        return "--logon needs none, user or admin";
      }
    } else if (a == "--standin-exit") {
      std::string text;
      if (!value(&text)) return "--standin-exit needs an exit code";
      char* end = nullptr;
      long code = std::strtol(text.c_str(), &end, 10);
      // The digit test refuses what strtol would accept before a number: " 5", "+5", and "-0",
      // which would pass the range test as 0.
      if (text.empty() || *end || code < 0 || code > 255 || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return "--standin-exit: an exit code from 0 to 255, not " + text;
      }
      options->standinExit = static_cast<int>(code);
    } else if (a == "--no-next-start") {
      options->nextStart = false;
    } else if (a == "--quiet") {
      options->echoScreens = false;
    } else {
      return "boot: unexpected argument " + a;
    }
  }
  return "";
}

// Each step rests on the one before: read the choice, locate its file, consume the sequence, arm
// the MBR, run the guest, put the MBR back, and only then report how the run went. When the choice
// names no file, all of this is skipped and only the next Windows start is left to play.
int Boot(const BootOptions& options) {
  namespace fs = std::filesystem;
  const fs::path disk = fs::path(options.dir) / "disk.img";
  Timings timings(options.timings);

  if (!fs::exists(disk)) {
    return Fail(disk.string() + " missing: this machine has no disk, so nothing can boot");
  }
  // Look first, consume only once the start can go ahead.
  BootChoice choice;
  std::string error = ReadBootChoice(options.dir, /*consume=*/false, &choice);
  if (!error.empty()) return Fail(error);
  for (const auto& note : choice.notes) Say("boot: " + note);

  // Tells ReplayNextStart whether a guest run came before it; it turns true only after the run and
  // the MBR checks have both succeeded.
  bool played = false;
  if (choice.file.empty()) {
    Say("boot: nothing of ours to start: Windows starts");
  } else {
    FileOnDisk file;
    error = LocateFile(disk.string(), choice.file, &file);
    if (!error.empty()) return Fail(error);
    Say("boot: C:" + sim::ToUtf8(choice.file) + " (" + sim::ToUtf8(file.shortPath) + ", " +
        std::to_string(file.size) + " bytes) begins at sector " + std::to_string(file.firstSector) +
        " (cluster " + std::to_string(file.firstCluster) + " of the partition at sector " +
        std::to_string(file.partitionFirstSector) + ")");
    // Comes after LocateFile, so a file that cannot be found leaves the sequence in place for
    // another try. A choice from boot.ini has nothing to clear. The second read must name the same
    // file, because the sector armed below was worked out from the first.
    if (choice.source == BootChoice::Source::kBootManager) {
      BootChoice consumed;
      error = ReadBootChoice(options.dir, /*consume=*/true, &consumed);
      if (!error.empty()) return Fail(error);
      if (consumed.file != choice.file) return Fail("the boot configuration changed while it was read");
      Say("boot: the one-time boot sequence was consumed");
    }

    // Kept untouched until the guest has ended: its code area is then copied back, and the bytes
    // after that area are the measure for what the guest changed.
    Sector original{};
    error = ReadMbr(disk.string(), &original);
    if (!error.empty()) return Fail(error);
    error = WriteMbr(disk.string(), ArmedBootManager(original, file.firstSector, choice.description));
    if (!error.empty()) return Fail(error);

    const fs::path screens = options.screens.empty() ? fs::path(options.dir) / "screens" : fs::path(options.screens);
    // Empties the folder so that it holds the pictures of this run only; the error code keeps a
    // failed removal from throwing.
    std::error_code ignored;
    fs::remove_all(screens, ignored);
    fs::create_directories(screens);
    Say("boot: QEMU starts the disk (screens in " + screens.string() + ")");
    if (options.standinExit) {
      Say("boot: exit code " + std::to_string(*options.standinExit) +
          " handed to the DOS image's stand-in boot program for the firmware tool");
    }
    GuestRun run;
    // An exception becomes run.failure, so control still reaches the code below that takes the
    // armed boot manager off the disk; leaving here would keep it in the MBR.
    try {
      run = RunGuest(options, disk, screens);
    } catch (const std::exception& e) {
      run.failure = e.what();
    }

    // The guest may only have cleared its target; the code area goes back
    // to what the disk had, the rest of sector 0 must be as it was.
    Sector after{};
    std::string mbrError = ReadMbr(disk.string(), &after);
    if (mbrError.empty()) {
      // Compares everything behind the code area up to the end of the sector. The target is looked
      // at only if the guest came back to Windows, since a run that stopped early may never have
      // reached the code that clears it.
      if (!std::equal(after.begin() + layout::kBootmgrCodeBytes, after.end(),
                      original.begin() + layout::kBootmgrCodeBytes)) {
        mbrError = "the partition table in sector 0 changed during the boot";
      } else if (run.backInWindows && ArmedTarget(after)) {
        mbrError = "the stand-in boot manager did not clear its one-time target";
      }
      // Built from the sector as the guest left it, with only the code area taken from the
      // original. A changed partition table is therefore reported but not overwritten.
      Sector restored = after;
      std::copy_n(original.begin(), layout::kBootmgrCodeBytes, restored.begin());
      std::string e = WriteMbr(disk.string(), restored);
      // The first problem is the one reported; a failed write does not hide what the comparison
      // found.
      if (mbrError.empty()) mbrError = e;
    }

    // Times are set before the failure checks, and each failure below writes them before it
    // returns, so a failed run still leaves its measurements. The two optional ones are recorded
    // only if the guest got that far.
    timings.Set("qemu_total", run.total);
    if (run.toStandIn) timings.Set("qemu_to_standin", *run.toStandIn);
    if (run.toRestartNotice) timings.Set("qemu_to_restart_notice", *run.toRestartNotice);
    // The guest's own failure is reported ahead of an MBR error when there are both.
    if (!run.failure.empty()) {
      timings.Write();
      return Fail(run.failure);
    }
    if (!mbrError.empty()) {
      timings.Write();
      return Fail(mbrError);
    }
    Say("boot: the guest restarted into Windows after " + Fixed1(Seconds(run.total)) + " s (" +
        std::to_string(run.screens) + " screen pictures saved)");
    played = true;
  }

  if (!options.nextStart) {
    timings.Write();
    return 0;
  }
  error = ReplayNextStart(options.dir, played, options.logon, timings);
  // Written before the error is looked at, so the times survive a failed replay.
  timings.Write();
  if (!error.empty()) return Fail(error);
  return 0;
}

}  // namespace qb::machine
