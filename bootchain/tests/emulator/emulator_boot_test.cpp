// QuillDrv.bin booted in QEMU: its start-up (messages, checks, memory
// reservation, the CHS fallback) and the resident INT 13h service as the
// probe guests inside the image see it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bootchain/tests/emulator/emulator_disk.h"
#include "bootchain/tests/emulator/stage_layout.h"
#include "testbed/qemu/harness.h"
#include "testbed/support/scratch.h"

namespace qb::bootharness::emulator_test {
namespace {

using namespace std::chrono_literals;

constexpr int kProbeDoneExitCode = 0x10;  // probe.inc
// What the emulator takes off the top of conventional memory: the resident
// block and its bounce buffer.
constexpr std::uint32_t kReservedBytes = 3 * 1024;
constexpr std::uint64_t k2To32 = 0x100000000ull;
// A sparse disk just over 2 TiB with the emulator and the image above
// sector 2^32.
constexpr std::uint64_t kLargeDiskSectors = k2To32 + 8192;
constexpr std::uint64_t kHighEmulatorSector = k2To32 + 64;
constexpr std::uint64_t kHighImageSector = k2To32 + 4096;
const char kDriveLine[] = "Starting virtual drive A:.";
const char kProductLine[] = "Starting HD Vaultmark Update";
const char kImageDamagedLine[] =
    "The image file cannot be loaded. Please try reinstalling the application. ";
const char kStartFailure[] =
    "HD Vaultmark Update failed to start. Try reinstalling the application. Error code: ";

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// Linear address of a "SSSS:OOOO" far pointer.
std::uint32_t Linear(const std::string& far_pointer) {
  return static_cast<std::uint32_t>(std::stoul(far_pointer.substr(0, 4), nullptr, 16) * 16 +
                                    std::stoul(far_pointer.substr(5, 4), nullptr, 16));
}

// One expected field of a report line.
struct Expect {
  const char* line;
  const char* field;  // "value" for a dword line
  std::string value;
};

void ExpectReport(const Report& report, const std::vector<Expect>& expects, const std::string& serial) {
  for (const Expect& e : expects) {
    SCOPED_TRACE(std::string(e.line) + " " + e.field);
    auto line = report.find(e.line);
    ASSERT_NE(line, report.end()) << serial;
    auto field = line->second.find(e.field);
    ASSERT_NE(field, line->second.end()) << serial;
    EXPECT_EQ(field->second, e.value) << serial;
  }
}

class EmulatorBoot : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR); }
  // A failed test leaves its disk, serial log and screen dump behind.
  void TearDown() override {
    if (!HasFailure()) {
      std::filesystem::remove_all(dir_);
    }
  }

  QemuOptions Options(const DiskImage& disk, std::optional<std::filesystem::path> floppy = {}) const {
    return QemuOptions{.disk = disk.path(), .floppy = floppy, .work_dir = dir_ / "qemu", .time_limit = 60s};
  }

  // Boots a probe that reports and ends QEMU itself.
  BootResult RunProbe(const DiskPlan& plan, std::optional<std::filesystem::path> floppy = {}) {
    DiskImage disk = BuildEmulatorDisk(dir_, plan);
    return Boot(Options(disk, floppy));
  }

  std::filesystem::path dir_;
};

// --- start-up -------------------------------------------------------------

