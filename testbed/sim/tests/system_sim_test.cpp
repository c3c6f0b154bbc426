// The System port on the simulated machine: the version, language, power
// and code page of its knobs, a user without administrator rights or
// without the shutdown privilege, 64-bit Windows and UEFI firmware.

#include "port_fixtures.h"
#include "sim_machine_test.h"
#include "state.h"

namespace qb::test {
namespace {

// Each test calls Machine() before it touches the port, since that call makes the machine the test
// asks for.
class SystemOnTheSimulatedMachine : public SystemTest<SimMachineTest> {};

TEST_F(SystemOnTheSimulatedMachine, VersionLanguagePowerAndCodePageComeFromTheMachine) {
  // The values vary enough that a fixed answer for any of the fields fails in at least one case:
  // only the 98 row has another platform, and only the XP row pairs 0x0411 with code page 932.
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
  // Every case makes a new machine in a folder of its own, so no knob carries over from the case
  // before.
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

TEST_F(SystemOnTheSimulatedMachine, TheFirmwareQueryByFirmwareWindowsAndPrivilege) {
  // The rows fix the order of the checks. On 5.0 the call is missing whatever the privilege; on
  // 6.1 a disabled privilege gives kErrorPrivilegeNotHeld for BIOS and UEFI alike, and only an
  // enabled one lets the two part into kErrorInvalidFunction and kErrorNoAccess.
  const struct {
    const char* name;
    bool uefi;
    std::uint32_t major, minor;
    bool enable;
    WinError answer;
  } cases[] = {
      {"BIOS, privilege disabled", false, 6, 1, false, kErrorPrivilegeNotHeld},
      {"BIOS, privilege enabled", false, 6, 1, true, kErrorInvalidFunction},
      {"UEFI, privilege disabled", true, 6, 1, false, kErrorPrivilegeNotHeld},
      // The firmware's answer for a namespace it does not have.
      {"UEFI, privilege enabled", true, 6, 1, true, kErrorNoAccess},
      {"XP, privilege enabled", false, 5, 1, true, kErrorInvalidFunction},
      // Windows 2000's kernel32 lacks the call.
      {"2000, privilege disabled", false, 5, 0, false, kErrorProcNotFound},
      {"2000, privilege enabled", false, 5, 0, true, kErrorProcNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.uefi = c.uefi;
    knobs.majorVersion = c.major;
    knobs.minorVersion = c.minor;
    Machine(knobs);
    // Filled beforehand so that the last check can tell a failing query leaves the caller's buffer
    // as it was.
    std::vector<std::uint8_t> value{1, 2};
    // Must outlive the query, because its destructor disables the privilege again. The empty list
    // enables nothing. Both arms spell out the list type, as a bare braced list cannot be an
    // operand of the conditional operator.
    EnabledPrivileges privilege(P(), c.enable ? std::initializer_list<const char16_t*>{kSeSystemEnvironmentName}
                                              : std::initializer_list<const char16_t*>{});
    QB_ASSERT_OK(privilege.error());
    EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", kZeroNamespace, &value), c.answer);
    EXPECT_EQ(value, (std::vector<std::uint8_t>{1, 2}));
  }
}

TEST_F(SystemOnTheSimulatedMachine, TokensHoldWhatWindowsGivesTheirAccount) {
  const struct {
    const char* name;
    bool administrator;
    // Takes a right from an account that would have it: the second row differs from the first by
    // SeBackupPrivilege alone, and only its backup state becomes kNot.
    std::vector<std::u16string> withheld;
    const char16_t* account;
    Held backup, systemEnvironment, shutdown;
  } cases[] = {
      {"administrator", true, {}, sim::kSimAdministratorSid, Held::kDisabled, Held::kDisabled, Held::kDisabled},
      {"administrator without the backup right", true, {u"SeBackupPrivilege"}, sim::kSimAdministratorSid,
       Held::kNot, Held::kDisabled, Held::kDisabled},
      {"user", false, {}, sim::kSimUserSid, Held::kNot, Held::kNot, Held::kDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.administrator = c.administrator;
    knobs.withheldPrivileges = c.withheld;
    Machine(knobs);
    EXPECT_EQ(PrivilegeState(kSeBackupName), c.backup);
    EXPECT_EQ(PrivilegeState(kSeSystemEnvironmentName), c.systemEnvironment);
    EXPECT_EQ(PrivilegeState(kSeShutdownName), c.shutdown);
    // Expected to be enabled in every row without a call to enable it, unlike the three above.
    EXPECT_EQ(PrivilegeState(u"SeChangeNotifyPrivilege"), Held::kEnabled);
    // Comes after the state checks, since it would turn a disabled backup privilege into an
    // enabled one.
    EnabledPrivileges backup(P(), {kSeBackupName});
    // A privilege the token holds disabled can be enabled; one it does not hold cannot, so both
    // kNot rows expect kErrorNotAllAssigned.
    EXPECT_EQ(backup.error(), c.backup == Held::kNot ? kErrorNotAllAssigned : kErrorSuccess);
    Handle token;
    QB_ASSERT_OK(S().OpenProcessToken(kTokenQuery, &token));
    Sid user;
    QB_EXPECT_OK(S().GetTokenUser(token, &user));
    EXPECT_EQ(SidString(user), c.account);
    P().handles().CloseHandle(token);
  }
}

TEST_F(SystemOnTheSimulatedMachine, APrivilegeIsEnabledForTheProcessThatEnablesIt) {
  Machine();
  // Held by pointer so that the test can destroy it midway and look at the privilege afterwards.
  std::unique_ptr<EnabledPrivileges> enabled =
      std::make_unique<EnabledPrivileges>(P(), std::initializer_list<const char16_t*>{kSeBackupName});
  QB_ASSERT_OK(enabled->error());
  EXPECT_EQ(PrivilegeState(kSeBackupName), Held::kEnabled);
  // Another process of the machine has a token of its own.
  std::unique_ptr<Platform> other = sim::OpenMachine(SimDir());
  Luid luid;
  Handle token;
  // A token lists its privileges by LUID, not by name, so the name is looked up first, through the
  // same process whose token is read.
  QB_ASSERT_OK(other->system().LookupPrivilegeValue(kSeBackupName, &luid));
  QB_ASSERT_OK(other->system().OpenProcessToken(kTokenQuery, &token));
  std::vector<TokenPrivilege> held;
  QB_ASSERT_OK(other->system().GetTokenPrivileges(token, &held));
  other->handles().CloseHandle(token);
  // Shows that the loop met the privilege. Without it, a token that lacks the privilege altogether
  // would pass, as the check on the attributes would never run.
  bool listed = false;
  for (const TokenPrivilege& p : held) {
    if (p.luid == luid) {
      listed = true;
      EXPECT_EQ(p.attributes & kSePrivilegeEnabled, 0u);
    }
  }
  EXPECT_TRUE(listed);
  // The state lives in the machine folder while the process runs, and goes
  // with it.
  std::string tokens;
  // Has to be read before the reset below, while the privilege is still enabled.
  ASSERT_TRUE(sim::ReadHostFile(SimDir() + "/tokens.json", &tokens));
  EXPECT_NE(tokens.find("SeBackupPrivilege"), std::string::npos) << tokens;
  enabled.reset();
  // Back to kDisabled and not kNot: the token goes on holding the privilege.
  EXPECT_EQ(PrivilegeState(kSeBackupName), Held::kDisabled);
}

TEST_F(SystemOnTheSimulatedMachine, AUserWithoutAdministratorRightsIsNoMember) {
  sim::Knobs knobs;
  knobs.administrator = false;
  Machine(knobs);
  // The argument is the expected answer and has to agree with the knob set above.
  CheckMembership(/*administrator=*/false);
}

TEST_F(SystemOnTheSimulatedMachine, ATokenWithoutThePrivilegeAnswersNotAllAssigned) {
  sim::Knobs knobs;
  knobs.shutdownPrivilege = false;
  Machine(knobs);
  Luid luid;
  // Lower case checks that the lookup ignores case. It succeeds although the token lacks the
  // privilege, because the name belongs to the system and not to the token.
  QB_ASSERT_OK(S().LookupPrivilegeValue(u"seshutdownprivilege", &luid));
  Handle token;
  // Asks for the right to adjust, so that the refusal below comes from the missing privilege and
  // not from a handle with too little access.
  QB_ASSERT_OK(S().OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token));
  EXPECT_EQ(S().AdjustTokenPrivilege(token, luid, kSePrivilegeEnabled), kErrorNotAllAssigned);
  EXPECT_EQ(S().ExitWindowsEx(kEwxReboot, 0), kErrorPrivilegeNotHeld);
  P().handles().CloseHandle(token);
}

TEST_F(SystemOnTheSimulatedMachine, EnvironmentVariablesOnSixtyFourBitWindows) {
  sim::Knobs knobs;
  knobs.wow64 = true;
  Machine(knobs);
  CheckEnvironment(/*wow64=*/true);
}

}  // namespace
}  // namespace qb::test
