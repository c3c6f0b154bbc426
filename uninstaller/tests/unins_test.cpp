/*
 * Plays the uninstaller against simulated machines and checks its exit code and what is left on
 * the disk, in the registry, in the boot configuration and among the services. Install builds a
 * machine with a complete installation; a test then damages or changes one part and runs the
 * uninstaller, either in this process through RunHere or as a child process through
 * PlayNextWindowsStart. ExpectRemoved, ExpectUntouched and the Snapshot comparison state the
 * possible outcomes. Tests that loop over several machines call TearDown themselves before the
 * next Install.
 */
#include "uninstaller/unins.h"

#include "testbed/support/installed_loader.h"
#include "uninstaller/registration.h"

#include "bootchain/patch/patch_header.h"
#include "bootconfig/bcdedit.h"
#include "testbed/bcdtool/bcd_tool.h"
#include "bootconfig/boot_entry.h"
#include "bootconfig/tests/testing.h"
#include "testbed/sim/next_start.h"
#include "testbed/sim/state.h"

namespace qb::testing {
namespace {

using uninstaller::UninstallMain;

// Written and looked up without View(), unlike the RunOnce value, so writer and reader agree on
// the process's default registry view.
constexpr char16_t kUninstallKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HD Vaultmark Update";
constexpr char16_t kRunOnce[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr std::uint32_t kAllHidden =
    kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive;

// Selects the route by which the boot entry is made and removed: boot.ini for XP, the command-line
// tool for 32-bit Vista, WMI for 64-bit Vista.
enum class Generation { kXp, kVista32, kVista64 };

const char* Name(Generation g) {
  return g == Generation::kXp ? "XP" : g == Generation::kVista32 ? "Vista 32-bit" : "Vista 64-bit";
}

// A machine as the installer leaves it: the install folder with its files,
// the boot entry, the uninstaller's copy and its registration.
class UninstallerTest : public MachineTest {
 protected:
  // The ASSERT macros in here leave only this method, not the test that called it; a failed step
  // shows up as a failure, but the test body goes on.
  void Install(Generation generation) {
    // Set before anything else, because View() and the checks below depend on it.
    generation_ = generation;
    sim::Knobs knobs;
    // Gives version 5.1 for XP and 6.1 for the other two generations.
    knobs.majorVersion = generation == Generation::kXp ? 5 : 6;
    knobs.minorVersion = 1;
    knobs.wow64 = generation == Generation::kVista64;
    CreateMachine(knobs);
    MakeFolder(kInstallFolder);
    const std::u16string folder = kInstallFolder;
    // The three files carry different attributes on purpose, so that each removal has to cope with
    // read-only, hidden and system files.
    WriteFile(folder + u"\\LoadQB.bin", InstalledLoaderForTesting(), kFileAttributeReadOnly);
    WriteFile(folder + u"\\QuillDrv.bin", "emulator", kFileAttributeHidden | kFileAttributeSystem);
    WriteFile(folder + u"\\KD60814.ima", std::string(4096, 'I'), kAllHidden);

    FakeInstallation install(P(), kInstallFolder, kProductText);
    bool written = generation == Generation::kXp       ? bootconfig::AddBootIniEntry(install)
                   : generation == Generation::kVista32 ? bootconfig::AddBcdEntryByTool(install)
                                                        : bootconfig::AddBcdEntryByWmi(install);
    ASSERT_TRUE(written);
    // Read back from the record that adding the entry wrote, so that BootEntryPresent can look for
    // this very object in the store. The checks on XP go by the loader's file name instead.
    entryId_ = bootconfig::ReadEntryId(P().registry(), View());

    RegKey key;
    ASSERT_EQ(P().registry().CreateKey(kHkeyLocalMachine, kUninstallKey, kRegOptionNonVolatile,
                                       kKeySetValue, &key, nullptr),
              0u);
    P().registry().SetValue(key, u"DisplayName", kRegSz, RegSzBytes(kProductText));
    P().registry().CloseKey(key);

    std::u16string appData;
    ASSERT_EQ(P().files().GetCommonAppDataFolder(true, &appData), 0);
    MakeFolder(appData + u"\\Norvane\\QB");
    uninstaller_ = appData + u"\\Norvane\\QB\\unins042.exe";
    Put(QB_UNINS, uninstaller_);
    // The program is quoted because the application data path can contain spaces. The folder must
    // stay unquoted although it has spaces too: the uninstaller takes the whole rest of the line
    // as the folder, and quotes would become part of it and be refused.
    command_ = u"\"" + uninstaller_ + u"\" " + kInstallFolder;
    // The RunOnce value goes into the 64-bit view on 64-bit Windows, where RunOnceCommand looks
    // for it.
    ASSERT_EQ(P().registry().OpenKey(kHkeyLocalMachine, kRunOnce, kKeySetValue | View(), &key), 0u);
    P().registry().SetValue(key, kProductText, kRegSz, RegSzBytes(command_));
    P().registry().CloseKey(key);
    // The service gets exactly the text of the RunOnce value; tests compare both registrations
    // with command_.
    ASSERT_EQ(uninstaller::CreateCleanupService(P(), kProductText, command_), 0u);
  }

  // The machine's wait scale for the processes opened from now on.
  void SetWaitScale(double scale) {
    sim::MachineFolder(dir()).Update("machine.json",
                                     [scale](sim::Json& machine) { machine.set("wait_time_scale", sim::Json(scale)); });
  }

  bool ServiceRegistered() {
    for (const auto& service : sim::ReadServices(dir())) {
      // A service marked for deletion does not count as registered, though it may still be listed.
      if (service.name == u"QB Uninstall HD Vaultmark Update" && !service.deletePending) return true;
    }
    return false;
  }

  // What a run may change, for runs that must change nothing.
  struct Snapshot {
    std::vector<sim::RegistryKeyRecord> registry;
    std::vector<sim::ServiceRecord> services;
    std::vector<std::u16string> deletions;
    // Only the member that fits the machine's generation is filled; the other stays empty on both
    // sides and compares equal.
    std::string bootIni;
    std::string store;
  };
  Snapshot Take() {
    Snapshot snapshot{sim::ReadRegistry(dir()), sim::ReadServices(dir()),
                      sim::ReadDelayedDeletions(dir()), {}, {}};
    if (generation_ == Generation::kXp) {
      snapshot.bootIni = ReadFile(u"c:\\boot.ini");
    } else {
      // The store is reduced to its objects' identifiers in their order, so an added or removed
      // object changes the text.
      for (const auto& o : StoreObjects()) snapshot.store += U8(o.id) + ";";
    }
    return snapshot;
  }
  // Takes a second snapshot now and compares it with the earlier one, so the earlier one must come
  // from the same machine, after the test's own changes and before the run.
  void ExpectSame(const Snapshot& before) {
    const Snapshot after = Take();
    EXPECT_TRUE(after.registry == before.registry) << "the registry changed";
    EXPECT_EQ(after.services.size(), before.services.size());
    EXPECT_EQ(after.deletions, before.deletions);
    EXPECT_EQ(after.bootIni, before.bootIni);
    EXPECT_EQ(after.store, before.store);
  }

  // The flag to add to the access rights when opening keys, so that on 64-bit Windows the 64-bit
  // view is reached; zero elsewhere.
  std::uint32_t View() const { return generation_ == Generation::kVista64 ? kKeyWow64_64Key : 0; }

  // The uninstaller in this process, as the program it would be.
  std::uint32_t RunHere(const std::u16string& commandLine) {
    // The platform is opened under the installed uninstaller's path, so the code under test sees
    // itself running from there. The command line goes to both the platform and UninstallMain and
    // has to be the same text.
    auto platform = OpenAs(uninstaller_, commandLine);
    return UninstallMain(commandLine, *platform);
  }

  bool UninstallKeyExists() {
    RegKey key;
    // An error of any kind when opening reads as a missing key.
    if (P().registry().OpenKey(kHkeyLocalMachine, kUninstallKey, kKeyRead, &key)) return false;
    P().registry().CloseKey(key);
    return true;
  }

  bool BootEntryPresent() {
    if (generation_ == Generation::kXp) {
      // The loader's file name is enough here, whether it stands in the menu line or in the
      // default line, so true means that either one is left.
      return ReadFile(u"c:\\boot.ini").find("LoadQB.bin") != std::string::npos;
    }
    for (const auto& o : StoreObjects()) {
      if (o.id == entryId_) return true;
    }
    return false;
  }

  bool RecordPresent() { return !bootconfig::ReadEntryId(P().registry(), View()).empty(); }

  // Leaves the service and the RunOnce value out, because one caller has deleted the service
  // beforehand; tests that need them checked add ServiceRegistered, RunOnceCommand or a snapshot.
  void ExpectUntouched() {
    EXPECT_TRUE(BootEntryPresent());
    if (generation_ != Generation::kXp) {
      EXPECT_TRUE(RecordPresent());
    }
    EXPECT_TRUE(UninstallKeyExists());
    EXPECT_TRUE(Exists(std::u16string(kInstallFolder) + u"\\KD60814.ima"));
    EXPECT_TRUE(sim::ReadDelayedDeletions(dir()).empty());
  }

  // The full end state of a successful removal. It does not look at the RunOnce value, which a run
  // started by hand may meet in another state than one started by Windows; tests that care ask
  // RunOnceCommand.
  void ExpectRemoved() {
    EXPECT_FALSE(BootEntryPresent());
    if (generation_ != Generation::kXp) {
      EXPECT_FALSE(RecordPresent());
      // The one-time boot sequence must not go on naming the removed entry.
      EXPECT_EQ(BootSequenceFirst(), u"");
    } else {
      // On XP the default must point at Windows again, since it would otherwise name a line that
      // is gone.
      EXPECT_NE(ReadFile(u"c:\\boot.ini").find("default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"),
                std::string::npos);
    }
    EXPECT_FALSE(UninstallKeyExists());
    EXPECT_FALSE(Exists(kInstallFolder));
    // The parent folders go as well once nothing is left in them.
    EXPECT_FALSE(Exists(u"C:\\KitRoot"));
    // A running program cannot delete its own file, so the uninstaller is left to the following
    // start, and it is the only file that may be.
    EXPECT_EQ(sim::ReadDelayedDeletions(dir()), std::vector<std::u16string>{uninstaller_});
    EXPECT_FALSE(ServiceRegistered());
    // Stricter than the line before: a service that is merely marked for deletion is still in this
    // list and fails the test.
    EXPECT_TRUE(sim::ReadServices(dir()).empty()) << "the clean-up service is left";
  }

  Generation generation_ = Generation::kXp;
  std::u16string entryId_;
  std::u16string uninstaller_;
  // The exact text of both registrations, and the command line for runs by hand.
  std::u16string command_;
};

// The RunOnce value named by the product text in the registration's view,
// or nothing.
std::u16string RunOnceCommand(Registry& registry, std::uint32_t view) {
  RegKey key;
  // The empty text stands for a key that cannot be opened as well as for a value that cannot be
  // read.
  if (registry.OpenKey(kHkeyLocalMachine, kRunOnce, kKeyRead | view, &key)) return {};
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  const WinError error = registry.QueryValue(key, u"HD Vaultmark Update", &type, &data, 1024);
  registry.CloseKey(key);
  return error ? std::u16string() : RegSzText(data);
}

TEST_F(UninstallerTest, TheNextStartRemovesTheInstallation) {
  // The uninstaller runs as the next start runs it: a child process of the
  // machine, started by the service manager as SYSTEM before anyone logs
  // on, whoever logs on afterwards; the RunOnce value it leaves nothing for.
  struct Case {
    Generation generation;
    sim::Logon logon;
  };
  const Case cases[] = {
      {Generation::kXp, sim::Logon::kNone},         {Generation::kXp, sim::Logon::kStandardUser},
      {Generation::kVista32, sim::Logon::kNone},    {Generation::kVista32, sim::Logon::kAdministrator},
      {Generation::kVista64, sim::Logon::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.generation)) + ", logon " + std::to_string(static_cast<int>(c.logon)));
    Install(c.generation);
    sim::NextStartReport report;
    // Plays one whole start: the services first, then the given logon. An empty result means that
    // the simulation itself worked; what the programs did is in the report.
    ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report, {}, c.logon), "");
    ASSERT_EQ(report.services.size(), 1u);
    EXPECT_EQ(report.services[0].command, command_);
    EXPECT_TRUE(report.services[0].connected);
    EXPECT_EQ(report.services[0].failure, 0u);
    EXPECT_EQ(report.services[0].serviceExitCode, 0u);
    // The service has done the work before the logon and taken the RunOnce value away, so even an
    // administrator's logon finds nothing to run.
    EXPECT_TRUE(report.runOnce.empty()) << "the logon found the RunOnce value still there";
    ExpectRemoved();
    EXPECT_EQ(RunOnceCommand(P().registry(), View()), u"");
    // The start after that deletes the uninstaller itself.
    ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report, {}, c.logon), "");
    EXPECT_EQ(report.deleted, std::vector<std::u16string>{uninstaller_});
    EXPECT_TRUE(report.services.empty());
    EXPECT_FALSE(Exists(uninstaller_));
    // Clears this machine for the next case. GoogleTest calls TearDown once more after the body,
    // so it has to bear a second call after the last round.
    TearDown();
  }
}

