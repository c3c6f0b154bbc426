/*
 * Checks the functions that add, find and remove this product's line in the boot.ini of a
 * simulated Windows 5.1 machine. Each test starts on a fresh machine where the install folder
 * exists, because the line's key is made from that folder's short path. The tests take the
 * machine's own boot.ini or write one as text, call the functions, and read the file back as a
 * parsed profile. A FakeInstallation stands in for the installer and counts registrations and
 * restart questions. The file's attributes are compared along the way, since a changed file must
 * still end up hidden, system and read-only.
 */
#include <gtest/gtest.h>

#include "base/case.h"
#include "bootconfig/boot_entry.h"
#include "bootconfig/tests/testing.h"
#include "common/profile.h"

namespace qb::testing {
namespace {

using bootconfig::AddBootIniEntry;
using bootconfig::HasBootIniEntry;
using bootconfig::RemoveBootIniEntry;

// Tests compare this set for equality, so an extra attribute fails just as a lost one does.
constexpr std::uint32_t kHiddenSystemReadOnly =
    kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem;
// This is only the part before "=", so it serves both as the key of a line under [operating
// systems] and as the value of "default".
constexpr char kWindowsLine[] = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";
// Follows the product text directly, which is why it begins with the full stop: together they make
// the whole description of the line.
constexpr char kNotice[] = ". If you powered on after DOS update, select OS above.";

class BootIniTest : public MachineTest {
 protected:
  // The folder has to exist before its short path can be asked for. Version 5.1 also keeps
  // CreateMachine from placing bcdedit, which it does from major version 6 on.
  void SetUp() override {
    sim::Knobs knobs;
    knobs.majorVersion = 5;
    knobs.minorVersion = 1;
    CreateMachine(knobs);
    MakeFolder(kInstallFolder);
    std::u16string shortFolder;
    ASSERT_EQ(P().files().GetShortPathName(kInstallFolder, &shortFolder), 0u);
    key_ = U8(shortFolder) + "\\LoadQB.bin";
  }

  // Replaces boot.ini, keeping its attributes.
  void SetBootIni(const std::string& text) {
    // The fixture's WriteFile lifts the read-only attribute of the existing file first and sets
    // the attributes given here last.
    WriteFile(u"c:\\boot.ini", text, kHiddenSystemReadOnly);
  }
  // Reads and parses the file afresh on each call, so a check made after a change does not see an
  // earlier state.
  ProfileFile BootIni() {
    const std::string text = ReadFile(u"c:\\boot.ini");
    return ProfileFile(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // A key that is not found comes back as "<missing>", so absence can be checked with an ordinary
  // comparison and stays distinct from an empty value.
  std::string Get(const char* section, const std::string& key) {
    return BootIni().Find(std::string_view(section), key).value_or("<missing>");
  }

  // The short path of the install folder followed by \LoadQB.bin. The same text is the line's key
  // and, while the line is the default, the value of "default".
  std::string key_;
};

// Adding and then removing must give back the same bytes. That also needs a time-out of 30 in the
// starting file, because adding would raise a shorter one and removal does not put it back.
TEST_F(BootIniTest, AddsTheDefaultLineAndRemovesItAgain) {
  const std::string before = ReadFile(u"c:\\boot.ini");
  ASSERT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);
  // Shows that the machine really shortened the path; with an unshortened one the later checks
  // would say nothing about short names.
  EXPECT_NE(key_.find("~"), std::string::npos) << "the folder's short form: " << key_;

  FakeInstallation install(P(), kInstallFolder, kProductText);
  ASSERT_TRUE(AddBootIniEntry(install));
  EXPECT_EQ(install.error, 0u);
  EXPECT_EQ(install.registrations, 1);
  EXPECT_EQ(install.restartQuestions, 1);
  EXPECT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);
  EXPECT_EQ(Get("operating systems", key_), std::string("HD Vaultmark Update") + kNotice);
  EXPECT_EQ(Get("boot loader", "default"), key_);
  EXPECT_EQ(Get("boot loader", "timeout"), "30");
  // The line as the Windows loader reads it: key, "=", the unquoted value.
  EXPECT_NE(ReadFile(u"c:\\boot.ini").find(key_ + "=HD Vaultmark Update" + kNotice + "\r\n"),
            std::string::npos);

  ASSERT_TRUE(RemoveBootIniEntry(P(), kInstallFolder));
  EXPECT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);
  EXPECT_EQ(ReadFile(u"c:\\boot.ini"), before);
}

TEST_F(BootIniTest, TheLineItWritesIsTheLineItRecognises) {
  EXPECT_FALSE(HasBootIniEntry(P(), kInstallFolder, kProductText));
  FakeInstallation install(P(), kInstallFolder, kProductText);
  ASSERT_TRUE(AddBootIniEntry(install));

  struct Case {
    const char* name;
    std::u16string folder;
    std::u16string product;
    bool found;
  };
  // The description is compared whole but without regard to case: "hd VAULTMARK update" matches,
  // while the same text with " 2" at its end does not. The last folder does not exist, so it has
  // no short path and therefore no key to look for.
  const Case cases[] = {
      {"as written", kInstallFolder, kProductText, true},
      {"the description in other case", kInstallFolder, u"hd VAULTMARK update", true},
      {"another product text", kInstallFolder, u"HD Vaultmark Update 2", false},
      {"a folder without a short form", u"C:\\KitRoot\\QB\\Missing", kProductText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasBootIniEntry(P(), c.folder, c.product), c.found);
    // Looking for the line must leave the attributes as they were, whether or not it is found.
    EXPECT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);
  }

