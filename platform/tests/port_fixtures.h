// The helpers of each port's tests, written once over the kind of machine
// test: a port's contract suite (over PortTest) and its simulated-machine
// suite (over SimMachineTest) use the same ones.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qb/privileges.h"
#include "test_machine.h"

namespace qb::test {

template <class MachineKind>
class FilesTest : public MachineKind {
 protected:
  Files& F() { return this->P().files(); }

  WinError Write(const std::u16string& path, const std::string& text,
                 std::uint32_t disposition = kCreateAlways, std::uint32_t attributes = kFileAttributeNormal) {
    Handle h;
    WinError e = F().CreateFile(path, kGenericWrite, 0, disposition, attributes, &h);
    if (e) return e;
    std::uint32_t written = 0;
    e = F().WriteFile(h, text.data(), static_cast<std::uint32_t>(text.size()), &written);
    this->P().handles().CloseHandle(h);
    return e;
  }

  std::string Contents(const std::u16string& path) {
    Handle h;
    if (F().CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &h)) return "<missing>";
    std::string out;
    char buf[512];
    std::uint32_t got = 0;
    while (F().ReadFile(h, buf, sizeof buf, &got) == kErrorSuccess && got) out.append(buf, got);
    this->P().handles().CloseHandle(h);
    return out;
  }

  std::uint32_t Attributes(const std::u16string& path) {
    std::uint32_t a = kInvalidFileAttributes;
    F().GetFileAttributes(path, &a);
    return a;
  }

  std::vector<std::u16string> List(const std::u16string& pattern) {
    std::vector<std::u16string> names;
    Handle find;
    FindData data;
    if (F().FindFirstFile(pattern, &find, &data)) return names;
    do names.push_back(data.name);
    while (F().FindNextFile(find, &data) == kErrorSuccess);
    F().FindClose(find);
    return names;
  }

  // The owner and protected-list calls on a new folder, as far as the
  // volume of C: says it keeps access lists (FILE_PERSISTENT_ACLS). Answers
  // whether it does, and the folder's owner in `owner` where it does.
  bool CheckOwnersAndProtectedLists(std::u16string* owner) {
    VolumeInformation volume;
    QB_EXPECT_OK(F().GetVolumeInformation(u"C:\\", &volume));
    const bool keeps = (volume.fileSystemFlags & kFilePersistentAcls) != 0;
    const std::u16string folder = u"C:\\qb-protected";
    QB_EXPECT_OK(F().CreateDirectory(folder));
    *owner = u"untouched";
    std::vector<AccessEntry> entries;
    if (!keeps) {
      EXPECT_EQ(F().GetOwner(folder, owner), kErrorNotSupported);
      EXPECT_EQ(*owner, u"untouched");
      EXPECT_EQ(F().ProtectFolder(folder), kErrorNotSupported);
      EXPECT_EQ(F().SetOwner(folder, kSidAdministrators), kErrorNotSupported);
      EXPECT_EQ(F().GetAccessList(folder, &entries), kErrorNotSupported);
      EXPECT_TRUE(entries.empty());
      return keeps;
    }
    QB_EXPECT_OK(F().GetOwner(folder, owner));
    EXPECT_EQ(owner->rfind(u"S-1-5-", 0), 0u) << U8(*owner);
    std::u16string untouched = *owner;
    EXPECT_EQ(F().GetOwner(u"C:\\qb-missing", &untouched), kErrorFileNotFound);
    EXPECT_EQ(untouched, *owner);
    QB_EXPECT_OK(F().SetOwner(folder, kSidAdministrators));
    EXPECT_EQ(F().SetOwner(u"C:\\qb-missing", kSidAdministrators), kErrorFileNotFound);
    QB_EXPECT_OK(F().GetAccessList(folder, &entries));
    EXPECT_FALSE(entries.empty());
    QB_EXPECT_OK(F().ProtectFolder(folder));
    // The list lets the administrator on as before.
    QB_EXPECT_OK(Write(folder + u"\\inside.txt", "x"));
    EXPECT_EQ(Contents(folder + u"\\inside.txt"), "x");
    QB_EXPECT_OK(F().DeleteFile(folder + u"\\inside.txt"));
    QB_EXPECT_OK(F().RemoveDirectory(folder));
    return keeps;
  }

