// Writes the fuzz target's seed inputs into a folder: the 1.44 MB floppy of
// the DOS image with no result files, with the start marker only, with a
// result, and with the no-RAM-disk result, each in the target's sparse
// format (only the sectors that are not all zeros).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "fat/format.h"
#include "fat/volume.h"

namespace {

using namespace qb::fat;

bool WriteSeed(const std::string& path, MemoryDevice& device) {
  std::vector<std::uint8_t> out(4);
  qb::Store32(out.data(), static_cast<std::uint32_t>(device.SectorCount() - 1));
  std::vector<std::uint8_t> sector(512);
  for (std::uint64_t s = 0; s < device.SectorCount(); ++s) {
    if (!device.Read(s, sector)) return false;
    bool zero = true;
    for (auto b : sector) zero = zero && b == 0;
    if (zero) continue;
    std::uint8_t number[2];
    qb::Store16(number, static_cast<std::uint16_t>(s));
    out.insert(out.end(), number, number + 2);
    out.insert(out.end(), sector.begin(), sector.end());
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

bool MakeSeed(const std::string& path, const std::vector<std::pair<std::u16string, std::string>>& files) {
  MemoryDevice device(2880);
  if (!Format(device, FormatOptions::Floppy144())) return false;
  Result<Volume> volume = Volume::Open(device);
  if (!volume) return false;
  for (const auto& [name, text] : files) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (!volume->WriteFile(name, bytes)) return false;
  }
  return WriteSeed(path, device);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_result_fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = MakeSeed(dir + "/empty", {}) &&
                  MakeSeed(dir + "/started", {{u"\\QBSTART.TXT", "STARTED\r\n"}}) &&
                  MakeSeed(dir + "/failed", {{u"\\QBSTART.TXT", "STARTED\r\n"}, {u"\\QBRESULT.TXT", "RESULT 7 \r\n\x1a"}}) &&
                  MakeSeed(dir + "/noramdisk", {{u"\\QBRESULT.TXT", "RESULT NORAMDISK\r\n"}});
  if (!ok) std::fprintf(stderr, "update_result_fuzz_seeds: a seed could not be made\n");
  return ok ? 0 : 1;
}
