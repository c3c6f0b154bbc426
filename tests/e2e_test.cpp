// The whole update, one simulated machine per case: the launcher run
// silently from a working folder on C:, the restart booted in QEMU through
// the boot entry the installer made, the next Windows start with the real
// uninstaller, and the machine checked to be clean; and the failures that
// must leave the machine as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/case.h"
#include "testbed/qemu/boot_chain.h"
#include "testbed/qemu/disk_image.h"
#include "testbed/support/scratch.h"
#include "common/profile.h"
#include "qb/codepage.h"
#include "tests/e2e_machine.h"

namespace qb::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kProduct[] = "HD Vaultmark Update";
const std::u16string kLoaderPath = std::u16string(kInstallFolder).substr(2) + u"\\LoadQB.bin";

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() : scratch_(qb::testing::ScratchFolder(QB_TEST_BINARY_DIR)), m_(scratch_) {}

  void SetUp() override {
    for (const char* program : {"machine", "launcher", "setup", "unins"}) {
      ASSERT_TRUE(fs::exists(fs::path(QB_PROGRAM_DIR) / program)) << program << " is not built";
    }
  }

  void CreateMachine(const std::vector<std::string>& options) {
    ProgramRun created = m_.Create(options);
    ASSERT_EQ(created.status, 0) << created.output;
  }

  // The launcher's silent run, which must install. False when it did not
  // (the test has failed).
  bool Install() {
    ProgramRun run = m_.RunLauncher();
    const std::string log = QbLog();
    // A silent run without the restart switch ends with 3010, "reboot required".
    EXPECT_EQ(run.ExitCode(), 3010u) << run.output << "\nqb.log: " << log;
    // The launcher carries this build's installer, not a test stand-in.
    auto setup = m_.Read(std::u16string(kWorkFolder) + u"\\Setup.exe");
    EXPECT_TRUE(setup && *setup == bootharness::ReadFile(fs::path(QB_PROGRAM_DIR) / "setup"))
        << "Setup.exe is no real installer";
    EXPECT_NE(log.find("Success."), std::string::npos) << log;
    return !HasFailure();
  }

  std::string QbLog() {
    auto bytes = m_.Read(std::u16string(kWorkFolder) + u"\\qb.log");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
  }

  // `machine boot` up to the restart into Windows and the next start; the
  // uninstaller must have run there with exit code 0.
  ProgramRun BootAndNextStart() {
    ProgramRun boot = m_.Boot();
    EXPECT_EQ(boot.status, 0) << boot.output;
    EXPECT_EQ(Count(m_.Serial(), "Stand-in boot manager: no one-time boot entry; Windows starts now."), 1)
        << m_.Serial();
    // The tests' image restarts after 1 second (the shipped one after 30).
    const std::string transcript = m_.Transcript();
    EXPECT_EQ(Count(transcript, "The system will restart after 1 second....\n"), 1) << boot.output;
    EXPECT_EQ(Count(boot.output, "| The system will restart after 1 second...."), 1) << boot.output;
    // The clean-up service runs before the logon and leaves the RunOnce
    // value nothing to do.
    EXPECT_EQ(Count(boot.output, "next start: service QB Uninstall HD Vaultmark Update (as SYSTEM)"), 1)
        << boot.output;
    EXPECT_NE(boot.output.find("next start:   stopped, exit code 0"), std::string::npos) << boot.output;
    EXPECT_EQ(Count(boot.output, "next start: RunOnce"), 0) << boot.output;
    return boot;
  }

  // After the uninstaller: the install folder, its registration and the
  // boot entry are gone; the uninstaller's own copy goes at the restart
  // after that one.
  void ExpectCleanAfterSecondRestart(const std::u16string& copyFolder) {
    EXPECT_FALSE(m_.Exists(kInstallFolder));
    EXPECT_FALSE(m_.Exists(u"C:\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin"));
    for (const auto& key : {std::u16string(kRunOnceKey), u"SOFTWARE\\Wow6432Node\\" + std::u16string(kRunOnceKey).substr(9)}) {
      EXPECT_TRUE(m_.Values(key).empty()) << Utf8(key);
    }
    for (const auto& o : m_.BcdObjects()) {
      EXPECT_TRUE(o.type != sim::kBcdBootSector && o.type != sim::kBcdStartup) << Utf8(o.id) << " is left";
    }
    EXPECT_TRUE(m_.BootSequence().empty());
    EXPECT_TRUE(sim::ReadServices(m_.dir()).empty()) << "the clean-up service is left";

    std::vector<std::u16string> copies = m_.List(copyFolder);
    ASSERT_EQ(copies.size(), 1u) << "the uninstaller's copy waits for the restart";
    const std::u16string copy = copyFolder + u"\\" + copies.front();
    auto pending = sim::ReadDelayedDeletions(m_.dir());
    EXPECT_NE(std::find(pending.begin(), pending.end(), copy), pending.end()) << Utf8(copy);

    ProgramRun again = m_.Boot();
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("Windows starts"), std::string::npos) << again.output;
    EXPECT_FALSE(m_.Exists(copy)) << Utf8(copy);
    EXPECT_TRUE(sim::ReadDelayedDeletions(m_.dir()).empty());
  }

  const sim::BcdObject* OurEntry(const std::vector<sim::BcdObject>& objects) {
    for (const auto& o : objects) {
      if (o.type == sim::kBcdBootSector || o.type == sim::kBcdStartup) return &o;
    }
    return nullptr;
  }

  fs::path scratch_;
  E2eMachine m_;
};