  // What the owner and list calls leave on a new folder of a C: that keeps
  // them: the owner set, and exactly the protected list. (Wine's C: says
  // it keeps access lists, but keeps neither the owner nor the list that a
  // program sets; only the simulated machine is held to this.)
  void CheckOwnerAndListAsSet() {
    VolumeInformation volume;
    QB_EXPECT_OK(F().GetVolumeInformation(u"C:\\", &volume));
    ASSERT_TRUE(volume.fileSystemFlags & kFilePersistentAcls);
    const std::u16string folder = u"C:\\qb-owned";
    QB_ASSERT_OK(F().CreateDirectory(folder));
    // An administrator may hand a folder to the Administrators group, not
    // to a group of its token that may not own objects.
    QB_EXPECT_OK(F().SetOwner(folder, kSidAdministrators));
    std::u16string owner;
    QB_EXPECT_OK(F().GetOwner(folder, &owner));
    EXPECT_EQ(owner, kSidAdministrators);
    EXPECT_EQ(F().SetOwner(folder, kSidUsers), kErrorInvalidOwner);
    QB_EXPECT_OK(F().ProtectFolder(folder));
    // Each entry passed on to what is made below.
    std::vector<AccessEntry> entries;
    QB_EXPECT_OK(F().GetAccessList(folder, &entries));
    EXPECT_EQ(entries.size(), 3u);
    entries.resize(3);
    const std::pair<std::u16string, std::uint32_t> expected[] = {
        {kSidAdministrators, kFileAllAccess}, {kSidLocalSystem, kFileAllAccess}, {kSidUsers, 0x001200A9}};
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(U8(expected[i].first));
      EXPECT_EQ(entries[i].type, kAccessAllowedAceType);
      EXPECT_EQ(entries[i].flags, kObjectInheritAce | kContainerInheritAce);
      EXPECT_EQ(entries[i].sid, expected[i].first);
      EXPECT_EQ(entries[i].mask, expected[i].second);
    }
    QB_EXPECT_OK(F().RemoveDirectory(folder));
  }
};

// A name in the zero namespace, for firmware variables no firmware has.
inline constexpr char16_t kZeroNamespace[] = u"{00000000-0000-0000-0000-000000000000}";

template <class MachineKind>
class SystemTest : public MachineKind {
 protected:
  System& S() { return this->P().system(); }

  enum class Held { kNot, kDisabled, kEnabled };
  // What the process token holds of a privilege.
  Held PrivilegeState(const char16_t* name) {
    Luid luid;
    Handle token;
    if (S().LookupPrivilegeValue(name, &luid) || S().OpenProcessToken(kTokenQuery, &token)) {
      ADD_FAILURE() << "no token or no such privilege";
      return Held::kNot;
    }
    std::vector<TokenPrivilege> privileges;
    EXPECT_EQ(S().GetTokenPrivileges(token, &privileges), kErrorSuccess);
    this->P().handles().CloseHandle(token);
    for (const TokenPrivilege& p : privileges) {
      if (p.luid == luid) return (p.attributes & kSePrivilegeEnabled) ? Held::kEnabled : Held::kDisabled;
    }
    return Held::kNot;
  }

  // Membership of the administrators group, for a token of an
  // administrator or of a user without those rights.
  void CheckMembership(bool administrator) {
    bool member = !administrator;
    QB_EXPECT_OK(S().CheckTokenMembership(BuiltinAdministratorsSid(), &member));
    EXPECT_EQ(member, administrator);
    Handle token;
    EXPECT_EQ(S().OpenThreadToken(kTokenQuery, true, &token), kErrorNoToken);
    QB_ASSERT_OK(S().OpenProcessToken(kTokenQuery, &token));
    std::vector<TokenGroup> groups;
    QB_ASSERT_OK(S().GetTokenGroups(token, &groups));
    bool listed = false;
    for (const auto& g : groups) listed |= g.sid == BuiltinAdministratorsSid();
    EXPECT_EQ(listed, administrator);
    this->P().handles().CloseHandle(token);
    QB_ASSERT_OK(S().OpenProcessToken(kTokenAdjustPrivileges, &token));
    EXPECT_EQ(S().GetTokenGroups(token, &groups), kErrorAccessDenied);
    this->P().handles().CloseHandle(token);
  }

