// The DOS image's format, start scripts and builder, checked on the image
// bytes themselves and with the independent FAT tools (dosfstools, mtools).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "payload/dosimage/tests/tools.h"
#include "testbed/support/disk_tools.h"

namespace qb::dosimage::testing {
namespace {

// Checks an image-building program from the outside: the tests run it or take its finished output,
// then compare exit codes, messages and bytes. The helpers at the top state the expected boot
// sector and wrap the FAT tools. The image tests go from the fixed fields to the boot code, the
// root directory and cluster chains, and last to each file read back through mtools. The
// start-script tests need no image and work on the text alone. BuiltImage gives a test its own
// folder, and VendorFolder adds a complete set of input files that single cases then spoil.
constexpr size_t kImageBytes = 1474560;
constexpr size_t kSector = 512;
// Bits of a directory entry's attribute byte. A DOS system file carries all three, which together
// make 0x07.
constexpr uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04;

// One expected run of bytes. The offset counts from the start of the image, which is also the
// start of sector 0, and the length of `bytes` decides how much is compared.
struct Field {
  const char* name;
  size_t offset;
  std::vector<uint8_t> bytes;
};

// Leaves out the terminating NUL, so a padded name such as "FAT12   " gives exactly the eight
// bytes of its field.
std::vector<uint8_t> Text(const char* text) { return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text)); }
// FAT stores numbers low byte first: 2880 is 0x0B40 and becomes 40h 0Bh.
std::vector<uint8_t> Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Every field of the image's boot sector that the format fixes.
const std::vector<Field>& BootSectorFields() {
  // Built on the first call and shared by later ones. The numbers must agree with each other and
  // with kImageBytes: 2880 sectors of 512 bytes are 1,474,560 bytes. Offsets 0x25 and 0x27 to 0x2A
  // are not listed, so their values are not checked here, and the boot code from 0x3E on is
  // compared separately by the tests that know its source.
  static const std::vector<Field> fields = {
      {"jump", 0x00, {0xEB, 0x3C, 0x90}},
      {"OEM name", 0x03, Text("MSDOS5.0")},
      {"bytes per sector", 0x0B, Le16(512)},
      {"sectors per cluster", 0x0D, {1}},
      {"reserved sectors", 0x0E, Le16(1)},
      {"number of FATs", 0x10, {2}},
      {"root directory entries", 0x11, Le16(224)},
      {"total sectors (16-bit)", 0x13, Le16(2880)},
      {"media descriptor", 0x15, {0xF0}},
      {"sectors per FAT", 0x16, Le16(9)},
      {"sectors per track", 0x18, Le16(18)},
      {"heads", 0x1A, Le16(2)},
      {"hidden sectors", 0x1C, Le32(0)},
      {"total sectors (32-bit)", 0x20, Le32(0)},
      {"drive number of a floppy", 0x24, {0x00}},
      {"extended boot signature", 0x26, {0x29}},
      {"volume label", 0x2B, Text("NO NAME    ")},
      {"file system type", 0x36, Text("FAT12   ")},
      {"last two bytes", 0x1FE, {0x55, 0xAA}},
  };
  return fields;
}

void ExpectBootSectorFields(const std::vector<uint8_t>& image) {
  // A fatal failure here leaves only this helper, not the test that called it. Tests therefore
  // assert the image size themselves before they go on to read bytes at fixed offsets.
  ASSERT_GE(image.size(), kSector);
  for (const Field& field : BootSectorFields()) {
    // Adds the field's name to a failure, which would otherwise show two byte lists and nothing to
    // tell them apart.
    SCOPED_TRACE(field.name);
    std::vector<uint8_t> actual(image.begin() + field.offset, image.begin() + field.offset + field.bytes.size());
    EXPECT_EQ(actual, field.bytes);
  }
}

