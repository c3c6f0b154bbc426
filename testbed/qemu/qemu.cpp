/*
 * Runs a guest in QEMU and lets a test observe it. The constructor prepares the work directory and
 * starts the process; the serial texts come back through files, while memory, screen and key
 * requests go through the QMP monitor and need a running QEMU. Wait polls a condition against
 * these sources. Boot combines the steps and collects a BootResult, and the text helpers at the
 * end clean and search the captured output.
 */
#include "testbed/qemu/qemu.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testbed/dos/standin_exit_layout.h"

namespace qb::bootharness {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kMonitorTimeout = std::chrono::seconds(10);

// A file that cannot be opened gives an empty string, so a condition polled before the log exists
// simply finds no match.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

const char* ToString(RunEnd end) {
  switch (end) {
    case RunEnd::kGuestExited:
      return "QEMU ended";
    case RunEnd::kConditionMet:
      return "condition met";
    case RunEnd::kTimeLimit:
      return "time limit";
  }
  return "?";
}

// The process_ lambda uses the options and all three paths, so these must be declared before
// process_ in the class; that declaration order decides, not the order of this list. The process
// id and the object's address keep socket names apart between test processes and between objects
// alive at the same time.
Qemu::Qemu(QemuOptions options)
    : options_(std::move(options)),
      serial_path_(options_.work_dir / "serial.log"),
      transcript_path_(options_.work_dir / "transcript.log"),
      // A unix socket path is limited to about 100 bytes; build trees can be
      // deeper than that, so the socket lives in /tmp.
      socket_path_(std::filesystem::temp_directory_path() /
                   ("qb-qmp-" + std::to_string(getpid()) + "-" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".sock")),
      process_([this] {
        // Checked before the directory is touched, so a bad value leaves the logs of an earlier
        // run in place.
        if (options_.standin_exit && (*options_.standin_exit < 0 || *options_.standin_exit > 255)) {
          throw std::invalid_argument("standin_exit must be 0 to 255, not " +
                                      std::to_string(*options_.standin_exit));
        }
        std::filesystem::create_directories(options_.work_dir);
        std::filesystem::remove(serial_path_);
        std::filesystem::remove(transcript_path_);
        std::filesystem::remove(socket_path_);
        // SeaBIOS mirrors the video services to a serial port named in
        // this firmware file (two bytes, little endian). COM2 keeps the
        // mirror apart from what guests report on COM1; the screen keeps
        // its picture ("split mode").
        const std::filesystem::path console_port = options_.work_dir / "sercon-port.bin";
        // The bytes form 02F8h, the I/O port of COM2. The length is given explicitly because this
        // is binary data, not text.
        std::ofstream(console_port, std::ios::binary).write("\xF8\x02", 2);
        // The order of the two -serial options matters: the first becomes COM1, the second COM2,
        // which carries the transcript. With -no-reboot a guest reset ends QEMU, and Wait then
        // reports kGuestExited. wait=off lets the guest run without a monitor client.
        std::vector<std::string> argv = {
            "qemu-system-i386",
            "-accel", "tcg",
            "-machine", "pc",
            "-m", std::to_string(options_.memory_mb),
            "-display", "none",
            "-vga", "std",
            "-no-reboot",
            "-net", "none",
            "-parallel", "none",
            "-monitor", "none",
            "-serial", "file:" + serial_path_.string(),
            "-serial", "file:" + transcript_path_.string(),
            "-fw_cfg", "name=etc/sercon-port,file=" + console_port.string(),
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-chardev", "file,id=bioslog,path=" + (options_.work_dir / "bios.log").string(),
            "-device", "isa-debugcon,iobase=0x402,chardev=bioslog",
            "-qmp", "unix:" + socket_path_.string() + ",server=on,wait=off",
            "-drive", "file=" + options_.disk.string() + ",format=raw,if=ide,index=0",
            "-boot", "order=c",
        };
        if (options_.standin_exit) {
          argv.push_back("-fw_cfg");
          argv.push_back("name=" + std::string(layout::kStandinExitFile) + ",string=" +
                         std::to_string(*options_.standin_exit));
        }
        if (options_.floppy) {
          argv.push_back("-drive");
          argv.push_back("file=" + options_.floppy->string() + ",format=raw,if=floppy,index=0");
        }
        argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
        // Start opens the same log for appending, so this line stays and QEMU's own messages
        // follow it.
        std::ofstream(options_.work_dir / "qemu.log", std::ios::app) << "# time limit "
            << options_.time_limit.count() << " ms\n";
        return ChildProcess::Start(argv, options_.work_dir / "qemu.log");
      }()),
      started_(Clock::now()),
      monitor_(socket_path_) {}

Qemu::~Qemu() { process_.Kill(); }

// The limit counts from the start of QEMU, so repeated calls share it. An end takes precedence
// over the condition, even if the last output would have met it. The condition is tried before the
// deadline, so it gets at least one look while QEMU runs.
RunEnd Qemu::Wait(const std::function<bool(Qemu&)>& until) {
  const Clock::time_point deadline = started_ + options_.time_limit;
  while (true) {
    if (!Running()) {
      return RunEnd::kGuestExited;
    }
    try {
      if (until && until(*this)) {
        return RunEnd::kConditionMet;
      }
    } catch (const std::runtime_error&) {
      // QEMU may end between the check above and the condition's look at
      // its memory; that is an end, not an error.
      if (!Running()) {
        return RunEnd::kGuestExited;
      }
      throw;
    }
    if (Clock::now() >= deadline) {
      return RunEnd::kTimeLimit;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string Qemu::Serial() const { return ReadText(serial_path_); }

std::string Qemu::Transcript() const { return TranscriptText(ReadText(transcript_path_)); }

// The isa-debug-exit device ends QEMU with status (value << 1) | 1. A guest that writes 10h gives
// 33, and 33 >> 1 is 16 again. An even status, such as 0 from an ordinary end, did not come from
// the device and gives no code.
std::optional<int> Qemu::DebugExitCode() const {
  std::optional<int> status = ExitStatus();
  if (!status || (*status & 1) == 0) {
    return std::nullopt;
  }
  return *status >> 1;
}

// The commands in this class reach monitor_ through here, so their callers need no connect step of
// their own.
QmpClient& Qemu::Monitor() {
  monitor_.Connect([this] { return Running(); }, kMonitorTimeout);
  return monitor_;
}

std::vector<std::uint8_t> Qemu::ReadMemory(std::uint32_t address, std::uint32_t size) {
  if (!Running()) {
    throw std::runtime_error("QEMU is not running: its memory is gone");
  }
  const std::filesystem::path file = options_.work_dir / "memory.bin";
  // QEMU writes the dump to this file itself. Removing the old one first keeps an earlier dump
  // from passing for the new one, and the size check below catches a partial one. The address goes
  // out in decimal, as JSON has no hexadecimal numbers: B8000h is sent as 753664.
  std::filesystem::remove(file);
  Monitor().Execute(R"({"execute":"pmemsave","arguments":{"val":)" + std::to_string(address) +
                    R"(,"size":)" + std::to_string(size) +
                    R"(,"filename":)" + QmpClient::JsonString(file.string()) + "}}");
  std::string bytes = ReadText(file);
  if (bytes.size() != size) {
    throw std::runtime_error("pmemsave wrote " + std::to_string(bytes.size()) + " of " +
                             std::to_string(size) + " bytes");
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Throws std::runtime_error when QEMU has ended, as ReadMemory does.
ScreenText Qemu::Screen() { return ScreenText(ReadMemory(ScreenText::kAddress, ScreenText::kBytes)); }

void Qemu::ScreenDumpPpm(const std::filesystem::path& ppm) {
  if (!Running()) {
    throw std::runtime_error("QEMU is not running: nothing to dump");
  }
  Monitor().Execute(R"({"execute":"screendump","arguments":{"filename":)" +
                    QmpClient::JsonString(ppm.string()) + "}}");
}

// Only the guest stands still: the process stays alive, and the time limit runs on by the host's
// clock.
void Qemu::Pause() { Monitor().Execute(R"({"execute":"stop"})"); }

void Qemu::Resume() { Monitor().Execute(R"({"execute":"cont"})"); }

// key is a QEMU key name such as ret or f1 and goes into the JSON as it stands, without escaping.
void Qemu::SendKey(const std::string& key) {
  Monitor().Execute(R"({"execute":"send-key","arguments":{"keys":[{"type":"qcode","data":")" + key + R"("}]}})");
}

void Qemu::ScreenDump(const std::filesystem::path& png) {
  // The counter gives each dump of this object its own intermediate file, which stays in the work
  // directory.
  const std::filesystem::path ppm =
      options_.work_dir / ("screendump-" + std::to_string(dump_count_++) + ".ppm");
  ScreenDumpPpm(ppm);
  std::optional<int> status = RunProgram({"convert", ppm.string(), png.string()},
                                         options_.work_dir / "convert.log", std::chrono::seconds(30));
  // An empty status, from a convert that was killed at its time limit, also differs from 0 and
  // lands here.
  if (status != 0 || !std::filesystem::exists(png)) {
    throw std::runtime_error("convert could not turn " + ppm.string() + " into " + png.string());
  }
}

std::string BootResult::Describe() const {
  std::ostringstream out;
  out << "run ended: " << ToString(end);
  if (exit_status) out << ", QEMU exit status " << *exit_status;
  // The stream is set back to decimal because hex would stick to later numbers.
  if (debug_exit_code) out << " (debug-exit code 0x" << std::hex << *debug_exit_code << std::dec << ")";
  out << "\n--- COM1 ---\n" << serial << "\n--- transcript ---\n" << transcript << "\n--- screen ---\n";
  out << (screen ? screen->Text() : std::string("(not read: QEMU had ended)")) << "\n";
  return out.str();
}

BootResult Boot(const QemuOptions& options, const std::function<bool(Qemu&)>& until,
                std::chrono::milliseconds settle) {
  Qemu qemu(options);
  BootResult result;
  result.end = qemu.Wait(until);
  // Settling applies only after a met condition and stops early if QEMU ends. result.end stays
  // kConditionMet even then; the exit status shows what happened.
  if (result.end == RunEnd::kConditionMet && settle.count() > 0) {
    // Give the guest the chance to do what it should not.
    const Clock::time_point settle_end = Clock::now() + settle;
    while (qemu.Running() && Clock::now() < settle_end) {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  // The screen lives in guest memory, so it has to be read before Stop. The exit status is asked
  // for after it, when the process is gone.
  if (qemu.Running()) {
    result.screen = qemu.Screen();
  }
  qemu.Stop();
  result.exit_status = qemu.ExitStatus();
  result.debug_exit_code = qemu.DebugExitCode();
  result.serial = qemu.Serial();
  result.transcript = qemu.Transcript();
  return result;
}

std::function<bool(Qemu&)> SerialContains(std::string text) {
  return [text = std::move(text)](Qemu& qemu) { return qemu.Serial().find(text) != std::string::npos; };
}

// Matches the cleaned text, so colour sequences within a phrase do not hide it, but a cursor move
// within it becomes a line break and does.
std::function<bool(Qemu&)> TranscriptContains(std::string text) {
  return [text = std::move(text)](Qemu& qemu) { return qemu.Transcript().find(text) != std::string::npos; };
}

// Each poll reads guest memory through the monitor. If QEMU ends in the middle, the exception
// reaches Wait, which turns it into kGuestExited.
std::function<bool(Qemu&)> ScreenContains(std::string text) {
  return [text = std::move(text)](Qemu& qemu) { return qemu.Screen().Contains(text); };
}

// Turns terminal output into plain lines. For example A, ESC [2;1H, B, CR, LF becomes A, newline,
// B, newline. A control sequence cut off at the end of the input is dropped.
std::string TranscriptText(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b') {
      if (i + 1 < raw.size() && raw[i + 1] == '[') {
        // A control sequence: parameters, then one final byte 40h-7Eh.
        std::size_t end = i + 2;
        while (end < raw.size() && !(raw[end] >= 0x40 && raw[end] <= 0x7E)) ++end;
        // H positions the cursor, so text after it starts elsewhere on the screen; a line break
        // keeps it from running into the text before. Several moves in a row add only one break,
        // and none is added at the very start.
        if (end < raw.size() && raw[end] == 'H' && !text.empty() && text.back() != '\n') text += '\n';
        // This is the final byte of the sequence; the loop's own increment steps past it.
        i = end;
      } else {
        ++i;  // a two-byte escape such as the reset, ESC c
      }
      continue;
    }
    if (c == '\r') continue;
    text += c;
  }
  return text;
}

int CountOf(std::string_view text, std::string_view what) {
  // An empty string would match at the same place again and again, and the loop would not end.
  if (what.empty()) return 0;
  int count = 0;
  // Matches do not overlap, as the search resumes behind each one: aa is found twice in aaaa and
  // once in aaa.
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

}  // namespace qb::bootharness
