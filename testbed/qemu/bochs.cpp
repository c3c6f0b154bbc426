/*
 * Boots a disk image in a Bochs child process and gathers what it leaves in files. The constructor
 * writes the configuration and starts the process, Wait polls for an end, a condition or the time
 * limit, and Stop kills what still runs and clears the disk's lock. Serial and log text are read
 * afresh from the work directory on each request. BootBochs runs these steps in order and returns
 * a BochsResult, whose methods need only the saved text.
 */
#include "testbed/qemu/bochs.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qb::bootharness {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::uint64_t kHeads = 16;
constexpr const char* kBios = "/usr/share/bochs/BIOS-bochs-latest";
constexpr const char* kVgaBios = "/usr/share/vgabios/vgabios.bin";
// The log line of the keyboard controller's reset command.
constexpr const char* kKeyboardControllerReset = "command 0xfe: reset cpu";

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "cylinders=C, heads=16, spt=S" for a flat image of `bytes`.
std::string Geometry(std::uintmax_t bytes) {
  // 63 sectors per track is tried before 32, so a size that fits both gets 63. For 8,192 sectors,
  // 8192 % 1008 leaves 128, then 8192 / 512 gives 16 cylinders with spt=32. An empty image passes
  // the modulo tests but fails the minimum of one cylinder.
  if (bytes % 512 == 0) {
    const std::uint64_t sectors = bytes / 512;
    for (std::uint64_t spt : {63, 32}) {
      const std::uint64_t per_cylinder = kHeads * spt;
      if (sectors % per_cylinder == 0 && sectors / per_cylinder >= 1 && sectors / per_cylinder <= 65535) {
        return "cylinders=" + std::to_string(sectors / per_cylinder) + ", heads=" + std::to_string(kHeads) +
               ", spt=" + std::to_string(spt);
      }
    }
  }
  throw std::runtime_error("Bochs: a disk of " + std::to_string(bytes) +
                           " bytes is no whole number of cylinders of 16 heads and 63 or 32 sectors");
}

// Bochs marks the disk it uses with this file and removes it when it ends
// by itself; a Bochs that is killed leaves it behind.
std::filesystem::path LockOf(const std::filesystem::path& disk) { return disk.string() + ".lock"; }

std::filesystem::path Prepared(const BochsOptions& options) {
  // Refusing here, before the start, is what lets Stop remove the lock later: one found after a
  // kill can only come from the run it killed.
  if (std::filesystem::exists(LockOf(options.disk))) {
    throw std::runtime_error("Bochs: " + options.disk.string() + " is in use by another Bochs (" +
                             LockOf(options.disk).string() + ")");
  }
  std::filesystem::create_directories(options.work_dir);
  const std::filesystem::path serial = options.work_dir / "serial.log";
  const std::filesystem::path log = options.work_dir / "bochs.log";
  // A log left by an earlier run could meet a condition on its text before this guest has written
  // anything.
  std::filesystem::remove(serial);
  std::filesystem::remove(log);
  const std::filesystem::path commands = options.work_dir / "commands";
  // The temporary stream closes at the end of the statement, so the commands are in the file
  // before Bochs starts.
  std::ofstream(commands) << "continue\n";
  const std::filesystem::path rc = options.work_dir / "bochsrc";
  std::ofstream out(rc);
  out << "megs: " << options.memory_mb << "\n"
      << "romimage: file=" << kBios << "\n"
      << "vgaromimage: file=" << kVgaBios << "\n"
      << "display_library: term\n"
      << "ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14\n"
      << "ata0-master: type=disk, path=\"" << options.disk.string() << "\", mode=flat, "
      << Geometry(std::filesystem::file_size(options.disk)) << "\n"
      << "boot: disk\n"
      << "com1: enabled=1, mode=file, dev=\"" << serial.string() << "\"\n"
      << "log: \"" << log.string() << "\"\n"
      << "panic: action=fatal\n"
      << "error: action=report\n"
      << "info: action=report\n"
      << "debug: action=ignore\n"
      // The virtual clock runs by instructions, from a fixed date.
      << "clock: sync=none, time0=946684800\n"
      << "cpu: ips=" << kBochsInstructionsPerSecond << "\n"
      << "speaker: enabled=0\n"
      << "sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy\n";
  if (!out) {
    throw std::runtime_error("Bochs: cannot write " + rc.string());
  }
  return rc;
}

}  // namespace