TEST_F(UninstallerTest, AnAdministratorsLogonAloneStillRemovesTheInstallation) {
  // Where the service could not run (deleted by an administrator, say), the
  // RunOnce value does the work at the next administrator's logon, and a
  // standard user's logon leaves it for then.
  Install(Generation::kVista32);
  // Without a command the service is deleted whatever it runs.
  ASSERT_TRUE(uninstaller::DeleteCleanupService(P(), kProductText));
  sim::NextStartReport report;
  ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report, {}, sim::Logon::kStandardUser), "");
  // A standard user's logon neither runs the value nor uses it up, as the next line confirms.
  EXPECT_TRUE(report.runOnce.empty());
  EXPECT_EQ(RunOnceCommand(P().registry(), View()), command_);
  ExpectUntouched();
  // Without the logon argument the start ends in a logon that does run RunOnce commands, unlike
  // the one above.
  ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report), "");
  ASSERT_EQ(report.runOnce.size(), 1u);
  EXPECT_EQ(report.runOnce[0].exitCode, 0u);
  ExpectRemoved();
}

TEST_F(UninstallerTest, On64BitWindowsTheWmiRouteRemovesTheRecordInThe64BitView) {
  Install(Generation::kVista64);
  // Checked before the run, so that the missing key afterwards proves a removal and not a key that
  // was never there.
  EXPECT_TRUE(RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
  ::testing::internal::CaptureStdout();
  const std::uint32_t code = RunHere(command_);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0u);
  // The line is part of the trace that goes to standard output, which is why the output is
  // captured around the run.
  EXPECT_NE(trace.find("Deleted Real Mode Boot Sector...\n"), std::string::npos) << trace;
  ExpectRemoved();
  EXPECT_FALSE(RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
  // The 32-bit view is checked too, so a record cannot have been moved or written there instead.
  EXPECT_FALSE(RegistryKeyExists(u"SOFTWARE\\Wow6432Node\\Norvane\\QB"));
}

TEST_F(UninstallerTest, ASecondRunEndsWith1AndChangesNothing) {
  // The second of the two registrations, or a second run by hand: the
  // folder has gone, so on Windows XP the boot.ini line can no longer be
  // named (by the folder's short name) and on Vista and later the record
  // is gone.
  for (Generation g : {Generation::kXp, Generation::kVista32, Generation::kVista64}) {
    SCOPED_TRACE(Name(g));
    Install(g);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(RunHere(command_), 0u);
    // Taken between the two runs: the first one's changes are wanted, the second must add none.
    const Snapshot before = Take();
    EXPECT_EQ(RunHere(command_), 1u);
    ::testing::internal::GetCapturedStdout();
    ExpectSame(before);
    TearDown();
  }
}

TEST_F(UninstallerTest, AFolderThatHoldsNoInstallationIsLeftAlone) {
  // Each is a folder under C:\KitRoot\QB that this program did not install:
  // its files, the installation beside it and every registration stay.
  const std::u16string other = u"C:\\KitRoot\\QB\\Other";
  // The same loader with its first sector set back to 0, the state before an installer has patched
  // in where the image lies.
  std::string unpatched = InstalledLoaderForTesting();
  bootpatch::HeaderWriter(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(unpatched.data()),
                                                  unpatched.size()))
      .SetFirstSector(0);
  struct Case {
    const char* name;
    std::string loader;  // empty: none
  };
  // Each loader differs from an installed one in a single respect. The second is 510 filler bytes
  // and the two signature bytes, 512 in all, so it is a formally valid boot sector; the last is an
  // installed loader that is one byte too long.
  const Case cases[] = {
      {"someone's files", ""},
      {"a boot sector that is not the loader", std::string(510, 'L') + "\x55\xAA"},
      {"the loader never patched", unpatched},
      {"the loader and more", InstalledLoaderForTesting() + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(Generation::kVista32);
    MakeFolder(other);
    WriteFile(other + u"\\notes.txt", "mine");
    if (!c.loader.empty()) WriteFile(other + u"\\LoadQB.bin", c.loader);
    const Snapshot before = Take();
    // The command differs from the registered one only in its folder, so the refusal with 3 rests
    // on what that folder holds.
    EXPECT_EQ(RunHere(u"\"" + uninstaller_ + u"\" " + other), 3u);
    ExpectSame(before);
    EXPECT_EQ(ReadFile(other + u"\\notes.txt"), "mine");
    ExpectUntouched();
    EXPECT_TRUE(ServiceRegistered());
    TearDown();
  }
}

TEST_F(UninstallerTest, AnEntryRemovedByHandIsNoFailure) {
  Install(Generation::kVista32);
  std::string out, err;
  // Deletes the entry from the store only. The record in the registry still names it, so the
  // uninstaller asks for the removal of something that is no longer there and must still end with
  // 0.
  ASSERT_EQ(bcdtool::RunBcdTool(u"bcdedit /delete " + entryId_, P(), &out, &err), 0u);
  EXPECT_EQ(RunHere(command_), 0u);
  ExpectRemoved();
}

TEST_F(UninstallerTest, AStoreThatDoesNotAnswerKeepsEverythingForTheNextLogon) {
  // The ways in which the store can be out of reach: a tool that answers with an error, no tool at
  // all, or no connection to WMI.
  enum class Break { kToolRefuses, kToolMissing, kWmiUnreachable };
  // How the uninstaller is started: by Windows through its registrations, by the user with the
  // registered command, or by the user from a copy in another folder.
  enum class Start { kNextStart, kByHand, kCopyByHand };
  struct Case {
    const char* name;
    Generation generation;
    Break how;
    // Registered in the list of installed programs instead of for the next
    // start.
    bool listed;
    Start start;
  };
  const Case cases[] = {
      {"the tool cannot open the store", Generation::kVista32, Break::kToolRefuses, false,
       Start::kNextStart},
      {"the tool is missing", Generation::kVista32, Break::kToolMissing, false, Start::kNextStart},
      {"the tool cannot open the store, listed program", Generation::kVista32,
       Break::kToolRefuses, true, Start::kByHand},
      // The retry is the registered command, never the program that runs:
      // a copy in a folder users can change must not become an
      // administrator's logon command.
      {"the tool cannot open the store, a copy run by hand", Generation::kVista32,
       Break::kToolRefuses, false, Start::kCopyByHand},
      {"WMI cannot be reached", Generation::kVista64, Break::kWmiUnreachable, false, Start::kByHand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.generation);
    // The installer writes one registration only.
    if (c.listed) {
      RegKey key;
      ASSERT_EQ(P().registry().OpenKey(kHkeyLocalMachine, kRunOnce, kKeySetValue | View(), &key), 0u);
      P().registry().DeleteValue(key, kProductText);
      P().registry().CloseKey(key);
      ASSERT_TRUE(uninstaller::DeleteCleanupService(P(), kProductText));
    } else {
      ASSERT_EQ(P().registry().DeleteKey(kHkeyLocalMachine, kUninstallKey, 0), 0u);
    }
    std::u16string system;
    ASSERT_EQ(P().files().GetSystemDirectory(&system), 0u);
    const std::u16string tool = system + u"\\BCDEdit.exe";
    if (c.how == Break::kToolRefuses) Put(QB_FAILING_BCD_TOOL, tool);
    if (c.how == Break::kToolMissing) {
      ASSERT_EQ(P().files().DeleteFile(tool), 0u);
    }

    std::uint32_t code = 0;
    if (c.how == Break::kWmiUnreachable) {
      sim::ProcessStart start;
      start.programPath = uninstaller_;
      start.commandLine = command_;
      // Wraps the platform of a normally opened machine, so only WMI fails in this run while
      // files, registry and services work as usual.
      UnreachableWmiPlatform platform(sim::OpenMachine(dir(), start));
      ::testing::internal::CaptureStdout();
      code = UninstallMain(command_, platform);
      ::testing::internal::GetCapturedStdout();
    } else if (c.start == Start::kByHand) {
      // The user starts the listed command.
      code = RunHere(command_);
    } else if (c.start == Start::kCopyByHand) {
      MakeFolder(u"C:\\Temp");
      Put(QB_UNINS, u"C:\\Temp\\unins.exe");
      // The path of the copy has no space and needs no quotes; the folder follows as in the
      // registered command.
      const std::u16string copy = std::u16string(u"C:\\Temp\\unins.exe ") + kInstallFolder;
      auto platform = OpenAs(u"C:\\Temp\\unins.exe", copy);
      code = UninstallMain(copy, *platform);
    } else {
      // The service fails first, then the logon's run of the RunOnce value
      // that the service registered again.
      sim::NextStartReport report;
      ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report), "");
      ASSERT_EQ(report.services.size(), 1u);
      // The two values differ: failure is about starting the service at all, serviceExitCode is
      // what the uninstaller returned. Here it ran properly and reported 1.
      EXPECT_EQ(report.services[0].failure, 0u);
      EXPECT_EQ(report.services[0].serviceExitCode, 1u);
      ASSERT_EQ(report.runOnce.size(), 1u);
      EXPECT_EQ(report.runOnce[0].command, command_);
      // The logon's run came last, so its code is the one compared below.
      code = report.runOnce[0].exitCode;
    }
    EXPECT_EQ(code, 1u);
    // A failed run keeps the registrations it found and adds none: a listed program gets no
    // service and, as checked further down, no RunOnce value.
    EXPECT_EQ(ServiceRegistered(), !c.listed);
    EXPECT_TRUE(BootEntryPresent());
    // The entry stays first in the boot sequence, because nothing may be half undone while the
    // store is out of reach.
    EXPECT_EQ(BootSequenceFirst(), entryId_);
    EXPECT_TRUE(RecordPresent());
    for (const char16_t* file : {u"\\LoadQB.bin", u"\\QuillDrv.bin", u"\\KD60814.ima"}) {
      EXPECT_TRUE(Exists(kInstallFolder + std::u16string(file)));
    }
    EXPECT_TRUE(Exists(uninstaller_));
    EXPECT_TRUE(sim::ReadDelayedDeletions(dir()).empty());
    EXPECT_EQ(UninstallKeyExists(), c.listed);
    // Also for the copy run by hand the value holds the installed uninstaller's command, not the
    // path under C:\Temp.
    EXPECT_EQ(RunOnceCommand(P().registry(), View()), c.listed ? u"" : command_);

    // Once the store answers again, the next start removes everything
    // before anyone logs on.
    if (c.how != Break::kWmiUnreachable && !c.listed) {
      // Puts the working tool at the same path, over the refusing one or into the empty place.
      Put(QB_PROGRAM_DIR "/bcdedit", tool);
      sim::NextStartReport report;
      ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report, {}, sim::Logon::kNone), "");
      ASSERT_EQ(report.services.size(), 1u);
      EXPECT_EQ(report.services[0].command, command_);
      EXPECT_EQ(report.services[0].serviceExitCode, 0u);
      ExpectRemoved();
      EXPECT_EQ(RunOnceCommand(P().registry(), View()), u"");
    }
    TearDown();
  }
}

