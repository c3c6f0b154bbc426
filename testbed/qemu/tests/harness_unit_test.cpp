// The harness's own pieces that need no QEMU.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/crc32.h"
#include "testbed/qemu/harness.h"
#include "testbed/support/scratch.h"

namespace qb::bootharness {
namespace {

using namespace std::chrono_literals;

// A cleared screen: a space with attribute 07h in each cell, where a plain zeroed buffer would
// hold no blanks.
std::vector<std::uint8_t> BlankScreen() {
  std::vector<std::uint8_t> memory(ScreenText::kBytes);
  for (std::size_t i = 0; i < memory.size(); i += 2) {
    memory[i] = ' ';
    memory[i + 1] = 0x07;
  }
  return memory;
}

// Writes cells in memory order without a bounds check: text that passes column 79 runs on into the
// next row, and the caller must keep it inside the buffer.
void Put(std::vector<std::uint8_t>& memory, int row, int column, std::string_view text,
         std::uint8_t attribute = 0x07) {
  for (char c : text) {
    std::size_t cell = static_cast<std::size_t>(row * ScreenText::kColumns + column++) * 2;
    memory[cell] = static_cast<std::uint8_t>(c);
    memory[cell + 1] = attribute;
  }
}

TEST(ScreenText, DecodesRowsAndFindsWrappedText) {
  std::vector<std::uint8_t> memory = BlankScreen();
  Put(memory, 0, 0, "first line");
  // Five characters from column 75 fill the row exactly to column 79, so the next one belongs at
  // row 3, column 0.
  Put(memory, 2, 75, "wrapp", 0x1F);  // the teletype continues on the next row
  Put(memory, 3, 0, "ed text");
  ScreenText screen(memory);
  EXPECT_EQ(screen.Row(0), "first line");
  EXPECT_EQ(screen.Row(1), "");
  // Only trailing blanks go: row 1 remains as an empty line, row 2 keeps its 75 leading spaces,
  // and the empty rows from 4 down are dropped.
  EXPECT_EQ(screen.Text(), "first line\n\n" + std::string(75, ' ') + "wrapp\ned text");
  EXPECT_TRUE(screen.Contains("wrapped text"));
  // One "e" in "first line" and two in "ed text".
  EXPECT_EQ(screen.Count("e"), 3);
  EXPECT_EQ(screen.Count(""), 0);
  EXPECT_EQ(screen.Attribute(2, 75), 0x1F);
  EXPECT_EQ(screen.Character(3, 1), 'd');
  EXPECT_THROW(ScreenText(std::vector<std::uint8_t>(10)), std::invalid_argument);
}

// Gives each test a folder and deletes it afterwards; gtest runs TearDown even when an ASSERT has
// ended the test early.
class HarnessFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(HarnessFiles, LargeDisksStaySparseAndKeepTheirBounds) {
  // 2^32 sectors of 512 bytes are 2 TiB, so the sector numbers used here need more than 32 bits.
  // Cut to 32 bits, sector 2^32 + 3 would become sector 3.
  const std::uint64_t sectors = 0x100000000ull + 16;  // over 2 TiB
  DiskImage disk = DiskImage::Create(dir_ / "big.img", sectors);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // Three bytes still occupy one whole sector, so the range starts and ends on the same number.
  SectorRange range = disk.Write(0x100000000ull + 3, bytes);
  EXPECT_EQ(range.first, 0x100000003ull);
  EXPECT_EQ(range.last, 0x100000003ull);
  std::vector<std::uint8_t> back = disk.Read(0x100000003ull, 1);
  ASSERT_EQ(back.size(), kSectorSize);
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(back[3], 0);  // the partial sector was completed with zeros

  struct stat info {};
  ASSERT_EQ(stat(disk.path().c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), sectors * kSectorSize);
  // st_blocks counts 512-byte units actually allocated. Staying under 1 MiB while st_size exceeds
  // 2 TiB shows that the file is sparse.
  EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 1024u * 1024u);