// The lambda reads options_, so options_ must stay declared before process_. started_ comes last,
// which keeps the preparation out of the time limit. When Prepared throws, no object exists and
// the destructor does not run, so another run's lock stays in place.
Bochs::Bochs(BochsOptions options)
    : options_(std::move(options)),
      process_([this] {
        const std::filesystem::path rc = Prepared(options_);
        // setsid: no controlling terminal for the curses display to take.
        return ChildProcess::Start({"setsid", "env", "TERM=vt100", "bochs", "-q", "-f", rc.string(), "-rc",
                                    (options_.work_dir / "commands").string()},
                                   options_.work_dir / "console.log");
      }()),
      started_(Clock::now()) {}

Bochs::~Bochs() { Stop(); }

void Bochs::Stop() {
  if (process_.Running()) {
    process_.Kill();
    // Its lock, which it had no chance to remove; there was none before it
    // started.
    std::filesystem::remove(LockOf(options_.disk));
  }
}

// The limit counts from the start of Bochs, so a second Wait gets only the time that is left. An
// end is looked for before the condition: text written just before Bochs ended gives kGuestExited,
// and the caller has to look at the serial text itself.
RunEnd Bochs::Wait(const std::function<bool(Bochs&)>& until) {
  const Clock::time_point deadline = started_ + options_.time_limit;
  while (true) {
    if (!Running()) {
      return RunEnd::kGuestExited;
    }
    if (until && until(*this)) {
      return RunEnd::kConditionMet;
    }
    if (Clock::now() >= deadline) {
      return RunEnd::kTimeLimit;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string Bochs::Serial() const { return ReadText(options_.work_dir / "serial.log"); }

std::string Bochs::Log() const { return ReadText(options_.work_dir / "bochs.log"); }

int BochsResult::KeyboardControllerResets() const { return CountOf(log, kKeyboardControllerReset); }

double BochsResult::SecondsAt(const std::string& text) const {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) {
    return -1;
  }
  const std::size_t line = log.rfind('\n', at);
  // With no newline before the match, the match is on the first line. The match must lie after the
  // count: stoull reads the digits from the line's start and stops at the level letter, so
  // 125000000i becomes 2.5 seconds.
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  // A line starts with the instruction count, then a letter of the level.
  const std::uint64_t instructions = std::stoull(log.substr(start, at - start));
  return static_cast<double>(instructions) / static_cast<double>(kBochsInstructionsPerSecond);
}

std::string BochsResult::Describe() const {
  std::ostringstream out;
  // ToString words kGuestExited for QEMU, so that one case is replaced here.
  out << "run ended: " << (end == RunEnd::kGuestExited ? "Bochs ended" : ToString(end)) << "\n--- COM1 ---\n"
      << serial << "\n--- Bochs log (last 3,000 bytes) ---\n"
      << (log.size() > 3000 ? log.substr(log.size() - 3000) : log) << "\n";
  return out.str();
}

BochsResult BootBochs(const BochsOptions& options, const std::function<bool(Bochs&)>& until) {
  Bochs bochs(options);
  BochsResult result;
  result.end = bochs.Wait(until);
  // Stopping first means that both files have their final content when they are read.
  bochs.Stop();
  result.serial = bochs.Serial();
  result.log = bochs.Log();
  return result;
}

std::function<bool(Bochs&)> BochsSerialContains(std::string text) {
  return [text = std::move(text)](Bochs& bochs) { return bochs.Serial().find(text) != std::string::npos; };
}

}  // namespace qb::bootharness
