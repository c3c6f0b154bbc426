// The Files port on the simulated machine: what its knobs make of C: and
// what its default machine is (a FAT32 C: of 4 KiB clusters, a process
// started in C:\), beyond the contract every adapter keeps.

#include "port_fixtures.h"
#include "sim_machine_test.h"

namespace qb::test {
namespace {

// Sets up simulated machines with chosen knobs and compares what the Files port answers with what
// the matching Windows would give. A test fills a sim::Knobs, passes it to Machine() and then
// works through F(), the port of the machine made last. Tests that loop over a table call
// Machine() again in each round, so no row sees files left by the one before. One test also opens
// the same machine folder a second time with fewer rights, so that two processes act on one C:
// drive.
class FilesOnTheSimulatedMachine : public FilesTest<SimMachineTest> {};

// The rows differ in three ways: version 5.0 alone uses WINNT, major version 5 keeps application
// data under "Documents and Settings" while 6 and later use ProgramData, and boot.ini exists only
// under major version 5.
TEST_F(FilesOnTheSimulatedMachine, EachWindowsGenerationHasItsFolders) {
  const struct {
    const char* name;
    std::uint32_t major, minor;
    std::u16string windows, system, appData;
    bool bootIni;
  } cases[] = {
      {"2000", 5, 0, u"C:\\WINNT", u"C:\\WINNT\\system32",
       u"C:\\Documents and Settings\\All Users\\Application Data", true},
      {"XP", 5, 1, u"C:\\WINDOWS", u"C:\\WINDOWS\\system32",
       u"C:\\Documents and Settings\\All Users\\Application Data", true},
      {"7", 6, 1, u"C:\\WINDOWS", u"C:\\WINDOWS\\system32", u"C:\\ProgramData", false},
      {"10", 10, 0, u"C:\\WINDOWS", u"C:\\WINDOWS\\system32", u"C:\\ProgramData", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.majorVersion = c.major;
    knobs.minorVersion = c.minor;
    Machine(knobs);
    std::u16string path;
    QB_EXPECT_OK(F().GetWindowsDirectory(&path));
    EXPECT_EQ(path, c.windows);
    QB_EXPECT_OK(F().GetSystemDirectory(&path));
    EXPECT_EQ(path, c.system);
    // With false nothing is created, so kSOk means that a new machine already has the folder.
    EXPECT_EQ(F().GetCommonAppDataFolder(false, &path), kSOk);
    EXPECT_EQ(path, c.appData);
    // Compared for equality and not as a mask, so an extra attribute such as hidden would fail
    // too.
    EXPECT_EQ(Attributes(c.system), kFileAttributeDirectory);
    EXPECT_EQ(Attributes(c.appData), kFileAttributeDirectory);
    if (c.bootIni) {
      EXPECT_EQ(Attributes(u"c:\\boot.ini"),
                kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem);
      // The path is in upper case here and in lower case above: both must find the same file.
      std::string ini = Contents(u"C:\\BOOT.INI");
      // The minor version alone is enough only inside this branch, where the major version is 5:
      // 5.0 gives WINNT and 5.1 gives WINDOWS. Windows 10 also has minor version 0 but has no
      // boot.ini.
      std::string folder = c.minor == 0 ? "WINNT" : "WINDOWS";
      // rfind with position 0 tries a match at the very start only, so the result 0 means "begins
      // with". The rest of the title after "Microsoft Windows" is left open.
      EXPECT_EQ(ini.rfind("[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\" +
                              folder + "\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\" +
                              folder + "=\"Microsoft Windows",
                          0),
                0u)
          << ini;
    } else {
      EXPECT_EQ(Attributes(u"c:\\boot.ini"), kInvalidFileAttributes);
    }
  }
}

TEST_F(FilesOnTheSimulatedMachine, DelayedDeletionNeedsAnAdministrator) {
  sim::Knobs knobs;
  knobs.administrator = false;
  Machine(knobs);
  QB_ASSERT_OK(Write(u"C:\\a.txt", "x"));
  EXPECT_EQ(F().MoveFileEx(u"C:\\a.txt", u"", kMoveFileDelayUntilReboot), kErrorAccessDenied);
}

TEST_F(FilesOnTheSimulatedMachine, TheCommonApplicationDataFolderIsCreatedOnRequest) {
  sim::Knobs knobs;
  knobs.majorVersion = 5;
  Machine(knobs);
  // A marker value: if the call wrote to the path while reporting that there is no folder, the
  // comparison below would fail.
  std::u16string path = u"untouched";
  // The folder is part of a new machine, so it has to go before its absence can be tested.
  QB_ASSERT_OK(F().RemoveDirectory(u"C:\\Documents and Settings\\All Users\\Application Data"));
  EXPECT_EQ(F().GetCommonAppDataFolder(false, &path), kSFalse);
  EXPECT_EQ(path, u"untouched");
  // The same call with true makes the missing folder and only then fills in the path.
  EXPECT_EQ(F().GetCommonAppDataFolder(true, &path), kSOk);
  EXPECT_EQ(path, u"C:\\Documents and Settings\\All Users\\Application Data");
  EXPECT_EQ(Attributes(path), kFileAttributeDirectory);
}

TEST_F(FilesOnTheSimulatedMachine, DriveCIsAFat32VolumeOfFourKibClustersAndAProcessStartsInItsRoot) {
  // No knobs are passed, so everything expected below describes the default machine.
  Machine();
  VolumeInformation info;
  QB_ASSERT_OK(F().GetVolumeInformation(u"C:\\", &info));
  EXPECT_EQ(info.fileSystemName, u"FAT32");
  // Its free space is counted in the clusters of the volume.
  DiskFreeSpace before, after;
  QB_ASSERT_OK(F().GetDiskFreeSpace(u"C:\\", &before));
  EXPECT_EQ(before.bytesPerSector, 512u);
  // 8 sectors of 512 bytes make one cluster of 4096 bytes.
  EXPECT_EQ(before.sectorsPerCluster * before.bytesPerSector, 4096u);
  QB_ASSERT_OK(Write(u"C:\\big.bin", std::string(1 << 20, 'x')));
  QB_ASSERT_OK(F().GetDiskFreeSpace(u"c:\\", &after));
  // The file has 1 << 20 = 1048576 bytes, and 1048576 / 4096 = 256 clusters. The equality also
  // means that the new entry in the root takes no cluster of its own.
  EXPECT_EQ(before.numberOfFreeClusters - after.numberOfFreeClusters, 256u);
  std::u16string cwd;
  QB_EXPECT_OK(F().GetCurrentDirectory(&cwd));
  EXPECT_EQ(cwd, u"C:\\");
  // The simulated machine gives the drive letter in upper case (Wine keeps
  // it as it was set).
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\work"));
  QB_EXPECT_OK(F().SetCurrentDirectory(u"c:\\work"));
  QB_EXPECT_OK(F().GetCurrentDirectory(&cwd));
  EXPECT_EQ(cwd, u"C:\\work");
  std::u16string full;
  // Resolved against C:\work: ".." leads to C:\, "x" is added and "." is dropped, which gives
  // C:\x\y.txt. C:\x was never created, so the result comes from the text of the path alone.
  QB_EXPECT_OK(F().GetFullPathName(u"..\\x\\.\\y.txt", &full));
  EXPECT_EQ(full, u"C:\\x\\y.txt");
  QB_EXPECT_OK(F().GetTempPath(&full));
  // The temporary path ends in a backslash, unlike the current directory C:\work above.
  EXPECT_EQ(full, u"C:\\WINDOWS\\Temp\\");
}

TEST_F(FilesOnTheSimulatedMachine, OwnersAndProtectedListsFollowTheAccessListKnob) {
  for (const bool accessLists : {false, true}) {
    SCOPED_TRACE(accessLists ? "access lists" : "none");
    sim::Knobs knobs;
    knobs.accessLists = accessLists;
    Machine(knobs);
    std::u16string owner;
    // The shared check must return the same value as the knob. The owner it hands back is compared
    // only when the machine keeps access lists.
    EXPECT_EQ(CheckOwnersAndProtectedLists(&owner), accessLists);
    if (accessLists) {
      EXPECT_EQ(owner, kSidAdministrators);
      CheckOwnerAndListAsSet();
    }
  }
}

TEST_F(FilesOnTheSimulatedMachine, ANewFolderBelongsToItsCreatorsDefaultOwner) {
  // For administrators the version decides: 5.0 and 6.1 give the folder to the Administrators
  // group, 5.1 and 5.2 to the account itself. A user's folder belongs to the user's own account in
  // both versions tested.
  const struct {
    const char* name;
    std::uint32_t major, minor;
    bool administrator;
    const char16_t* owner;
  } cases[] = {
      {"2000, administrator", 5, 0, true, kSidAdministrators},
      // "Object creator", XP's default owner for an administrator's objects.
      {"XP, administrator", 5, 1, true, sim::kSimAdministratorSid},
      {"Server 2003 or XP x64, administrator", 5, 2, true, sim::kSimAdministratorSid},
      {"7, elevated administrator", 6, 1, true, kSidAdministrators},
      {"XP, user", 5, 1, false, sim::kSimUserSid},
      {"7, user", 6, 1, false, sim::kSimUserSid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.majorVersion = c.major;
    knobs.minorVersion = c.minor;
    knobs.administrator = c.administrator;
    knobs.accessLists = true;
    Machine(knobs);
    // This succeeds in each round only because Machine() has just made a new C: without the
    // folder.
    QB_ASSERT_OK(F().CreateDirectory(u"C:\\made"));
    std::u16string owner;
    QB_EXPECT_OK(F().GetOwner(u"C:\\made", &owner));
    EXPECT_EQ(owner, c.owner);
  }
}

TEST_F(FilesOnTheSimulatedMachine, WhoMayGiveAFolderWhichOwner) {
  sim::Knobs knobs;
  knobs.majorVersion = 5;
  knobs.minorVersion = 1;
  knobs.accessLists = true;
  Machine(knobs);
  sim::ProcessStart asUser;
  asUser.withoutAdministratorRights = true;
  // A second process on the same machine folder, without administrator rights. F() and
  // user->files() therefore see the same folders but act with different tokens.
  std::unique_ptr<Platform> user = sim::OpenMachine(SimDir(), asUser);
  enum class Made { kByAdministrator, kByUser, kRoot };
  // The error tells which rule refused. Text that is no SID gives kErrorInvalidSid. An owner the
  // caller may not name gives kErrorInvalidOwner: an administrator may name its own account or the
  // Administrators group, a user only its own account. kErrorAccessDenied means that the owner is
  // acceptable but the folder is not the caller's to change, as with the root or a user facing an
  // administrator's folder.
  const struct {
    const char* name;
    bool byUser;
    Made folder;
    std::u16string owner;
    WinError result;
  } cases[] = {
      {"administrator, own account", false, Made::kByAdministrator, sim::kSimAdministratorSid, kErrorSuccess},
      {"administrator, Administrators", false, Made::kByAdministrator, kSidAdministrators, kErrorSuccess},
      {"administrator, a user's folder", false, Made::kByUser, kSidAdministrators, kErrorSuccess},
      {"administrator, SYSTEM", false, Made::kByAdministrator, kSidLocalSystem, kErrorInvalidOwner},
      {"administrator, another account", false, Made::kByAdministrator, sim::kSimUserSid, kErrorInvalidOwner},
      {"no SID", false, Made::kByAdministrator, u"Administrators", kErrorInvalidSid},
      {"the root", false, Made::kRoot, kSidAdministrators, kErrorAccessDenied},
      {"user, own folder, own account", true, Made::kByUser, sim::kSimUserSid, kErrorSuccess},
      {"user, own folder, Administrators", true, Made::kByUser, kSidAdministrators, kErrorInvalidOwner},
      {"user, an administrator's folder", true, Made::kByAdministrator, sim::kSimUserSid, kErrorAccessDenied},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string folder = u"C:\\";
    if (c.folder != Made::kRoot) {
      // A new folder for each row but the root, so an owner set by one row cannot affect the next.
      // The six rows before the root get folder1 to folder6, the root takes no number, and the
      // last three get folder7 to folder9.
      folder += u"folder" + sim::FromUtf8(std::to_string(++number));
      // Who creates the folder matters, because the creator's default owner is the owner it starts
      // with.
      QB_ASSERT_OK((c.folder == Made::kByUser ? user->files() : F()).CreateDirectory(folder));
    }
    std::u16string before;
    // Owners are read through the administrator's port even in the user's rows, so that only
    // SetOwner depends on the caller under test.
    QB_ASSERT_OK(F().GetOwner(folder, &before));
    EXPECT_EQ((c.byUser ? user->files() : F()).SetOwner(folder, c.owner), c.result);
    std::u16string after;
    QB_EXPECT_OK(F().GetOwner(folder, &after));
    // A refused call must leave the owner as it was, not only return the error.
    EXPECT_EQ(after, c.result == kErrorSuccess ? c.owner : before);
  }
}

TEST_F(FilesOnTheSimulatedMachine, AccessListsInheritedFromTheRootOrAProtectedFolder) {
  sim::Knobs knobs;
  knobs.accessLists = true;
  Machine(knobs);
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\open"));
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\kept"));
  // Protected before "below" is created, so that the new subfolder inherits from the protected
  // list and not from the root's.
  QB_ASSERT_OK(F().ProtectFolder(u"C:\\kept"));
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\kept\\below"));
  // The sum of the rights users get on a folder, by entries that name them
  // and are not only passed on below it.
  auto usersRights = [&](const std::u16string& folder, std::uint8_t* flagsOfAll) {
    std::vector<AccessEntry> entries;
    EXPECT_EQ(F().GetAccessList(folder, &entries), kErrorSuccess);
    std::uint32_t rights = 0;
    *flagsOfAll = 0xFF;
    // Starting from 0xFF, the AND keeps a flag only if each entry has it: 0x13 and 0x10 leave
    // 0x10, while a single 0x00 clears everything. An empty list would leave 0xFF, but its rights
    // would be 0 and fail the comparisons below.
    for (const AccessEntry& e : entries) {
      *flagsOfAll &= e.flags;
      if (e.sid == kSidUsers && e.type == kAccessAllowedAceType && !(e.flags & kInheritOnlyAce)) rights |= e.mask;
    }
    return rights;
  };
  std::uint8_t flags = 0;
  // Masked to the two rights of interest, since the entries may grant others as well.
  EXPECT_EQ(usersRights(u"C:\\open", &flags) & (kFileAddFile | kFileAddSubdirectory),
            kFileAddFile | kFileAddSubdirectory);
  EXPECT_TRUE(flags & kInheritedAce) << "all inherited from C:\\";
  EXPECT_EQ(usersRights(u"C:\\kept", &flags), 0x001200A9u);
  EXPECT_FALSE(flags & kInheritedAce) << "the protected list is the folder's own";
  // The subfolder gives users the same rights as its protected parent, but through entries marked
  // as inherited.
  EXPECT_EQ(usersRights(u"C:\\kept\\below", &flags), 0x001200A9u);
  EXPECT_TRUE(flags & kInheritedAce);
  // One default entry as a marker: the failed call must neither clear the vector nor add to it.
  std::vector<AccessEntry> untouched{AccessEntry{}};
  EXPECT_EQ(F().GetAccessList(u"C:\\missing", &untouched), kErrorFileNotFound);
  EXPECT_EQ(untouched.size(), 1u);
}

}  // namespace
}  // namespace qb::test