  // The environment of a 32-bit program on 32-bit or on 64-bit Windows.
  // The process's SYSTEMDRIVE is removed and set again.
  void CheckEnvironment(bool wow64) {
    std::u16string value = u"untouched";
    QB_EXPECT_OK(S().GetEnvironmentVariable(u"SYSTEMDRIVE", &value));
    EXPECT_EQ(value, u"C:");
    if (wow64) {
      QB_EXPECT_OK(S().GetEnvironmentVariable(u"PROCESSOR_ARCHITEW6432", &value));
      EXPECT_EQ(value, u"AMD64");
    } else {
      value = u"untouched";
      EXPECT_EQ(S().GetEnvironmentVariable(u"PROCESSOR_ARCHITEW6432", &value), kErrorEnvVarNotFound);
      EXPECT_EQ(value, u"untouched");
    }
    QB_EXPECT_OK(S().GetEnvironmentVariable(u"processor_architecture", &value));
    EXPECT_EQ(value, u"x86");
    QB_EXPECT_OK(S().SetEnvironmentVariable(u"SYSTEMDRIVE", u"", true));
    EXPECT_EQ(S().GetEnvironmentVariable(u"SystemDrive", &value), kErrorEnvVarNotFound);
    QB_EXPECT_OK(S().SetEnvironmentVariable(u"SYSTEMDRIVE", u"C:", false));
  }
};

