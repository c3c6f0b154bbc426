// The installer's rules that need no whole run: command line, languages,
// choices, names, the character table, the log text and the strings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "bootchain/patch/patch_header.h"
#include "installer/file_io.h"
#include "installer/frame.h"
#include "installer/install.h"
#include "testbed/sim/sim.h"
#include "testbed/support/scratch.h"

namespace qb::installer {
namespace {

// A row passes when both flags match. The first character decides whether there are switches: with
// "-" or "/" in front, an S in either case, wherever it stands, means silent, and the whole word
// DEBUGQB means debug. "-xs" is therefore silent, while "s -debugqb" and " -s" set neither flag
// because they start with a letter and a blank.
TEST(CommandLine, OnlyTheFirstCharacterIntroducesSwitches) {
  struct Case {
    const char* name;
    const char* argument;
    bool silent;
    bool debug;
  } cases[] = {
      {"empty", "", false, false},
      {"launcher", "-s", true, false},
      {"slash word", "/Silent", true, false},
      {"minus x s", "-xs", true, false},
      {"letter first", "s -debugqb", false, false},
      {"blank first", " -s", false, false},
      // "DEBUGQB" holds no S: debug boxes in an interactive run.
      {"debug lower case", "/debugqb", false, true},
      {"both", "-s -DEBUGQB", true, true},
      {"both mixed case", "-S -DebugQb", true, true},
      {"debug needs the whole word", "-DEBUGQ", false, false},
      {"slash alone", "/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunFlags flags = ParseCommandLine(c.argument);
    EXPECT_EQ(flags.silent, c.silent);
    EXPECT_EQ(flags.debug, c.debug);
  }
}

// A quoted program name ends at its closing quote, so the blank inside "Work Folder" does not
// split it; an unquoted one ends at the first blank or tab. Both blanks before "-s" must go,
// because a blank left in front would keep ParseCommandLine from seeing a switch. With nothing
// behind the name the result is empty.
TEST(CommandLine, TheProgramNameAndTheBlanksBehindItAreNotPartOfTheArgument) {
  EXPECT_EQ(ArgumentOf(u"\"C:\\Work Folder\\Setup.exe\"  -s", 1252), "-s");
  EXPECT_EQ(ArgumentOf(u"C:\\Work\\Setup.exe\t/debugqb", 1252), "/debugqb");
  EXPECT_EQ(ArgumentOf(u"Setup.exe", 1252), "");
  EXPECT_EQ(ArgumentOf(u"\"Setup.exe\"", 1252), "");
}

// Regional variants fold onto one language: 0x0C07 and 0x0407 share the primary language 0x07 in
// their low ten bits and both give German. Chinese is the exception, where the region decides:
// 0x0804 is Simplified, 0x0404 and 0x0C04 are Traditional. A language without an entry, such as
// 0x0413, gets English for both results.
TEST(Languages, MessageLanguageAndConfigurationSection) {
  struct Case {
    LangId system;
    LangId messages;
    const char16_t* section;
  } cases[] = {
      {0x0409, 0x0409, u"English"},           {0x0809, 0x0409, u"English"},
      {0x0407, 0x0407, u"German"},            {0x0C07, 0x0407, u"German"},
      {0x040A, 0x040A, u"Spanish"},           {0x040C, 0x040C, u"French"},
      {0x0410, 0x0410, u"Italian"},           {0x0411, 0x0411, u"Japanese"},
      {0x0412, 0x0412, u"Korean"},            {0x0416, 0x0416, u"Portuguese"},
      {0x0816, 0x0416, u"Portuguese"},        {0x0804, 0x0804, u"Simplified Chinese"},
      {0x0404, 0x0404, u"Traditional Chinese"}, {0x0C04, 0x0404, u"Traditional Chinese"},
      {0x041D, 0x741D, u"Swedish"},           {0x0413, 0x0409, u"English"},
  };
  const std::filesystem::path dir = std::filesystem::path(QB_TEST_BINARY_DIR) / "languages";
  // The folder has a fixed name, so whatever an earlier run left there is removed before the
  // machine is created. CreateMachine returns an error text, and the empty string means success.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(sim::CreateMachine(dir.string(), sim::Knobs()), "");
  auto platform = sim::OpenMachine(dir.string());
  CLogError errors(*platform);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    EXPECT_EQ(MessageLanguage(c.system), c.messages);
    // A new Install for each row keeps one row's language from reaching the next. The language has
    // to be set before LanguageSection is asked.
    Install install(*platform, u"C:\\Work", &errors);
    install.SetLanguageIdForTesting(c.system);
    WideText section;
    install.LanguageSection(section);
    EXPECT_EQ(section, std::u16string_view(c.section));
  }
}

// A choice is the full word or its single letter, in either case. Text that is neither gives the
// fallback: "YESS" with fallback No is No, so a matching beginning is not enough. In a silent run
// nobody can answer, so "Ask" also turns into the fallback: Yes stays Yes, No stays No.
TEST(Choices, WordsLettersAndDefaults) {
  struct Case {
    const char16_t* text;
    Choice fallback;
    bool silent;
    Choice expected;
  } cases[] = {
      {u"Yes", No, false, Yes},   {u"yes", No, true, Yes},   {u"Y", No, false, Yes},
      {u"n", Yes, false, No},     {u"NO", Yes, true, No},    {u"Ask", Yes, false, Ask},
      {u"a", No, false, Ask},     {u"Ask", Yes, true, Yes},  {u"Ask", No, true, No},
      {u"maybe", No, false, No},  {u"maybe", Yes, true, Yes}, {u"", Yes, false, Yes},
      {u"YESS", No, false, No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.text));
    EXPECT_EQ(Install::ParseChoice(c.text, c.fallback, c.silent), c.expected);
  }
}

TEST(Names, OnlyPlainNamesPass) {
  // These sit just beside the rejected forms. COM10 and COM0 are no device names, since a device
  // takes one digit from 1 to 9; CONSOLE only starts like CON, CONIN lacks its "$", and in "x.CON"
  // the device word is the extension. Dots inside a name are allowed, even two in a row.
  for (const char16_t* good : {u"HD Vaultmark Update", u"KD60814.ima", u"Café", u"a.b",
                               u"test1.txt", u"COM10", u"Update..2", u"x..y", u"COM0", u"CONSOLE", u"CONIN", u"LPT\u00B4", u"x.CON"}) {
    SCOPED_TRACE(sim::ToUtf8(good));
    EXPECT_TRUE(IsPlainName(good));
  }
  // Besides path characters, wildcards and control characters, a name fails when the part before
  // its first dot is a device name, whatever its case or extension. Blanks before that dot do not
  // hide it, as "CON .txt" shows, and the superscript digits U+00B9, U+00B2 and U+00B3 count as
  // digits. Blanks at either end and a final dot fail too.
  for (const char16_t* bad :
       {u"", u"..", u".", u"..\\Windows", u"a\\b", u"a/b", u"C:x", u"*.ima", u"a?", u"\"x\"",
        u"a<b", u"a|b", u"tab\there", u"line\nbreak", u"trailing.", u"trailing ", u" leading",
        u"CON", u"nul.txt", u"LPT1", u"Com3.ima", u"CON .txt", u"aux  .ima", u"CONIN$",
        u"conout$", u"CONIN$.txt", u"COM\u00B9", u"lpt\u00B2.txt", u"LPT\u00B3"}) {
    SCOPED_TRACE(sim::ToUtf8(bad));
    EXPECT_FALSE(IsPlainName(bad));
  }
}

TEST(DosCharMap, AccentedLettersReachTheBiosFont) {
  // Known pairs, and their neighbours that pass unchanged.
  EXPECT_EQ(DosCharMap(0xE9), 0x82);  // e acute
  EXPECT_EQ(DosCharMap(0xC3), 0x41);  // A tilde has no 437 code: plain A
  EXPECT_EQ(DosCharMap(0xF5), 0x6F);  // o tilde: plain o
  // Both curly single quotes, 0x91 and 0x92, become the plain apostrophe 0x27.
  EXPECT_EQ(DosCharMap(0x91), 0x27);
  EXPECT_EQ(DosCharMap(0x92), 0x27);
  EXPECT_EQ(DosCharMap(0xDF), 0xE1);  // sharp s
  EXPECT_EQ(DosCharMap(0xFF), 0x79);
  // The total guards the pairs not listed above. Bytes below 0x91 must pass unchanged, so the 58
  // changes all fall among the 111 values from 0x91 to 0xFF, and a pair added or lost anywhere
  // shifts the count.
  int changed = 0;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    if (DosCharMap(static_cast<std::uint8_t>(b)) != b) ++changed;
    if (b < 0x91) {
      EXPECT_EQ(DosCharMap(static_cast<std::uint8_t>(b)), b) << b;
    }
  }
  EXPECT_EQ(changed, 58);
  for (int b : {0x93, 0xA0, 0xC5, 0xC6, 0xD0, 0xD7, 0xD8, 0xDE, 0xE5, 0xE6, 0xF0, 0xF7, 0xF8, 0xFE}) {
    EXPECT_EQ(DosCharMap(static_cast<std::uint8_t>(b)), b) << b;
  }
}

