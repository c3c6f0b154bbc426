#include "bootconfig/bcdedit.h"

#include <set>

#include "base/case.h"
#include "testbed/bcdtool/bcd_tool.h"
#include "bootconfig/boot_entry.h"
#include "bootconfig/tests/testing.h"

namespace qb::testing {
namespace {

using bootconfig::BCDEdit;

constexpr char16_t kLoaderPath[] = u"\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin";

const sim::BcdObject* FindObject(const std::vector<sim::BcdObject>& objects,
                                 const std::u16string& id) {
  for (const auto& o : objects) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

std::u16string Element(const sim::BcdObject& object, std::uint32_t type) {
  const auto* e = object.Find(type);
  return e ? e->text : u"<none>";
}

class BcdEditTest : public MachineTest {
 protected:
  void SetUpMachine(std::uint32_t major, std::uint32_t minor) {
    sim::Knobs knobs;
    knobs.majorVersion = major;
    knobs.minorVersion = minor;
    CreateMachine(knobs);
  }
  std::string Tool(const std::u16string& arguments, std::uint32_t* code) {
    std::string out, err;
    *code = bcdtool::RunBcdTool(u"BCDEdit.exe " + arguments, P(), &out, &err);
    return out + err;
  }
};

TEST_F(BcdEditTest, TheRouteCreatesTheEntryByWindowsVersion) {
  struct Case {
    std::uint32_t minor;
    std::uint32_t type;
  };
  for (const Case c : {Case{0, sim::kBcdStartup}, Case{1, sim::kBcdBootSector},
                       Case{2, sim::kBcdBootSector}, Case{3, sim::kBcdBootSector}}) {
    SCOPED_TRACE(c.minor);
    SetUpMachine(6, c.minor);
    FakeInstallation install(P(), kInstallFolder, kProductText);
    ASSERT_TRUE(bootconfig::AddBcdEntryByTool(install));
    EXPECT_EQ(install.error, 0u);
    EXPECT_EQ(install.registrations, 1);
    const std::u16string id = bootconfig::ReadEntryId(P().registry(), 0);
    ASSERT_TRUE(bootconfig::IsWellFormedEntryId(id)) << U8(id);
    const auto objects = StoreObjects();
    const auto* entry = FindObject(objects, id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(Element(*entry, sim::kBcdDescription), u"MS-DOS");
    EXPECT_EQ(Element(*entry, sim::kBcdApplicationDevice), u"partition=C:");
    EXPECT_EQ(Element(*entry, sim::kBcdApplicationPath), kLoaderPath);
    EXPECT_EQ(BootSequenceFirst(), id);
    EXPECT_EQ(Attributes(u"C:\\Backup.bcd"), 0x27u);
    TearDown();
  }
}

// The identifier is recorded as soon as the entry exists, the uninstaller
// registered before the entry joins the one-time sequence; a registration
// that fails deletes the entry and its record again.
TEST_F(BcdEditTest, TheEntryJoinsTheSequenceOnlyOnceItIsRecordedAndRegistered) {
  for (bool registers : {true, false}) {
    SCOPED_TRACE(registers ? "registered" : "the registration fails");
    SetUpMachine(6, 1);
    FakeInstallation install(P(), kInstallFolder, kProductText);
    install.registers = registers;
    std::u16string recordWhenRegistering;
    std::u16string sequenceWhenRegistering = u"<not asked>";
    install.onRegister = [&] {
      recordWhenRegistering = bootconfig::ReadEntryId(P().registry(), 0);
      sequenceWhenRegistering = BootSequenceFirst();
    };
    EXPECT_EQ(bootconfig::AddBcdEntryByTool(install), registers);
    EXPECT_TRUE(bootconfig::IsWellFormedEntryId(recordWhenRegistering)) << U8(recordWhenRegistering);
    EXPECT_EQ(sequenceWhenRegistering, u"");
    EXPECT_EQ(BootSequenceFirst(), registers ? recordWhenRegistering : u"");
    EXPECT_EQ(bootconfig::ReadEntryId(P().registry(), 0), registers ? recordWhenRegistering : u"");
    EXPECT_EQ(FindObject(StoreObjects(), recordWhenRegistering) != nullptr, registers);
    EXPECT_EQ(install.error, registers ? 0u : 13u);
    TearDown();
  }
}

TEST_F(BcdEditTest, ARerunRemovesOnlyEntriesThatProveTheyAreOurs) {
  struct Entry {
    const char16_t* description;
    const char16_t* device;  // empty: none set
    std::u16string path;     // empty: none set
    bool swept;
  };
  const std::u16string loader = kLoaderPath;
  const Entry entries[] = {
      {u"MS-DOS", u"partition=C:", loader, true},
      {u"MS-DOS", u"partition=C:", u"\\KITROOT\\QB\\HD VAULTMARK UPDATE\\LOADQB.BIN", true},
      {u"MS-DOS", u"partition=C:", u"", false},
      {u"MS-DOS", u"", loader, false},
      {u"MS-DOS", u"partition=D:", loader, false},
      {u"MS-DOS", u"partition=C:", u"\\KitRoot\\QB\\Other\\LoadQB.bin", false},
      {u"Other", u"partition=C:", u"\\Other\\LoadQB.bin", false},
  };
  // The tool's labels are translated with Windows; the sweep reads none.
  for (const LangId language : {LangId{0x0409}, LangId{0x0407}}) {
    SCOPED_TRACE(language);
    sim::Knobs knobs;
    knobs.languageId = language;
    CreateMachine(knobs);
    std::uint32_t code = 0;
    const std::string listing = Tool(u"/enum all", &code);
    const bool german = language == 0x0407;
    EXPECT_NE(listing.find(german ? "\r\nBezeichner              {bootmgr}\r\n"
                                  : "\r\nidentifier              {bootmgr}\r\n"),
              std::string::npos)
        << listing;
    if (german) {
      EXPECT_EQ(listing.find("identifier"), std::string::npos) << listing;
    }
    std::vector<std::u16string> ids;
    for (const Entry& e : entries) {
      const std::string out =
          Tool(u"-create /d \"" + std::u16string(e.description) + u"\" /application BOOTSECTOR", &code);
      ASSERT_EQ(code, 0u) << out;
      ids.push_back(U16(out.substr(out.find('{'), 38)));
      if (*e.device) {
        ASSERT_EQ((Tool(u"-set " + ids.back() + u" device " + e.device, &code), code), 0u);
      }
      if (!e.path.empty()) {
        ASSERT_EQ((Tool(u"-set " + ids.back() + u" path \"" + e.path + u"\"", &code), code), 0u);
      }
    }
    bootconfig::RemoveLeftoverEntries(P(), kInstallFolder, 6, /*wow64=*/false);
    const auto objects = StoreObjects();
    for (std::size_t n = 0; n < ids.size(); ++n) {
      EXPECT_EQ(FindObject(objects, ids[n]) == nullptr, entries[n].swept) << n;
    }
    EXPECT_NE(FindObject(objects, sim::kBootManagerId), nullptr);
    TearDown();
  }
}

TEST_F(BcdEditTest, OtherMajorVersionsFailBeforeTheStoreChanges) {
  for (std::uint32_t major : {5u, 7u, 10u}) {
    SCOPED_TRACE(major);
    SetUpMachine(6, 1);
    {
      sim::BcdStore created(P().files(), P().handles());
      ASSERT_EQ(created.Open(), 0u);
    }
    const std::string store = ReadFile(u"C:\\WINDOWS\\system32\\bcdstore.txt");
    // The version the program is told, not the one the machine was made with.
    class OtherVersion : public System {
     public:
      OtherVersion(System& inner, std::uint32_t major) : inner_(inner), major_(major) {}
      WinError GetVersionEx(OsVersionInfo* info) override {
        const WinError e = inner_.GetVersionEx(info);
        info->majorVersion = major_;
        return e;
      }
      LangId GetSystemDefaultLangId() override { return inner_.GetSystemDefaultLangId(); }
      WinError GetSystemPowerStatus(SystemPowerStatus* s) override { return inner_.GetSystemPowerStatus(s); }
      std::uint32_t GetAnsiCodePage() override { return inner_.GetAnsiCodePage(); }
      WinError GetEnvironmentVariable(const std::u16string& n, std::u16string* v) override { return inner_.GetEnvironmentVariable(n, v); }
      WinError SetEnvironmentVariable(const std::u16string& n, const std::u16string& v, bool r) override { return inner_.SetEnvironmentVariable(n, v, r); }
      WinError CheckTokenMembership(const Sid& s, bool* m) override { return inner_.CheckTokenMembership(s, m); }
      WinError OpenThreadToken(std::uint32_t a, bool s, Handle* t) override { return inner_.OpenThreadToken(a, s, t); }
      WinError OpenProcessToken(std::uint32_t a, Handle* t) override { return inner_.OpenProcessToken(a, t); }
      WinError GetTokenGroups(Handle t, std::vector<TokenGroup>* g) override { return inner_.GetTokenGroups(t, g); }
      WinError GetTokenUser(Handle t, Sid* u) override { return inner_.GetTokenUser(t, u); }
      WinError GetTokenPrivileges(Handle t, std::vector<TokenPrivilege>* p) override { return inner_.GetTokenPrivileges(t, p); }
      WinError LookupPrivilegeValue(const std::u16string& n, Luid* l) override { return inner_.LookupPrivilegeValue(n, l); }
      WinError AdjustTokenPrivilege(Handle t, const Luid& l, std::uint32_t a) override { return inner_.AdjustTokenPrivilege(t, l, a); }
      WinError ExitWindowsEx(std::uint32_t f, std::uint32_t r) override { return inner_.ExitWindowsEx(f, r); }
      WinError InitiateSystemShutdownEx(const std::u16string& m, std::uint32_t t, bool f, bool b, std::uint32_t r) override { return inner_.InitiateSystemShutdownEx(m, t, f, b, r); }
      WinError InitiateSystemShutdown(const std::u16string& m, std::uint32_t t, bool f, bool b) override { return inner_.InitiateSystemShutdown(m, t, f, b); }
      WinError GetWindowStationFlags(std::uint32_t* f) override { return inner_.GetWindowStationFlags(f); }
      WinError GetFirmwareEnvironmentVariable(const std::u16string& n, const std::u16string& g, std::vector<std::uint8_t>* v) override { return inner_.GetFirmwareEnvironmentVariable(n, g, v); }
     private:
      System& inner_;
      std::uint32_t major_;
    };
    class VersionPlatform : public TestPlatform {
     public:
      VersionPlatform(std::unique_ptr<Platform> machine, std::uint32_t major)
          : TestPlatform(std::move(machine)), version_(TestPlatform::system(), major) {}
      System& system() override { return version_; }
     private:
      OtherVersion version_;
    };
    VersionPlatform platform(sim::OpenMachine(dir()), major);
    FakeInstallation install(platform, kInstallFolder, kProductText);
    EXPECT_FALSE(bootconfig::AddBcdEntryByTool(install));
    EXPECT_EQ(install.error, bootconfig::kBcdError);
    EXPECT_EQ(install.registrations, 0);
    EXPECT_EQ(ReadFile(u"C:\\WINDOWS\\system32\\bcdstore.txt"), store);
    EXPECT_EQ(bootconfig::ReadEntryId(P().registry(), 0), u"");
    TearDown();
  }
}

TEST_F(BcdEditTest, TheBackupIsMadeOnceAndNeverReplaced) {
  SetUpMachine(6, 1);
  ASSERT_FALSE(Exists(u"C:\\Backup.bcd"));
  BCDEdit first(P(), false);
  ASSERT_TRUE(first.CreateEntry(kLoaderPath));
  const std::string backup = ReadFile(u"C:\\Backup.bcd");
  EXPECT_EQ(backup.find(U8(first.GetEntryId())), std::string::npos) << "made before the entry";
  EXPECT_NE(backup.find("Windows Boot Manager"), std::string::npos);

  BCDEdit second(P(), false);
  ASSERT_TRUE(second.CreateEntry(kLoaderPath));
  EXPECT_NE(first.GetEntryId(), second.GetEntryId());
  EXPECT_EQ(ReadFile(u"C:\\Backup.bcd"), backup);
  EXPECT_EQ(Attributes(u"C:\\Backup.bcd"), 0x27u);
  EXPECT_EQ(BootSequenceFirst(), second.GetEntryId());
}

TEST_F(BcdEditTest, AFailedLaterStepDeletesTheNewEntry) {
  SetUpMachine(6, 1);
  // A store without a Boot Manager: the one-time sequence cannot be set.
  WriteFile(u"C:\\WINDOWS\\system32\\bcdstore.txt",
            "[{6d1f3b42-8f0e-11dc-a3c1-0016d3a1c2f0}]\r\ntype=10200003\r\n"
            "description=Microsoft Windows\r\n");
  BCDEdit editor(P(), false);
  EXPECT_FALSE(editor.CreateEntry(kLoaderPath));
  EXPECT_TRUE(BCDEdit::IsEntryId(editor.GetEntryId()));
  const auto objects = StoreObjects();
  EXPECT_EQ(objects.size(), 1u);
  EXPECT_EQ(FindObject(objects, editor.GetEntryId()), nullptr);
}

TEST_F(BcdEditTest, WithoutTheToolTheRouteFails) {
  SetUpMachine(6, 1);
  ASSERT_EQ(P().files().DeleteFile(u"C:\\WINDOWS\\system32\\BCDEdit.exe"), 0u);
  FakeInstallation install(P(), kInstallFolder, kProductText);
  EXPECT_FALSE(bootconfig::AddBcdEntryByTool(install));
  EXPECT_EQ(install.error, bootconfig::kBcdError);
  BCDEdit editor(P(), false);
  EXPECT_FALSE(editor.RunTool(u" /enum {bootmgr}"));
  EXPECT_EQ(editor.output().rfind(u"Redirect console error: ", 0), 0u) << U8(editor.output());
  // No tool, no answer: the entry is not taken for gone.
  EXPECT_EQ(editor.QueryEntry(u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}"),
            bootconfig::EntryState::kStoreNotReached);
}

TEST_F(BcdEditTest, TheUninstallerFindsAndDeletesTheEntry) {
  SetUpMachine(6, 1);
  BCDEdit installer(P(), false);
  ASSERT_TRUE(installer.CreateEntry(kLoaderPath));
  const std::u16string id = installer.GetEntryId();

  BCDEdit uninstaller(P(), /*separateChunks=*/true);
  EXPECT_TRUE(uninstaller.EntryExists(id));
  EXPECT_NE(uninstaller.output().find(u", "), std::u16string::npos);
  EXPECT_EQ(uninstaller.output().substr(uninstaller.output().size() - 2), u", ");
  const std::u16string upper = ToAsciiUpper(id);
  EXPECT_FALSE(uninstaller.EntryExists(upper)) << "the comparison keeps case";
  EXPECT_TRUE(uninstaller.DeleteEntry(id));
  EXPECT_EQ(uninstaller.QueryEntry(id), bootconfig::EntryState::kGone);
  EXPECT_EQ(BootSequenceFirst(), u"");
  EXPECT_FALSE(uninstaller.DeleteEntry(id));
}

TEST_F(BcdEditTest, ARecordThatCannotBeStoredTakesTheNewEntryOutAgain) {
  // Without its record the entry could never be removed, and the failed
  // run's clean-up deletes the loader the entry starts.
  for (const bool wmi : {false, true}) {
    SCOPED_TRACE(wmi ? "WMI route" : "tool route");
    SetUpMachine(6, 1);
    const std::vector<sim::BcdObject> before = StoreObjects();
    UserRegistryPlatform platform(sim::OpenMachine(dir()), OpenAsUser());
    FakeInstallation install(platform, kInstallFolder, kProductText);
    ::testing::internal::CaptureStdout();
    const bool added = wmi ? bootconfig::AddBcdEntryByWmi(install)
                           : bootconfig::AddBcdEntryByTool(install);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(added);
    EXPECT_EQ(install.error, bootconfig::kBcdError);
    EXPECT_EQ(install.registrations, 0);
    // The identifier is recorded before the entry is made: nothing is made.
    EXPECT_EQ(trace.find("Creating Real Mode Boot Sector App"), std::string::npos) << trace;
    EXPECT_EQ(BootSequenceFirst(), u"");
    const std::vector<sim::BcdObject> after = StoreObjects();
    EXPECT_EQ(after.size(), before.size());
    for (const auto& o : after) EXPECT_NE(FindObject(before, o.id), nullptr) << U8(o.id);
    EXPECT_FALSE(RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
    TearDown();
  }
}

TEST_F(BcdEditTest, EachNewIdentifierIsWellFormedRandomAndNew) {
  SetUpMachine(6, 1);
  std::set<std::u16string> seen;
  for (int n = 0; n < 64; ++n) {
    const std::u16string id = bootconfig::NewEntryId(P());
    SCOPED_TRACE(U8(id));
    EXPECT_TRUE(bootconfig::IsWellFormedEntryId(id));
    EXPECT_EQ(id, ToAsciiLower(id));
    EXPECT_EQ(id[15], u'4');  // version 4, random
    EXPECT_NE(std::u16string(u"89ab").find(id[20]), std::u16string::npos);  // the standard variant
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(BcdEditForms, IdentifierForms) {
  struct Case {
    const char16_t* text;
    bool form;
    bool wellFormed;
  };
  const Case cases[] = {
      {u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}", true, true},
      {u"{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}", true, true},
      {u"{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}", true, false},
      {u"{9dea862c-5cdd-4e70-acc1-f32b344d4795 ", false, false},
      {u"{9dea862c-5cdd-4e70-acc1-f32b344d479}", false, false},   // 37 characters
      {u"{9dea862c-5cdd-4e70-acc1-f32b344&calc}", true, false},
      {u"{9dea862c-5cdd-4e70-acc1 f32b344d4795}", false, false},
      {u"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.text));
    EXPECT_EQ(BCDEdit::IsEntryId(c.text), c.form);
    EXPECT_EQ(bootconfig::IsWellFormedEntryId(c.text), c.wellFormed);
  }
}

TEST_F(BcdEditTest, TheFirstBracedTextOfTheOutputIsTheIdentifier) {
  SetUpMachine(6, 1);
  struct Case {
    const char* output;
    const char16_t* id;
  };
  const Case cases[] = {
      {"The entry {5189b25c-5558-4bf2-bca4-289b11bd29e2} was successfully created.\r\n",
       u"{5189b25c-5558-4bf2-bca4-289b11bd29e2}"},
      {"{ only", u""},
      {"} before {", u""},
      {"{a}{b}", u"{a}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    BCDEdit editor(P(), false);
    editor.OnOutput(c.output);
    EXPECT_EQ(editor.ParseEntryId(), c.id);
  }
}

TEST_F(BcdEditTest, TheToolStandInAnswersAsTheRealToolDoes) {
  SetUpMachine(6, 1);
  std::uint32_t code = 0;
  const std::string created = Tool(u"-create /d \"MS-DOS\" /application BOOTSECTOR", &code);
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(created.rfind("The entry {", 0), 0u) << created;
  const std::string id = created.substr(10, 38);
  EXPECT_EQ(created.substr(48), " was successfully created.\r\n");
  EXPECT_EQ(Tool(u"-set " + U16(id) + u" path \"\\a b\\LoadQB.bin\"", &code),
            "The operation completed successfully.\r\n");
  const std::string listing = Tool(u"/enum " + U16(id), &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(listing.substr(listing.find('{'), 38), id);
  EXPECT_NE(listing.find("path                    \\a b\\LoadQB.bin\r\n"), std::string::npos)
      << listing;

  struct Case {
    const char* name;
    std::u16string arguments;
  };
  const Case failures[] = {
      {"no command", u""},
      {"unknown command", u"/list"},
      {"unknown application kind", u"-create /d \"X\" /application OSLOADER"},
      {"missing description", u"-create /application BOOTSECTOR"},
      {"unknown entry", u"/enum {00000000-0000-0000-0000-000000000000}"},
      {"not an identifier", u"/delete {00000000-0000-0000-0000-00000000000g}"},
      {"unknown element", u"-set " + U16(id) + u" description x"},
      {"device that is no partition", u"-set " + U16(id) + u" device boot"},
      {"sequence without /addfirst", u"-bootsequence " + U16(id)},
      {"extra argument", u"/delete " + U16(id) + u" /f"},
  };
  const std::string store = ReadFile(u"C:\\WINDOWS\\system32\\bcdstore.txt");
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const std::string text = Tool(c.arguments, &code);
    EXPECT_EQ(code, 1u);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("successfully"), std::string::npos);
    EXPECT_EQ(ReadFile(u"C:\\WINDOWS\\system32\\bcdstore.txt"), store);
  }
}

TEST_F(BcdEditTest, TheToolStandInListsByTheRealToolsEnumForms) {
  SetUpMachine(6, 1);
  std::uint32_t code = 0;
  const std::string created = Tool(u"-create /d \"MS-DOS\" /application BOOTSECTOR", &code);
  ASSERT_EQ(code, 0u) << created;
  const std::string id = created.substr(10, 38);
  // The titles of the listed entries, in order, and the identifiers.
  auto titles = [](const std::string& listing) {
    std::vector<std::string> found;
    for (std::size_t at = listing.find("\r\n-"); at != std::string::npos;
         at = listing.find("\r\n-", at + 3)) {
      const std::size_t start = listing.rfind("\r\n", at - 1) + 2;
      found.push_back(listing.substr(start, at - start));
    }
    return found;
  };
  struct Case {
    std::u16string arguments;
    std::vector<std::string> titles;
    bool listsNewEntry;
  };
  const std::vector<std::string> managerAndLoader{"Windows Boot Manager", "Windows Boot Loader"};
  const Case cases[] = {
      {u"/enum", managerAndLoader, false},
      {u"/enum active", managerAndLoader, false},
      {u"-enum ALL", {"Windows Boot Manager", "Windows Boot Loader", "Real-mode Boot Sector"}, true},
      {u"/enum {bootmgr}", {"Windows Boot Manager"}, false},
      {u"/enum bootmgr", {"Windows Boot Manager"}, false},
      {u"/enum osloader", {"Windows Boot Loader"}, false},
      {u"/enum " + U16(id), {"Real-mode Boot Sector"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.arguments));
    const std::string listing = Tool(c.arguments, &code);
    EXPECT_EQ(code, 0u) << listing;
    EXPECT_EQ(titles(listing), c.titles) << listing;
    EXPECT_EQ(listing.find(id) != std::string::npos, c.listsNewEntry) << listing;
    if (c.titles.front() == "Windows Boot Manager") {
      EXPECT_NE(listing.find("identifier              {bootmgr}\r\n"), std::string::npos) << listing;
    }
  }
  EXPECT_EQ(Tool(u"/enum nothing", &code),
            "The parameter is incorrect.\r\nRun \"bcdedit /?\" for command line assistance.\r\n");
  EXPECT_EQ(code, 1u);
}

TEST_F(BcdEditTest, ACallerThatIsNotElevatedIsDeniedEveryCommand) {
  sim::Knobs knobs;
  knobs.administrator = false;
  CreateMachine(knobs);
  {
    sim::BcdStore created(P().files(), P().handles());
    ASSERT_EQ(created.Open(), 0u);
  }
  const std::string store = ReadFile(u"C:\\WINDOWS\\system32\\bcdstore.txt");
  for (const std::u16string arguments :
       {u"/enum", u"/enum all", u"/enum {bootmgr}", u"/export C:\\copy.bcd",
        u"-create /d \"MS-DOS\" /application BOOTSECTOR",
        u"/delete {9dea862c-5cdd-4e70-acc1-f32b344d4795}"}) {
    SCOPED_TRACE(U8(arguments));
    std::uint32_t code = 0;
    EXPECT_EQ(Tool(arguments, &code),
              "The boot configuration data store could not be opened.\r\nAccess is denied.\r\n");
    EXPECT_EQ(code, 1u);
  }
  EXPECT_EQ(ReadFile(u"C:\\WINDOWS\\system32\\bcdstore.txt"), store);
  EXPECT_FALSE(Exists(u"C:\\copy.bcd"));
  // The installer's route through the tool fails as on Windows.
  BCDEdit editor(P(), false);
  EXPECT_FALSE(editor.CreateEntry(kLoaderPath));
  EXPECT_NE(editor.output().find(u"Access is denied."), std::u16string::npos) << U8(editor.output());
  EXPECT_EQ(ReadFile(u"C:\\WINDOWS\\system32\\bcdstore.txt"), store);
}

TEST_F(BcdEditTest, TheToolsListingReachesTheRunnerWholeInChunks) {
  SetUpMachine(6, 1);
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) Tool(u"-create /d \"MS-DOS\" /application BOOTSECTOR", &code);
  const std::string expected = Tool(u"/enum all", &code);
  ASSERT_GT(expected.size(), 3 * 255u);
  // The program on the machine, as the runner meets it.
  BCDEdit editor(P(), false);
  ASSERT_TRUE(editor.RunTool(u" /enum all"));
  EXPECT_EQ(U8(editor.output()), expected + "\r\n<TEST INFO>: Child process ended\r\n");
}

}  // namespace
}  // namespace qb::testing