TEST_F(EmulatorBoot, StartsTheImage) {
  struct Case {
    const char* name;
    DiskPlan plan;
    std::string drive_line;
    std::string dl;           // at the image's boot sector
    std::string memory_kb;    // 0040h:0013h as the image finds it
    std::string ebda;         // 0040h:000Eh
    std::uint32_t reserved;   // linear address of the reserved 3 KB
    unsigned equipment_added; // to the equipment word
    unsigned disks_added;     // to the hard-disk count
    std::vector<std::string> refused;  // extended functions the stage refused
  };
  const std::vector<std::uint8_t> image = ProbeImage(ProbeBinary("probe_boot"));
  // Media byte 00h fails the boot-sector test; one active partition
  // (cylinders 0-1, 16 heads, 63 sectors) makes a valid master boot record:
  // a hard-disk image.
  std::vector<std::uint8_t> hard_disk_image = image;
  hard_disk_image[0x15] = 0;
  const std::uint8_t partition[16] = {0x80, 1, 1, 0, 0x06, 15, 63, 1, 63, 0, 0, 0, 0xD0, 0x07, 0, 0};
  std::copy(std::begin(partition), std::end(partition), hard_disk_image.begin() + 0x1BE);
  const Case cases[] = {
      // SeaBIOS: 639 KB, a 1 KB EBDA at 9FC0h right at the top.
      {"behind LoadQB.bin, EBDA at the top of memory", {.image = image, .through_loader = true},
       kDriveLine, "00", "027C", "9F00", 0x9F400, 0x40, 0, {}},
      {"EBDA with a 1 KB gap below it",
       {.image = image, .stage = {.options = layout::kStageSetMemory, .memory_kb = 638}},
       kDriveLine, "00", "027B", "9FC0", 0x9EC00, 0x40, 0, {}},
      {"BIOS without extensions once the emulator is read",
       {.image = image, .stage = {.options = layout::kStageNoExtensions}},
       kDriveLine, "00", "027C", "9F00", 0x9F400, 0x40, 0, {"42", "48"}},
      {"behind LoadQB.bin, emulator and image above sector 2^32",
       {.image = image, .through_loader = true, .image_sector = kHighImageSector,
        .emulator_sector = kHighEmulatorSector, .disk_sectors = kLargeDiskSectors},
       kDriveLine, "00", "027C", "9F00", 0x9F400, 0x40, 0, {}},
      {"hard-disk image", {.image = hard_disk_image},
       "Starting virtual drive C:.", "80", "027C", "9F00", 0x9F400, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildEmulatorDisk(dir_, c.plan);
    BootResult result = Boot(Options(disk), SerialContains("done"), 500ms);
    ASSERT_EQ(result.end, RunEnd::kConditionMet) << result.Describe();
    ASSERT_TRUE(result.screen);
    EXPECT_EQ(result.screen->Count(c.drive_line), 1) << result.Describe();
    EXPECT_EQ(result.screen->Count(kProductLine), 1) << result.Describe();
    // Exactly two lines: the drive line and the product line under it.
    const std::string text = result.screen->Text();
    EXPECT_NE(text.find(c.drive_line + "\n" + kProductLine), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), kProductLine) << text;

    Report report = ParseReport(result.serial);
    // The EBDA keeps its size byte wherever it now lies.
    ExpectReport(report,
                 {{"boot", "dl", c.dl}, {"boot", "mem", c.memory_kb}, {"boot", "ebda", c.ebda}, {"boot", "ekb", "01"}},
                 result.serial);
    // The INT 13h vector points into the reserved area.
    const std::uint32_t handler = Linear(report["boot"]["i13"]);
    EXPECT_GE(handler, c.reserved);
    EXPECT_LT(handler, c.reserved + kReservedBytes);
    if (report.count("stage")) {
      EXPECT_EQ(std::stoul(report["boot"]["eq"], nullptr, 16),
                std::stoul(report["stage"]["eq"], nullptr, 16) + c.equipment_added)
          << result.serial;
      EXPECT_EQ(std::stoul(report["boot"]["hd"], nullptr, 16),
                std::stoul(report["stage"]["hd"], nullptr, 16) + c.disks_added)
          << result.serial;
    }
    for (const std::string& function : c.refused) {
      EXPECT_NE(result.serial.find("refused " + function), std::string::npos) << result.serial;
    }
  }
}