// Clearing the lowest set bit leaves zero only when there was a single one: 512 & 511 is 0, while
// 768 & 767 is 512. Zero would pass that test too and is ruled out first.
bool IsPowerOfTwo(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// The floppy emulator's test of a FAT boot sector, with M the largest
// sector size it allows.
bool PassesEmulatorBootSectorTest(const std::vector<uint8_t>& s, unsigned maxSectorSize) {
  const unsigned bps = Load16(s, 0x0B);
  // This has to come before the signature check, which uses the sector size as an index. The upper
  // bound keeps that index inside the sector, so `s` must hold at least maxSectorSize bytes.
  if (bps < 0x80 || bps > maxSectorSize || !IsPowerOfTwo(bps) || (bps & 0x7F) != 0) return false;
  // The signature is looked for at the end of the sector size the block claims, not at a fixed
  // place. With 512 these are bytes 510 and 511; with 128 they would be 126 and 127.
  if (s[bps - 2] != 0x55 || s[bps - 1] != 0xAA) return false;
  if (s[0] != 0xE8 && s[0] != 0xE9 && s[0] != 0xEB) return false;
  // Zero sectors per cluster is accepted here, although IsPowerOfTwo alone would refuse it.
  if (s[0x0D] != 0 && !IsPowerOfTwo(s[0x0D])) return false;
  if (s[0x10] > 2) return false;
  const unsigned spt = Load16(s, 0x18), heads = Load16(s, 0x1A);
  if (spt < 1 || spt > 256 || heads < 1 || heads > 256) return false;
  // The image's media byte F0h is the lowest value that passes.
  return s[0x15] >= 0xF0;
}

// True when the clusters count up by one from `first`, as 2, 3, 4 do from 2. An empty chain passes
// as well, so a test that needs a certain length checks it apart.
bool IsOneRunFrom(const std::vector<uint16_t>& chain, uint16_t first) {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i] != first + i) return false;
  }
  return true;
}

std::string Mtools(const std::string& tool, const fs::path& image, const std::string& arguments) {
  // A failing tool is recorded without stopping the test, and its output is still returned.
  // Comparisons made after it may then fail as well; the first message shows the cause.
  qb::testing::ToolResult r = qb::testing::RunMtools(tool, arguments, image.string());
  EXPECT_EQ(r.exitCode, 0) << tool << " " << arguments << ":\n" << r.output;
  return r.output;
}

// A file of the image as mtools reads it.
std::vector<uint8_t> Extract(const fs::path& image, const std::string& name) {
  // The copy lands beside the image, in the test's own folder. Any earlier copy is removed first,
  // so that a failed mcopy cannot pass off old bytes as the file's content.
  const fs::path out = fs::path(image).replace_filename("extracted-" + name);
  fs::remove(out);
  Mtools("mcopy", image, "-n ::" + name + " " + Quote(out));
  return ReadBytes(out);
}

void ExpectFsckClean(const fs::path& image) {
  qb::testing::ToolResult r = qb::testing::CheckWithFsck(image.string());
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(ShippedImage, HasTheFixedBootSectorAndTwoEqualFiles) {
  const std::vector<uint8_t> image = ReadBytes(ShippedImageFolder() / "KD60814.ima");
  const std::vector<uint8_t> vista = ReadBytes(ShippedImageFolder() / "KD60814v.ima");
  // Fatal, because the checks below read at fixed offsets and would run past the end of a short or
  // missing image.
  ASSERT_EQ(image.size(), kImageBytes) << "the build writes the image into " << ShippedImageFolder();
  // Comparing inside EXPECT_TRUE reports just this message on a mismatch, not the contents of the
  // two vectors.
  EXPECT_TRUE(image == vista) << "the two image files differ";
  ExpectBootSectorFields(image);
  EXPECT_TRUE(PassesEmulatorBootSectorTest(image, 512));
  ExpectFsckClean(ShippedImageFolder() / "KD60814.ima");
}

TEST(StartScripts, ConfigSysIsItsNineLinesWithCrLf) {
  EXPECT_EQ(ReadText(SourceFolder() / "CONFIG.SYS"),
            "device=himem.sys /testmem:off\r\n"
            "files=80\r\n"
            "rem 32\r\n"
            "buffers=80\r\n"
            "rem 10,0\r\n"
            "dos=high,umb\r\n"
            "stacks=9,256\r\n"
            "devicehigh=ramdrive.sys /E 2048\r\n"
            "lastdrive=z\r\n");
}

// What DOSBox cannot show (the copies' own output does not reach a
// redirected shell there) is checked on the text.
TEST(StartScripts, AutoexecStartsQuietCopiesQuietlyAndEndsEveryLineWithCrLf) {
  const std::string text = ReadText(SourceFolder() / "AUTOEXEC.BAT");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.starts_with("@echo off\r\n"));
  int copies = 0;
  for (const std::string& line : SplitLines(text)) {
    if (!line.starts_with("copy ")) continue;
    ++copies;
    EXPECT_TRUE(line.ends_with(" > nul")) << line;
  }
  // The loop alone would also pass for a script without copy lines, so the number found is fixed
  // too.
  EXPECT_EQ(copies, 3);
  EXPECT_TRUE(text.ends_with("\r\n"));
  // Looks at both directions: each LF needs a CR before it and each CR an LF after it. The bounds
  // tests come first in each condition, so the first and last bytes are handled without reading
  // outside the text.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
    }
    if (text[i] == '\r') {
      EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
}

