// The shipped Windows files, read back from the built executables: the
// launcher's dialog, icon, manifest and payload resources, the installer's
// manifest, version block and string tables, the uninstaller's manifest, and
// the package folder that ./run package writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/utf.h"
#include "testbed/wine/pe/pe_image.h"

namespace qb::pe {
namespace {

namespace fs = std::filesystem;

// Both folders come from macros fixed when the test is compiled, so the tests read whatever the
// last build and the last packaging run left there.
const fs::path kWin32Bin = QB_WIN32_PROGRAM_DIR;
const fs::path kPackage = fs::path(QB_OUT_DIR) / "package";

// Binary mode keeps CR LF pairs and zero bytes as they are. A file that cannot be opened gives an
// empty string, not an error, so callers check that the file exists first, or let a failed parse
// or comparison show it.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Loads a built executable; skips the test while the win32 build lacks it.
#define LOAD_OR_SKIP(image, path)                                              \
  Image image;                                                                 \
  do {                                                                         \
    if (!fs::exists(path)) GTEST_SKIP() << (path) << " is not built (./run build)"; \
    std::string load_error_;                                                   \
    ASSERT_TRUE(image.Parse(ReadBytes(path), &load_error_)) << (path) << ": " << load_error_; \
  } while (0)

// The ASSERT here returns from this helper only, so a missing manifest is recorded as a failure
// while the calling test goes on.
void ExpectAdministratorManifest(const Image& image, const std::string& what) {
  SCOPED_TRACE(what);
  const Resource* manifest = image.Find(kRtManifest, 1);
  ASSERT_NE(manifest, nullptr) << "no manifest resource 1";
  // The search runs over the raw manifest bytes, so it needs the attributes in this order, in
  // double quotes and in a single-byte encoding. Spacing between them may vary.
  const std::regex level(R"(<requestedExecutionLevel\s+level="requireAdministrator"\s+uiAccess="false"\s*/>)");
  EXPECT_TRUE(std::regex_search(manifest->bytes, level)) << manifest->bytes;
  EXPECT_EQ(image.machine(), 0x14C) << "not a 32-bit x86 image";
  EXPECT_EQ(image.subsystem(), 2) << "not a GUI program";
}

TEST(PackageFiles, LauncherDialogIconAndManifest) {
  // The macro declares `launcher` outside its do/while block, so the name stays usable in the rest
  // of the test. Its skip and its ASSERT both return, so it must stand directly in a test body and
  // not in a helper that returns a value.
  LOAD_OR_SKIP(launcher, kWin32Bin / "StellixHDUpdate.exe");
  ExpectAdministratorManifest(launcher, "launcher");

  const Resource* dialogResource = launcher.Find(kRtDialog, 101);
  ASSERT_NE(dialogResource, nullptr);
  DialogTemplate dialog;
  std::string error;
  ASSERT_TRUE(ParseDialog(dialogResource->bytes, &dialog, &error)) << error;
  EXPECT_EQ(U8(dialog.caption), "Stellix Vaultmark Update");
  EXPECT_EQ(U8(dialog.typeface), "MS Shell Dlg");
  EXPECT_EQ(dialog.pointSize, 8);
  EXPECT_EQ(dialog.cx, 320);
  EXPECT_EQ(dialog.cy, 116);
  // WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS
  EXPECT_EQ(dialog.style & 0x90C000C8u, 0x90C000C8u);
  // The mask check above only demands its own bits and lets others through, so the bit that must
  // be absent needs a check of its own.
  EXPECT_EQ(dialog.style & 0x00080000u, 0u) << "a system menu would give a close box";
  // The whole extended style is compared, so an added flag fails here too.
  EXPECT_EQ(dialog.exStyle, 0x00040000u) << "WS_EX_APPWINDOW";

  // Dialog templates name the predefined window classes by ordinal instead of by string: 0x80 is a
  // button and 0x82 a static control.
  constexpr std::uint16_t kButton = 0x80, kStatic = 0x82;
  constexpr std::uint32_t kVisible = 0x10000000, kDisabled = 0x08000000, kTabStop = 0x00010000;
  // The rows stand in template order and are matched by position, so moving a control in the
  // dialog means moving its row. The order matters to users too, since it is also the tab order.
  const struct {
    std::int32_t id;
    std::uint16_t windowClass;
    const char* text;  // nullptr: the icon, resource 128
    std::int16_t x, y, cx, cy;
    std::uint32_t typeBits;  // SS_ICON, SS_LEFT, SS_RIGHT, BS_PUSHBUTTON
    bool visible, disabled;
  } expected[] = {
      {-1, kStatic, nullptr, 20, 15, 20, 20, 0x3, true, false},
      {1000, kStatic, "Please wait while setup runs the installation...", 53, 21, 148, 8, 0x0, true, false},
      {1001, kStatic, "Setup status:", 17, 44, 44, 8, 0x0, true, false},
      {1002, kStatic, "[ status text... ]", 65, 44, 237, 8, 0x0, true, false},
      {1003, kStatic, "", 65, 58, 248, 8, 0x0, true, false},
      {1004, kStatic, "", 7, 77, 306, 8, 0x2, false, false},
      {1, kButton, "OK", 205, 95, 50, 14, 0x0, true, true},
      {8, kButton, "Close", 263, 95, 50, 14, 0x0, true, true},
  };
  // Fatal, because the loop indexes both lists with the same counter.
  ASSERT_EQ(dialog.items.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& want = expected[i];
    const DialogItem& item = dialog.items[i];
    SCOPED_TRACE("control " + std::to_string(want.id));
    // The cast brings the id to a signed 16-bit value, so a stored 0xFFFF compares equal to the
    // icon's -1, while ids such as 1004 stay as they are.
    EXPECT_EQ(static_cast<std::int16_t>(item.id), want.id);
    EXPECT_EQ(item.windowClass.number, want.windowClass);
    if (want.text) {
      EXPECT_EQ(U8(item.title.name), want.text);
    } else {
      // The icon control's title is a resource number, not text. It names the icon group 128 that
      // is checked after this loop.
      EXPECT_EQ(item.title.number, 128);
      EXPECT_EQ(item.exStyle & 0x20u, 0x20u) << "WS_EX_TRANSPARENT";
    }
    EXPECT_EQ(item.x, want.x);
    EXPECT_EQ(item.y, want.y);
    // Windows sizes an icon control to its icon, so its template size only
    // matters for the text controls and buttons.
    if (want.text) {
      EXPECT_EQ(item.cx, want.cx);
      EXPECT_EQ(item.cy, want.cy);
    }
    // The low four bits of a static or button style select its kind. The buttons expect 0, so a
    // default push button, kind 1, would fail.
    EXPECT_EQ(item.style & 0xF, want.typeBits);
    EXPECT_EQ((item.style & kVisible) != 0, want.visible);
    EXPECT_EQ((item.style & kDisabled) != 0, want.disabled);
    if (want.windowClass == kButton) {
      EXPECT_NE(item.style & kTabStop, 0u);
    }
  }

  // Icon 128: a group whose images are all there.
  const Resource* group = launcher.Find(kRtGroupIcon, 128);
  // A group icon resource has a 6-byte header, with the image count in bytes 4 and 5, then one
  // 14-byte entry for each image. Three images, for example, make 6 + 14 * 3 = 48 bytes.
  ASSERT_NE(group, nullptr);
  ASSERT_GE(group->bytes.size(), 6u);
  // Each byte goes through unsigned char because a plain char may be signed, and a value from 0x80
  // up would then spread its sign over the higher bits.
  const std::size_t count = static_cast<unsigned char>(group->bytes[4]) | (static_cast<unsigned char>(group->bytes[5]) << 8);
  ASSERT_GE(count, 1u);
  // The exact size also keeps the reads at `at + 8` to `at + 13` below inside the resource.
  ASSERT_EQ(group->bytes.size(), 6 + 14 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 14 * i;
    // The last two bytes of an entry are the id of the icon resource that holds the image itself,
    // stored low byte first.
    const std::uint16_t iconId = static_cast<std::uint16_t>(static_cast<unsigned char>(group->bytes[at + 12]) |
                                                            (static_cast<unsigned char>(group->bytes[at + 13]) << 8));
    const Resource* icon = launcher.Find(kRtIcon, iconId);
    ASSERT_NE(icon, nullptr) << "icon image " << iconId;
    // The entry repeats the image's byte size, low byte first: A8 25 00 gives 0x25A8, or 9640. It
    // has to agree with the icon resource the entry points to.
    const std::uint32_t size = static_cast<std::uint32_t>(static_cast<unsigned char>(group->bytes[at + 8])) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(group->bytes[at + 9])) << 8) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(group->bytes[at + 10])) << 16);
    EXPECT_EQ(icon->bytes.size(), size);
  }
}