  // The key alone is not the line: its description must be the entry's.
  SetBootIni("[boot loader]\r\ntimeout=30\r\n[operating systems]\r\n" + key_ + "=Something else\r\n");
  EXPECT_FALSE(HasBootIniEntry(P(), kInstallFolder, kProductText));
  // Without a boot.ini there is no line.
  ASSERT_EQ(P().files().SetFileAttributes(u"c:\\boot.ini", kFileAttributeNormal), kErrorSuccess);
  ASSERT_EQ(P().files().DeleteFile(u"c:\\boot.ini"), kErrorSuccess);
  EXPECT_FALSE(HasBootIniEntry(P(), kInstallFolder, kProductText));
}

// Fixes the order inside AddBootIniEntry: write the line, register the uninstaller, and only then
// make the line the default. If registration fails, the machine therefore still starts what it
// started before.
TEST_F(BootIniTest, TheLineBecomesTheDefaultOnlyOnceTheUninstallerIsRegistered) {
  const std::string before = Get("boot loader", "default");
  // Both rounds compare with the one default read above. This works because the removal at the end
  // of the first round makes the first remaining line the default again.
  for (bool registers : {true, false}) {
    SCOPED_TRACE(registers ? "registered" : "the registration fails");
    FakeInstallation install(P(), kInstallFolder, kProductText);
    install.registers = registers;
    std::string defaultWhenRegistering;
    std::string lineWhenRegistering;
    // Runs in the middle of AddBootIniEntry, the one moment at which the file can be seen with the
    // line written and the default not yet changed.
    install.onRegister = [&] {
      defaultWhenRegistering = Get("boot loader", "default");
      lineWhenRegistering = Get("operating systems", key_);
    };
    EXPECT_EQ(AddBootIniEntry(install), registers);
    EXPECT_EQ(install.registrations, 1);
    // The line is there to be removed, and starts nothing yet.
    EXPECT_EQ(lineWhenRegistering, std::string("HD Vaultmark Update") + kNotice);
    EXPECT_EQ(defaultWhenRegistering, before);
    EXPECT_EQ(Get("boot loader", "default"), registers ? key_ : before);
    EXPECT_EQ(install.error, registers ? 0u : 12u);
    EXPECT_EQ(install.unregistrations, 0) << "nothing to take back: the registration failed or held";
    EXPECT_EQ(install.restartQuestions, registers ? 1 : 0);
    // Removal has to succeed after the failed registration as well as after the good one.
    ASSERT_TRUE(RemoveBootIniEntry(P(), kInstallFolder));
  }
}

TEST_F(BootIniTest, LeftoverLinesOfThisAndVanishedFoldersGoBeforeARerun) {
  // This product's line as the default, one of a folder that is gone, one
  // of another product whose folder is there, and Windows.
  MakeFolder(u"C:\\KitRoot\\QB\\Other");
  // The default names the line that is about to go, so the clean-up must also choose a new
  // default; the Windows line is the first one left.
  SetBootIni(std::string("[boot loader]\r\ntimeout=30\r\ndefault=") + key_ +
             "\r\n[operating systems]\r\n" + kWindowsLine + "=\"Windows XP\"\r\n" + key_ +
             "=HD Vaultmark Update" + kNotice + "\r\nC:\\KitRoot\\QB\\GONE~1\\LoadQB.bin=Gone\r\n" +
             "C:\\KitRoot\\QB\\Other\\LoadQB.bin=Other\r\n");
  bootconfig::RemoveLeftoverBootIniLines(P(), kInstallFolder);
  EXPECT_EQ(Get("operating systems", key_), "<missing>");
  EXPECT_EQ(Get("operating systems", "C:\\KitRoot\\QB\\GONE~1\\LoadQB.bin"), "<missing>");
  // This line stays because its folder exists, although its file name is the same as in the lines
  // that go.
  EXPECT_EQ(Get("operating systems", "C:\\KitRoot\\QB\\Other\\LoadQB.bin"), "Other");
  // The file holds this value in quotes, and the lookup returns it without them.
  EXPECT_EQ(Get("operating systems", kWindowsLine), "Windows XP");
  EXPECT_EQ(Get("boot loader", "default"), kWindowsLine);
  EXPECT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);
}