TEST_F(UninstallerTest, ABootIniLineRemovedByHandIsNoFailure) {
  Install(Generation::kXp);
  ASSERT_EQ(P().registry().DeleteKey(kHkeyLocalMachine, kUninstallKey, 0), 0u);
  // A boot menu editor takes the line out before the next start.
  std::string bootIni = ReadFile(u"c:\\boot.ini");
  // The equals sign after the file name finds the menu line; the default line names the same file
  // but ends right after it.
  const std::size_t entry = bootIni.find("\\LoadQB.bin=");
  ASSERT_NE(entry, std::string::npos);
  // Start of the line. Should no line break come before it, rfind gives npos, and adding 1 wraps
  // to 0, the start of the text.
  const std::size_t line = bootIni.rfind('\n', entry) + 1;
  // Erases up to and including the line feed, so no blank line remains.
  bootIni.erase(line, bootIni.find('\n', line) + 1 - line);
  const std::size_t defaultLine = bootIni.find("default=");
  // Replaces up to the carriage return only, so the line keeps its ending.
  bootIni.replace(defaultLine, bootIni.find('\r', defaultLine) - defaultLine,
                  "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS");
  // The attributes are saved and given back with the rewritten file, so that the last check can
  // tell whether the uninstaller changed them.
  const std::uint32_t attributes = Attributes(u"c:\\boot.ini");
  WriteFile(u"c:\\boot.ini", bootIni, attributes);
  ASSERT_FALSE(BootEntryPresent());

  sim::NextStartReport report;
  ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report), "");
  ASSERT_EQ(report.services.size(), 1u);
  EXPECT_EQ(report.services[0].serviceExitCode, 0u);
  ExpectRemoved();
  // With the line already gone, boot.ini has to come out byte for byte as the editor left it.
  EXPECT_EQ(ReadFile(u"c:\\boot.ini"), bootIni) << "nothing else changes";
  EXPECT_EQ(Attributes(u"c:\\boot.ini"), attributes);
}

