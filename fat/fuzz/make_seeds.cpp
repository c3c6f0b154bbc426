// Writes a starting corpus for fat_fuzz_volume: small FAT12, FAT16 and
// FAT32 volumes with long names, sub-directories and fragmented files.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fat/format.h"
#include "fat/volume.h"
#include "sparse_input.h"

using namespace qb::fat;

namespace {

// Each step runs only if the ones before it succeeded. The 1,500 bytes spread over three 512-byte
// sectors, enough for a file to be split between clusters.
bool Fill(Volume& v) {
  std::vector<uint8_t> data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  bool ok = v.CreateDirectory(u"\\KitRoot").ok() && v.CreateDirectory(u"\\KitRoot\\HD Vaultmark Update").ok() &&
            v.WriteFile(u"\\KitRoot\\HD Vaultmark Update\\LoadQB.bin", data).ok() &&
            v.WriteFile(u"\\readme.txt", data).ok() && v.CreateFile(u"\\empty").ok();
  // Set after the other files are written, so the policy affects the last file alone.
  AllocationPolicy holes;
  holes.runLength = 1;
  holes.gap = 1;
  v.SetAllocationPolicy(holes);
  ok = ok && v.WriteFile(u"\\Fragmented file.bin", data).ok();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
    return 2;
  }
  // The sizes sit a little above each type's minimum. With 512-byte sectors and the options below
  // they give 293, 4,261 and 65,642 clusters, so a smaller FAT16 or FAT32 size may drop below
  // 4,085 or 65,525 and make Format refuse.
  struct Seed {
    const char* name;
    uint64_t sectors;
    FatType type;
  } seeds[] = {{"fat12", 300, FatType::fat12}, {"fat16", 4300, FatType::fat16}, {"fat32", 66700, FatType::fat32}};
  for (const Seed& seed : seeds) {
    MemoryDevice device(seed.sectors);
    FormatOptions options;
    options.type = seed.type;
    options.sectorsPerCluster = 1;
    options.rootEntries = 64;
    // A failed format becomes an error result, so one check below covers formatting, opening and
    // filling.
    Result<Volume> v = Format(device, options).ok() ? Volume::Open(device) : Result<Volume>(Errc::io, "format");
    if (!v || !Fill(*v)) {
      std::fprintf(stderr, "%s: cannot build the seed\n", seed.name);
      return 1;
    }
    // Taken after Fill, so the seed holds the finished volume; all-zero sectors are left out,
    // which keeps even the FAT32 seed small.
    const std::vector<uint8_t> input = fuzz::Describe(device);
    std::ofstream(std::string(argv[1]) + "/" + seed.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  return 0;
}