TEST_F(EndToEnd, WindowsXpThroughBootIni) {
  // C: keeps owners and access lists, as the NTFS of most XP machines does:
  // there an administrator's new folders are the administrator's own.
  CreateMachine({"--windows", "5.1", "--access-lists"});
  ASSERT_TRUE(m_.HasDisk()) << m_.disk() << " is missing: machine create made no disk";
  const std::u16string bootIni = u"C:\\boot.ini";
  const auto attributes = m_.Attributes(bootIni);
  ASSERT_TRUE(attributes);
  const std::string firstLine = ProfileFile(*m_.Read(bootIni)).ReadSection("operating systems").front();
  const std::string windowsKey = firstLine.substr(0, firstLine.find('='));
  if (!Install()) return;

  const std::string key = "C:\\KitRoot\\QB\\HDVAUL~1\\LoadQB.bin";
  const std::string value = std::string(kProduct) + ". If you powered on after DOS update, select OS above.";
  {
    ProfileFile ini(*m_.Read(bootIni));
    EXPECT_EQ(ini.Find("operating systems", key), value);
    // Profile keys compare without case; the short form may spell the
    // folders in upper case.
    auto defaultKey = ini.Find("boot loader", "default");
    ASSERT_TRUE(defaultKey);
    EXPECT_TRUE(EqualsIgnoreAsciiCase(*defaultKey, key)) << *defaultKey;
    EXPECT_GE(ini.GetUnsigned("boot loader", "timeout", 0), 30u);
    EXPECT_EQ(m_.Attributes(bootIni), attributes) << "boot.ini keeps its attributes";
  }
  EXPECT_TRUE(m_.Exists(std::u16string(kInstallFolder) + u"\\KD60814.ima"));
  EXPECT_FALSE(m_.HasKey(kRecordKey)) << "boot.ini installations keep no entry record";
  const std::u16string copyFolder = u"C:\\Documents and Settings\\All Users\\Application Data\\Norvane\\QB";
  ASSERT_EQ(m_.List(copyFolder).size(), 1u);
  auto values = m_.Values(kRunOnceKey);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_NE(Utf8(RegSzText(values[0].data)).find(Utf8(copyFolder)), std::string::npos)
      << Utf8(RegSzText(values[0].data));

  ProgramRun boot = BootAndNextStart();
  EXPECT_NE(boot.output.find("timeout 30 s (the menu would wait that long; not waited for here)"),
            std::string::npos) << boot.output;
  EXPECT_EQ(Count(m_.Serial(), "Stand-in boot manager: starting " + value.substr(0, 63)), 1) << m_.Serial();
  EXPECT_EQ(Count(m_.Transcript(), "Starting virtual drive A:."), 1) << m_.Transcript();

  // The uninstaller ran from the folder with blanks in its name.
  {
    ProfileFile ini(*m_.Read(bootIni));
    EXPECT_EQ(ini.Find("operating systems", key), std::nullopt);
    EXPECT_EQ(ini.Find("boot loader", "default"), windowsKey);
    EXPECT_EQ(ini.GetUnsigned("boot loader", "timeout", 0), 30u) << "the time-out is not set back";
    EXPECT_EQ(m_.Attributes(bootIni), attributes);
  }
  ExpectCleanAfterSecondRestart(copyFolder);

  // The uninstaller's folders stay, and the next update installs in them.
  const std::u16string vendorFolder = copyFolder.substr(0, copyFolder.rfind(u'\\'));
  for (const std::u16string& folder : {vendorFolder, copyFolder}) {
    const sim::FolderSecurity security = sim::ReadFolderSecurity(m_.dir(), folder);
    EXPECT_EQ(security.owner, kSidAdministrators) << Utf8(folder);
    EXPECT_TRUE(security.isProtected) << Utf8(folder);
  }
  if (!Install()) return;
  EXPECT_EQ(ProfileFile(*m_.Read(bootIni)).Find("operating systems", key), value);
  EXPECT_EQ(m_.List(copyFolder).size(), 1u);
  for (const std::u16string& folder : {std::u16string(u"C:\\KitRoot"), std::u16string(u"C:\\KitRoot\\QB"),
                                       std::u16string(kInstallFolder), vendorFolder, copyFolder}) {
    const sim::FolderSecurity security = sim::ReadFolderSecurity(m_.dir(), folder);
    EXPECT_EQ(security.owner, kSidAdministrators) << Utf8(folder);
    EXPECT_TRUE(security.isProtected) << Utf8(folder);
  }
}