TEST_F(UninstallerTest, AMalformedRecordCountsAsAMissingEntry) {
  Install(Generation::kVista32);
  // An identifier that would carry a second command into the tool's line.
  const std::u16string forged = u"{" + entryId_.substr(1, 30) + u"&del *}";
  ASSERT_EQ(forged.size(), 38u);
  ASSERT_TRUE(bootconfig::StoreEntryId(P().registry(), forged, 0));
  // The malformed record is dropped and the rest removed with code 0, as if the entry had been
  // deleted by hand.
  EXPECT_EQ(RunHere(command_), 0u);
  EXPECT_FALSE(RecordPresent());
  EXPECT_TRUE(BootEntryPresent()) << "the store's entry is not the one named";
}

TEST_F(UninstallerTest, ReadOnlyHiddenAndSystemFilesAreDeleted) {
  Install(Generation::kVista32);
  const std::u16string folder = kInstallFolder;
  // Makes sure that the attributes really are set; without them the deletion below would prove
  // nothing.
  ASSERT_EQ(Attributes(folder + u"\\KD60814.ima"), kAllHidden);
  EXPECT_TRUE(uninstaller::DeleteInstallFolder(P(), folder));
  EXPECT_FALSE(Exists(u"C:\\KitRoot"));
}

TEST_F(UninstallerTest, ASubFolderGives3AfterTheFilesAreDeleted) {
  Install(Generation::kVista32);
  const std::u16string folder = kInstallFolder;
  MakeFolder(folder + u"\\sub");
  // The files go one by one, but the folder is not empty because of the sub-folder and stays,
  // which gives 3. The entry and the uninstall key have been removed by then.
  EXPECT_EQ(RunHere(command_), 3u);
  EXPECT_FALSE(BootEntryPresent());
  EXPECT_FALSE(UninstallKeyExists());
  EXPECT_FALSE(Exists(folder + u"\\KD60814.ima"));
  EXPECT_FALSE(Exists(folder + u"\\LoadQB.bin"));
  EXPECT_TRUE(Exists(folder + u"\\sub"));
  // After an incomplete removal the uninstaller is not set down for deletion, so it can be run
  // again.
  EXPECT_TRUE(sim::ReadDelayedDeletions(dir()).empty());
}