TEST_F(EmulatorBoot, StopsWithItsMessage) {
  struct Case {
    const char* name;
    DiskPlan plan;
    std::string message;
    bool start_lines;  // the two start lines come before the message
  };
  const std::vector<std::uint8_t> image = ProbeImage(ProbeBinary("probe_boot"));
  std::vector<std::uint8_t> not_a_boot_sector = image;
  not_a_boot_sector[510] = 0;  // no 55h AAh: neither a boot sector nor a partition table
  const Case cases[] = {
      {"wrong ImageChecksum",
       {.image = image,
        .patch_emulator =
            [](std::vector<std::uint8_t>& emulator) {
              bootpatch::HeaderWriter writer(emulator);
              ASSERT_TRUE(writer.SetImageChecksum(*bootpatch::HeaderReader(emulator).ImageChecksum() ^ 1));
            }},
       kImageDamagedLine, false},
      {"EBDA word zero",
       {.image = image, .stage = {.options = layout::kStageSetEbda, .ebda_segment = 0}},
       std::string(kStartFailure) + "4", true},
      {"EBDA below the top of memory",
       {.image = image, .stage = {.options = layout::kStageSetEbda, .ebda_segment = 0x9F00}},
       std::string(kStartFailure) + "4", true},
      {"first sector neither boot sector nor partition table", {.image = not_a_boot_sector},
       std::string(kStartFailure) + "3", false},
      {"image beyond the end of the disk",
       {.image = image, .patch_emulator = [](std::vector<std::uint8_t>& emulator) {
          bootpatch::HeaderWriter writer(emulator);
          ASSERT_TRUE(writer.SetFirstSector(kDiskSectors + 100));
          ASSERT_TRUE(writer.SetLastSector(kDiskSectors + 100 + kImageSectors - 1));
        }},
       std::string(kStartFailure) + "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildEmulatorDisk(dir_, c.plan);
    Qemu qemu(Options(disk));
    ASSERT_EQ(qemu.Wait(ScreenContains(c.message.substr(0, 40))), RunEnd::kConditionMet) << qemu.Serial();
    // Once the message is up nothing else may happen.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(qemu.Running()) << qemu.Serial();
    ScreenText screen = qemu.Screen();
    EXPECT_EQ(screen.Count(c.message), 1) << screen.Text();
    EXPECT_EQ(screen.Count(kDriveLine), c.start_lines ? 1 : 0) << screen.Text();
    // Nothing boots, no memory is taken and INT 13h is still the BIOS's.
    EXPECT_EQ(qemu.Serial().find("boot"), std::string::npos) << qemu.Serial();
    const std::vector<std::uint8_t> memory_kb = qemu.ReadMemory(0x413, 2);
    EXPECT_EQ(memory_kb[0] | memory_kb[1] << 8, 639);
    const std::vector<std::uint8_t> vector = qemu.ReadMemory(0x13 * 4, 4);
    EXPECT_EQ(vector[2] | vector[3] << 8, 0xF000) << "INT 13h segment";
    qemu.Stop();
  }
}

// Glyph i of a bitmap test slot: rows alternating between a pattern and
// its complement, different for each glyph.
std::vector<std::uint8_t> TestGlyphs(int first, int count) {
  static const std::uint8_t kRows[] = {0xAA, 0xF0, 0x81, 0x3C, 0xFF};
  std::vector<std::uint8_t> glyphs;
  for (int glyph = first; glyph < first + count; ++glyph) {
    for (int row = 0; row < 16; ++row) {
      glyphs.push_back(row % 2 ? static_cast<std::uint8_t>(~kRows[glyph]) : kRows[glyph]);
    }
  }
  return glyphs;
}

TEST_F(EmulatorBoot, DrawsBitmapSlotsInVideoMode11h) {
  struct Slot {
    unsigned slot;
    int first_glyph;
    int glyphs;
    int top;  // pixel row its line is drawn at
  };
  struct Case {
    const char* name;
    bootpatch::MessageLengths lengths;
    std::vector<Slot> slots;
    StageSettings stage;
    int text_column;  // where the BIOS font's text after the glyphs starts
    int text_cells;   // how many characters stand there
    bool fails;       // a start failure: the countdown line follows
  };
  const Case cases[] = {
      // Slot 0 with the drive name after it, slot 1 empty, slot 2 on the next line.
      {"start lines", {3, 0, 2, 0, 0, 0, 0, 0, 0}, {{0, 0, 3, 0}, {2, 3, 2, 16}}, {}, 4, 2, false},
      // The error digit follows the last non-empty line of the group.
      {"start failure 4", {0, 0, 0, 0, 0, 0, 2, 0, 0}, {{6, 1, 2, 0}},
       {.options = layout::kStageSetEbda, .ebda_segment = 0}, 3, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskPlan plan{.image = ProbeImage(ProbeBinary("probe_boot")),
                  .stage = c.stage,
                  .patch_emulator = [&](std::vector<std::uint8_t>& emulator) {
                    bootpatch::HeaderWriter writer(emulator);
                    for (const Slot& slot : c.slots) {
                      ASSERT_TRUE(writer.SetMessage(slot.slot, TestGlyphs(slot.first_glyph, slot.glyphs)));
                    }
                    ASSERT_TRUE(writer.SetMessageMode(1));
                    ASSERT_TRUE(writer.SetMessageLengths(c.lengths));
                  }};
    DiskImage disk = BuildEmulatorDisk(dir_, plan);
    Qemu qemu(Options(disk));
    // Done when the messages are out: video mode 11h (0040h:0049h) and the
    // cursor (0040h:0051h) on the line after the last one drawn.
    const std::uint8_t cursor_row = static_cast<std::uint8_t>(c.slots.back().top / 16 + 1);
    ASSERT_EQ(qemu.Wait([&](Qemu& q) {
                const std::vector<std::uint8_t> bda = q.ReadMemory(0x449, 9);
                return bda[0] == 0x11 && bda[8] >= cursor_row;
              }),
              RunEnd::kConditionMet)
        << qemu.Serial();
    std::this_thread::sleep_for(300ms);
    const std::filesystem::path ppm = dir_ / "screen.ppm";
    qemu.ScreenDump(ppm);
    qemu.Stop();
    Picture picture = Picture::Load(ppm);
    ASSERT_EQ(picture.width(), 640);
    ASSERT_EQ(picture.height(), 480);
    auto lit_in = [&](int x0, int x1, int y0, int y1) {
      int lit = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) lit += picture.Lit(x, y);
      return lit;
    };
    for (const Slot& slot : c.slots) {
      const std::vector<std::uint8_t> glyphs = TestGlyphs(slot.first_glyph, slot.glyphs);
      for (int glyph = 0; glyph < slot.glyphs; ++glyph) {
        for (int row = 0; row < 16; ++row) {
          for (int bit = 0; bit < 8; ++bit) {
            const bool set = glyphs[glyph * 16 + row] & (0x80 >> bit);
            ASSERT_EQ(picture.Lit(glyph * 8 + bit, slot.top + row), set)
                << "slot " << slot.slot << " glyph " << glyph << " row " << row << " column " << bit;
          }
        }
      }
      if (&slot != &c.slots.front()) {
        EXPECT_EQ(lit_in(slot.glyphs * 8, 640, slot.top, slot.top + 16), 0) << "slot " << slot.slot;
      }
    }
    // The first line: the glyphs, one blank cell, then the text in the
    // BIOS font, then nothing.
    const Slot& first = c.slots.front();
    EXPECT_EQ(lit_in(first.glyphs * 8, c.text_column * 8, 0, 16), 0) << "the blank after the glyphs";
    for (int cell = 0; cell < c.text_cells; ++cell) {
      EXPECT_GT(lit_in((c.text_column + cell) * 8, (c.text_column + cell + 1) * 8, 0, 16), 0)
          << "text cell " << cell;
    }
    EXPECT_EQ(lit_in((c.text_column + c.text_cells) * 8, 640, 0, 16), 0);
    // A start failure's countdown line follows in the BIOS font; then nothing.
    const int below = c.slots.back().top + 16;
    if (c.fails) {
      EXPECT_GT(lit_in(0, 640, below, below + 16), 0) << "the countdown line";
    }
    EXPECT_EQ(lit_in(0, 640, c.fails ? below + 16 : below, 480), 0) << "below the last line";
  }
}

// --- the resident service --------------------------------------------------

TEST_F(EmulatorBoot, AnswersTheDiskFunctions) {
  struct Case {
    const char* probe;
    std::vector<Expect> expects;
    std::function<void(std::vector<std::uint8_t>&)> patch{};
    std::uint64_t image_sector = kImageSector;
    std::uint16_t sectors_per_track = 18;  // in the image's boot sector
  };
  // An image range of 2,944 sectors: no known floppy size, so the geometry
  // comes from the boot sector.
  const auto odd_size = [](std::vector<std::uint8_t>& emulator) {
    bootpatch::HeaderWriter writer(emulator);
    ASSERT_TRUE(writer.SetLastSector(kImageSector + 2944 - 1));
  };
  const Case cases[] = {
      {"probe_service",
       {// C0/H0/S1 is host sector F, the image's boot sector: the probe itself.
        {"r0", "ax", "0001"}, {"r0", "cf", "0"}, {"r0same", "value", "00000001"},
        // C79/H1/S18 is F + 2,879.
        {"r1", "ax", "0001"}, {"r1", "cf", "0"}, {"r1d", "value", "49000B3F"},
        {"f08", "ax", "0000"}, {"f08", "bx", "0004"}, {"f08", "cx", "4F12"}, {"f08", "cf", "0"},
        {"f15", "ax", "0200"}, {"f15", "cf", "0"},
        {"f41", "ax", "0100"}, {"f41", "bx", "AA55"}, {"f41", "cx", "0001"}, {"f41", "cf", "0"},
        {"f20", "ax", "0004"}, {"f16", "ax", "0000"}, {"f16", "cf", "0"},
        {"f00", "ax", "0000"}, {"f00", "cf", "0"}}},
      {"probe_packet",
       {{"p42", "cf", "0"}, {"p42n", "value", "00000003"}, {"p42d", "value", "00656466"},
        {"p48s", "cf", "0"}, {"p48sz", "value", "0000001A"}, {"p48sp", "value", "EEEEEEEE"},
        // A buffer too small for the 26-byte answer is refused, left alone.
        {"p48x", "ah", "01"}, {"p48x", "cf", "1"}, {"p48xz", "value", "00000014"},
        {"p48xp", "value", "EEEEEEEE"},
        // The long packet form is refused: its flat address would not reach the BIOS.
        {"plong", "ah", "01"}, {"plong", "cf", "1"}, {"plongd", "value", "00000000"},
        {"p48l", "cf", "0"}, {"p48lz", "value", "0000001E"}, {"p48lp", "value", "FFFFFFFF"},
        {"p48c", "value", "00000050"}, {"p48h", "value", "00000002"}, {"p48spt", "value", "00000012"},
        {"p48t", "value", "00000B40"}, {"p48t2", "value", "00000000"},
        // Past the image's end: refused, nothing transferred.
        {"pend", "ah", "04"}, {"pend", "cf", "1"}, {"pendn", "value", "00000000"},
        // 41h answers with its version and leaves that status; 01h gives
        // it once, then 00h.
        {"x41", "ax", "0100"}, {"x41", "bx", "AA55"}, {"x41", "cf", "0"},
        {"s01a", "ax", "0004"}, {"s01a", "cf", "0"}, {"s01b", "ax", "0000"},
        {"c00", "ax", "0100"}, {"c00", "cf", "1"}, {"csec", "ax", "0400"}, {"csec", "cf", "1"},
        // 15h answers with the drive type and records success over that failure.
        {"x15", "ax", "0200"}, {"x15", "cf", "0"}, {"s01c", "ax", "0000"},
        // A caller with SP at 0100h is served on the private stack and gets
        // its own stack and the result's carry back.
        {"lsok", "ax", "0001"}, {"lsok", "cf", "0"}, {"lsokd", "value", "49000003"},
        {"lsbad", "ax", "0400"}, {"lsbad", "cf", "1"}, {"lssp", "value", "00700100"},
        // A CHS buffer that runs past the end of its 64 KB segment goes on
        // linearly after it.
        {"wrap", "ax", "0002"}, {"wrap", "cf", "0"}, {"wrapa", "value", "49000004"},
        {"wrapb", "value", "49000005"}}},
      // The image's range as on a volume of 64 KB clusters: 2,944 sectors,
      // 1,472 KB, no known size, so the geometry comes from the boot sector
      // (18 sectors, 2 heads), 81 cylinders, both types 10h.
      // The image above sector 2^32: the same answers from 64-bit host sectors.
      {"probe_service",
       {{"r0same", "value", "00000001"}, {"r1d", "value", "49000B3F"}, {"f08", "cx", "4F12"}},
       {},
       kHighImageSector},
      {"probe_service",
       {{"r1d", "value", "49000B3F"},
        {"f08", "ax", "0000"}, {"f08", "bx", "0010"}, {"f08", "cx", "5012"}, {"f08", "dh", "01"},
        {"f20", "ax", "0010"}},
       odd_size},
      // Track lengths from the boot sector, 2 heads: 63 sectors, the most
      // that CL's bits 0-5 hold, gives 23 cylinders (CX = 163Fh); 100
      // sectors give 14 cylinders, and CL carries 100 mod 64 with the
      // cylinder bits untouched (CX = 0D24h, not 0D64h, which would name
      // cylinder 269); 255 sectors, 5 cylinders (CX = 043Fh).
      {"probe_service",
       {{"f08", "ax", "0000"}, {"f08", "bx", "0010"}, {"f08", "cx", "163F"}, {"f08", "dh", "01"}, {"f08", "cf", "0"}},
       odd_size, kImageSector, 63},
      {"probe_service",
       {{"f08", "ax", "0000"}, {"f08", "bx", "0010"}, {"f08", "cx", "0D24"}, {"f08", "dh", "01"}, {"f08", "cf", "0"}},
       odd_size, kImageSector, 100},
      {"probe_service",
       {{"f08", "ax", "0000"}, {"f08", "cx", "043F"}, {"f08", "dh", "01"}, {"f08", "cf", "0"}},
       odd_size, kImageSector, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    const bool high = c.image_sector > k2To32;
    std::vector<std::uint8_t> image = ProbeImage(ProbeBinary(c.probe));
    image[0x18] = static_cast<std::uint8_t>(c.sectors_per_track);
    image[0x19] = static_cast<std::uint8_t>(c.sectors_per_track >> 8);
    BootResult result = RunProbe({.image = image,
                                  .patch_emulator = c.patch,
                                  .image_sector = c.image_sector,
                                  .emulator_sector = high ? kHighEmulatorSector : kEmulatorSector,
                                  .disk_sectors = high ? kLargeDiskSectors : kDiskSectors});
    ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
    Report report = ParseReport(result.serial);
    ExpectReport(report, c.expects, result.serial);
    if (c.probe == std::string("probe_service") && !c.patch && !high && c.sectors_per_track == 18) {
      // 08h: DH = 1, DL = the diskette drives the BIOS had plus the image.
      const unsigned equipment = std::stoul(report["stage"]["eq"], nullptr, 16);
      const unsigned drives = (equipment & 1) ? ((equipment >> 6) & 3) + 2 : 1;
      ExpectReport(report, {{"f08", "dx", "01" + Hex(drives, 2)}}, result.serial);
      // ES:DI is the diskette parameter table of the INT 1Eh vector.
      ExpectReport(report, {{"i1e", "value", report["f08"]["es"] + report["f08"]["di"]}}, result.serial);
    }
  }
}

TEST_F(EmulatorBoot, WritesLandInTheImageAndNowhereElse) {
  BootResult result = RunProbe({.image = ProbeImage(ProbeBinary("probe_write"))});
  ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
  ExpectReport(ParseReport(result.serial),
               {{"w1", "ax", "0001"}, {"w1", "cf", "0"}, {"w1d", "value", "57000001"},
                // The last image sector is written, the one past it is refused.
                {"wend", "ax", "0401"}, {"wend", "cf", "1"},
                {"wcyl", "ax", "0400"}, {"wcyl", "cf", "1"},
                {"wp1", "ax", "0400"}, {"wp1", "cf", "1"}, {"wp1n", "value", "00000000"},
                {"wp2", "ax", "0400"}, {"wp2", "cf", "1"}, {"wp2n", "value", "00000000"}},
               result.serial);

  DiskImage disk = DiskImage::Open(dir_ / "disk.img");
  const std::vector<std::uint8_t> image = disk.Read(kImageSector, kImageSectors);
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + kSectorSize, image.begin() + 2 * kSectorSize),
            PatternSector(0x57, 1));
  EXPECT_EQ(FirstDword(image, 2), 0x49000002u) << "the sector after the written one";
  EXPECT_EQ(std::vector<std::uint8_t>(image.end() - kSectorSize, image.end()), PatternSector(0x57, 2));
  EXPECT_EQ(FirstDword(image, kImageSectors - 2), 0x49000B3Eu);
  // The host sectors around the image are as they were.
  for (std::uint64_t s = kImageSector - kHostPatternMargin; s < kImageSector; ++s) {
    EXPECT_EQ(disk.Read(s, 1), PatternSector(kHostTag, static_cast<std::uint32_t>(s))) << "host sector " << s;
  }
  for (std::uint64_t s = kImageSector + kImageSectors; s < kImageSector + kImageSectors + kHostPatternMargin; ++s) {
    EXPECT_EQ(disk.Read(s, 1), PatternSector(kHostTag, static_cast<std::uint32_t>(s))) << "host sector " << s;
  }
}

