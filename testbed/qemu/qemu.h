#pragma once

// Boots a disk image in qemu-system-i386 (SeaBIOS, TCG) and lets a test see
// what the guest did: COM1 output, every character the BIOS teletype wrote
// (the transcript), the value it wrote to the isa-debug-exit device, guest
// memory and the screen (through a QMP monitor), and the disk file
// afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/qemu/process.h"
#include "testbed/qemu/qmp.h"
#include "testbed/qemu/screen.h"

namespace qb::bootharness {

struct QemuOptions {
  std::filesystem::path disk{};                 // raw, IDE primary master: BIOS drive 80h
  std::optional<std::filesystem::path> floppy{};  // raw, floppy drive A: (BIOS drive 00h)
  // Gets serial.log (COM1), transcript.log (the BIOS's serial console on
  // COM2, raw), qemu.log, bios.log (SeaBIOS's debug port), the monitor
  // socket and screen files. Created when missing.
  std::filesystem::path work_dir{};
  std::chrono::milliseconds time_limit{30000};  // from the start of QEMU
  unsigned memory_mb = 32;
  std::vector<std::string> extra_args{};        // appended to the command line
  // The exit code, 0 to 255, that the DOS image's stand-in boot program
  // records on A: for the firmware tool (QBSTART.TXT, then "RESULT n" in
  // QBRESULT.TXT), handed over in a file of QEMU's fw_cfg device. None:
  // the stand-in writes nothing to its disk.
  std::optional<int> standin_exit{};
};

enum class RunEnd {
  kGuestExited,   // QEMU ended by itself: debug-exit, a reset under -no-reboot, a QEMU error
  kConditionMet,  // the caller's condition held; QEMU is still running
  kTimeLimit,     // the time limit passed; QEMU is still running until Stop()
};
const char* ToString(RunEnd end);

class Qemu {
 public:
  // Starts QEMU; throws std::runtime_error when it cannot, and
  // std::invalid_argument for a standin_exit outside 0-255.
  explicit Qemu(QemuOptions options);
  // Ends QEMU if it still runs: no run outlives its test.
  ~Qemu();
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  // Waits until QEMU ends by itself, `until` returns true (polled about every
  // 50 ms while QEMU runs), or the time limit passes.
  RunEnd Wait(const std::function<bool(Qemu&)>& until = {});
  bool Running() { return process_.Running(); }
  // Kills QEMU and reaps it.
  void Stop() { process_.Kill(); }

  // Everything the guest has written to COM1 so far.
  std::string Serial() const;
  // Everything written through the BIOS video services so far, as text
  // (see TranscriptText): nothing is lost to scrolling or to a screen
  // cleared between two looks, unlike Screen().
  std::string Transcript() const;
  const std::filesystem::path& transcript_path() const { return transcript_path_; }
  // Guest physical memory, read with the monitor's pmemsave. QEMU must be
  // running; throws std::runtime_error otherwise.
  std::vector<std::uint8_t> ReadMemory(std::uint32_t address, std::uint32_t size);
  ScreenText Screen();
  // The display as a picture (the monitor's screendump, then ImageMagick's
  // convert to PNG), for graphics modes.
  void ScreenDump(const std::filesystem::path& png);
  // The monitor's screendump alone, a PPM file (quick, unlike the PNG).
  void ScreenDumpPpm(const std::filesystem::path& ppm);
  // Holds the guest still and lets it go on (the monitor's stop and cont).
  void Pause();
  void Resume();
  // Presses and releases one key on the guest's keyboard (the monitor's
  // send-key; `key` is a QEMU key code such as "spc" or "ret").
  void SendKey(const std::string& key);

  // QEMU's exit status once it ended by itself.
  std::optional<int> ExitStatus() const { return process_.exit_code(); }
  // The code the guest wrote to the isa-debug-exit port: QEMU exits with
  // (code << 1) | 1, so an even status means the guest wrote nothing.
  std::optional<int> DebugExitCode() const;
  const QemuOptions& options() const { return options_; }
  // QEMU's process id, -1 once it has been reaped.
  pid_t Pid() const { return process_.pid(); }

 private:
  // The monitor, connected on first use; throws when QEMU has ended.
  QmpClient& Monitor();

  QemuOptions options_;
  std::filesystem::path serial_path_;
  std::filesystem::path transcript_path_;
  std::filesystem::path socket_path_;
  ChildProcess process_;
  std::chrono::steady_clock::time_point started_;
  QmpClient monitor_;
  unsigned dump_count_ = 0;
};

// What a whole boot showed.
struct BootResult {
  RunEnd end = RunEnd::kTimeLimit;
  std::optional<int> exit_status;
  std::optional<int> debug_exit_code;
  std::string serial;
  std::string transcript;  // as Qemu::Transcript() at the end
  // Read while QEMU still ran (condition met or time limit); empty when the
  // guest had already ended QEMU.
  std::optional<ScreenText> screen;

  // Serial output, exit and screen, for failure messages.
  std::string Describe() const;
};

// Boots, waits as Qemu::Wait does, then waits `settle` more (to see that
// nothing further happens), reads the screen if QEMU still runs, and stops it.
BootResult Boot(const QemuOptions& options, const std::function<bool(Qemu&)>& until = {},
                std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// Conditions for Wait and Boot.
std::function<bool(Qemu&)> SerialContains(std::string text);
std::function<bool(Qemu&)> TranscriptContains(std::string text);
std::function<bool(Qemu&)> ScreenContains(std::string text);

// The BIOS serial console's raw output as plain text: its terminal control
// sequences (screen clears, colours, cursor moves) dropped, a cursor move
// away from a begun line taken as a line break, line ends as '\n' alone.
// Characters above 7Fh stay as the guest wrote them (code page 437).
std::string TranscriptText(std::string_view raw);

// Occurrences of `what` in `text`, not overlapping.
int CountOf(std::string_view text, std::string_view what);

}  // namespace qb::bootharness
