// The outcome's record on simulated machines: the registry key in the view
// the programs are told to use, the log file under the Windows folder and
// the Application event.
#include "updateresult/record.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/little_endian.h"
#include "fat/format.h"
#include "fat/volume.h"
#include "sim.h"
#include "testbed/support/scratch.h"

namespace qb::updateresult {
namespace {

// The last component is the product text, so this path, kProduct and the end of kResultKey have to
// agree.
constexpr char16_t kFolder[] = u"C:\\KitRoot\\QB\\HD Vaultmark Update";
constexpr char16_t kProduct[] = u"HD Vaultmark Update";
constexpr char16_t kResultKey[] = u"SOFTWARE\\Norvane\\QB Result\\HD Vaultmark Update";

// Returns the image as a string, the form in which Write takes file contents. It creates no
// folders, so the paths must lie in the root directory.
std::string Floppy(const std::vector<std::pair<std::u16string, std::string>>& files) {
  fat::MemoryDevice device(2880);
  EXPECT_TRUE(fat::Format(device, fat::FormatOptions::Floppy144()).ok());
  fat::Result<fat::Volume> volume = fat::Volume::Open(device);
  for (const auto& [path, text] : files) {
    EXPECT_TRUE(volume->WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end())).ok());
  }
  return std::string(device.bytes().begin(), device.bytes().end());
}

// Builds a log as the launcher writes it: the byte-order mark FF FE, then each unit low byte
// first, so "S" becomes 53 00.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// There is no SetUp: each test calls Machine itself, since some go through several machines, and
// the other helpers need the platform it opens.
class RecordTest : public ::testing::Test {
 protected:
  void Machine(bool xp, bool wow64) {
    // The counter gives each machine of a test a folder of its own ("-1", "-2"), so registry,
    // files and events of one case cannot show up in the next.
    dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR, "-" + std::to_string(++machines_)).string() + "/machine";
    sim::Knobs knobs;
    // With minor version 1 this makes 5.1, Windows XP, or 6.1, Windows 7.
    knobs.majorVersion = xp ? 5 : 6;
    knobs.minorVersion = 1;
    knobs.wow64 = wow64;
    ASSERT_EQ(sim::CreateMachine(dir_, knobs), "");
    // Kept for Get, which has to open the key in the same view as the code under test.
    wow64_ = wow64;
    windows_ = u"C:\\WINDOWS";
    platform_ = sim::OpenMachine(dir_);
  }

  Platform& P() { return *platform_; }

  void MakeFolders(const std::u16string& path) {
    // The search starts at 3, behind "C:\", and creates one level per pass: C:\KitRoot,
    // C:\KitRoot\QB, then the whole path. When no backslash is left, substr with npos yields the
    // full path, which makes the last folder.
    for (std::size_t cut = path.find(u'\\', 3); ; cut = path.find(u'\\', cut + 1)) {
      const WinError e = P().files().CreateDirectory(path.substr(0, cut));
      // An existing folder is accepted, because paths may share their upper levels.
      ASSERT_TRUE(e == kErrorSuccess || e == kErrorAlreadyExists) << sim::ToUtf8(path);
      // Must come before the loop's step, where npos + 1 would wrap to 0 and start the search
      // over.
      if (cut == std::u16string::npos) break;
    }
  }

  void Write(const std::u16string& path, const std::string& bytes) {
    Handle h;
    // kCreateAlways replaces earlier content, which the installation test relies on when it writes
    // the launcher's log a second time.
    ASSERT_EQ(P().files().CreateFile(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal, &h), 0u)
        << sim::ToUtf8(path);
    std::uint32_t written = 0;
    ASSERT_EQ(P().files().WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written), 0u);
    // The file was opened without sharing, so it has to be closed before the code under test opens
    // it.
    P().handles().CloseHandle(h);
  }

  std::string Read(const std::u16string& path) {
    Handle h;
    // A file that does not open gives a text that no test expects as content, so the comparison
    // fails with a readable message.
    if (P().files().CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &h)) return "<missing>";
    std::string out;
    char buffer[4096];
    std::uint32_t got = 0;
    while (P().files().ReadFile(h, buffer, sizeof buffer, &got) == kErrorSuccess && got) out.append(buffer, got);
    P().handles().CloseHandle(h);
    return out;
  }

  // The log as text (its byte-order mark checked and dropped).
  std::u16string LogText() {
    // A missing log gives "<missing>", whose first two characters fail the check of the byte-order
    // mark.
    const std::string bytes = Read(LogPath());
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::u16string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      // The casts to unsigned keep a byte of 80h or more from being sign-extended into the other
      // half of the unit.
      text.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                           (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    }
    return text;
  }
  std::u16string LogPath() const { return windows_ + u"\\Logs\\Norvane\\QB Result\\HD Vaultmark Update.log"; }

  // The installation as the installer leaves it, with this image.
  void InstallFolder(const std::string& image, const std::u16string& imageName = u"KD60814.ima") {
    // The two boot programs lie beside the image, so a reader without a recorded name has to tell
    // them apart from it. Their contents are mere filler.
    MakeFolders(kFolder);
    Write(std::u16string(kFolder) + u"\\LoadQB.bin", std::string(512, 'L'));
    Write(std::u16string(kFolder) + u"\\QuillDrv.bin", std::string(1024, 'Q'));
    Write(std::u16string(kFolder) + u"\\" + imageName, image);
  }

  struct Value {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
  };
  // A value of the result key, read in the view the programs use.
  std::optional<Value> Get(const char16_t* name) {
    // A missing key and a missing value both come back as nullopt; the tests need no distinction
    // between them.
    RegKey key;
    if (P().registry().OpenKey(kHkeyLocalMachine, kResultKey,
                               kKeyQueryValue | (wow64_ ? kKeyWow64_64Key : 0), &key)) {
      return std::nullopt;
    }
    Value v;
    const WinError e = P().registry().QueryValue(key, name, &v.type, &v.data, 4096);
    // Closed before the error is looked at, so that the early return leaves no key open.
    P().registry().CloseKey(key);
    if (e) return std::nullopt;
    return v;
  }
  // "<missing>" keeps an absent value apart from one that holds an empty text.
  std::u16string Text(const char16_t* name) {
    auto v = Get(name);
    if (!v) return u"<missing>";
    EXPECT_EQ(v->type, kRegSz) << sim::ToUtf8(name);
    return RegSzText(v->data);
  }
  std::optional<std::uint32_t> Number(const char16_t* name) {
    auto v = Get(name);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->type, kRegDword);
    EXPECT_EQ(v->data.size(), 4u);
    // The size is checked before Load32 reads four bytes; a value of another length counts as
    // absent.
    return v->data.size() == 4 ? std::optional(Load32(v->data.data())) : std::nullopt;
  }

  int machines_ = 0;
  std::string dir_;
  bool wow64_ = false;
  std::u16string windows_;
  std::unique_ptr<Platform> platform_;
};