// Gives each test its own simulated machine, so files and registry changes of one test do not
// reach another. PutPrograms is left out of SetUp and called by the tests that run Prepare, which
// need the boot programs and Unins.exe in the source folder.
class WithMachine : public ::testing::Test {
 protected:
  // The package's boot programs as built, and an uninstaller of the kind
  // the machine starts, in `folder`.
  void PutPrograms(const std::u16string& folder) {
    for (const char* name : {"LoadQB.bin", "QuillDrv.bin"}) {
      std::ifstream in(std::string(QB_BOOTCHAIN_DIR) + "/" + name, std::ios::binary);
      // The extra parentheses around the first iterator matter: without them the line would
      // declare a function instead of a vector.
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
      // A file that cannot be opened reads as no bytes, so this check also catches a missing boot
      // program. A failed ASSERT here leaves this helper, not the test that called it.
      ASSERT_FALSE(bytes.empty()) << name;
      ASSERT_TRUE(WriteWholeFile(*platform_, folder + u"\\" + sim::FromUtf8(name), bytes));
    }
    const std::string script = "#!/bin/false\n";
    ASSERT_TRUE(WriteWholeFile(*platform_, folder + u"\\Unins.exe",
                               std::vector<std::uint8_t>(script.begin(), script.end())));
  }