TEST_F(EndToEnd, Windows7ThroughTheBcdTool) {
  CreateMachine({"--windows", "6.1"});
  ASSERT_TRUE(m_.HasDisk()) << m_.disk() << " is missing: machine create made no disk";
  if (!Install()) return;

  auto objects = m_.BcdObjects();
  const sim::BcdObject* entry = OurEntry(objects);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, sim::kBcdBootSector);
  ASSERT_NE(entry->Find(sim::kBcdDescription), nullptr);
  EXPECT_EQ(entry->Find(sim::kBcdDescription)->text, u"MS-DOS");
  ASSERT_NE(entry->Find(sim::kBcdApplicationDevice), nullptr);
  EXPECT_EQ(entry->Find(sim::kBcdApplicationDevice)->text, u"partition=C:");
  ASSERT_NE(entry->Find(sim::kBcdApplicationPath), nullptr);
  EXPECT_EQ(entry->Find(sim::kBcdApplicationPath)->text, kLoaderPath);
  EXPECT_EQ(m_.BootSequence(), std::vector<std::u16string>{entry->id});
  EXPECT_EQ(m_.RegSz(kRecordKey, u"DOSEntryGuid"), entry->id);
  EXPECT_EQ(m_.Attributes(u"C:\\Backup.bcd"), 0x27u);
  EXPECT_TRUE(m_.Exists(std::u16string(kInstallFolder) + u"\\KD60814v.ima"));

  BootAndNextStart();
  EXPECT_EQ(Count(m_.Serial(), "Stand-in boot manager: starting MS-DOS\r\n"), 1) << m_.Serial();
  // The emulator's lines, then the stand-in's, each once and in order.
  const std::string transcript = m_.Transcript();
  const std::size_t drive = transcript.find("Starting virtual drive A:.");
  const std::size_t product = transcript.find(std::string("Starting ") + kProduct);
  const std::size_t standIn = transcript.find("Stand-in boot program");
  EXPECT_EQ(Count(transcript, "Starting virtual drive A:."), 1) << transcript;
  EXPECT_EQ(Count(transcript, "Stand-in boot program: this image"), 1) << transcript;
  ASSERT_NE(standIn, std::string::npos) << transcript;
  EXPECT_LT(drive, standIn) << transcript;
  EXPECT_LT(product, standIn) << transcript;
  EXPECT_EQ(Count(transcript, "AUTOEXEC.BAT, "), 1) << transcript;
  EXPECT_EQ(Count(transcript, "\n  cycle.exe 1\n"), 1) << transcript;

  EXPECT_FALSE(m_.HasKey(kRecordKey));
  EXPECT_TRUE(m_.Exists(u"C:\\Backup.bcd")) << "the backup of the store stays";
  ExpectCleanAfterSecondRestart(u"C:\\ProgramData\\Norvane\\QB");
}

