// Contract of the System port: the token, privileges, the restart request,
// the firmware and the environment, on a fresh machine.

#include "port_fixtures.h"

namespace qb::test {
namespace {

// Calls the system port as an administrator's process and checks what it is allowed to do.
// Privileges are held but disabled at the start, so tests compare the refusal before enabling with
// the answer after it. EnabledPrivileges does the enabling for the length of a scope, while the
// restart test does it by hand through a token. Where the machine is simulated, that test also
// reads back the recorded requests.
class SystemContract : public SystemTest<PortTest> {};

TEST_P(SystemContract, FirmwareVariablesTellABiosStartFromUefi) {
  // A dummy name in the zero namespace: a BIOS start has no variables at
  // all and says so with ERROR_INVALID_FUNCTION, once the caller may ask.
  std::vector<std::uint8_t> value{1, 2};
  Machine();
  // Has to come before the query, or the answer would speak of the missing privilege and say
  // nothing about the firmware.
  EnabledPrivileges privilege(P(), {kSeSystemEnvironmentName});
  QB_ASSERT_OK(privilege.error());
  EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", kZeroNamespace, &value), kErrorInvalidFunction);
  // A failed query leaves the caller's buffer alone, which is why it was filled beforehand.
  EXPECT_EQ(value, (std::vector<std::uint8_t>{1, 2}));
}

// The same call is made three times and only the state of the privilege changes. The privilege is
// checked before the firmware, so the two error codes never mix.
TEST_P(SystemContract, TheFirmwareQueryNeedsItsPrivilegeEnabled) {
  std::vector<std::uint8_t> value{1, 2};
  Machine();
  EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", kZeroNamespace, &value), kErrorPrivilegeNotHeld);
  {
    EnabledPrivileges privilege(P(), {kSeSystemEnvironmentName});
    QB_ASSERT_OK(privilege.error());
    EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", kZeroNamespace, &value), kErrorInvalidFunction);
  }
  // Disabled again as the helper ends.
  EXPECT_EQ(S().GetFirmwareEnvironmentVariable(u"", kZeroNamespace, &value), kErrorPrivilegeNotHeld);
  EXPECT_EQ(value, (std::vector<std::uint8_t>{1, 2}));
}

TEST_P(SystemContract, AnAdministratorHoldsItsPrivilegesDisabledUntilEnabled) {
  Machine();
  const char16_t* names[] = {kSeBackupName, kSeRestoreName, kSeSystemEnvironmentName, kSeShutdownName};
  for (const char16_t* name : names) {
    SCOPED_TRACE(U8(name));
    // Disabled is not the same as absent: a disabled privilege can be switched on by its holder,
    // an absent one cannot.
    EXPECT_EQ(PrivilegeState(name), Held::kDisabled);
  }
  {
    EnabledPrivileges enabled(P(), {kSeBackupName, kSeRestoreName});
    QB_ASSERT_OK(enabled.error());
    EXPECT_EQ(PrivilegeState(kSeBackupName), Held::kEnabled);
    EXPECT_EQ(PrivilegeState(kSeRestoreName), Held::kEnabled);
    // Not among the names given to the helper, so it must stay off while the other two are on.
    EXPECT_EQ(PrivilegeState(kSeSystemEnvironmentName), Held::kDisabled);
  }
  for (const char16_t* name : names) {
    SCOPED_TRACE(U8(name));
    EXPECT_EQ(PrivilegeState(name), Held::kDisabled);
  }
}

TEST_P(SystemContract, TheTokensUserAndPrivilegesNeedQueryAccess) {
  Machine();
  Handle token;
  // The right to adjust privileges does not include the right to read them, so both queries on
  // this handle are refused.
  QB_ASSERT_OK(S().OpenProcessToken(kTokenAdjustPrivileges, &token));
  Sid user;
  std::vector<TokenPrivilege> privileges;
  EXPECT_EQ(S().GetTokenUser(token, &user), kErrorAccessDenied);
  EXPECT_EQ(S().GetTokenPrivileges(token, &privileges), kErrorAccessDenied);
  EXPECT_TRUE(privileges.empty());
  P().handles().CloseHandle(token);
  QB_ASSERT_OK(S().OpenProcessToken(kTokenQuery, &token));
  QB_EXPECT_OK(S().GetTokenUser(token, &user));
  P().handles().CloseHandle(token);
  // An account of its own, in the form ConvertSidToStringSidW gives.
  const std::u16string text = SidString(user);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind(u"S-1-5-", 0), 0u) << U8(text);
  // The token's user must be an account, not the Administrators group it belongs to.
  EXPECT_NE(text, kSidAdministrators);
}

TEST_P(SystemContract, AdministratorMembershipAndTokenGroups) {
  Machine();
  CheckMembership(/*administrator=*/true);
}

TEST_P(SystemContract, ARestartNeedsTheShutdownPrivilegeEnabled) {
  Machine();
  Luid luid;
  // Privileges are adjusted by LUID, a number that Windows assigns locally to the name, so it is
  // looked up first.
  QB_ASSERT_OK(S().LookupPrivilegeValue(kSeShutdownName, &luid));
  EXPECT_EQ(S().LookupPrivilegeValue(u"SeNoSuchPrivilege", &luid), kErrorNoSuchPrivilege);
  EXPECT_EQ(S().ExitWindowsEx(kEwxReboot, 0), kErrorPrivilegeNotHeld);
  Handle token;
  QB_ASSERT_OK(S().OpenProcessToken(kTokenQuery, &token));
  // The handle was opened for queries only. The refused change must have no effect, and a second
  // handle with both rights is opened for the real one.
  EXPECT_EQ(S().AdjustTokenPrivilege(token, luid, kSePrivilegeEnabled), kErrorAccessDenied);
  P().handles().CloseHandle(token);
  QB_ASSERT_OK(S().OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token));
  QB_EXPECT_OK(S().AdjustTokenPrivilege(token, luid, kSePrivilegeEnabled));
  QB_EXPECT_OK(S().ExitWindowsEx(kEwxReboot, 0));
  // Attributes of 0 switch the privilege off again, and the next restart request is refused as the
  // first one was.
  QB_EXPECT_OK(S().AdjustTokenPrivilege(token, luid, 0));
  EXPECT_EQ(S().ExitWindowsEx(kEwxReboot, 0), kErrorPrivilegeNotHeld);
  P().handles().CloseHandle(token);
  if (!RequireSim()) return;
  auto restarts = sim::ReadRestarts(SimDir());
  // Refused requests are recorded too: entry 0 came before enabling, 1 while enabled and 2 after
  // disabling.
  ASSERT_EQ(restarts.size(), 3u);
  EXPECT_EQ(restarts[1].flags, kEwxReboot);
  EXPECT_EQ(restarts[1].result, kErrorSuccess);
  EXPECT_EQ(restarts[2].result, kErrorPrivilegeNotHeld);
  auto adjustments = sim::ReadPrivilegeAdjustments(SimDir());
  // The attempt through the query-only handle counts as entry 0, followed by the enabling and the
  // disabling.
  ASSERT_EQ(adjustments.size(), 3u);
  EXPECT_EQ(adjustments[0].result, kErrorAccessDenied);
  EXPECT_EQ(adjustments[1].privilege, u"SeShutdownPrivilege");
  EXPECT_EQ(adjustments[1].attributes, kSePrivilegeEnabled);
  EXPECT_EQ(adjustments[2].attributes, 0u);
}

