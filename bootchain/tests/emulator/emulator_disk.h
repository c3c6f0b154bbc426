#pragma once

// Test disks for the floppy emulator: the chain sector at LBA 0, then either
// LoadQB.bin or the emulator tests' stage (which plays the loader's part and
// can hook the BIOS), QuillDrv.bin patched as the installer would patch it,
// and a 1.44 MB image whose first sectors are a probe guest. Every other
// image sector is filled with dwords 49000000h + its image sector number,
// and the host sectors around the image with 48000000h + their host sector
// number, so a test sees which sector a read reached and which a write hit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testbed/qemu/harness.h"

namespace qb::bootharness::emulator_test {

inline constexpr std::uint64_t kDiskSectors = 8192;
inline constexpr std::uint64_t kLoaderSector = 1;     // LoadQB.bin or the stage
inline constexpr std::uint64_t kEmulatorSector = 64;  // QuillDrv.bin
inline constexpr std::uint64_t kImageSector = 4096;   // F, the image's first host sector
inline constexpr std::uint64_t kImageSectors = DiskImage::kFloppySectors;
inline constexpr std::uint64_t kHostPatternMargin = 16;  // patterned host sectors on each side
inline constexpr std::uint64_t kHostProbeSector = 10;    // a patterned host sector outside the image

inline constexpr std::uint8_t kImageTag = 0x49;   // 'I'
inline constexpr std::uint8_t kHostTag = 0x48;    // 'H'
inline constexpr std::uint8_t kFloppyTag = 0x46;  // 'F'

inline constexpr char kProductName[] = "HD Vaultmark Update";

// A sector of 128 dwords (tag << 24) + number.
std::vector<std::uint8_t> PatternSector(std::uint8_t tag, std::uint32_t number);
// The first dword of each sector of `bytes`.
std::uint32_t FirstDword(const std::vector<std::uint8_t>& bytes, std::size_t sector = 0);

// An assembled probe guest (out of the host build's guest folder).
std::vector<std::uint8_t> ProbeBinary(const std::string& name);
// The 1.44 MB image: `probe` in its first sectors, the pattern after it.
std::vector<std::uint8_t> ProbeImage(const std::vector<std::uint8_t>& probe);
// A real diskette's 1.44 MB: every sector patterned with kFloppyTag.
std::vector<std::uint8_t> FloppyPattern();

// What the stage does before it hands over (StageParameters).
struct StageSettings {
  std::uint16_t options = 0;            // STAGE_* bits of stage.inc
  std::uint64_t fail_sector = 0;        // host sector whose reads fail
  std::uint8_t fail_status = 0;
  std::uint16_t memory_kb = 0;          // 0040h:0013h
  std::uint16_t ebda_segment = 0;       // 0040h:000Eh
};

struct DiskPlan {
  std::vector<std::uint8_t> image;
  // LoadQB.bin between the chain sector and the emulator instead of the stage.
  bool through_loader = false;
  StageSettings stage{};
  // Further changes to QuillDrv.bin after the installer-like patching.
  std::function<void(std::vector<std::uint8_t>&)> patch_emulator{};
  std::uint64_t image_sector = kImageSector;
  std::uint64_t emulator_sector = kEmulatorSector;
  std::uint64_t disk_sectors = kDiskSectors;  // sparse: beyond 2^32 costs nothing
};

DiskImage BuildEmulatorDisk(const std::filesystem::path& dir, const DiskPlan& plan);

// The probes' and the stage's report lines: "name key=value key=value ..."
// gives fields[name][key] (and for ax and dx also ah, al, dh, dl); "name
// XXXXXXXX" gives fields[name]["value"]. A name reported twice keeps its
// last line.
using Report = std::map<std::string, std::map<std::string, std::string>>;
Report ParseReport(const std::string& serial);

// An image of the screen (screendump as binary PPM) with one bit a pixel:
// lit or dark.
class Picture {
 public:
  static Picture Load(const std::filesystem::path& ppm);
  int width() const { return width_; }
  int height() const { return height_; }
  bool Lit(int x, int y) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace qb::bootharness::emulator_test