// Reading and recording are separate calls, and the checks between them show that the first leaves
// registry and event log alone.
TEST_F(RecordTest, TheOutcomeGoesToTheKeyTheLogAndTheEventLog) {
  struct Case {
    const char* name;
    bool xp;
    bool wow64;
    std::string result;
    std::u16string state;
    std::uint32_t exitCode;
    std::uint16_t eventType;
    std::uint32_t eventId;
  };
  // One case for each registry view and for each event type. Both floppies hold the marker and a
  // result, so both outcomes come with an exit code.
  const Case cases[] = {
      {"XP, tool failed", true, false, "RESULT 7\r\n", u"tool failed with code 7", 7, kEventlogErrorType,
       kEventToolFailed},
      {"7 64-bit, updated", false, true, "RESULT 0\r\n", u"updated", 0, kEventlogInformationType,
       kEventUpdated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.xp, c.wow64);
    InstallFolder(Floppy({{u"\\QBSTART.TXT", "STARTED\r\n"}, {u"\\QBRESULT.TXT", c.result}}));
    // No installation was recorded on this machine, so the image is found as the folder's one file
    // that is neither boot program.
    const FolderOutcome found = ReadFolderOutcome(P(), kFolder, c.wow64);
    EXPECT_EQ(found.outcome.exitCode, c.exitCode);
    EXPECT_EQ(Text(kValueState), u"<missing>") << "reading changes nothing";
    EXPECT_TRUE(sim::ReadEventLog(dir_).empty());
    RecordOutcome(P(), found);

    EXPECT_EQ(Text(kValueState), c.state);
    // Compared as an optional: for "updated" the value must be present and 0, not absent.
    EXPECT_EQ(Number(kValueExitCode), c.exitCode);
    EXPECT_EQ(Text(kValueProduct), kProduct);
    // The time comes from the machine's clock, so only its form can be checked.
    EXPECT_TRUE(std::regex_match(sim::ToUtf8(Text(kValueTime)),
                                 std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << sim::ToUtf8(Text(kValueTime));
    EXPECT_EQ(Text(kValueLog), LogPath());
    // The 64-bit view on 64-bit Windows: not under Wow6432Node.
    bool stored = false;
    // ReadRegistry lists the keys under the path where they are stored, so a redirected key would
    // not match.
    for (const auto& key : sim::ReadRegistry(dir_)) stored = stored || key.path == kResultKey;
    EXPECT_TRUE(stored);

    const std::u16string log = LogText();
    // The line names the image that was read, which tells an administrator where the outcome came
    // from.
    EXPECT_NE(log.find(u"HD Vaultmark Update: " + c.state + u" (read from " + kFolder + u"\\KD60814.ima)\r\n"),
              std::u16string::npos)
        << sim::ToUtf8(log);

    const auto events = sim::ReadEventLog(dir_);
    // Stops the test here if the count is wrong, as the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].log, u"Application");
    EXPECT_EQ(events[0].source, kEventSource);
    EXPECT_EQ(events[0].type, c.eventType);
    EXPECT_EQ(events[0].eventId, c.eventId);
    ASSERT_EQ(events[0].strings.size(), 1u);
    // The same sentence as in the log, but closed with a full stop instead of a line end.
    EXPECT_EQ(events[0].strings[0], u"HD Vaultmark Update: " + c.state + u" (read from " + kFolder +
                                        u"\\KD60814.ima).");
    // The source is not registered: the viewer shows the string alone.
    EXPECT_FALSE(events[0].described);
    // Closes this machine before the next pass creates another.
    platform_.reset();
  }
}

TEST_F(RecordTest, TheInstallationIsRecordedAndTheOutcomeReplacesIt) {
  Machine(/*xp=*/false, /*wow64=*/false);
  // What an earlier installation left.
  RegKey key;
  // Opened without a view flag, which suits this machine because it is not a 64-bit one.
  ASSERT_EQ(P().registry().CreateKey(kHkeyLocalMachine, kResultKey, 0, kKeySetValue, &key, nullptr), 0u);
  // A leftover code of 0 would look like a success beside "installed, not yet run", so recording
  // the installation has to delete it.
  P().registry().SetValue(key, kValueExitCode, kRegDword, {0, 0, 0, 0});
  P().registry().CloseKey(key);
  MakeFolders(u"C:\\Work");
  // One log is plain bytes and the other UTF-16 with a byte-order mark; both must arrive as
  // readable lines in the record.
  Write(u"C:\\Work\\qb.log", "Success.\r\n");
  Write(u"C:\\Work\\StellixVaultmarkInstallerLog.txt", Utf16Le(u"Extracting the payload\r\nStarting Setup.exe\r\n"));
  // The recorded image name counts, whatever else lies in the folder.
  InstallFolder(Floppy({}), u"Vendor.img");
  // A second file that is not a boot program: without the recorded name there would no longer be
  // one single candidate.
  Write(std::u16string(kFolder) + u"\\README.TXT", "RESULT 0\r\n");

  // Called after both logs exist, because it copies them as they are at that moment.
  RecordInstallation(P(), Installation{kProduct, u"Vendor.img", u"C:\\Work", false});
  EXPECT_EQ(Text(kValueState), kStateInstalled);
  EXPECT_EQ(Number(kValueExitCode), std::nullopt);
  // These two values are what ReadFolderOutcome later goes by to find the image and the launcher's
  // log.
  EXPECT_EQ(Text(kValueImage), u"Vendor.img");
  EXPECT_EQ(Text(kValueLauncherFolder), u"C:\\Work");
  const std::u16string installed = LogText();
  EXPECT_NE(installed.find(u"HD Vaultmark Update: installed, not yet run\r\n"), std::u16string::npos);
  // Copied lines are indented by two blanks under their heading, which sets them apart from the
  // record's own lines.
  EXPECT_NE(installed.find(u"---- qb.log from C:\\Work at the end of the installation\r\n  Success.\r\n"),
            std::u16string::npos)
      << sim::ToUtf8(installed);
  EXPECT_NE(installed.find(u"---- StellixVaultmarkInstallerLog.txt from C:\\Work at the end of the installation\r\n"
                           u"  Extracting the payload\r\n  Starting Setup.exe\r\n"),
            std::u16string::npos);

  // The launcher goes on writing its log after the installer ended.
  Write(u"C:\\Work\\StellixVaultmarkInstallerLog.txt",
        Utf16Le(u"Extracting the payload\r\nStarting Setup.exe\r\nRestarting Windows\r\n"));
  const FolderOutcome found = ReadFolderOutcome(P(), kFolder, false);
  // The image is an empty floppy, so neither the marker nor a result is there.
  EXPECT_EQ(found.outcome.state, State::kNotRun);
  RecordOutcome(P(), found);
  EXPECT_EQ(Text(kValueState), u"not run");
  // "not run" has no exit code, and a 0 here would be misleading.
  EXPECT_EQ(Number(kValueExitCode), std::nullopt);
  const std::u16string log = LogText();
  // The outcome is appended: the log still begins with the installation's text, unchanged.
  EXPECT_EQ(log.substr(0, installed.size()), installed);
  EXPECT_NE(log.find(u"HD Vaultmark Update: not run (read from " + std::u16string(kFolder) + u"\\Vendor.img)"),
            std::u16string::npos);
  // The copy holds the third line, so the launcher's log was read again and not taken from the
  // first record.
  EXPECT_NE(log.find(u"from C:\\Work at the next start\r\n  Extracting the payload\r\n  Starting Setup.exe\r\n"
                     u"  Restarting Windows\r\n"),
            std::u16string::npos)
      << sim::ToUtf8(log);

  const auto events = sim::ReadEventLog(dir_);
  // Both records report an event, in the order in which they were made.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventId, kEventInstalled);
  EXPECT_EQ(events[0].type, kEventlogInformationType);
  EXPECT_EQ(events[1].eventId, kEventNotRun);
  EXPECT_EQ(events[1].type, kEventlogErrorType);
}

TEST_F(RecordTest, AnImageThatCannotBeReadIsUnknown) {
  struct Case {
    const char* name;
    std::optional<std::string> image;  // none: no image in the folder
    std::u16string reason;
  };
  // The first case leaves only a boot program, which must not be taken for the image. The second
  // has a floppy's full size, 1,474,560 bytes, but no boot sector. The third keeps a valid boot
  // sector, yet holds only 8 of the 2,880 sectors it describes.
  const Case cases[] = {
      {"no image", std::nullopt, u"the install folder holds no image file"},
      {"not a floppy", std::string(1474560, '\xF6'), u"the image's first sector is not a floppy boot sector"},
      {"cut short", Floppy({}).substr(0, 4096), u"the image is smaller than the volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(/*xp=*/true, /*wow64=*/false);
    if (c.image) {
      InstallFolder(*c.image);
    } else {
      MakeFolders(kFolder);
      Write(std::u16string(kFolder) + u"\\LoadQB.bin", std::string(512, 'L'));
    }
    const FolderOutcome found = ReadFolderOutcome(P(), kFolder, false);
    EXPECT_EQ(found.outcome.state, State::kUnknown);
    // An unreadable image is recorded like any other outcome, so the administrator still finds an
    // entry.
    RecordOutcome(P(), found);
    EXPECT_EQ(Text(kValueState), u"unknown");
    // No code is known, so none may be stored.
    EXPECT_EQ(Number(kValueExitCode), std::nullopt);
    const auto events = sim::ReadEventLog(dir_);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventId, kEventUnknown);
    EXPECT_EQ(events[0].type, kEventlogErrorType);
    // The registry's state says only "unknown"; the cause stands in the event's text.
    EXPECT_NE(events[0].strings.at(0).find(c.reason), std::u16string::npos) << sim::ToUtf8(events[0].strings[0]);
    platform_.reset();
  }
}

TEST(RecordTime, UtcTimesAreIsoTexts) {
  // Known answers, from the calendar: the epoch, a leap day, a second
  // before the epoch, the end of 2099.
  EXPECT_EQ(UtcTimeText(0), u"1970-01-01T00:00:00Z");
  // 951,782,400 is 11,016 whole days; 2000 is a leap year although it ends a century, as 400
  // divides it.
  EXPECT_EQ(UtcTimeText(951782400), u"2000-02-29T00:00:00Z");
  // 20,805 days and 78,771 seconds, which are 21 hours, 52 minutes and 51 seconds.
  EXPECT_EQ(UtcTimeText(1797630771), u"2026-12-18T21:52:51Z");
  // Division that rounds toward zero would give day 0 and second -1; the right split is day -1 and
  // second 86,399.
  EXPECT_EQ(UtcTimeText(-1), u"1969-12-31T23:59:59Z");
  // Beyond 2,147,483,647, the largest value of a signed 32-bit time.
  EXPECT_EQ(UtcTimeText(4102444799), u"2099-12-31T23:59:59Z");
}

TEST(RecordEvents, EveryOutcomeButAnUpdateIsAnError) {
  struct Case {
    State state;
    std::uint16_t type;
    std::uint32_t id;
  };
  // The ids stand here as numbers, so a changed constant in record.h fails the test; anything that
  // filters events by id depends on them.
  const Case cases[] = {
      {State::kUpdated, kEventlogInformationType, 1000}, {State::kToolFailed, kEventlogErrorType, 1001},
      {State::kStartedNoResult, kEventlogErrorType, 1002}, {State::kNotRun, kEventlogErrorType, 1003},
      {State::kNoRamDisk, kEventlogErrorType, 1004},     {State::kUnknown, kEventlogErrorType, 1005},
  };
  for (const Case& c : cases) {
    // Each state gets the exit code 1, which shows that type and id follow from the state alone.
    const EventKind kind = EventFor({c.state, 1, ""});
    EXPECT_EQ(kind.type, c.type);
    EXPECT_EQ(kind.id, c.id);
  }
}

}  // namespace
}  // namespace qb::updateresult