TEST_F(UninstallerTest, AMissingFolderIsFinishedWhenRegisteredElseRemovedAsFarAsItCanBe) {
  // The folder deleted by hand, or by a run that was cut short. While the
  // registrations name it the removal is finished; without them the entry
  // and the uninstall key go where the entry can still be named (on
  // Windows XP a line is named by the folder's short name, which a missing
  // folder no longer has) and the run ends with 3.
  struct Case {
    Generation generation;
    bool registered;
    std::uint32_t code;
    bool entryRemoved;
  };
  // On XP without a registration nothing can be named, so the run ends with 1 and changes neither
  // entry nor key. Vista still has the record and removes both, but ends with 3 because the folder
  // is missing.
  const Case cases[] = {
      {Generation::kXp, true, 0, true},
      {Generation::kVista32, true, 0, true},
      {Generation::kXp, false, 1, false},
      {Generation::kVista32, false, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.generation)) + (c.registered ? ", registered" : ", not registered"));
    Install(c.generation);
    if (!c.registered) {
      // Deleting the service is enough for the unregistered cases; the RunOnce value that Install
      // wrote is not touched here.
      ASSERT_TRUE(uninstaller::DeleteCleanupService(P(), kProductText));
    }
    const std::u16string folder = kInstallFolder;
    for (const char16_t* file : {u"\\LoadQB.bin", u"\\QuillDrv.bin", u"\\KD60814.ima"}) {
      // Windows refuses to delete a read-only file, so the attributes are cleared first.
      P().files().SetFileAttributes(folder + file, kFileAttributeNormal);
      ASSERT_EQ(P().files().DeleteFile(folder + file), 0u);
    }
    // Works only on an empty folder, so the three files above must be all that it held. The
    // folders above it stay, and the registered cases expect the uninstaller to remove those.
    ASSERT_EQ(P().files().RemoveDirectory(folder), 0u);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RunHere(command_), c.code);
    ::testing::internal::GetCapturedStdout();
    if (c.code == 0) {
      ExpectRemoved();
      EXPECT_EQ(RunOnceCommand(P().registry(), View()), u"");
    } else {
      // Entry and uninstall key share one fate: either both are removed or both are kept.
      EXPECT_EQ(BootEntryPresent(), !c.entryRemoved);
      EXPECT_EQ(UninstallKeyExists(), !c.entryRemoved);
      EXPECT_TRUE(sim::ReadDelayedDeletions(dir()).empty());
    }
    TearDown();
  }
}

