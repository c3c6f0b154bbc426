/*
 * Builds the disk a floppy-emulator test boots from and turns what the guest leaves behind, serial
 * text and a screendump, into values a test can check. BuildEmulatorDisk lays out patterned host
 * sectors, the patched emulator, the boot path and the floppy image, in an order where later steps
 * depend on the range and bytes of earlier ones. Sectors carry their own number in each dword, so
 * FirstDword on data read back tells which sector it came from. ParseReport and Picture work on
 * the run's output and share no state with the disk builder.
 */
#include "bootchain/tests/emulator/emulator_disk.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/little_endian.h"
#include "bootchain/tests/emulator/stage_layout.h"

namespace qb::bootharness::emulator_test {
namespace {

// The whole field is checked before the first byte is stored, so a throw leaves `bytes` unchanged.
// Bits of `value` above the field's size are dropped: 0x0280 goes into a two-byte field as 80 02.
void PutLittleEndian(std::vector<std::uint8_t>& bytes, bootpatch::Field field, std::uint64_t value) {
  if (field.offset + field.size > bytes.size()) {
    throw std::out_of_range("field beyond the end of the program");
  }
  for (std::uint32_t i = 0; i < field.size; ++i) {
    bytes[field.offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::vector<std::uint8_t> Stage(const StageSettings& settings, SectorRange emulator) {
  using layout::StageParameters;
  std::vector<std::uint8_t> stage = ReadFile(QB_EMULATOR_TEST_STAGE);
  PutLittleEndian(stage, StageParameters::kEmulatorSector, emulator.first);
  PutLittleEndian(stage, StageParameters::kEmulatorSectors, emulator.count());
  PutLittleEndian(stage, StageParameters::kOptions, settings.options);
  PutLittleEndian(stage, StageParameters::kFailSector, settings.fail_sector);
  PutLittleEndian(stage, StageParameters::kFailStatus, settings.fail_status);
  PutLittleEndian(stage, StageParameters::kMemoryKb, settings.memory_kb);
  PutLittleEndian(stage, StageParameters::kEbdaSegment, settings.ebda_segment);
  return stage;
}

}  // namespace

std::vector<std::uint8_t> PatternSector(std::uint8_t tag, std::uint32_t number) {
  std::vector<std::uint8_t> sector(kSectorSize);
  // Tag 0x49 and number 5 give 0x49000005. The number must stay below 2^24, or its high bits mix
  // into the tag.
  const std::uint32_t value = (std::uint32_t{tag} << 24) | number;
  for (std::size_t at = 0; at < sector.size(); at += 4) Store32(sector.data(), at, value);
  return sector;
}

std::uint32_t FirstDword(const std::vector<std::uint8_t>& bytes, std::size_t sector) {
  const std::size_t at = sector * kSectorSize;
  // Load32 gets a bare pointer, so at() on the dword's last byte does the bounds check and throws
  // std::out_of_range for a sector past the end.
  static_cast<void>(bytes.at(at + 3));
  return Load32(bytes.data(), at);
}

std::vector<std::uint8_t> ProbeBinary(const std::string& name) {
  return ReadFile(std::filesystem::path(QB_BOOT_GUEST_DIR) / (name + ".bin"));
}

std::vector<std::uint8_t> ProbeImage(const std::vector<std::uint8_t>& probe) {
  std::vector<std::uint8_t> image = PadToSectors(probe);
  // Numbering continues from the padded probe: after a three-sector probe the first pattern is
  // number 3, matching its place in the image.
  for (std::uint32_t sector = image.size() / kSectorSize; sector < kImageSectors; ++sector) {
    const std::vector<std::uint8_t> pattern = PatternSector(kImageTag, sector);
    image.insert(image.end(), pattern.begin(), pattern.end());
  }
  return image;
}

std::vector<std::uint8_t> FloppyPattern() {
  std::vector<std::uint8_t> floppy;
  for (std::uint32_t sector = 0; sector < DiskImage::kFloppySectors; ++sector) {
    const std::vector<std::uint8_t> pattern = PatternSector(kFloppyTag, sector);
    floppy.insert(floppy.end(), pattern.begin(), pattern.end());
  }
  return floppy;
}

DiskImage BuildEmulatorDisk(const std::filesystem::path& dir, const DiskPlan& plan) {
  DiskImage disk = DiskImage::Create(dir / "disk.img", plan.disk_sectors);
  // Inclusive: 2880 sectors from 4096 end at 6975, so the rear margin starts at 6976.
  const std::uint64_t image_last = plan.image_sector + plan.image.size() / kSectorSize - 1;
  for (std::uint64_t s = plan.image_sector - kHostPatternMargin; s < plan.image_sector; ++s) {
    disk.Write(s, PatternSector(kHostTag, static_cast<std::uint32_t>(s)));
  }
  // The second bound lets an image sit at the very end of the disk, with a shortened margin or
  // none.
  for (std::uint64_t s = image_last + 1; s <= image_last + kHostPatternMargin && s < plan.disk_sectors; ++s) {
    disk.Write(s, PatternSector(kHostTag, static_cast<std::uint32_t>(s)));
  }
  // The stage or loader is written later from sector 1, so it must fit in nine sectors to leave
  // this pattern intact.
  disk.Write(kHostProbeSector, PatternSector(kHostTag, kHostProbeSector));

  // As the installer does it: every field written, then padded, then the
  // loader patched over the padded file.
  std::vector<std::uint8_t> emulator = QuillDrvBinary();
  PatchQuillDrvForImage(emulator, {plan.image_sector, image_last}, plan.image);
  SetTextMessages(emulator, EnglishBootMessages(kProductName));
  // Runs before padding and before the loader is patched, so both work on the test's changed
  // bytes.
  if (plan.patch_emulator) {
    plan.patch_emulator(emulator);
  }
  emulator = PadToSectors(emulator);
  const SectorRange emulator_range = disk.Write(plan.emulator_sector, emulator);

  if (plan.through_loader) {
    std::vector<std::uint8_t> loader = LoaderBinary();
    PatchLoaderForStage(loader, emulator_range, emulator);
    disk.Write(0, ChainSector({.first_sector = kLoaderSector, .sector_count = 1}));
    disk.Write(kLoaderSector, loader);
  } else {
    const std::vector<std::uint8_t> stage = Stage(plan.stage, emulator_range);
    // The division rounds down, so the stage file must be whole sectors for its tail to be loaded.
    disk.Write(0, ChainSector({.first_sector = kLoaderSector,
                               .sector_count = static_cast<std::uint16_t>(stage.size() / kSectorSize),
                               .load_segment = 0,
                               .load_offset = layout::kStageBase}));
    disk.Write(kLoaderSector, stage);
  }
  disk.Write(plan.image_sector, plan.image);
  return disk;
}

Report ParseReport(const std::string& serial) {
  Report report;
  std::istringstream lines(serial);
  std::string line;
  while (std::getline(lines, line)) {
    // getline removes just the line feed, so a carriage return would otherwise stick to the last
    // value.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::istringstream words(line);
    std::string name;
    if (!(words >> name)) {
      continue;
    }
    std::map<std::string, std::string> fields;
    std::string word;
    while (words >> word) {
      const std::size_t equals = word.find('=');
      if (equals == std::string::npos) {
        fields["value"] = word;
      } else {
        // Splits at the first '=', so any later one stays in the value.
        const std::string key = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        fields[key] = value;
        // The halves of AX and DX on their own, for results whose other
        // half is whatever the caller left there.
        if ((key == "ax" || key == "dx") && value.size() == 4) {
          // ax=0201 also yields ah=02 and al=01.
          fields[key.substr(0, 1) + "h"] = value.substr(0, 2);
          fields[key.substr(0, 1) + "l"] = value.substr(2, 2);
        }
      }
    }
    report[name] = fields;
  }
  return report;
}

Picture Picture::Load(const std::filesystem::path& ppm) {
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int max_value = 0;
  Picture picture;
  in >> magic >> picture.width_ >> picture.height_ >> max_value;
  // Extraction stops right after the maximum value; the one whitespace byte there must go, or
  // every colour byte would shift by one.
  in.get();
  if (magic != "P6" || picture.width_ <= 0 || picture.height_ <= 0 || max_value != 255) {
    throw std::runtime_error("not a binary 8-bit PPM: " + ppm.string());
  }
  picture.rgb_.resize(static_cast<std::size_t>(picture.width_) * picture.height_ * 3);
  in.read(reinterpret_cast<char*>(picture.rgb_.data()), static_cast<std::streamsize>(picture.rgb_.size()));
  if (!in) {
    throw std::runtime_error("short PPM: " + ppm.string());
  }
  return picture;
}

// Lit means the channel sum exceeds 384: grey 128 is dark, and so is pure green at 255. The caller
// keeps x below width(), since at() checks the whole buffer and a larger x can land in the next
// row.
bool Picture::Lit(int x, int y) const {
  const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return rgb_.at(at) + rgb_.at(at + 1) + rgb_.at(at + 2) > 3 * 128;
}

}  // namespace qb::bootharness::emulator_test