inline constexpr char16_t kRecordKey[] = u"SOFTWARE\\Norvane\\QB";
inline constexpr char16_t kRunOnce[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

template <class MachineKind>
class RegistryTest : public MachineKind {
 protected:
  Registry& R() { return this->P().registry(); }

  WinError Store(const std::u16string& path, std::uint32_t view, const std::u16string& value) {
    RegKey key;
    WinError e = R().CreateKey(kHkeyLocalMachine, path, kRegOptionNonVolatile, kKeySetValue | view,
                               &key, nullptr);
    if (e) return e;
    e = R().SetValue(key, u"DOSEntryGuid", kRegSz, RegSzBytes(value));
    R().CloseKey(key);
    return e;
  }

  WinError Read(const std::u16string& path, std::uint32_t view, std::u16string* value) {
    RegKey key;
    WinError e = R().OpenKey(kHkeyLocalMachine, path, kKeyRead | view, &key);
    if (e) return e;
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    e = R().QueryValue(key, u"DOSEntryGuid", &type, &data, 512);
    R().CloseKey(key);
    if (!e) *value = RegSzText(data);
    return e;
  }

  // Whether the simulated machine's registry file holds values at `path`
  // (the 64-bit layout: the 32-bit view under Wow6432Node).
  bool StoredAt(const std::u16string& path) {
    for (const auto& key : sim::ReadRegistry(this->SimDir())) {
      if (sim::ToUtf8(key.path) == sim::ToUtf8(path) && !key.values.empty()) return true;
    }
    return false;
  }
};

template <class MachineKind>
class ProcessesTest : public MachineKind {
 protected:
  // Starts the test child with `arguments`; std handles from `startup`.
  WinError Start(const std::u16string& arguments, ProcessInformation* info,
                 const StartupInfo& startup = StartupInfo(), bool inherit = false,
                 const std::u16string& cwd = u"") {
    return this->P().processes().CreateProcess(child_, u"child.exe " + arguments, inherit,
                                               kCreateDefaultErrorMode, cwd, startup, info);
  }

  std::uint32_t RunToEnd(const std::u16string& arguments) {
    ProcessInformation info;
    WinError e = Start(arguments, &info);
    EXPECT_EQ(e, kErrorSuccess) << sim::DescribeError(e);
    if (e) return 0xDEADBEEF;
    EXPECT_EQ(this->P().handles().WaitForSingleObject(info.process, kInfinite), kWaitObject0);
    std::uint32_t code = 0;
    EXPECT_EQ(this->P().processes().GetExitCodeProcess(info.process, &code), kErrorSuccess);
    this->P().handles().CloseHandle(info.thread);
    this->P().handles().CloseHandle(info.process);
    return code;
  }

  // Runs the child with its output in a pipe and returns everything it
  // wrote, read after it ended.
  std::string RunAndCollect(const std::u16string& arguments, std::uint32_t* exitCode,
                            const std::u16string& cwd = u"") {
    Platform& p = this->P();
    Handle readEnd, writeEnd;
    EXPECT_EQ(p.processes().CreatePipe(&readEnd, &writeEnd, true, 0), kErrorSuccess);
    StartupInfo startup;
    startup.flags = kStartfUseStdHandles;
    startup.standardOutput = writeEnd;
    startup.standardError = writeEnd;
    ProcessInformation info;
    WinError e = Start(arguments, &info, startup, true, cwd);
    EXPECT_EQ(e, kErrorSuccess) << sim::DescribeError(e);
    p.handles().CloseHandle(writeEnd);
    std::string out;
    if (!e) {
      // Drain while it runs, so a long output cannot block it.
      while (true) {
        char buf[256];
        std::uint32_t got = 0;
        if (p.files().ReadFile(readEnd, buf, sizeof buf, &got) != kErrorSuccess) break;
        out.append(buf, got);
      }
      p.handles().WaitForSingleObject(info.process, kInfinite);
      p.processes().GetExitCodeProcess(info.process, exitCode);
      p.handles().CloseHandle(info.thread);
      p.handles().CloseHandle(info.process);
    }
    p.handles().CloseHandle(readEnd);
    return out;
  }

  // What the test child reports of its start (--report, and --env for
  // PROCESSOR_ARCHITEW6432 and for a variable the parent set), started in
  // C:\work. Lines end in "\n": the CR that the Windows C runtime's text
  // output puts before it is dropped.
  std::string StartReport() {
    QB_EXPECT_OK(this->P().files().CreateDirectory(u"C:\\work"));
    QB_EXPECT_OK(this->P().system().SetEnvironmentVariable(u"QB_PARENT_SET", u"yes", false));
    std::uint32_t code = 1;
    std::string out = RunAndCollect(u"--report --env PROCESSOR_ARCHITEW6432 --env qb_parent_set --exit 0",
                                    &code, u"C:\\work");
    EXPECT_EQ(code, 0u);
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
  }

  std::u16string child_;
};

inline constexpr char16_t kFirstDiskQuery[] =
    u"Select * from Win32_DiskDrive Where DeviceID = '\\\\\\\\.\\\\PhysicalDrive0'";

template <class MachineKind>
class WmiTest : public MachineKind {
 protected:
  // Connects the way the launcher does; empty on failure.
  std::unique_ptr<WmiServices> Connect() {
    Wmi& wmi = this->P().wmi();
    EXPECT_EQ(wmi.CoInitializeEx(kCoInitMultithreaded), kSOk);
    HResult security = wmi.CoInitializeSecurity(-1, kRpcCAuthnLevelDefault, kRpcCImpLevelImpersonate, kEoacNone);
    EXPECT_TRUE(security == kSOk || security == kRpcETooLate);
    std::unique_ptr<WmiLocator> locator;
    EXPECT_EQ(wmi.CreateLocator(&locator), kSOk);
    std::unique_ptr<WmiServices> services;
    if (!locator) return services;
    EXPECT_EQ(locator->ConnectServer(u"root\\CIMV2", &services), kWbemSNoError);
    if (services) {
      EXPECT_EQ(services->SetProxyBlanket(kRpcCAuthnWinNt, kRpcCAuthzNone, kRpcCAuthnLevelCall,
                                          kRpcCImpLevelImpersonate, kEoacNone),
                kSOk);
    }
    return services;
  }
};

}  // namespace qb::test