TEST_F(EmulatorBoot, StopsATransferAtTheFailingHostRead) {
  // The stage fails every host read of the image's sector 1 with status 20h.
  BootResult result = RunProbe({.image = ProbeImage(ProbeBinary("probe_fail")),
                                .stage = {.options = layout::kStageFailSector,
                                          .fail_sector = kImageSector + 1,
                                          .fail_status = 0x20}});
  ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
  ExpectReport(ParseReport(result.serial),
               {{"f3", "ax", "2001"}, {"f3", "cf", "1"},
                {"f3s", "ax", "0020"}, {"f3s", "cf", "0"},
                {"fp", "ax", "2000"}, {"fp", "cf", "1"}, {"fpn", "value", "00000000"}},
               result.serial);
}

TEST_F(EmulatorBoot, ShiftsTheRealDrives) {
  const std::filesystem::path floppy = dir_ / "floppy.img";
  WriteFile(floppy, FloppyPattern());
  BootResult result = RunProbe({.image = ProbeImage(ProbeBinary("probe_drives"))}, floppy);
  ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
  ExpectReport(ParseReport(result.serial),
               {// Drive 01h is the real diskette (BIOS drive 00h); DL comes back as 01h.
                {"d01", "ax", "0001"}, {"d01", "cf", "0"}, {"d01", "dx", "0001"},
                {"d01d", "value", "46000000"},
                {"d01p", "bx", "0004"}, {"d01p", "cx", "4F12"}, {"d01p", "cf", "0"},
                // Drive 80h is the host disk, unchanged.
                {"d80", "ax", "0000"}, {"d80", "cf", "0"}, {"d80d", "value", Hex(0x48000000 + kHostProbeSector, 8)},
                // Drive 00h is the image.
                {"d00", "ax", "0001"}, {"d00d", "value", "49000002"},
                {"d00p", "dx", "0102"}, {"d00p", "bx", "0004"}},
               result.serial);
}

