// Contract of the System port: knobs as Windows reports them, the token,
// privileges and the restart request.

#include "test_machine.h"

namespace qb::test {
namespace {

class SystemContract : public PortTest {
 protected:
  System& S() { return P().system(); }
};

TEST_P(SystemContract, VersionLanguagePowerAndCodePageComeFromTheMachine) {
  const struct {
    const char* name;
    std::uint32_t major, minor, platform;
    LangId language;
    std::uint32_t codePage;
    std::uint8_t acLine;
  } cases[] = {
      {"2000 German on battery", 5, 0, kVerPlatformWin32Nt, 0x0407, 1252, kAcLineOffline},
      {"XP Japanese", 5, 1, kVerPlatformWin32Nt, 0x0411, 932, kAcLineOnline},
      {"7 Traditional Chinese, no battery", 6, 1, kVerPlatformWin32Nt, 0x0404, 950, kAcLineUnknown},
      {"98", 4, 10, kVerPlatformWin32Windows, 0x0409, 1252, kAcLineOnline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.majorVersion = c.major;
    knobs.minorVersion = c.minor;
    knobs.platformId = c.platform;
    knobs.languageId = c.language;
    knobs.ansiCodePage = c.codePage;
    knobs.acLineStatus = c.acLine;
    Machine(knobs);
    OsVersionInfo v;
    QB_EXPECT_OK(S().GetVersionEx(&v));
    EXPECT_EQ(v.majorVersion, c.major);
    EXPECT_EQ(v.minorVersion, c.minor);
    EXPECT_EQ(v.platformId, c.platform);
    EXPECT_EQ(S().GetSystemDefaultLangId(), c.language);
    EXPECT_EQ(S().GetAnsiCodePage(), c.codePage);
    SystemPowerStatus power;
    QB_EXPECT_OK(S().GetSystemPowerStatus(&power));
    EXPECT_EQ(power.acLineStatus, c.acLine);
  }
}

TEST_P(SystemContract, FirmwareVariablesTellABiosStartFromUefi) {
  // A dummy name in the zero namespace: a BIOS start has no variables at
  // all and says so with ERROR_INVALID_FUNCTION.
  const std::u16string zero = u"{00000000-0000-0000-0000-000000000000}";
  std::vector<std::uint8_t> value{1, 2};
  Machine();
  EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", zero, &value), kErrorInvalidFunction);
  EXPECT_EQ(value, (std::vector<std::uint8_t>{1, 2}));
  if (!RequireSim()) return;
  sim::Knobs knobs;
  knobs.uefi = true;
  Machine(knobs);
  const WinError uefi = S().GetFirmwareEnvironmentVariable(u"", zero, &value);
  EXPECT_NE(uefi, kErrorSuccess);
  EXPECT_NE(uefi, kErrorInvalidFunction);
  // Windows 2000's kernel32 lacks the call.
  knobs.majorVersion = 5;
  knobs.minorVersion = 0;
  Machine(knobs);
  EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", zero, &value), kErrorProcNotFound);
}

TEST_P(SystemContract, AdministratorMembershipAndTokenGroups) {
  for (bool admin : {true, false}) {
    SCOPED_TRACE(admin ? "administrator" : "user");
    sim::Knobs knobs;
    knobs.administrator = admin;
    Machine(knobs);
    bool member = !admin;
    QB_EXPECT_OK(S().CheckTokenMembership(BuiltinAdministratorsSid(), &member));
    EXPECT_EQ(member, admin);
    Handle token;
    EXPECT_EQ(S().OpenThreadToken(kTokenQuery, true, &token), kErrorNoToken);
    QB_ASSERT_OK(S().OpenProcessToken(kTokenQuery, &token));
    std::vector<TokenGroup> groups;
    QB_ASSERT_OK(S().GetTokenGroups(token, &groups));
    bool listed = false;
    for (const auto& g : groups) listed |= g.sid == BuiltinAdministratorsSid();
    EXPECT_EQ(listed, admin);
    P().handles().CloseHandle(token);
    QB_ASSERT_OK(S().OpenProcessToken(kTokenAdjustPrivileges, &token));
    EXPECT_EQ(S().GetTokenGroups(token, &groups), kErrorAccessDenied);
    P().handles().CloseHandle(token);
  }
}

TEST_P(SystemContract, ARestartNeedsTheShutdownPrivilegeEnabled) {
  Machine();
  Luid luid;
  QB_ASSERT_OK(S().LookupPrivilegeValue(kSeShutdownName, &luid));
  EXPECT_EQ(S().LookupPrivilegeValue(u"SeNoSuchPrivilege", &luid), kErrorNoSuchPrivilege);
  EXPECT_EQ(S().ExitWindowsEx(kEwxReboot, 0), kErrorPrivilegeNotHeld);
  Handle token;
  QB_ASSERT_OK(S().OpenProcessToken(kTokenQuery, &token));
  EXPECT_EQ(S().AdjustTokenPrivilege(token, luid, kSePrivilegeEnabled), kErrorAccessDenied);
  P().handles().CloseHandle(token);
  QB_ASSERT_OK(S().OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token));
  QB_EXPECT_OK(S().AdjustTokenPrivilege(token, luid, kSePrivilegeEnabled));
  QB_EXPECT_OK(S().ExitWindowsEx(kEwxReboot, 0));
  QB_EXPECT_OK(S().AdjustTokenPrivilege(token, luid, 0));
  EXPECT_EQ(S().ExitWindowsEx(kEwxReboot, 0), kErrorPrivilegeNotHeld);
  P().handles().CloseHandle(token);
  if (!RequireSim()) return;
  auto restarts = sim::ReadRestarts(SimDir());
  ASSERT_EQ(restarts.size(), 3u);
  EXPECT_EQ(restarts[1].flags, kEwxReboot);
  EXPECT_EQ(restarts[1].result, kErrorSuccess);
  EXPECT_EQ(restarts[2].result, kErrorPrivilegeNotHeld);
  auto adjustments = sim::ReadPrivilegeAdjustments(SimDir());
  ASSERT_EQ(adjustments.size(), 3u);
  EXPECT_EQ(adjustments[0].result, kErrorAccessDenied);
  EXPECT_EQ(adjustments[1].privilege, u"SeShutdownPrivilege");
  EXPECT_EQ(adjustments[1].attributes, kSePrivilegeEnabled);
  EXPECT_EQ(adjustments[2].attributes, 0u);
}

TEST_P(SystemContract, ATokenWithoutThePrivilegeAnswersNotAllAssigned) {
  sim::Knobs knobs;
  knobs.shutdownPrivilege = false;
  Machine(knobs);
  Luid luid;
  QB_ASSERT_OK(S().LookupPrivilegeValue(u"seshutdownprivilege", &luid));
  Handle token;
  QB_ASSERT_OK(S().OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token));
  EXPECT_EQ(S().AdjustTokenPrivilege(token, luid, kSePrivilegeEnabled), kErrorNotAllAssigned);
  EXPECT_EQ(S().ExitWindowsEx(kEwxReboot, 0), kErrorPrivilegeNotHeld);
  P().handles().CloseHandle(token);
}

TEST_P(SystemContract, EnvironmentVariables) {
  for (bool wow64 : {false, true}) {
    SCOPED_TRACE(wow64 ? "64-bit Windows" : "32-bit Windows");
    sim::Knobs knobs;
    knobs.wow64 = wow64;
    Machine(knobs);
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
  }
}

QB_INSTANTIATE(SystemContract);

}  // namespace
}  // namespace qb::test