// The script's own lines, in their order; what reports the result to
// Windows goes between them.
TEST(StartScripts, AutoexecKeepsItsLinesInOrder) {
  std::vector<std::string> own = {"@echo off", "findramd", "IF ERRORLEVEL 255 GOTO noramd",
                                  "IF NOT ERRORLEVEL 3 GOTO noramd", "IF ERRORLEVEL 27 GOTO noramd"};
  // IF ERRORLEVEL n is true for n and everything above it, so the order must be ascending: the
  // last line that matches wins. For code 5 the lines for 3, 4 and 5 all run, setting C:, D: and
  // finally E: ('A' + 5 - 1). Code 26 gives Z:, and the GOTO lines before have already taken out
  // codes below 3 and above 26.
  for (int code = 3; code <= 26; ++code) {
    own.push_back("IF ERRORLEVEL " + std::to_string(code) + " set RAMDRIVE=" + std::string(1, 'A' + code - 1) + ":");
  }
  for (const char* line : {"%RAMDRIVE%", "copy a:\\command.com %RAMDRIVE%\\ > nul", "copy a:\\*.exe %RAMDRIVE%\\ > nul",
                           "copy a:\\*.bat %RAMDRIVE%\\ > nul", "set COMSPEC=%RAMDRIVE%\\command.com", "sxu_4168",
                           "cycle.exe 30", "goto end", ":noramd", "echo Unable to locate RAMdisk", "set RAMDRIVE=",
                           ":end"}) {
    own.push_back(line);
  }
  const std::vector<std::string> lines = SplitLines(ReadText(SourceFolder() / "AUTOEXEC.BAT"));
  // Each search starts just after the previous match. Other lines may stand in between, but a line
  // found only before that point counts as missing.
  auto at = lines.begin();
  for (const std::string& line : own) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << line;
    ++at;
  }
}

// MS-DOS's COMMAND.COM sets up redirections and pipes before it sees that
// a line is a remark, so a remark must hold none of their characters.
TEST(StartScripts, AutoexecRemarksHoldNoRedirection) {
  for (const std::string& line : SplitLines(ReadText(SourceFolder() / "AUTOEXEC.BAT"))) {
    if (!line.starts_with("rem ")) continue;
    EXPECT_EQ(line.find_first_of("<>|"), std::string::npos) << line;
  }
}