TEST_F(EndToEnd, Windows7SixtyFourBitThroughWmi) {
  CreateMachine({"--windows", "6.1", "--wow64"});
  ASSERT_TRUE(m_.HasDisk()) << m_.disk() << " is missing: machine create made no disk";
  if (!Install()) return;

  auto objects = m_.BcdObjects();
  const sim::BcdObject* entry = OurEntry(objects);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, sim::kBcdBootSector);
  ASSERT_NE(entry->Find(sim::kBcdDescription), nullptr);
  EXPECT_EQ(entry->Find(sim::kBcdDescription)->text, u"My New Entry");
  ASSERT_NE(entry->Find(sim::kBcdPreferredLocale), nullptr);
  EXPECT_EQ(entry->Find(sim::kBcdPreferredLocale)->text, u"en-US");
  ASSERT_NE(entry->Find(sim::kBcdApplicationPath), nullptr);
  EXPECT_EQ(entry->Find(sim::kBcdApplicationPath)->text, kLoaderPath);
  EXPECT_EQ(m_.BootSequence(), std::vector<std::u16string>{entry->id});
  // The record lies in the 64-bit view, not in the 32-bit one.
  EXPECT_EQ(m_.RegSz(kRecordKey, u"DOSEntryGuid"), entry->id);
  EXPECT_FALSE(m_.HasKey(u"SOFTWARE\\Wow6432Node\\Norvane\\QB"));

  BootAndNextStart();
  EXPECT_EQ(Count(m_.Serial(), "Stand-in boot manager: starting My New Entry\r\n"), 1) << m_.Serial();
  EXPECT_FALSE(m_.HasKey(kRecordKey));
  ExpectCleanAfterSecondRestart(u"C:\\ProgramData\\Norvane\\QB");
}

TEST_F(EndToEnd, GermanMachineShowsGermanBootMessages) {
  CreateMachine({"--windows", "6.1", "--language", "0x0407"});
  ASSERT_TRUE(m_.HasDisk()) << m_.disk() << " is missing: machine create made no disk";
  if (!Install()) return;
  BootAndNextStart();
  std::string start, drive;
  ASSERT_TRUE(Utf16ToMultiByte(kCodePageUsOem, u"Virtuelles Laufwerk A: wird gestartet.", drive));
  ASSERT_TRUE(Utf16ToMultiByte(kCodePageUsOem, u"HD Vaultmark Update wird gestartet", start));
  const std::string transcript = m_.Transcript();
  EXPECT_EQ(Count(transcript, drive), 1) << transcript;
  EXPECT_EQ(Count(transcript, start), 1) << transcript;
  EXPECT_EQ(transcript.find("Starting virtual drive"), std::string::npos) << transcript;
  ExpectCleanAfterSecondRestart(u"C:\\ProgramData\\Norvane\\QB");
}