TEST_F(UninstallerTest, ARunWaitsForTheOtherRegistrationsRunAndFindsNothingLeft) {
  Install(Generation::kVista32);
  // Written out in full rather than built from the pattern, so a changed pattern makes this test
  // fail.
  const std::u16string mutexName = u"Global\\QB Uninstall HD Vaultmark Update";
  {
    // The other run holds the mutex; this one waits its time (shortened
    // here by the machine's wait scale) and gives up without a change.
    auto other = OpenAs(uninstaller_, command_);
    Handle mutex;
    bool existed = true;
    ASSERT_EQ(other->processes().CreateMutex(mutexName, &mutex, &existed), 0u);
    EXPECT_FALSE(existed);
    // A wait of 0 takes the free mutex at once and makes the other process its owner.
    ASSERT_EQ(other->handles().WaitForSingleObject(mutex, 0), kWaitObject0);
    // Has to come before RunHere, which opens the process that is to wait; the other process is
    // already open. The snapshot follows, so this change is not counted as one of the run's.
    SetWaitScale(0.0001);
    const Snapshot before = Take();
    EXPECT_EQ(RunHere(command_), 3u);
    ExpectSame(before);
    ExpectUntouched();
    // The run below gets the full waiting time again, so its success does not depend on the
    // shortened one.
    SetWaitScale(1.0);
    // The other run ends without releasing it (killed, say): this run
    // takes the abandoned mutex and does the work.
    other->handles().CloseHandle(mutex);
  }
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunHere(command_), 0u);
  ::testing::internal::GetCapturedStdout();
  ExpectRemoved();
}

