// The System port on the simulated machine: the version, language, power
// and code page of its knobs, a user without administrator rights or
// without the shutdown privilege, 64-bit Windows and UEFI firmware.

#include "port_fixtures.h"
#include "sim_machine_test.h"

namespace qb::test {
namespace {

class SystemOnTheSimulatedMachine : public SystemTest<SimMachineTest> {};

TEST_F(SystemOnTheSimulatedMachine, VersionLanguagePowerAndCodePageComeFromTheMachine) {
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

TEST_F(SystemOnTheSimulatedMachine, UefiFirmwareAndWindows2000AnswerTheFirmwareCallOtherwise) {
  std::vector<std::uint8_t> value{1, 2};
  sim::Knobs knobs;
  knobs.uefi = true;
  Machine(knobs);
  const WinError uefi = S().GetFirmwareEnvironmentVariable(u"", kZeroNamespace, &value);
  EXPECT_NE(uefi, kErrorSuccess);
  EXPECT_NE(uefi, kErrorInvalidFunction);
  // Windows 2000's kernel32 lacks the call.
  knobs.majorVersion = 5;
  knobs.minorVersion = 0;
  Machine(knobs);
  EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", kZeroNamespace, &value), kErrorProcNotFound);
}

TEST_F(SystemOnTheSimulatedMachine, AUserWithoutAdministratorRightsIsNoMember) {
  sim::Knobs knobs;
  knobs.administrator = false;
  Machine(knobs);
  CheckMembership(/*administrator=*/false);
}

TEST_F(SystemOnTheSimulatedMachine, ATokenWithoutThePrivilegeAnswersNotAllAssigned) {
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

TEST_F(SystemOnTheSimulatedMachine, EnvironmentVariablesOnSixtyFourBitWindows) {
  sim::Knobs knobs;
  knobs.wow64 = true;
  Machine(knobs);
  CheckEnvironment(/*wow64=*/true);
}

}  // namespace
}  // namespace qb::test