TEST_P(SystemContract, EnvironmentVariables) {
  Machine();
  CheckEnvironment(/*wow64=*/false);
}

TEST_P(SystemContract, ATestProcessRunsOnTheUsersDesktop) {
  Machine();
  std::uint32_t flags = 0;
  QB_ASSERT_OK(S().GetWindowStationFlags(&flags));
  // Masked, so other flags of the window station do not matter.
  EXPECT_EQ(flags & kWsfVisible, kWsfVisible);
}

TEST_P(SystemContract, AMachineWideRestartNeedsTheShutdownPrivilegeToo) {
  Machine();
  const std::uint32_t reason =
      kShtdnReasonMajorApplication | kShtdnReasonMinorInstallation | kShtdnReasonFlagPlanned;
  // Nothing has enabled the privilege in this test, so both forms of the call are refused.
  EXPECT_EQ(S().InitiateSystemShutdownEx(u"", 0, false, true, reason), kErrorPrivilegeNotHeld);
  EXPECT_EQ(S().InitiateSystemShutdown(u"", 0, false, true), kErrorPrivilegeNotHeld);
}

// The service manager's side that a process not started by it sees.
TEST_P(SystemContract, AProcessTheServiceManagerDidNotStartIsNoService) {
  Machine();
  std::uint32_t code = 7;
  bool ran = false;
  // The connection to the service manager fails before the callback can run. The flag and the
  // preset 7 show that neither the callback nor the exit code was touched.
  EXPECT_EQ(P().services().RunAsService([&](const std::u16string&) { ran = true; return 0u; }, &code),
            kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  EXPECT_EQ(code, 7u);
  Handle manager;
  // The right to connect is enough to ask for a service by name, so the failure below is about the
  // service and not about access.
  QB_ASSERT_OK(P().services().OpenServiceManager(kScManagerConnect, &manager));
  Handle service;
  EXPECT_EQ(P().services().OpenService(manager, u"QB No Such Service", kServiceQueryConfig, &service),
            kErrorServiceDoesNotExist);
  // Handles of the service manager have a close function of their own and do not go through
  // CloseHandle.
  QB_EXPECT_OK(P().services().CloseServiceHandle(manager));
}

QB_INSTANTIATE(SystemContract);

}  // namespace
}  // namespace qb::test