  // 513 bytes starting in the last sector would need one sector beyond the end.
  EXPECT_THROW(disk.Write(sectors - 1, std::vector<std::uint8_t>(kSectorSize + 1)), std::out_of_range);
  EXPECT_THROW(disk.Read(sectors, 1), std::out_of_range);
  EXPECT_EQ(DiskImage::Open(disk.path()).sectors(), sectors);
}

// Follows the links from stage to stage: the loader's header must name the sectors of the driver
// and their checksum, and the driver's header those of the image. Because the loader's checksum
// covers the driver with its header already filled in, the driver has to be patched before that
// checksum is taken.
TEST_F(HarnessFiles, BootChainIsPatchedInTheInstallersOrder) {
  DiskImage disk = DiskImage::Create(dir_ / "chain.img", 0x100000000ull + 8192);
  std::vector<std::uint8_t> quilldrv(0x5462, 0x90);  // stands in for QuillDrv.bin's size
  std::vector<std::uint8_t> image(DiskImage::kFloppySectors * kSectorSize);
  // Neighbouring sectors get different contents: sector 0 begins with 0 and sector 1 with 1 (1 +
  // 512, cut to a byte). A sector written to the wrong place next door would therefore show.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / 512 + i);
  BootChainDisk placed = InstallBootChain(disk, {.loader_sector = 1,
                                                 .quilldrv_sector = 64,
                                                 .image_sector = 0x100000000ull + 10,
                                                 .quilldrv = quilldrv,
                                                 .image = image,
                                                 .cluster_size = 4096,
                                                 .chain = {}});
  // 21,602 bytes on 4,096-byte clusters: 24,576 bytes, 48 sectors.
  EXPECT_EQ(placed.patched_quilldrv.size(), 24576u);
  EXPECT_EQ(placed.quilldrv.first, 64u);
  EXPECT_EQ(placed.quilldrv.count(), 48u);
  EXPECT_EQ(placed.image.first, 0x100000000ull + 10);
  EXPECT_EQ(placed.image.count(), DiskImage::kFloppySectors);

  const std::vector<std::uint8_t> loader_sector = disk.Read(1, 1);
  bootpatch::HeaderReader loader(loader_sector);
  EXPECT_EQ(loader.FirstSector(), placed.quilldrv.first);
  EXPECT_EQ(loader.LastSector(), placed.quilldrv.last);
  // Read back from the disk rather than taken from the input, so the checksum is compared over all
  // 48 sectors, cluster padding included.
  const std::vector<std::uint8_t> on_disk = disk.Read(placed.quilldrv.first, placed.quilldrv.count());
  EXPECT_EQ(loader.StageChecksum(), SectorChainCrc(on_disk, kSectorSize));

  bootpatch::HeaderReader emulator(on_disk);
  EXPECT_EQ(emulator.FirstSector(), placed.image.first);
  EXPECT_EQ(emulator.LastSector(), placed.image.last);
  // Unlike the stage checksum above, this one covers just the first sector of the image.
  EXPECT_EQ(emulator.ImageChecksum(), Crc32(std::span(image).first(kSectorSize)));
  EXPECT_EQ(emulator.SectorSize(), kSectorSize);
  EXPECT_EQ(disk.Read(placed.image.last, 1), std::vector<std::uint8_t>(image.end() - kSectorSize, image.end()));
  // The chain sector loads the loader.
  const bootpatch::Field start{
      layout::ChainParameters::kPacket.offset + bootpatch::layout::DiskAddressPacket::kStartSector.offset, 8};
  EXPECT_EQ(bootpatch::ReadField(disk.Read(0, 1), start), 1u);
}

TEST(HarnessChainSector, RefusesWhatItCannotHold) {
  ChainOptions too_many;
  // One write more than the limit.
  too_many.writes.resize(kChainMaxMemoryWrites + 1);
  EXPECT_THROW(ChainSector(too_many), std::invalid_argument);
  ChainOptions wide;
  wide.writes.push_back({.segment = 0x40, .offset = 0x13, .value = 1, .width = 4});
  EXPECT_THROW(ChainSector(wide), std::invalid_argument);
  std::vector<std::uint8_t> sector = ChainSector({});
  ASSERT_EQ(sector.size(), kSectorSize);
  // The signature 55h AAh in the last two bytes is what a BIOS looks for before it boots a sector.
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
}

// An exit code the stand-in could not record is refused before QEMU starts.
TEST_F(HarnessFiles, StandinExitOutsideAByteIsRefused) {
  // The nearest values on either side of the accepted range 0 to 255.
  for (int code : {-1, 256}) {
    SCOPED_TRACE(code);
    QemuOptions options{.disk = dir_ / "none.img", .work_dir = dir_ / "qemu", .standin_exit = code};
    EXPECT_THROW(Qemu{options}, std::invalid_argument);
    // The missing folder proves that the check comes before the constructor touches the disk.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "qemu")) << "QEMU's folder was made";
  }
}

TEST(HarnessMessages, EnglishSlotsAsTheInstallerFormsThem) {
  const auto texts = EnglishBootMessages("HD Vaultmark Update");
  // The lengths the installer records for these texts.
  const std::size_t lengths[] = {26, 0, 28, 74, 0, 0, 85, 0, 0};
  for (unsigned slot = 0; slot < bootpatch::kMessageSlotCount; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(texts[slot].size(), lengths[slot]);
  }
  EXPECT_EQ(texts[2], "Starting HD Vaultmark Update");
  EXPECT_EQ(texts[6], "HD Vaultmark Update failed to start. Try reinstalling the application. Error code: %s");

  // Filled with EEh so that bytes SetTextMessages did not write can be told from zeros it did.
  std::vector<std::uint8_t> quilldrv(bootpatch::layout::QuillDrvHeader::kEnd, 0xEE);
  SetTextMessages(quilldrv, texts);
  bootpatch::HeaderReader reader(quilldrv);
  EXPECT_EQ(reader.MessageMode(), 0);
  EXPECT_EQ(reader.Lengths(), (bootpatch::MessageLengths{26, 0, 28, 74, 0, 0, 85, 0, 0}));
  auto slot0 = *reader.Message(0);
  // 27 bytes are the 26 characters and the zero that must follow them.
  EXPECT_EQ(std::string(slot0.begin(), slot0.begin() + 27), std::string("Starting virtual drive %s.") + '\0');
  EXPECT_EQ((*reader.Message(1))[0], 0xEE);  // empty texts leave their slot alone

  std::array<std::string, bootpatch::kMessageSlotCount> too_long{};
  // A text of 256 characters has to be refused, not cut short.
  too_long[4] = std::string(256, 'x');
  EXPECT_THROW(SetTextMessages(quilldrv, too_long), std::invalid_argument);
}

TEST(HarnessTranscript, DropsTheConsoleControlSequencesAndKeepsTheText) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
  };
  // In the first case the literal is split after \x1b because a hex escape would otherwise swallow
  // the "c" as another digit. The two cursor cases belong together: a move after "abc" yields a
  // line break, while one after "abc\n" must not add a second. A sequence that never finishes is
  // dropped as well.
  const Case cases[] = {
      {"reset, clear and colour", "\x1b" "c\x1b[?7l\x1b[2J\x1b[0mSeaBIOS\r\n", "SeaBIOS\n"},
      {"line ends", "one\r\ntwo\r\n\r\nthree", "one\ntwo\n\nthree"},
      {"a cursor move away from a begun line", "abc\x1b[11;01Hdef", "abc\ndef"},
      {"a cursor move at a line's start", "abc\n\x1b[3;01Hdef", "abc\ndef"},
      {"code page 437 stays", "\x84\xe1", "\x84\xe1"},
      {"a sequence cut off at the end", "text\x1b[1;", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranscriptText(c.raw), c.text);
  }
  EXPECT_EQ(CountOf("a, b, a, aa", "a"), 4);
  // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, not at 1.
  EXPECT_EQ(CountOf("aaaa", "aa"), 2);
  EXPECT_EQ(CountOf("abc", ""), 0);
}

TEST(HarnessProcess, ProgramsAreKilledAtTheirTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  // No exit code means the program was stopped at its limit. The 10 s bound below lies well under
  // the 30 s sleep, so waiting for the program to finish would fail the test.
  EXPECT_EQ(RunProgram({"sleep", "30"}, "/dev/null", 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(RunProgram({"sh", "-c", "exit 3"}, "/dev/null", 10s), 3);
  // A program that cannot be executed must surface as an exception from Start, not as an exit code
  // later.
  EXPECT_THROW(ChildProcess::Start({"/nonexistent/program"}, "/dev/null"), std::runtime_error);
}

}  // namespace
}  // namespace qb::bootharness