// The seven payload files in resource order, and where the build takes each.
struct PayloadFile {
  std::uint16_t resource;
  const char* name;
  fs::path source;
};
// Both the launcher test and the package folder test walk this list. The latter also branches on
// the ids (102 and 104 are programs, 107 and up are images), so renumbering a resource means
// changing those branches as well.
std::vector<PayloadFile> PayloadSources() {
  const fs::path out = QB_OUT_DIR;
  return {
      {102, "Setup.exe", kWin32Bin / "Setup.exe"},
      {103, "Setup.ini", fs::path(QB_SOURCE_DIR) / "payload/Setup.ini"},
      {104, "Unins.exe", kWin32Bin / "Unins.exe"},
      {105, "LoadQB.bin", out / "bootchain/LoadQB.bin"},
      {106, "QuillDrv.bin", out / "bootchain/QuillDrv.bin"},
      {107, "KD60814.ima", out / "dosimage/KD60814.ima"},
      {108, "KD60814v.ima", out / "dosimage/KD60814v.ima"},
  };
}

TEST(PackageFiles, LauncherCarriesTheWin32PayloadAsRawData) {
  LOAD_OR_SKIP(launcher, kWin32Bin / "StellixHDUpdate.exe");
  for (const auto& file : PayloadSources()) {
    SCOPED_TRACE(file.name);
    const Resource* r = launcher.Find(kRtRcdata, file.resource);
    ASSERT_NE(r, nullptr) << "RCDATA " << file.resource;
    // Without this check a missing build output would read as empty and be reported as a
    // difference in content.
    ASSERT_TRUE(fs::exists(file.source)) << file.source;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files, which can be over a
    // megabyte each.
    EXPECT_TRUE(r->bytes == ReadBytes(file.source)) << "resource " << file.resource << " differs from " << file.source;
  }
  // The lookups from here on are dereferenced without a check, because the loop above has already
  // ended the test if one of the seven resources is absent.
  EXPECT_EQ(launcher.Find(kRtRcdata, 105)->bytes.size(), 512u);
  // 1474560 is 2 * 80 * 18 sectors of 512 bytes, the size of a 1.44 MB floppy image.
  EXPECT_EQ(launcher.Find(kRtRcdata, 107)->bytes.size(), 1474560u);
  EXPECT_TRUE(launcher.Find(kRtRcdata, 107)->bytes == launcher.Find(kRtRcdata, 108)->bytes);
  // The programs inside are the Windows ones, not host stand-ins.
  for (std::uint16_t id : {102, 104}) {
    // Parsing the embedded bytes as a PE image is what tells a Windows program from one built for
    // the host.
    Image inner;
    std::string error;
    EXPECT_TRUE(inner.Parse(launcher.Find(kRtRcdata, id)->bytes, &error)) << id << ": " << error;
    EXPECT_NE(inner.Find(kRtManifest, 1), nullptr) << id;
  }
}