// A time-out below 30 is raised and a missing one is added, while 45 and -1 stay as they are.
TEST_F(BootIniTest, TheTimeOutIsAtLeast30Seconds) {
  struct Case {
    const char* name;
    const char* line;  // the time-out line, or none
    const char* after;
  };
  const Case cases[] = {
      {"zero", "timeout=0\r\n", "30"},         {"missing", "", "30"},
      {"thirty", "timeout=30\r\n", "30"},      {"longer", "timeout=45\r\n", "45"},
      {"negative reads as very long", "timeout=-1\r\n", "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole file is written anew for each case, so no time-out carries over. For "missing" the
    // inserted text is empty and the line simply drops out.
    SetBootIni(std::string("[boot loader]\r\n") + c.line + "default=" + kWindowsLine +
               "\r\n[operating systems]\r\n" + kWindowsLine + "=\"Microsoft Windows XP\"\r\n");
    FakeInstallation install(P(), kInstallFolder, kProductText);
    ASSERT_TRUE(AddBootIniEntry(install));
    EXPECT_EQ(Get("boot loader", "timeout"), c.after);
    // Removal leaves the time-out as it is.
    ASSERT_TRUE(RemoveBootIniEntry(P(), kInstallFolder));
    EXPECT_EQ(Get("boot loader", "timeout"), c.after);
  }
}

// Keys are matched without regard to case, so the upper-case line is the same entry.
TEST_F(BootIniTest, AnEntryWithTheSameKeyIsOverwritten) {
  const std::string upper = ToAsciiUpper(key_);
  SetBootIni(std::string("[boot loader]\r\ntimeout=30\r\ndefault=") + kWindowsLine +
             "\r\n[operating systems]\r\n" + kWindowsLine + "=\"Microsoft Windows XP\"\r\n" + upper +
             "=an earlier installation\r\n");
  FakeInstallation install(P(), kInstallFolder, kProductText);
  ASSERT_TRUE(AddBootIniEntry(install));
  const auto lines = BootIni().ReadSection(std::string_view("operating systems"));
  // Two lines are the Windows line and the overwritten one; a third would mean that the entry had
  // been added beside the old one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Get("operating systems", upper), std::string("HD Vaultmark Update") + kNotice);
}

// Removal does not restore the earlier default. It takes the first line's text up to "=", looking
// at no more than 80 characters.
TEST_F(BootIniTest, RemovalMakesTheFirstLineTheDefault) {
  const std::string second = "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS";
  // In the last case the "=" stands at index 100, outside the 80 characters, so both long lines
  // give the same default of 80 times x.
  const std::string longFirst(100, 'x');
  struct Case {
    const char* name;
    std::string firstLine;
    std::string newDefault;
  };
  const Case cases[] = {
      {"another line was the default", std::string(kWindowsLine) + "=\"Microsoft Windows XP\"",
       kWindowsLine},
      {"a first line without = within 80 characters", longFirst, longFirst.substr(0, 80)},
      {"an = after 80 characters", longFirst + "=text", longFirst.substr(0, 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second line is the default beforehand, so the check below can tell "first line" from
    // "previous default".
    SetBootIni("[boot loader]\r\ntimeout=30\r\ndefault=" + second + "\r\n[operating systems]\r\n" +
               c.firstLine + "\r\n" + second + "=\"Second Windows\"\r\n");
    FakeInstallation install(P(), kInstallFolder, kProductText);
    ASSERT_TRUE(AddBootIniEntry(install));
    ASSERT_TRUE(RemoveBootIniEntry(P(), kInstallFolder));
    EXPECT_EQ(Get("boot loader", "default"), c.newDefault);
    EXPECT_EQ(Get("operating systems", key_), "<missing>");
    EXPECT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);
  }
}

// Both causes, a folder without a short path and a missing boot.ini, must be noticed before the
// uninstaller is registered, hence the zero registrations.
TEST_F(BootIniTest, FailuresRecordCode12AndGiveTheAttributesBack) {
  const std::string before = ReadFile(u"c:\\boot.ini");
  // No such folder: no short form.
  FakeInstallation elsewhere(P(), u"C:\\KitRoot\\QB\\Other Product", u"Other Product");
  EXPECT_FALSE(AddBootIniEntry(elsewhere));
  EXPECT_EQ(elsewhere.error, bootconfig::kBootIniError);
  EXPECT_EQ(elsewhere.registrations, 0);
  EXPECT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);
  EXPECT_EQ(ReadFile(u"c:\\boot.ini"), before);
  EXPECT_FALSE(RemoveBootIniEntry(P(), u"C:\\KitRoot\\QB\\Other Product"));
  EXPECT_EQ(Attributes(u"c:\\boot.ini"), kHiddenSystemReadOnly);

  // No boot.ini at all.
  ASSERT_EQ(P().files().SetFileAttributes(u"c:\\boot.ini", kFileAttributeNormal), 0u);
  ASSERT_EQ(P().files().DeleteFile(u"c:\\boot.ini"), 0u);
  FakeInstallation install(P(), kInstallFolder, kProductText);
  EXPECT_FALSE(AddBootIniEntry(install));
  EXPECT_EQ(install.error, bootconfig::kBootIniError);
  EXPECT_EQ(install.registrations, 0);
  EXPECT_FALSE(RemoveBootIniEntry(P(), kInstallFolder));
  // Neither failing call may leave a newly created boot.ini behind.
  EXPECT_FALSE(Exists(u"c:\\boot.ini"));
}

}  // namespace
}  // namespace qb::testing