TEST_F(EmulatorBoot, RestartGivesTheBiosItsVectorsBack) {
  struct Case {
    const char* probe;
    const char* hook;  // the stage's report line from the handler it ran
    int exit_code;
  };
  const Case cases[] = {
      {"probe_int19", "int19", layout::kStageExitInt19},
      {"probe_int18", "int18", layout::kStageExitInt18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    BootResult result = RunProbe({.image = ProbeImage(ProbeBinary(c.probe)),
                                  .stage = {.options = layout::kStageHookRestart}});
    ASSERT_EQ(result.debug_exit_code, c.exit_code) << result.Describe();
    Report report = ParseReport(result.serial);
    ExpectReport(report, {{"rr", "ax", "0001"}, {"rr", "cf", "0"}}, result.serial);
    ASSERT_TRUE(report.count("stage") && report.count(c.hook)) << result.serial;
    // What the stage saw before the emulator ran (INT 13h vector, equipment
    // word, hard-disk count) is what the handler that ran after it sees.
    EXPECT_EQ(report[c.hook], report["stage"]) << result.serial;
  }
}

// --- what real machines and real DOS programs do -----------------------------

// DOS with its buffers in the high memory area reads and writes drive A:
// through FFFFh:0010h and up; the BIOS's own transfer would wrap such an
// address onto the vector table.
// What probe_limits reports about its requests into and out of the high
// memory area, and the disk it leaves: `image` as it was before the boot.
void ExpectHighBuffersServed(const std::string& serial, const std::filesystem::path& disk_path,
                             const std::vector<std::uint8_t>& image) {
  Report report = ParseReport(serial);
  // FFFFh:0010h is the high memory area, not the vector table.
  ExpectReport(report, {{"a20", "value", "00000001"}}, serial);
  const std::string kUnread = "CCCCCCCC";  // the probe's fill
  const auto image_dword = [](std::uint32_t sector) { return Hex(0x49000000u + sector, 8); };
  struct Case {
    const char* name;
    std::string ax;
    std::string high_changed;   // bytes of the 1,536 at 100000h
    // The first dwords at 100000h, 100200h, 100400h afterwards; empty: not reported.
    std::vector<std::string> high;
  };
  const Case cases[] = {
      {"h02", "0003", "00000600", {image_dword(10), image_dword(11), image_dword(12)}},
      {"h03", "0001", "00000000", {}},
      // Verify moves no data.
      {"h04", "0002", "00000000", {}},
      // FFFF0h-1001EFh: the sector's last 496 bytes lie above 1 MB.
      {"hst", "0001", "000001F0", {image_dword(10), kUnread, kUnread}},
      // The second sector would end past FFFFh:FFFFh: the first is served,
      // the second refused with the boundary status.
      {"hend", "0901", "00000000", {}},
      // FFE00h is the BIOS's ROM; the second sector lands at 100000h.
      {"hf0", "0002", "00000200", {image_dword(41), kUnread, kUnread}},
      {"hf3", "0002", "00000000", {}},
      {"h42", "0000", "00000400", {image_dword(30), image_dword(31), kUnread}},
      {"h43", "0000", "00000000", {}},
      {"h4x", "0900", "00000000", {}},
      {"h4f", "0000", "00000200", {image_dword(61), kUnread, kUnread}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const bool refused = c.ax.substr(0, 2) != "00";
    ExpectReport(report,
                 {{c.name, "ax", c.ax}, {c.name, "cf", refused ? "1" : "0"},
                  // The vector table never changes.
                  {(name + "v").c_str(), "value", "00000000"},
                  {(name + "m").c_str(), "value", c.high_changed}},
                 serial);
    for (std::size_t i = 0; i < c.high.size(); ++i) {
      ExpectReport(report, {{(name + std::to_string(i)).c_str(), "value", c.high[i]}}, serial);
    }
  }
  ExpectReport(report,
               {{"h42n", "value", "00000002"}, {"h43n", "value", "00000001"}, {"h4fn", "value", "00000002"},
                {"h4xn", "value", "00000000"}},
               serial);

  // The host disk changed in exactly the written image sectors: 20 and 31
  // from the high memory area's fill, 50 from the ROM at FFE00h, 51 from
  // 100000h.
  DiskImage disk = DiskImage::Open(disk_path);
  const std::vector<std::uint8_t> fill(512, 0xCC);
  const std::vector<std::uint8_t> after = disk.Read(kImageSector, kImageSectors);
  for (std::uint32_t sector = 0; sector < kImageSectors; ++sector) {
    const std::vector<std::uint8_t> got(after.begin() + sector * 512, after.begin() + (sector + 1) * 512);
    const std::vector<std::uint8_t> before(image.begin() + sector * 512, image.begin() + (sector + 1) * 512);
    if (sector == 20 || sector == 31 || sector == 51) {
      EXPECT_EQ(got, fill) << "image sector " << sector;
    } else if (sector == 50) {
      EXPECT_EQ(Hex(FirstDword(got), 8), report["hf3r"]["value"]) << "image sector 50";
      EXPECT_NE(got, before) << "image sector 50";
    } else if (got != before) {
      ADD_FAILURE() << "image sector " << sector << " changed";
    }
  }
  for (std::uint64_t host = kImageSector - kHostPatternMargin; host < kImageSector; ++host) {
    EXPECT_EQ(disk.Read(host, 1), PatternSector(kHostTag, static_cast<std::uint32_t>(host))) << host;
    const std::uint64_t past = kImageSector + kImageSectors + (host - (kImageSector - kHostPatternMargin));
    EXPECT_EQ(disk.Read(past, 1), PatternSector(kHostTag, static_cast<std::uint32_t>(past))) << past;
  }
}

TEST_F(EmulatorBoot, ServesBuffersAbove1MbThroughItsBounceBuffer) {
  const std::vector<std::uint8_t> image = ProbeImage(ProbeBinary("probe_limits"));
  BootResult result = RunProbe({.image = image});
  ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
  ExpectHighBuffersServed(result.serial, dir_ / "disk.img", image);
}

// Bochs's BIOS, another PC model, with the same probe.
TEST_F(EmulatorBoot, ServesBuffersAbove1MbInBochs) {
  const std::vector<std::uint8_t> image = ProbeImage(ProbeBinary("probe_limits"));
  DiskImage disk = BuildEmulatorDisk(dir_, {.image = image});
  BochsResult result =
      BootBochs({.disk = disk.path(), .work_dir = dir_ / "bochs", .time_limit = 60s}, BochsSerialContains("done"));
  ASSERT_EQ(result.end, RunEnd::kConditionMet) << result.Describe();
  ExpectHighBuffersServed(result.serial, disk.path(), image);
}

TEST_F(EmulatorBoot, Fills48hOnlyAsFarAsTheCallersRoom) {
  BootResult result = RunProbe({.image = ProbeImage(ProbeBinary("probe_limits"))});
  ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
  Report report = ParseReport(result.serial);
  // The probe fills 40 bytes with EEh and offers the size word's room.
  for (int size = 26; size <= 30; ++size) {
    SCOPED_TRACE(size);
    const std::string name = "x" + std::to_string(size);
    const bool full = size == 30;
    ExpectReport(report,
                 {{name.c_str(), "ah", "00"}, {name.c_str(), "cf", "0"},
                  {(name + "z").c_str(), "value", full ? "0000001E" : "0000001A"},
                  {(name + "a").c_str(), "value", full ? "FFFFFFFF" : "EEEEEEEE"},
                  {(name + "b").c_str(), "value", "EEEEEEEE"}},
                 result.serial);
  }
}

TEST_F(EmulatorBoot, LeavesTheFixedDiskTablesWhereTheirVectorsPoint) {
  struct Case {
    const char* name;
    StageSettings stage;
    bool moved;            // the extended BIOS data area moves down by the reserved 3 KB
    bool second_in_ebda;   // INT 46h points into it as well
  };
  const Case cases[] = {
      // SeaBIOS: INT 41h at its table in the EBDA, INT 46h in the ROM.
      {"EBDA at the top of memory", {}, true, false},
      {"EBDA at the top of memory, two tables in it", {.options = layout::kStageSecondTable}, true, true},
      {"EBDA with a 1 KB gap below it, two tables in it",
       {.options = layout::kStageSetMemory | layout::kStageSecondTable, .memory_kb = 638}, false, true},
  };
  constexpr std::uint32_t kEbda = 0x9FC00;  // SeaBIOS's, 1 KB
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootResult result = RunProbe({.image = ProbeImage(ProbeBinary("probe_limits")), .stage = c.stage});
    ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
    Report report = ParseReport(result.serial);
    ASSERT_TRUE(report.count("tables") && report.count("after")) << result.serial;
    for (const char* vector : {"41", "46"}) {
      SCOPED_TRACE(vector);
      const std::string pointer = std::string("i") + vector;
      const std::string table = std::string("t") + vector;
      const std::uint32_t before = Linear(report["tables"][pointer]);
      const std::uint32_t after = Linear(report["after"][pointer]);
      const bool in_ebda = before >= kEbda && before < kEbda + 1024;
      EXPECT_EQ(in_ebda, vector == std::string("41") || c.second_in_ebda) << result.serial;
      EXPECT_EQ(after, c.moved && in_ebda ? before - kReservedBytes : before) << result.serial;
      // A program that reads the table finds the BIOS's bytes.
      EXPECT_EQ(report["after"][table], report["tables"][table]) << result.serial;
    }
  }
}

TEST_F(EmulatorBoot, ServesRequestsThatAnInterruptHandlerMakesDuringItsOwn) {
  struct Case {
    const char* name;
    StageSettings stage;
  };
  const Case cases[] = {
      // SeaBIOS as it is: it lets interrupts in while its disk works.
      {"the BIOS's own service", {}},
      // Every host request waits for an interrupt with interrupts on, so a
      // timer request comes inside every request the probe makes.
      {"BIOS that waits for its disk with interrupts on", {.options = layout::kStageWaitInterrupt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskImage disk = BuildEmulatorDisk(dir_, {.image = ProbeImage(ProbeBinary("probe_nested")), .stage = c.stage});
    QemuOptions options = Options(disk);
    options.time_limit = 120s;
    BootResult result = Boot(options);
    ASSERT_EQ(result.debug_exit_code, kProbeDoneExitCode) << result.Describe();
    Report report = ParseReport(result.serial);
    // The probe's requests by INT 13h, then by a far call with interrupts
    // on, all from a stack with SP at 0100h.
    for (const char* entry : {"int", "call"}) {
      SCOPED_TRACE(entry);
      ASSERT_TRUE(report.count(entry)) << result.serial;
      // Every sector of the image read and right, every nested answer right,
      // each with the interrupt flag its caller had.
      ExpectReport(report,
                   {{entry, "n", "0B40"}, {entry, "bad", "0000"}, {entry, "first", "FFFF"}, {entry, "nbad", "0000"}},
                   result.serial);
      const unsigned nested = std::stoul(report[entry]["nested"], nullptr, 16);
      const unsigned inside = std::stoul(report[entry]["inside"], nullptr, 16);
      // Reads from the handler between the probe's requests, parameter
      // requests inside them.
      EXPECT_GT(nested, inside) << result.serial;
      if (c.stage.options & layout::kStageWaitInterrupt) {
        EXPECT_GE(inside, 2880u) << result.serial;
      }
    }
  }
}

}  // namespace
}  // namespace qb::bootharness::emulator_test