  // The machine must exist in its folder before it is opened. The code 9 test calls this again for
  // each case, which replaces platform_; objects that hold a reference to the old platform must be
  // gone by then.
  void SetUp() override {
    dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR).string();
    ASSERT_EQ(sim::CreateMachine(dir_, sim::Knobs()), "");
    platform_ = sim::OpenMachine(dir_);
  }
  // Kept for reaching the machine behind the platform's back: disk.img and the stored registry are
  // opened through this path.
  std::string dir_;
  std::unique_ptr<Platform> platform_;
};

// The text is built from the code line, the message for the code and then the detail, which gets
// no line end of its own. The detail is written in single bytes, so U+00E9 comes out as 0xE9. A
// code set without a detail also drops the previous one: the boot.ini text no longer holds a
// FileName.
TEST_F(WithMachine, LogTextOfEachKindOfRecord) {
  CLogError errors(*platform_);
  EXPECT_EQ(errors.LogText(), "Success.\r\nNo error was found during the installation.\r\n");
  errors.SetError(NotContiguous, u"FileName = C:\\KitRoot\\QB\\Caf\u00e9\\KD60814.ima");
  EXPECT_EQ(errors.LogText(),
            "ErrorCode: 6\r\nFile could not be defragmented.\r\n"
            "FileName = C:\\KitRoot\\QB\\Caf\xe9\\KD60814.ima");
  errors.SetError(BootIniError);
  EXPECT_EQ(errors.LogText(), "ErrorCode: 12\r\nError updating \"boot.ini\" file.\r\n");
  // The detail follows the message directly, so a message without its closing line feed would run
  // into "FileName = ".
  for (std::int32_t code = 0; code <= 16; ++code) {
    EXPECT_FALSE(CLogError::MessageFor(code).empty());
    EXPECT_EQ(CLogError::MessageFor(code).back(), '\n');
  }
  WideText caption;
  errors.GetCaption(caption);
  EXPECT_EQ(caption, std::u16string_view(u"Error"));
}