// messages.txt, the one source of the installer's strings: language -> id -> text.
std::map<std::uint16_t, std::map<int, std::u16string>> ReadMessageSource() {
  // Lines that match neither pattern are skipped, and a file that cannot be opened leaves the map
  // empty, which the caller's count of languages then catches.
  std::map<std::uint16_t, std::map<int, std::u16string>> tables;
  std::ifstream in(fs::path(QB_SOURCE_DIR) / "installer/strings/messages.txt");
  std::string line;
  // Entries ahead of the first language header would be filed under 0, which is not among the
  // expected languages, so the caller would fail on the extra table.
  std::uint16_t language = 0;
  const std::regex header(R"(^language ([0-9A-Fa-f]{4}) )");
  // The `re` delimiter is needed because the pattern itself contains `)"`, which would end a plain
  // raw string. The greedy group runs to the last quote on the line, and the trailing `\s*`
  // absorbs a carriage return.
  const std::regex entry(R"re(^(\d+) "(.*)"\s*$)re");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, header)) {
      language = static_cast<std::uint16_t>(std::stoul(m[1], nullptr, 16));
    } else if (std::regex_match(line, m, entry)) {
      std::string text;
      const std::string raw = m[2];
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Backslash n becomes a line feed, and a backslash before another character yields that
        // character. Because the index moves past the pair, an escaped backslash followed by n
        // stays a backslash and an n. A lone backslash at the end of the text is kept.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          ++i;
          text.push_back(raw[i] == 'n' ? '\n' : raw[i]);
        } else {
          text.push_back(raw[i]);
        }
      }
      tables[language][std::stoi(m[1])] = Utf8ToUtf16(text);
    }
  }
  return tables;
}