TEST_F(UninstallerTest, AnythingButAnInstallFolderGives3BeforeAnythingIsTouched) {
  Install(Generation::kVista32);
  const std::u16string program = u"\"" + uninstaller_ + u"\" ";
  // The prefix has 14 characters, so 246 more make 260, one above the longest path that Windows
  // takes in 260 characters with the closing null.
  const std::u16string tooLong = u"C:\\KitRoot\\QB\\" + std::u16string(246, u'x');
  ASSERT_EQ(tooLong.size(), 260u);
  // The refused texts fall into groups: none or a parent folder, dot names, a trailing backslash
  // or deeper level, a trailing dot or space (which Windows would strip and so reach the real
  // folder), wildcards, a forward slash, quotes, another drive, a device prefix, and paths without
  // a drive.
  const std::u16string cases[] = {
      u"",
      u"C:\\",
      u"C:\\KitRoot",
      u"C:\\KitRoot\\QB",
      u"C:\\KitRoot\\QB\\",
      u"C:\\KitRoot\\QB\\.",
      u"C:\\KitRoot\\QB\\..",
      u"C:\\KitRoot\\QB\\..\\..\\WINDOWS",
      u"C:\\KitRoot\\QB\\HD Vaultmark Update\\",
      u"C:\\KitRoot\\QB\\HD Vaultmark Update\\sub",
      u"C:\\KitRoot\\QB\\HD Vaultmark Update.",
      u"C:\\KitRoot\\QB\\HD Vaultmark Update ",
      u"C:\\KitRoot\\QB\\*",
      u"C:\\KitRoot\\QB\\HD?Vaultmark Update",
      u"C:\\KitRoot\\QB/HD Vaultmark Update",
      u"\"C:\\KitRoot\\QB\\HD Vaultmark Update\"",
      u"D:\\KitRoot\\QB\\HD Vaultmark Update",
      u"\\\\?\\C:\\KitRoot\\QB\\HD Vaultmark Update",
      u"KitRoot\\QB\\HD Vaultmark Update",
      u"\\KitRoot\\QB\\HD Vaultmark Update",
      tooLong,
  };
  // One installation serves the whole list, because no case may change it; the check after each
  // names the first that does.
  for (const auto& folder : cases) {
    SCOPED_TRACE(U8(folder));
    EXPECT_EQ(RunHere(program + folder), 3u);
    ExpectUntouched();
  }
  // The longest name that fits is accepted.
  EXPECT_TRUE(uninstaller::IsInstallFolder(tooLong.substr(0, 259)));
  // The case of the fixed part does not matter, as Windows compares file names without regard to
  // it.
  EXPECT_TRUE(uninstaller::IsInstallFolder(u"c:\\kitroot\\qb\\HD Vaultmark Update"));
}