TEST_F(WithMachine, StringsFallBackToEnglishOnlyForAMissingBlock) {
  Resources& strings = platform_->resources();
  WideText text;
  // 0x741D has no string blocks at all, which is the case that leads to English.
  Messages(strings, 0x741D).LoadLocalString(kMsgCriticalError, text);
  EXPECT_EQ(text, std::u16string_view(
                      u"Installation process detected a critical error and the installation is "
                      u"being aborted. "));
  // Japanese has block 1 but no string 14: empty, not English.
  Messages(strings, 0x0411).LoadLocalString(14, text);
  // The buffer still held the English text from the call before, so this also shows that a missing
  // string clears it instead of leaving the old text.
  EXPECT_TRUE(text.empty());
  Messages(strings, 0x0411).LoadLocalString(10, text);
  EXPECT_EQ(text, std::u16string_view(u"を起動中:"));
  Messages(strings, 0x0412).LoadLocalString(13, text);
  EXPECT_TRUE(text.empty());
  // English has no string 10.
  Messages(strings, 0x0409).LoadLocalString(10, text);
  EXPECT_TRUE(text.empty());
  // String 23 is English in every table.
  for (LangId language : {0x0407, 0x040A, 0x040C, 0x0410, 0x0411, 0x0412, 0x0416, 0x0804, 0x0404}) {
    SCOPED_TRACE(language);
    // A block holds 16 strings, so number 23 is entry 7 of block 2: (2 - 1) * 16 + 7. This is the
    // check that reaches the second block of each language.
    Messages(strings, static_cast<LangId>(language)).LoadLocalString(kMsgNotOnACPower, text);
    EXPECT_EQ(text, std::u16string_view(
                        u"In order to execute this application, you must be running on AC power."));
  }
  // A Chinese text keeps its line feed.
  Messages(strings, 0x0804).LoadLocalString(9, text);
  EXPECT_EQ(text, std::u16string_view(u"正在启动虚拟驱动器\n"));
}

TEST_F(WithMachine, FinalErrorText) {
  Resources& strings = platform_->resources();
  WideText text;
  ErrorReportText(Messages(strings, 0x0409), CopyError, text);
  // The two blanks before "Error code" come from two pieces: the critical error text ends in one,
  // and the next piece starts with the other.
  EXPECT_EQ(text, std::u16string_view(u"Installation process detected a critical error and the "
                                      u"installation is being aborted.  Error code: 4."));
  // NotContiguous is the one code here that gets a further line, the advice to defragment, because
  // the user can act on it.
  ErrorReportText(Messages(strings, 0x0409), NotContiguous, text);
  EXPECT_EQ(text, std::u16string_view(
                      u"Installation process detected a critical error and the installation is "
                      u"being aborted.  Error code: 6.\nPlease try starting a defrag tool in your "
                      u"system before running it again. "));
  ErrorReportText(Messages(strings, 0x0407), IniReadError, text);
  EXPECT_EQ(text, std::u16string_view(u"Der Installationsprozess hat einen kritischen Fehler "
                                      u"erkannt, und die Installation wird abgebrochen.  "
                                      u"Fehlercode: 3."));
}