// The pre-flight checks stop the launcher before it writes anything but its
// log: the machine is as it was.
TEST_F(EndToEnd, RefusedMachinesAreLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"no administrator", {"--user"}, 100},
      {"on battery", {"--ac", "offline"}, 102},
      {"unsupported drive model", {"--drive-model", "ACME SPINNER 1000"}, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path scratch = scratch_ / c.name;
    fs::create_directories(scratch);
    E2eMachine m(scratch);
    ProgramRun created = m.Create(c.options);
    ASSERT_EQ(created.status, 0) << created.output;
    const Snapshot before = m.Take();
    ProgramRun run = m.RunLauncher();
    EXPECT_EQ(run.ExitCode(), c.code) << run.output;
    EXPECT_EQ(Lines(Compare(before, m.Take())), "");
    EXPECT_EQ(m.List(kWorkFolder), (std::vector<std::u16string>{u"StellixHDUpdate.exe",
                                                                 u"StellixVaultmarkInstallerLog.txt"}));
    EXPECT_TRUE(m.BootSequence().empty());
  }
}

// Free space left only in runs of 16 clusters: the launcher and its payload
// (over 100 MB in the host build) fit, the image can be copied, but it can
// never be made contiguous.
TEST_F(EndToEnd, FragmentedFullDiskFailsWithCodeSixAndCleansUp) {
  CreateMachine({"--windows", "6.1", "--disk-size", "1G", "--fragment", "--leave-free", "200M"});
  ASSERT_TRUE(m_.HasDisk()) << m_.disk() << " is missing: machine create made no disk";
  const Snapshot before = m_.Take();
  ProgramRun run = m_.RunLauncher();
  EXPECT_EQ(run.ExitCode(), 6u) << run.output << "\nqb.log: " << QbLog();
  EXPECT_NE(QbLog().find("6"), std::string::npos) << QbLog();
  // The clean-up deletes the uninstaller's copy but, as it is specified,
  // not the folders made for it; they must at least be empty.
  std::vector<std::string> changes = Compare(before, m_.Take());
  const std::u16string copyFolder = u"C:\\ProgramData\\Norvane\\QB";
  std::erase_if(changes, [&](const std::string& line) {
    return line == "new: C:\\ProgramData\\Norvane (attributes 16)" || line == "new: " + Utf8(copyFolder) + " (attributes 16)";
  });
  EXPECT_EQ(Lines(changes), "") << "cleaned up";
  EXPECT_TRUE(m_.List(copyFolder).empty());
  EXPECT_EQ(OurEntry(m_.BcdObjects()), nullptr);
  EXPECT_TRUE(m_.BootSequence().empty());
}

// A second run of the installer over an installation, told not to replace
// it, changes nothing.
TEST_F(EndToEnd, EarlierInstallationWithRemoveOldNoIsLeftAlone) {
  CreateMachine({"--windows", "6.1"});
  ASSERT_TRUE(m_.HasDisk()) << m_.disk() << " is missing: machine create made no disk";
  if (!Install()) return;
  const std::u16string ini = std::u16string(kWorkFolder) + u"\\Setup.ini";
  auto bytes = m_.Read(ini);
  ASSERT_TRUE(bytes);
  ProfileFile setup(*bytes);
  ASSERT_TRUE(setup.WriteString(u"silent", u"RemoveOld", u"No"));
  ASSERT_TRUE(m_.Write(ini, setup.Bytes()));
  const Snapshot before = m_.Take();
  const auto sequence = m_.BootSequence();

  ProgramRun run = m_.Machine("run", {"--cwd", Utf8(kWorkFolder), Utf8(kWorkFolder) + "\\Setup.exe", "-s"});
  EXPECT_EQ(run.ExitCode(), 0u) << run.output;
  EXPECT_EQ(Lines(Compare(before, m_.Take())), "");
  EXPECT_EQ(m_.BootSequence(), sequence);
}

}  // namespace
}  // namespace qb::e2e