// The end-to-end tests' variant (tests/quick_scripts.cmake): the same bytes
// but for the restart waits, CR LF line ends included.
TEST(StartScripts, QuickVariantChangesOnlyTheRestartWaits) {
  const fs::path out = FreshFolder();
  // CMake reads the -D definitions before the script that uses them, so they must stand ahead of
  // -P.
  CommandResult r = RunCommand("cmake -DSOURCE=" + Quote(SourceFolder()) + " -DOUT=" + Quote(out) + " -P " +
                               Quote(fs::path(QB_SOURCE_DIR) / "tests" / "quick_scripts.cmake"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(ReadBytes(out / "CONFIG.SYS"), ReadBytes(SourceFolder() / "CONFIG.SYS"));
  // The expected text is made from the current script, so an edit elsewhere in AUTOEXEC.BAT needs
  // no change here.
  std::string expected = ReadText(SourceFolder() / "AUTOEXEC.BAT");
  int waits = 0;
  // The line ends on both sides force a match of the whole line. Without the leading one, the
  // first pattern would also fit inside "a:\cycle.exe 30".
  for (const char* line : {"\r\ncycle.exe 30\r\n", "\r\na:\\cycle.exe 30\r\n"}) {
    const size_t at = expected.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    // Searching from `at` finds the number of this line, not one further up. Only its two digits
    // are replaced, so "30" becomes "1" and the CR LF stays.
    expected.replace(expected.find("30\r\n", at), 2, "1");
    ++waits;
  }
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(ReadText(out / "AUTOEXEC.BAT"), expected);
}

// GoogleTest makes a new fixture object for each test, so the folder is asked for anew each time
// and tests do not share their output.
class BuiltImage : public ::testing::Test {
 protected:
  fs::path folder_ = FreshFolder();
};

TEST_F(BuiltImage, StandinImageHoldsTheBootProgramAndTheStartScripts) {
  CommandResult r = RunBuilder("--out " + Quote(folder_ / "a") + " --standin " + Quote(StandinFolder()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const fs::path path = folder_ / "a" / "KD60814.ima";
  const std::vector<uint8_t> image = ReadBytes(path);
  ASSERT_EQ(image.size(), kImageBytes);
  EXPECT_TRUE(image == ReadBytes(folder_ / "a" / "KD60814v.ima"));
  ExpectBootSectorFields(image);
  EXPECT_TRUE(PassesEmulatorBootSectorTest(image, 512));

  const std::vector<uint8_t> boot = ReadBytes(StandinFolder() / "BOOTSECT.BIN");
  // The comparison below reads this vector up to offset 0x1FE, so its size must be certain first.
  ASSERT_EQ(boot.size(), kSector);
  // Covers only the 448 bytes of code from 0x3E to 0x1FD. The jump and parameter block before them
  // and the signature after them are held to the fixed values by ExpectBootSectorFields.
  EXPECT_TRUE(std::equal(image.begin() + 0x3E, image.begin() + 0x1FE, boot.begin() + 0x3E))
      << "the stand-in's boot code is not in the image";

  const std::vector<RootEntry> root = RootEntries(image);
  ASSERT_EQ(root.size(), 3u);
  // Root names are the raw 11 bytes of the entry: eight for the name, padded with spaces, then
  // three for the extension, without a dot.
  EXPECT_EQ(root[0].name, "STANDIN SYS");
  // An exact comparison: any further attribute, such as archive, would fail it.
  EXPECT_EQ(root[0].attributes, kReadOnly | kHidden | kSystem);
  EXPECT_EQ(root[0].firstCluster, 2);
  // Cluster 2 is the first data cluster of a FAT volume, so the boot program must lie unbroken
  // from the very start of the data area.
  EXPECT_TRUE(IsOneRunFrom(Chain(image, 2), 2));
  EXPECT_EQ(root[1].name, "CONFIG  SYS");
  EXPECT_EQ(root[2].name, "AUTOEXECBAT");

  ExpectFsckClean(path);
  const std::string listing = Mtools("mdir", path, "-a ::");
  // mdir pads the name to eight columns and adds a space before the extension, hence one space
  // more than in the raw names above. The -a switch makes it list hidden files too.
  for (const char* name : {"STANDIN  SYS", "CONFIG   SYS", "AUTOEXEC BAT"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << " missing from\n" << listing;
  }
  EXPECT_EQ(Mtools("mtype", path, "::CONFIG.SYS"), ReadText(SourceFolder() / "CONFIG.SYS"));
  EXPECT_EQ(Mtools("mtype", path, "::AUTOEXEC.BAT"), ReadText(SourceFolder() / "AUTOEXEC.BAT"));
  EXPECT_EQ(Extract(path, "STANDIN.SYS"), ReadBytes(StandinFolder() / "STANDIN.SYS"));

  // Same inputs, same bytes: the package's image can be rebuilt and compared.
  r = RunBuilder("--out " + Quote(folder_ / "b") + " --standin " + Quote(StandinFolder()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(image == ReadBytes(folder_ / "b" / "KD60814.ima"));
}

// A vendor folder of small stand-in files, each with its own bytes. Host
// names come in any case; the image uses upper case.
class VendorFolder : public BuiltImage {
 protected:
  // Runs before each test, and the refusal test calls it again for each case. It must therefore
  // work on a folder that exists as well as on one that was removed, and set every byte of
  // bootSector_ anew.
  void SetUp() override {
    vendor_ = folder_ / "vendor";
    fs::create_directories(vendor_);
    const std::pair<const char*, size_t> files[] = {
        {"io.sys", 1500}, {"MSDOS.SYS", 700}, {"COMMAND.COM", 900}, {"HIMEM.SYS", 300},
        {"RAMDRIVE.SYS", 200}, {"findramd.exe", 100}, {"SXU_4168.EXE", 2000}, {"CYCLE.EXE", 120},
        {"README.TXT", 40}};
    for (const auto& [name, size] : files) {
      // Repeats the file's own name and cuts the result to size, so content placed under the wrong
      // name shows up. For io.sys, 215 repeats of 7 characters give 1,505 bytes, cut to 1,500.
      std::string text;
      while (text.size() < size) text += std::string(name) + " ";
      text.resize(size);
      WriteText(vendor_ / name, text);
    }
    // A donor boot sector with a foreign parameter block around its code.
    bootSector_.assign(kSector, 0xFF);
    // All bytes were set to FFh, so the parameter block is wrong throughout. Only a builder that
    // writes its own block and keeps the code passes both checks on the result.
    bootSector_[0] = 0xEB;
    bootSector_[1] = 0x3C;
    bootSector_[2] = 0x90;
    // Neighbouring bytes differ, so code copied to a slightly wrong offset is noticed. The cast
    // keeps the low byte: 0x3E * 7 is 434, stored as B2h.
    for (size_t i = 0x3E; i < 0x1FE; ++i) bootSector_[i] = static_cast<uint8_t>(i * 7);
    bootSector_[0x1FE] = 0x55;
    bootSector_[0x1FF] = 0xAA;
    WriteBytes(vendor_ / "BOOTSECT.BIN", bootSector_);
  }

  CommandResult Build() {
    return RunBuilder("--out " + Quote(folder_ / "out") + " --vendor " + Quote(vendor_));
  }

  fs::path vendor_;
  std::vector<uint8_t> bootSector_;
};

// The boot sector loads DOS by position, so this test fixes the order of the first two root
// entries, their attributes and their unbroken clusters before it compares the contents of all
// files.
TEST_F(VendorFolder, PlacesTheSystemFilesAsTheDosBootSectorExpects) {
  CommandResult r = Build();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const fs::path path = folder_ / "out" / "KD60814.ima";
  const std::vector<uint8_t> image = ReadBytes(path);
  ASSERT_EQ(image.size(), kImageBytes);
  EXPECT_TRUE(image == ReadBytes(folder_ / "out" / "KD60814v.ima"));
  ExpectBootSectorFields(image);
  EXPECT_TRUE(PassesEmulatorBootSectorTest(image, 512));
  EXPECT_TRUE(std::equal(image.begin() + 0x3E, image.begin() + 0x1FE, bootSector_.begin() + 0x3E))
      << "the vendor's boot code was not kept";

  const std::vector<RootEntry> root = RootEntries(image);
  ASSERT_GE(root.size(), 2u);
  EXPECT_EQ(root[0].name, "IO      SYS");
  EXPECT_EQ(root[1].name, "MSDOS   SYS");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(root[i].name);
    EXPECT_EQ(root[i].attributes & (kReadOnly | kHidden | kSystem), kReadOnly | kHidden | kSystem);
  }
  EXPECT_EQ(root[0].firstCluster, 2);
  const std::vector<uint16_t> io = Chain(image, root[0].firstCluster);
  EXPECT_EQ(io.size(), 3u);  // 1,500 bytes in 512-byte clusters
  EXPECT_TRUE(IsOneRunFrom(io, 2));
  // MSDOS.SYS has to be in one piece, but the cluster where it starts is left open.
  EXPECT_TRUE(IsOneRunFrom(Chain(image, root[1].firstCluster), root[1].firstCluster));

  ExpectFsckClean(path);
  const std::string listing = Mtools("mdir", path, "-a ::");
  for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT", "HIMEM.SYS",
                           "RAMDRIVE.SYS", "FINDRAMD.EXE", "SXU_4168.EXE", "CYCLE.EXE", "README.TXT"}) {
    SCOPED_TRACE(name);
    std::string host = name;
    // Two files were written to the host in lower case, and on a case-sensitive file system they
    // must be read back that way. In the image their names are upper case.
    if (host == "IO.SYS") host = "io.sys";
    if (host == "FINDRAMD.EXE") host = "findramd.exe";
    // The start scripts do not come from the vendor folder; the builder adds them from the source
    // folder.
    const fs::path source = host == "CONFIG.SYS" || host == "AUTOEXEC.BAT" ? SourceFolder() / host : vendor_ / host;
    EXPECT_EQ(Extract(path, name), ReadBytes(source));
  }
  // Nine vendor files and two start scripts. BOOTSECT.BIN goes into sector 0 and must not appear
  // as a file.
  EXPECT_EQ(root.size(), 11u) << listing;
}

// Every refused input: exit code 1, a message that names the problem, and
// the image that was there before is left as it was.
TEST_F(VendorFolder, RefusesBadInputAndKeepsTheEarlierImage) {
  struct Case {
    const char* name;
    // Names are spelled as SetUp wrote them on the host. Removal comes first, then `add`, which
    // can replace a file or bring a new one, and then `prepare`.
    std::vector<const char*> remove;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> add;
    // Every one of these pieces must occur in the output; their order does not matter.
    std::vector<std::string> expected;
    // Anything else done to the vendor folder.
    std::function<void(const fs::path& vendor)> prepare = nullptr;
  };
  // A file that would not fit the image even if it were alone in it:
  // 2,880 sectors less the boot sector, two FATs of 9 and 14 of root
  // directory, 2,847 sectors of 512 bytes.
  const size_t largest = 2847 * 512;
  // The second byte is the distance of the short jump, counted from the byte after it: 3Ch leads
  // to 0x3E, where the code starts, while 58h would lead to 0x5A.
  std::vector<uint8_t> wrongJump = bootSector_;
  wrongJump[1] = 0x58;
  const std::vector<uint8_t> shortSector(bootSector_.begin(), bootSector_.end() - 1);
  const std::vector<Case> cases = {
      {"IO.SYS missing", {"io.sys"}, {}, {"lacks", "IO.SYS (the DOS system file"}},
      {"the firmware tool missing", {"SXU_4168.EXE"}, {}, {"SXU_4168.EXE (the drive vendor's firmware update tool)"}},
      {"two files missing, both named", {"MSDOS.SYS", "CYCLE.EXE"}, {}, {"MSDOS.SYS (", "CYCLE.EXE ("}},
      {"a start script of the vendor's own", {}, {{"config.sys", {'x'}}}, {"holds CONFIG.SYS"}},
      {"a name DOS cannot read", {}, {{"firmware-tool.exe", {'x'}}}, {"8.3 names"}},
      {"two names differing in case", {}, {{"readme.txt", {'x'}}}, {"README.TXT twice"}},
      {"a boot sector jumping elsewhere", {}, {{"BOOTSECT.BIN", wrongJump}}, {"EBh 3Ch 90h"}},
      {"a boot sector of 511 bytes", {}, {{"BOOTSECT.BIN", shortSector}}, {"512 bytes, not 511"}},
      {"more than the floppy holds",
       {},
       {{"BIG1.DAT", std::vector<uint8_t>(800000, 1)}, {"BIG2.DAT", std::vector<uint8_t>(800000, 2)}},
       {"no_space"}},
      {"no DOS boot sector", {"BOOTSECT.BIN"}, {}, {"lacks BOOTSECT.BIN", "cannot start DOS"}},
      {"an empty IO.SYS", {}, {{"io.sys", {}}}, {"holds empty files", "IO.SYS (the DOS system file"}},
      {"an empty MSDOS.SYS", {}, {{"MSDOS.SYS", {}}}, {"holds empty files", "MSDOS.SYS ("}},
      {"an empty COMMAND.COM", {}, {{"COMMAND.COM", {}}}, {"holds empty files", "COMMAND.COM ("}},
      {"a device name", {}, {{"CON", {'x'}}}, {"keeps the name CON for a device"}},
      {"a device name with an extension", {}, {{"aux.txt", {'x'}}}, {"keeps the name AUX for a device"}},
      {"PRN", {}, {{"PRN.DAT", {'x'}}}, {"keeps the name PRN for a device"}},
      {"NUL", {}, {{"nul.bat", {'x'}}}, {"keeps the name NUL for a device"}},
      {"COM1", {}, {{"COM1.EXE", {'x'}}}, {"keeps the name COM1 for a device"}},
      {"LPT9", {}, {{"LPT9", {'x'}}}, {"keeps the name LPT9 for a device"}},
      {"CLOCK$", {}, {{"CLOCK$.SYS", {'x'}}}, {"keeps the name CLOCK$ for a device"}},
      {"one file larger than the image", {}, {{"BIG.DAT", std::vector<uint8_t>(largest + 1, 1)}},
       {"BIG.DAT has 1457665 bytes; the image holds at most 1457664"}},
      {"a file of 5 GB, refused before it is read",
       {},
       {},
       {"HUGE.DAT has 5368709120 bytes"},
       [](const fs::path& vendor) {
         // Sparse: it takes no room on the disk.
         WriteText(vendor / "HUGE.DAT", "");
         // The ull suffix is needed, since 5 << 30 is 5,368,709,120 and does not fit a 32-bit int.
         fs::resize_file(vendor / "HUGE.DAT", 5ull << 30);
       }},
      {"a symbolic link to a file elsewhere",
       {"SXU_4168.EXE"},
       {},
       {"SXU_4168.EXE is a symbolic link"},
       [this](const fs::path& vendor) {
         // The target lies outside the vendor folder, so clearing that folder after the case
         // removes the link and leaves the target.
         WriteText(folder_ / "elsewhere.exe", "tool");
         fs::create_symlink(folder_ / "elsewhere.exe", vendor / "SXU_4168.EXE");
       }},
  };
  const fs::path out = folder_ / "out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended by deleting the vendor folder, so each one starts from a complete,
    // valid set and differs only in its own change.
    SetUp();
    for (const char* name : c.remove) fs::remove(vendor_ / name);
    for (const auto& [name, bytes] : c.add) WriteBytes(vendor_ / name, bytes);
    // An empty std::function counts as false; calling it would throw.
    if (c.prepare) c.prepare(vendor_);
    fs::create_directories(out);
    // Only the first of the two image files is there beforehand. Afterwards it must hold the same
    // text, and the second must not have appeared, so a refused build leaves neither.
    WriteText(out / "KD60814.ima", "earlier image");

    CommandResult r = Build();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    for (const std::string& text : c.expected) EXPECT_NE(r.output.find(text), std::string::npos) << r.output;
    EXPECT_EQ(ReadText(out / "KD60814.ima"), "earlier image");
    EXPECT_FALSE(fs::exists(out / "KD60814v.ima"));

    // SetUp only writes its own files. Without this, additions such as firmware-tool.exe would
    // stay and make the following cases fail for the wrong reason.
    fs::remove_all(vendor_);
    fs::remove_all(out);
  }
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". `part` must not be empty, because
// the search would then never move on.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(Builder, RefusesBadUsage) {
  // Both switches begin with a space so that they can be joined straight onto "--out x".
  const std::string standin = " --standin " + Quote(StandinFolder());
  const std::string vendor = " --vendor " + Quote(StandinFolder());
  const struct {
    const char* name;
    std::string arguments;
    const char* expected;
  } cases[] = {
      {"no arguments", "", "--out is required"},
      {"no source", "--out x", "exactly one of --vendor and --standin"},
      {"both sources", "--out x" + standin + vendor, "exactly one of --vendor and --standin"},
      {"a value missing", "--out", "--out needs a folder"},
      {"an unknown switch", "--out x --frobnicate y", "unknown argument --frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunBuilder(c.arguments);
    // Wrong usage ends with 2, apart from the 1 given for refused input files; a request for help
    // ends with 0.
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    // Exactly once: the usage text must come with the error, but not be printed twice.
    EXPECT_EQ(Occurrences(r.output, "usage:"), 1u) << r.output;
    EXPECT_EQ(Occurrences(r.output, "instead of the built-in ones"), 1u) << r.output;
  }
  CommandResult help = RunBuilder("--help");
  EXPECT_EQ(help.exitCode, 0) << help.output;
  EXPECT_EQ(Occurrences(help.output, "usage:"), 1u) << help.output;
  EXPECT_EQ(Occurrences(help.output, "image without the vendor's DOS"), 1u) << help.output;
}

TEST(Builder, NamesAMissingStandinFile) {
  const fs::path folder = FreshFolder();
  // With a valid boot sector in place, STANDIN.SYS is the file that the message has to name.
  WriteBytes(folder / "BOOTSECT.BIN", ReadBytes(StandinFolder() / "BOOTSECT.BIN"));
  CommandResult r = RunBuilder("--out " + Quote(folder / "out") + " --standin " + Quote(folder));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("lacks STANDIN.SYS"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(folder / "out" / "KD60814.ima"));
}

}  // namespace
}  // namespace qb::dosimage::testing