TEST_F(WithMachine, AdditionalFilesEndAtTheFirstGap) {
  const std::u16string ini =
      u"\uFEFF[Additional Files]\r\nFile1=one.txt\r\nFile3=three.txt\r\n[English]\r\nText=P\r\n";
  std::vector<std::uint8_t> bytes;
  for (char16_t c : ini) {
    // Low byte first, which makes the file UTF-16 little endian; the leading U+FEFF is stored as
    // FF FE.
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  platform_->files().CreateDirectory(u"C:\\Work");
  Handle file;
  ASSERT_EQ(platform_->files().CreateFile(u"C:\\Work\\Setup.ini", kGenericWrite, 0, kCreateAlways,
                                          kFileAttributeNormal, &file),
            kErrorSuccess);
  std::uint32_t written = 0;
  platform_->files().WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
  // The file was opened with share mode 0, so it has to be closed before Install reads it.
  platform_->handles().CloseHandle(file);

  CLogError errors(*platform_);
  Install install(*platform_, u"C:\\Work", &errors);
  WideText name;
  ASSERT_TRUE(install.NextAdditionalFile(name));
  EXPECT_EQ(name, std::u16string_view(u"one.txt"));
  // Install keeps its place between calls, so this one looks for File2. As that is missing the
  // list ends, and File3 is not reached.
  EXPECT_FALSE(install.NextAdditionalFile(name));
}

TEST_F(WithMachine, EveryLanguageHasItsNumbers) {
  // Blocks 1 (0-15) and 2 (16-31) hold every number the installer uses.
  auto numbers = [&](LangId language) {
    std::set<std::uint16_t> found;
    for (std::uint16_t blockId : {1, 2}) {
      StringBlock block;
      if (platform_->resources().FindStringBlock(blockId, language, &block) != kErrorSuccess) {
        continue;
      }
      for (std::uint16_t i = 0; i < 16; ++i) {
        // Turns a block and its entry back into a string number: block 1 entry 15 is 15, block 2
        // entry 0 is 16.
        if (!block[i].empty()) found.insert(static_cast<std::uint16_t>((blockId - 1) * 16 + i));
      }
    }
    return found;
  };
  // Comparing whole sets catches an extra string as well as a missing one. The numbers 10 and 14
  // are absent here, which the fallback test relies on for English and Japanese.
  const std::set<std::uint16_t> common = {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 15, 22, 23};
  for (LangId language : {0x0409, 0x0407, 0x040A, 0x040C, 0x0410, 0x0416, 0x0804, 0x0404}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(numbers(static_cast<LangId>(language)), common);
  }
  std::set<std::uint16_t> japanese = common;
  japanese.insert({10, 13, 16, 17});
  EXPECT_EQ(numbers(0x0411), japanese);
  std::set<std::uint16_t> korean = common;
  korean.insert({10, 16});
  EXPECT_EQ(numbers(0x0412), korean);
  EXPECT_TRUE(numbers(0x741D).empty());
  StringBlock block;
  // The lookup itself reports the missing language; turning to English is left to Messages.
  EXPECT_EQ(platform_->resources().FindStringBlock(1, 0x741D, &block), kErrorResourceLangNotFound);
}

// A preparation whose steps fail the way the real one can without a code
// of its own: an image that cannot be read for its checksum, or a location
// step that stops without saying why.
class SilentFailures final : public ImagePreparation {
 public:
  // Selects the step that fails. With true, GetImageCRC32 stops the run; with false the checksum
  // passes and Locate stops it.
  explicit SilentFailures(bool imageUnreadable) : imageUnreadable_(imageUnreadable) {}
  bool CheckSystemDisk() override { return true; }
  bool ReadBack(const std::u16string&, const std::u16string&, ReadBy) override { return true; }
  std::uint16_t GetSystemSectorSize() override { return 512; }
  bool GetImageCRC32(const std::u16string&, std::uint32_t* checksum) override {
    *checksum = 0;
    return !imageUnreadable_;
  }
  // Returns failure without setting an error code, so the caller has to supply one.
  bool Locate(const std::u16string&, const std::u16string&, std::uint64_t*, std::uint64_t*) override {
    return false;
  }
  bool PadToCluster(const std::u16string&) override { return true; }
  bool GetCRC32(const std::u16string&, std::uint16_t, std::uint32_t*) override { return true; }

 private:
  bool imageUnreadable_;
};

// Without a code from the failing step the error record would still say success although Prepare
// returned false. Prepare must therefore fill in a code that fits the step: CrcError for the
// checksum, PatchError for the location.
TEST_F(WithMachine, AFailedPatchStepWithoutItsOwnCodeIsNeverASuccess) {
  const std::u16string ini =
      u"\uFEFF[setup]\r\nVistaImageFile=KD60814v.ima\r\n[English]\r\nText=P\r\n";
  std::vector<std::uint8_t> bytes;
  for (char16_t c : ini) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  platform_->files().CreateDirectory(u"C:\\Work");
  ASSERT_TRUE(WriteWholeFile(*platform_, u"C:\\Work\\Setup.ini", bytes));
  // Any contents will do, as SilentFailures does not read the image.
  ASSERT_TRUE(WriteWholeFile(*platform_, u"C:\\Work\\KD60814v.ima",
                             std::vector<std::uint8_t>(1024, 0)));
  PutPrograms(u"C:\\Work");
  struct Case {
    const char* name;
    bool imageUnreadable;
    std::int32_t code;
  } cases[] = {{"image unreadable for its checksum", true, CrcError},
               {"location step without a code", false, PatchError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLogError errors(*platform_);
    Install install(*platform_, u"C:\\Work", &errors);
    install.SetRun(false, 6, 1, false);
    install.SetParts(std::make_unique<SilentFailures>(c.imageUnreadable));
    EXPECT_FALSE(install.Prepare(/*silent=*/true));
    EXPECT_EQ(errors.GetError(), c.code);
    // Both cases run on the same machine, so what the first one installed has to be removed before
    // the second starts.
    install.CleanUpFailedInstall();
  }
}

// The linked preparation with one seam: right before the range recorded
// for the file named `target` is read back, the test changes disk.img under
// it, as a wrong or stale range would leave it.
class ChangedBeforeReadBack final : public ImagePreparation {
 public:
  ChangedBeforeReadBack(std::unique_ptr<ImagePreparation> inner, std::string diskImage,
                        std::u16string target, std::function<void(const std::string&, std::uint64_t,
                                                                  const std::u16string&)> change)
      : inner_(std::move(inner)), diskImage_(std::move(diskImage)), target_(std::move(target)),
        change_(std::move(change)) {}

  bool CheckSystemDisk() override { return inner_->CheckSystemDisk(); }
  std::uint16_t GetSystemSectorSize() override { return inner_->GetSystemSectorSize(); }
  bool GetImageCRC32(const std::u16string& image, std::uint32_t* checksum) override {
    return inner_->GetImageCRC32(image, checksum);
  }
  bool Locate(const std::u16string& file, const std::u16string& bin, std::uint64_t* first,
              std::uint64_t* last) override {
    return inner_->Locate(file, bin, first, last);
  }
  bool PadToCluster(const std::u16string& path) override { return inner_->PadToCluster(path); }
  bool GetCRC32(const std::u16string& path, std::uint16_t sectorSize, std::uint32_t* checksum) override {
    return inner_->GetCRC32(path, sectorSize, checksum);
  }
  bool ReadBack(const std::u16string& file, const std::u16string& bin, ReadBy reader) override {
    // Compares the end of the path, because the file is read back under its full path in the
    // install folder while `target` is a bare name. The comparison is case-sensitive.
    if (file.size() >= target_.size() && file.compare(file.size() - target_.size(), target_.size(), target_) == 0) {
      std::vector<std::uint8_t> program;
      EXPECT_TRUE(ReadWholeFile(platform(), bin, &program));
      // The first sector is taken from the boot program as it stands now, after it was recorded
      // there, so the change hits the very range the inner ReadBack is about to read.
      const bootpatch::HeaderReader header(program);
      change_(diskImage_, header.FirstSector().value_or(0), bin);
      ++changes;
    }
    // The real read-back still runs, so the failure under test comes from its own comparison and
    // not from this class.
    return inner_->ReadBack(file, bin, reader);
  }

  static Platform& platform() { return *current; }
  // Lets the `change` functions, which capture nothing from the test, reach the machine. It must
  // be set to the current platform before Prepare runs.
  static Platform* current;
  int changes = 0;

 private:
  std::unique_ptr<ImagePreparation> inner_;
  std::string diskImage_;
  std::u16string target_;
  std::function<void(const std::string&, std::uint64_t, const std::u16string&)> change_;
};
Platform* ChangedBeforeReadBack::current = nullptr;

// Overwrites 512-byte sector `sector` of the disk image with another byte.
void OverwriteSector(const std::string& diskImage, std::uint64_t sector) {
  // Opening for both reading and writing keeps the rest of the image; writing alone would empty
  // the file.
  std::fstream disk(diskImage, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(disk.is_open());
  disk.seekg(static_cast<std::streamoff>(sector * 512));
  std::vector<char> bytes(512);
  disk.read(bytes.data(), 512);
  // XOR with a value other than zero changes every byte whatever it held: 0x11 becomes 0x4B.
  for (char& b : bytes) b = static_cast<char>(b ^ 0x5A);
  // The read has moved the position past the sector, and a file stream needs a seek between
  // reading and writing.
  disk.seekp(static_cast<std::streamoff>(sector * 512));
  disk.write(bytes.data(), 512);
}

TEST_F(WithMachine, RecordedSectorsThatDoNotHoldTheFileEndInCode9AndAreCleanedUp) {
  const std::u16string folder = u"C:\\KitRoot\\QB\\P";
  struct Case {
    const char* name;
    std::u16string target;
    std::function<void(const std::string&, std::uint64_t, const std::u16string&)> change;
  };
  const Case cases[] = {
      {"a sector inside the emulator's range", u"QuillDrv.bin",
       [](const std::string& disk, std::uint64_t first, const std::u16string&) { OverwriteSector(disk, first + 5); }},
      {"the image's boot sector", u"KD60814v.ima",
       [](const std::string& disk, std::uint64_t first, const std::u16string&) { OverwriteSector(disk, first); }},
      {"the image's range moved on by one cluster", u"KD60814v.ima",
       [](const std::string&, std::uint64_t first, const std::u16string& bin) {
         std::vector<std::uint8_t> program;
         ASSERT_TRUE(ReadWholeFile(ChangedBeforeReadBack::platform(), bin, &program));
         const bootpatch::HeaderReader header(program);
         ASSERT_TRUE(header.LastSector().has_value());
         const std::uint64_t last = *header.LastSector();
         // A read-only attribute on the installed program would make the write below fail.
         ChangedBeforeReadBack::platform().files().SetFileAttributes(bin, kFileAttributeNormal);
         // Both ends move by 8 sectors of 512 bytes, one 4096-byte cluster, so the range keeps its
         // length and looks plausible. It takes a comparison of the contents to notice it.
         for (const bootpatch::FieldWrite& write :
              {bootpatch::FirstSectorWrite(first + 8), bootpatch::LastSectorWrite(last + 8)}) {
           ASSERT_TRUE(WriteAt(ChangedBeforeReadBack::platform(), bin, write.offset, write.bytes));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an untouched machine, so the fixture is built again here, also for the first
    // case.
    SetUp();
    // Must follow SetUp, which replaces platform_ and would leave this pointing at a destroyed
    // machine.
    ChangedBeforeReadBack::current = platform_.get();
    const std::u16string ini = u"\uFEFF[setup]\r\nVistaImageFile=KD60814v.ima\r\n[English]\r\nText=P\r\n";
    std::vector<std::uint8_t> iniBytes;
    for (char16_t ch : ini) {
      iniBytes.push_back(static_cast<std::uint8_t>(ch & 0xFF));
      iniBytes.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    // 2880 sectors of 512 bytes, a 1.44 MB floppy image. The bytes 55 AA at offsets 510 and 511
    // are the boot signature that ends its first sector.
    std::vector<std::uint8_t> image(1474560, 0x11);
    image[510] = 0x55;
    image[511] = 0xAA;
    platform_->files().CreateDirectory(u"C:\\Work");
    ASSERT_TRUE(WriteWholeFile(*platform_, u"C:\\Work\\Setup.ini", iniBytes));
    ASSERT_TRUE(WriteWholeFile(*platform_, u"C:\\Work\\KD60814v.ima", image));
    PutPrograms(u"C:\\Work");
    const auto registryBefore = sim::ReadRegistry(dir_);

    CLogError errors(*platform_);
    Install install(*platform_, u"C:\\Work", &errors);
    install.SetRun(false, 6, 1, false);
    auto seam = std::make_unique<ChangedBeforeReadBack>(
        CreateImagePreparation(PreparationContext{*platform_, errors, false}), dir_ + "/disk.img",
        c.target, c.change);
    // Taken before the move, since `seam` is empty afterwards. Install owns the object from then
    // on, so the pointer is good only while Install keeps it.
    ChangedBeforeReadBack* seen = seam.get();
    install.SetParts(std::move(seam));
    EXPECT_FALSE(install.Prepare(/*silent=*/true));
    // Proves that the change really happened, and once; otherwise the failure could have another
    // cause.
    EXPECT_EQ(seen->changes, 1);
    EXPECT_EQ(errors.GetError(), FileInfoError);
    // The detail names the installed copy, not the source file in C:\Work.
    EXPECT_EQ(sim::ToUtf8(std::u16string(errors.detail().view())), "FileName = " + sim::ToUtf8(folder + u"\\" + c.target));
    install.CleanUpFailedInstall();

    // As it was: no install folder, no uninstaller copy, the registry
    // untouched.
    std::uint32_t attributes = 0;
    // Checks the topmost folder, so the parents created on the way to the install folder must be
    // gone as well.
    EXPECT_EQ(platform_->files().GetFileAttributes(u"C:\\KitRoot", &attributes), kErrorFileNotFound);
    std::u16string appData;
    ASSERT_GE(platform_->files().GetCommonAppDataFolder(false, &appData), 0);
    Handle find;
    FindData data;
    // The copy's number is drawn at random, so a pattern is needed to find any that was left
    // behind.
    EXPECT_NE(platform_->files().FindFirstFile(appData + u"\\Norvane\\QB\\unins*.exe", &find, &data),
              kErrorSuccess);
    const auto registryAfter = sim::ReadRegistry(dir_);
    // Stops the test on a different number of keys, since the loop below uses one index for both
    // lists.
    ASSERT_EQ(registryAfter.size(), registryBefore.size());
    for (std::size_t k = 0; k < registryAfter.size(); ++k) {
      EXPECT_EQ(registryAfter[k].path, registryBefore[k].path);
      EXPECT_EQ(registryAfter[k].values.size(), registryBefore[k].values.size());
    }
  }
}

}  // namespace
}  // namespace qb::installer