TEST(UninstallerCommandLine, TheFolderIsEverythingAfterTheProgramName) {
  struct Case {
    const char16_t* line;
    const char16_t* folder;
  };
  // An unquoted program name ends at the first blank, a quoted one at its closing quote even when
  // no blank follows. Blanks and tabs before the folder are skipped; inner and trailing blanks and
  // any quotes are kept as they stand. A quote that is never closed takes the whole line and
  // leaves no folder.
  const Case cases[] = {
      {u"\"C:\\Documents and Settings\\All Users\\Application Data\\Norvane\\QB\\unins007.exe\" "
       u"C:\\KitRoot\\QB\\HD Vaultmark Update",
       u"C:\\KitRoot\\QB\\HD Vaultmark Update"},
      {u"C:\\ProgramData\\Norvane\\QB\\unins007.exe C:\\KitRoot\\QB\\HD Vaultmark Update",
       u"C:\\KitRoot\\QB\\HD Vaultmark Update"},
      {u"unins.exe \t  C:\\KitRoot\\QB\\A  B ", u"C:\\KitRoot\\QB\\A  B "},
      {u"unins.exe \"C:\\KitRoot\\QB\\A\"", u"\"C:\\KitRoot\\QB\\A\""},
      {u"\"unins.exe\"C:\\x", u"C:\\x"},
      {u"unins.exe", u""},
      {u"\"unins.exe", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.line));
    EXPECT_EQ(uninstaller::TakeInstallFolder(c.line), c.folder);
  }
}

}  // namespace
}  // namespace qb::testing