TEST(PackageFiles, InstallerManifestVersionBlockAndStringTables) {
  LOAD_OR_SKIP(setup, kWin32Bin / "Setup.exe");
  ExpectAdministratorManifest(setup, "installer");

  const Resource* version = setup.Find(kRtVersion, 1);
  ASSERT_NE(version, nullptr);
  VersionInfo info;
  std::string error;
  ASSERT_TRUE(ParseVersionInfo(version->bytes, &info, &error)) << error;
  // Each half packs two numbers, the higher word first: 0x00010001 is 1.1 and 0x00000002 is 0.2,
  // which together match the "1, 1, 0, 2" expected in the strings below.
  EXPECT_EQ(info.fileVersionMs, 0x00010001u);
  EXPECT_EQ(info.fileVersionLs, 0x00000002u);
  EXPECT_EQ(info.productVersionMs, 0x00010001u);
  EXPECT_EQ(info.productVersionLs, 0x00000002u);
  // With exactly one string table, the first entry of the map can be taken as the table to check.
  ASSERT_EQ(info.strings.size(), 1u);
  const auto& values = info.strings.begin()->second;
  const std::pair<const char16_t*, const char*> want[] = {
      {u"FileDescription", "Setup"},     {u"ProductName", "Quillbox Setup"},
      {u"InternalName", "SetupQB"},      {u"OriginalFilename", "Setup.exe"},
      {u"FileVersion", "1, 1, 0, 2"},    {u"ProductVersion", "1, 1, 0, 2"},
  };
  for (const auto& [key, text] : want) {
    SCOPED_TRACE(U8(key));
    auto it = values.find(key);
    ASSERT_NE(it, values.end());
    EXPECT_EQ(U8(it->second), text);
  }

  // Every language is a string table of its own language id, with exactly
  // the numbers and texts of the message source.
  const auto source = ReadMessageSource();
  // The list is written out here rather than taken from the source file, so a language dropped
  // from both the source and the build is still noticed. The equal count and the lookup of each id
  // in the loop together rule out missing and extra languages.
  const std::uint16_t languages[] = {0x409, 0x407, 0x40A, 0x40C, 0x410, 0x411, 0x412, 0x416, 0x804, 0x404};
  ASSERT_EQ(source.size(), std::size(languages));
  // A language has several string blocks, and the set reduces them to one id each.
  std::set<std::uint16_t> seen;
  for (const Resource* r : setup.OfType(kRtString)) seen.insert(r->language);
  EXPECT_EQ(seen, std::set<std::uint16_t>(std::begin(languages), std::end(languages)));
  for (std::uint16_t language : languages) {
    SCOPED_TRACE("language " + std::to_string(language));
    ASSERT_TRUE(source.count(language));
    std::map<int, std::u16string> built;
    for (const Resource* r : setup.OfType(kRtString)) {
      if (r->language != language) continue;
      std::vector<std::u16string> strings;
      ASSERT_TRUE(ParseStringBlock(r->bytes, &strings, &error)) << error;
      // A string resource is a block of 16 consecutive ids, and block n starts at id (n - 1) * 16.
      // Slot 7 of block 2 is therefore (2 - 1) * 16 + 7 = 23.
      for (int i = 0; i < 16; ++i) {
        // The format has no mark for an unused id except an empty string, so empty slots are left
        // out. An entry with empty text in the message source would therefore make the comparison
        // below fail.
        if (!strings[i].empty()) built[(r->name.number - 1) * 16 + i] = strings[i];
      }
    }
    // Map equality catches missing, extra and changed texts alike. It has to come before the
    // `built[23]` lookup, which would insert an empty entry if that id were absent.
    EXPECT_EQ(built, source.at(language));
    // Known texts, independent of the source file.
    EXPECT_EQ(U8(built[23]), "In order to execute this application, you must be running on AC power.");
    EXPECT_TRUE(built.count(22));
  }
  // This is the block arithmetic in reverse: id 23 lies in block 23 / 16 + 1 = 2, slot 23 % 16 =
  // 7. An unused slot in an existing block gives an empty string, while an absent block gives
  // "<missing>", so the expectations of "" below also show that the block is there.
  auto text = [&](std::uint16_t language, int id) {
    for (const Resource* r : setup.OfType(kRtString)) {
      if (r->language != language || r->name.number != id / 16 + 1) continue;
      std::vector<std::u16string> strings;
      if (ParseStringBlock(r->bytes, &strings, &error)) return U8(strings[id % 16]);
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(text(0x409, 5), "Installation process detected a critical error and the installation is being aborted. ");
  EXPECT_EQ(text(0x407, 7), "Fehlercode: %d.");
  EXPECT_EQ(text(0x411, 10), "を起動中:");
  EXPECT_EQ(text(0x411, 14), "");
  EXPECT_EQ(text(0x412, 16), "보십시오. 오류 코드:");
  EXPECT_EQ(text(0x804, 9), "正在启动虚拟驱动器\n");
  EXPECT_EQ(text(0x404, 7), "錯誤碼；%d。");
  EXPECT_EQ(text(0x407, 10), "");
  // The boot-time messages the installer patches into QuillDrv.bin (its
  // slots 0, 2, 3 and 6), as windres built them.
  EXPECT_EQ(text(0x409, 9), "Starting virtual drive %s.");
  // The ids lie 9 above the slots named: 9, 11, 12 and 15 belong to slots 0, 2, 3 and 6.
  EXPECT_EQ(text(0x409, 11), "Starting %s");
  EXPECT_EQ(text(0x409, 12), "The image file cannot be loaded. Please try reinstalling the application. ");
  EXPECT_EQ(text(0x409, 15), "%s failed to start. Try reinstalling the application. Error code: %s");
}

TEST(PackageFiles, UninstallerManifest) {
  LOAD_OR_SKIP(unins, kWin32Bin / "Unins.exe");
  ExpectAdministratorManifest(unins, "uninstaller");
}

// The rewrite that lets the two images share one data block keeps every
// resource's bytes and makes the file smaller by about one image.
TEST(PackageFiles, EqualImagesShareOneDataBlock) {
  LOAD_OR_SKIP(launcher, kWin32Bin / "StellixHDUpdate.exe");
  ASSERT_NE(launcher.Find(kRtRcdata, 107)->dataRva, launcher.Find(kRtRcdata, 108)->dataRva)
      << "the build already shares them";
  std::string shared;
  // The rewriting functions return an empty string on success and otherwise the reason for
  // refusing, hence the comparison with "".
  ASSERT_EQ(ShareEqualResources(launcher, &shared), "");
  Image after;
  std::string error;
  ASSERT_TRUE(after.Parse(shared, &error)) << error;
  // Resources are compared by position afterwards, so the rewrite must keep their order as well as
  // their number.
  ASSERT_EQ(after.resources().size(), launcher.resources().size());
  for (std::size_t i = 0; i < after.resources().size(); ++i) {
    EXPECT_TRUE(after.resources()[i].bytes == launcher.resources()[i].bytes) << "resource " << i;
  }
  EXPECT_EQ(after.Find(kRtRcdata, 107)->dataRva, after.Find(kRtRcdata, 108)->dataRva);
  // The file must shrink by one image, with 512 bytes of slack so that padding does not have to
  // come out to the byte.
  EXPECT_LE(shared.size(), launcher.file().size() - 1474560u + 512u);
  EXPECT_EQ(after.sections().size(), launcher.sections().size());
  // Code and headers refer to data by its address relative to the image base, so a section that
  // moved would break those references.
  for (std::size_t i = 0; i < after.sections().size(); ++i) {
    EXPECT_EQ(after.sections()[i].virtualAddress, launcher.sections()[i].virtualAddress);
  }
  // Nothing left to share: the second pass refuses, and says why.
  std::string again;
  EXPECT_EQ(ShareEqualResources(after, &again), "no two resources carry the same bytes");
}

// The signed package's launcher: the same rewrite with the programs'
// signed copies in place of resources 102 and 104.
TEST(PackageFiles, RewriteCarriesReplacedRawDataAndRefusesWhatCannotFit) {
  LOAD_OR_SKIP(launcher, kWin32Bin / "StellixHDUpdate.exe");
  // One replacement is longer than the original and the other only four bytes, so a single rewrite
  // covers both growing and shrinking data.
  const std::string setup = launcher.Find(kRtRcdata, 102)->bytes + std::string(3001, 'S');
  std::string out;
  ASSERT_EQ(RewriteResources(launcher, {{102, setup}, {104, "tiny"}}, &out), "");
  Image after;
  std::string error;
  ASSERT_TRUE(after.Parse(out, &error)) << error;
  EXPECT_TRUE(after.Find(kRtRcdata, 102)->bytes == setup);
  EXPECT_EQ(after.Find(kRtRcdata, 104)->bytes, "tiny");
  EXPECT_TRUE(after.Find(kRtRcdata, 103)->bytes == launcher.Find(kRtRcdata, 103)->bytes);
  // Replacing data also merges equal resources. That frees a whole image, far more than the 3001
  // bytes added to the installer.
  EXPECT_EQ(after.Find(kRtRcdata, 107)->dataRva, after.Find(kRtRcdata, 108)->dataRva);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // faults found.
  EXPECT_EQ(LayoutFaults(after), std::vector<std::string>{});
  // The checksum stored in the header has to be recomputed after the rewrite, since it covers the
  // whole file.
  EXPECT_EQ(after.checksum(), PeChecksum(after));

  // Two images that differ, the second longer by the room the section's
  // last page has beyond its size in memory (the programs' sizes decide
  // it): the data outgrows the section's size in memory but not its last
  // page, and the memory size grows with it, so that the loader maps all of
  // it.
  const std::uint32_t inMemory = launcher.resourceSection()->virtualSize;
  const std::uint32_t alignment = launcher.sectionAlignment();
  // Rounds the size up to the next multiple of the alignment and takes the difference. With
  // 0x2E1234 in memory and an alignment of 0x1000, that is 0x2E2000 - 0x2E1234 = 0xDCC, or 3532
  // bytes. A size already on a boundary gives 0.
  const std::uint32_t room = (inMemory + alignment - 1) / alignment * alignment - inMemory;
  // The room depends on how large the embedded programs happen to be, so a change to them can trip
  // this check without the rewrite being at fault.
  ASSERT_GT(room, 64u) << "this launcher's last resource page has no room to grow into";
  std::string other = launcher.Find(kRtRcdata, 108)->bytes + std::string(room, 'V');
  // The added length alone makes the two images unequal. Changing the first byte also keeps the
  // shorter one from being a prefix of the longer.
  other[0] ^= 0x01;
  ASSERT_EQ(RewriteResources(launcher, {{108, other}}, &out), "");
  ASSERT_TRUE(after.Parse(out, &error)) << error;
  EXPECT_GT(after.resourceSection()->virtualSize, launcher.resourceSection()->virtualSize);
  EXPECT_EQ(LayoutFaults(after), std::vector<std::string>{});
  // The image is read back through a memory layout like the loader's, not from the file, because a
  // memory size left too small would cut the data only there.
  std::string memory;
  std::vector<Resource> mapped;
  ASSERT_TRUE(MapAsLoader(after, &memory, &error)) << error;
  ASSERT_TRUE(MappedResources(after, memory, &mapped, &error)) << error;
  // Ids are unique only within a resource type, so both the type and the number are compared.
  const auto image = std::find_if(mapped.begin(), mapped.end(), [](const Resource& r) {
    return r.type.number == kRtRcdata && r.name.number == 108;
  });
  ASSERT_NE(image, mapped.end());
  EXPECT_TRUE(image->bytes == other) << "the loader maps the second image short";

  // The oversized case uses 4u << 20 = 4194304 bytes, more than the 2949120 that both images take
  // together, so the space freed by sharing cannot hold it.
  const struct {
    const char* name;
    std::map<std::uint16_t, std::string> rcdata;
    const char* reason;
  } refused[] = {
      {"no such resource", {{999, "x"}}, "no raw-data resource 999 to replace"},
      {"larger than the section in memory", {{102, std::string(4u << 20, 'L')}}, "does not fit the section"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(RewriteResources(launcher, c.rcdata, &out), ::testing::HasSubstr(c.reason));
  }
}

TEST(PackageFiles, BrokenImagesAreRefusedWithAReason) {
  LOAD_OR_SKIP(launcher, kWin32Bin / "StellixHDUpdate.exe");
  const std::string good = launcher.file();
  // The cases fail at successively later stages of parsing. The 0x90-byte cut keeps the 64-byte
  // DOS header but not the PE signature, and the quarter file keeps its headers while section data
  // they describe lies beyond the end.
  const struct {
    const char* name;
    std::string file;
    const char* reason;
  } cases[] = {
      {"empty", "", "no MZ header"},
      {"text", std::string(200, 'x'), "no MZ header"},
      {"cut in the headers", good.substr(0, 0x90), "no PE signature"},
      {"cut in the sections", good.substr(0, good.size() / 4), "past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image for each case keeps one parse from influencing the next.
    Image image;
    std::string error;
    EXPECT_FALSE(image.Parse(c.file, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// `shipped` is `linked`, or (./run package --sign) the same sections with a
// signature behind them.
bool IsTheProgramOrASignedCopy(const std::string& shipped, const std::string& linked) {
  if (shipped == linked) return true;
  Image a, b;
  std::string error;
  constexpr std::uint32_t kCertificateTable = 4;
  // The size of the certificate table must not be zero. Otherwise an unsigned file that differs
  // from the linked one only outside its sections would be accepted as a signed copy.
  if (!a.Parse(shipped, &error) || !b.Parse(linked, &error) || a.directory(kCertificateTable).second == 0) return false;
  if (a.sections().size() != b.sections().size()) return false;
  for (std::size_t i = 0; i < a.sections().size(); ++i) {
    // Only the file ranges of the sections are compared. The headers may differ, since signing
    // fills in the certificate entry and can change the checksum, and the signature lies behind
    // the sections, so their offsets stay equal.
    const Section& s = a.sections()[i];
    const Section& t = b.sections()[i];
    if (s.rawOffset != t.rawOffset || s.rawSize != t.rawSize ||
        a.file().compare(s.rawOffset, s.rawSize, b.file(), t.rawOffset, t.rawSize) != 0) {
      return false;
    }
  }
  return true;
}

// The package folder as ./run package leaves it (skipped before the first
// ./run package).
TEST(PackageFolder, LauncherAndTheSevenFilesOfTheWin32Build) {
  if (!fs::exists(kPackage / "StellixHDUpdate.exe")) GTEST_SKIP() << kPackage << " is not written yet (./run package)";
  Image packaged;
  std::string error;
  ASSERT_TRUE(packaged.Parse(ReadBytes(kPackage / "StellixHDUpdate.exe"), &error)) << error;
  ExpectAdministratorManifest(packaged, "packaged launcher");
  ASSERT_NE(packaged.Find(kRtDialog, 101), nullptr);
  ASSERT_NE(packaged.Find(kRtGroupIcon, 128), nullptr);
  for (const auto& file : PayloadSources()) {
    SCOPED_TRACE(file.name);
    const Resource* r = packaged.Find(kRtRcdata, file.resource);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(fs::exists(kPackage / file.name));
    // The copies beside the launcher are compared with the packaged resources and not with the
    // build, because a signed program or a vendor's image may rightly differ from the build's.
    EXPECT_TRUE(ReadBytes(kPackage / file.name) == r->bytes) << "the file beside the launcher differs from its resource";
    // The images may be a vendor's (./run package --vendor); the rest is
    // always the win32 build's.
    if (file.resource == 102 || file.resource == 104) {
      EXPECT_TRUE(IsTheProgramOrASignedCopy(r->bytes, ReadBytes(file.source))) << "differs from " << file.source;
    } else if (file.resource < 107) {
      // Reached by 103, 105 and 106, which must match the build byte for byte. A build output
      // missing by now reads as empty and shows up as a difference.
      EXPECT_TRUE(r->bytes == ReadBytes(file.source)) << "differs from " << file.source;
    } else {
      EXPECT_EQ(r->bytes.size(), 1474560u);
    }
  }
  // The built launcher carries the images in two separate blocks, so equal addresses here show
  // that packaging applied the sharing rewrite.
  EXPECT_EQ(packaged.Find(kRtRcdata, 107)->dataRva, packaged.Find(kRtRcdata, 108)->dataRva)
      << "the two images should share one data block";
  // The installer and then the uninstaller are parsed from the resource bytes, so the manifest is
  // checked in the very copies the launcher carries, signed or not.
  Image inner;
  ASSERT_TRUE(inner.Parse(packaged.Find(kRtRcdata, 102)->bytes, &error)) << error;
  ExpectAdministratorManifest(inner, "installer inside the package");
  ASSERT_TRUE(inner.Parse(packaged.Find(kRtRcdata, 104)->bytes, &error)) << error;
  ExpectAdministratorManifest(inner, "uninstaller inside the package");
}

}  // namespace
}  // namespace qb::pe
