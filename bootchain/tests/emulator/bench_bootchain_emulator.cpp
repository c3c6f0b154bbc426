// Benchmark, not a test: the cost of reading the 2,880 sectors of a 1.44 MB
// image through the emulated drive against reading them straight from the
// host disk and from a real diskette drive, in one QEMU run (probe_bench).
// Prints cycles (time-stamp counter) per sector and the ratios.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bootchain/tests/emulator/emulator_disk.h"

namespace qb::bootharness::emulator_test {
namespace {

constexpr std::uint32_t kHiddenSectorsOffset = 0x1C;  // the probe's BPB field: the image's host sector

// One QEMU run of probe_bench; prints the three lines. `extra_args` go to
// QEMU's command line.
int RunOnce(const std::filesystem::path& dir, const std::vector<std::string>& extra_args) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::uint8_t> image = ProbeImage(ProbeBinary("probe_bench"));
  for (int i = 0; i < 4; ++i) {
    image[kHiddenSectorsOffset + i] = static_cast<std::uint8_t>(kImageSector >> (8 * i));
  }
  DiskImage disk = BuildEmulatorDisk(dir, {.image = image});
  const std::filesystem::path floppy = dir / "floppy.img";
  WriteFile(floppy, FloppyPattern());

  BootResult result = Boot({.disk = disk.path(),
                            .floppy = floppy,
                            .work_dir = dir / "qemu",
                            .time_limit = std::chrono::seconds(300),
                            .extra_args = extra_args});
  Report report = ParseReport(result.serial);
  std::map<std::string, double> per_sector;
  for (const char* name : {"e02", "e42", "d42", "d02", "f02"}) {
    auto line = report.find(name);
    if (line == report.end() || !line->second.count("value")) {
      std::fprintf(stderr, "bench_bootchain_emulator: no figure for %s\n%s\n", name, result.Describe().c_str());
      return 1;
    }
    per_sector[name] =
        static_cast<double>(std::stoull(line->second["value"], nullptr, 16)) / kImageSectors;
  }
  std::printf("emulated 42h: %.0f, direct 42h: %.0f, ratio %.3f\n", per_sector["e42"], per_sector["d42"],
              per_sector["e42"] / per_sector["d42"]);
  std::printf("emulated 02h: %.0f, direct 02h: %.0f, ratio %.3f\n", per_sector["e02"], per_sector["d02"],
              per_sector["e02"] / per_sector["d02"]);
  std::printf("emulated 02h: %.0f, real floppy 02h: %.0f, ratio %.3f\n", per_sector["e02"],
              per_sector["f02"], per_sector["e02"] / per_sector["f02"]);
  std::filesystem::remove_all(dir);
  return 0;
}

int Run() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench_bootchain_emulator";
  std::printf("cycles per sector (time-stamp counter), 18 sectors a call, QEMU TCG; the fastest of\n"
              "five rounds each, so a busy host inflates the figures but less their ratios:\n");
  return RunOnce(dir, {});
}

}  // namespace
}  // namespace qb::bootharness::emulator_test

int main() {
  try {
    return qb::bootharness::emulator_test::Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bootchain_emulator: %s\n", e.what());
    return 1;
  }
}
