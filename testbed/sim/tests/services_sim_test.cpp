// The service manager, the window stations, the machine-wide restart and
// named mutexes of the simulated machine, and its next start: the
// auto-start services as SYSTEM before the logon, then whoever logs on.

#include "port_fixtures.h"
#include "sim_machine_test.h"
#include "testbed/sim/next_start.h"

namespace qb::test {
namespace {

// Creates services, RunOnce entries, restart requests and mutexes on a simulated machine, then
// checks what the machine recorded or what its next start makes of them. Create() registers a
// service through a given process, and Open() adds further processes on the same machine folder,
// with other rights or another window station. PlayNextWindowsStart() then plays the start and
// fills a report. Machine() has to come first in each test, since the processes opened later share
// the state kept in its folder.
class ServicesOnTheSimulatedMachine : public SimMachineTest {
 protected:
  // The display name equals the service name, so a test of duplicate display names has to set its
  // own. The start type and account keep the defaults of ServiceConfig.
  ServiceConfig Config(const std::u16string& name, const std::u16string& command) {
    ServiceConfig config;
    config.name = name;
    config.displayName = name;
    config.binaryPath = command;
    return config;
  }

  // Creates an auto-start service through `platform`; 0 or the error.
  WinError Create(Platform& platform, const ServiceConfig& config, Handle* service = nullptr) {
    Services& services = platform.services();
    Handle manager;
    // On failure there is no handle to close yet, so the function can return at once.
    if (const WinError e = services.OpenServiceManager(kScManagerCreateService, &manager)) return e;
    Handle created;
    // These two rights are what a caller needs to delete the service and to query its command
    // through the returned handle.
    const WinError e = services.CreateService(manager, config, kDelete | kServiceQueryConfig, &created);
    // A caller that passes `service` owns the handle and must close it. Without one it is closed
    // here, because an open handle would keep a deleted service in the list.
    if (!e && service) {
      *service = created;
    } else if (!e) {
      services.CloseServiceHandle(created);
    }
    services.CloseServiceHandle(manager);
    return e;
  }

  std::unique_ptr<Platform> Open(const sim::ProcessStart& start) {
    return sim::OpenMachine(SimDir(), start);
  }
};

TEST_F(ServicesOnTheSimulatedMachine, CreatingAServiceTakesAnAdministrator) {
  Machine();
  sim::ProcessStart user;
  user.withoutAdministratorRights = true;
  auto platform = Open(user);
  Handle manager;
  EXPECT_EQ(platform->services().OpenServiceManager(kScManagerCreateService, &manager),
            kErrorAccessDenied);
  // Connecting alone is everyone's.
  QB_ASSERT_OK(platform->services().OpenServiceManager(kScManagerConnect, &manager));
  Handle service;
  // The handle was opened with the right to connect only, so the manager refuses to create a
  // service through it.
  EXPECT_EQ(platform->services().CreateService(manager, Config(u"Mine", u"C:\\x.exe"), 0, &service),
            kErrorAccessDenied);
  platform->services().CloseServiceHandle(manager);
  EXPECT_TRUE(sim::ReadServices(SimDir()).empty());
}

TEST_F(ServicesOnTheSimulatedMachine, NamesAreUniqueAndADeletedServiceLastsUntilItsHandlesClose) {
  Machine();
  Handle service;
  // The handle stays open until the end of the deletion steps below, which depend on it.
  QB_ASSERT_OK(Create(P(), Config(u"QB Test", u"C:\\x.exe"), &service));
  const auto listed = sim::ReadServices(SimDir());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].account, u"LocalSystem");
  EXPECT_EQ(listed[0].startType, kServiceAutoStart);
  // Names compare without regard to case; display names are unique too.
  EXPECT_EQ(Create(P(), Config(u"qb test", u"C:\\y.exe")), kErrorServiceExists);
  // The name is free and only the display name is taken, which gives a different error from a
  // taken name.
  ServiceConfig sameDisplay = Config(u"Other", u"C:\\y.exe");
  sameDisplay.displayName = u"QB Test";
  EXPECT_EQ(Create(P(), sameDisplay), kErrorDuplicateServiceName);
  EXPECT_EQ(Create(P(), Config(u"QB\\Test", u"C:\\y.exe")), kErrorInvalidName);

  std::u16string command;
  QB_EXPECT_OK(P().services().QueryServiceBinaryPath(service, &command));
  EXPECT_EQ(command, u"C:\\x.exe");
  // With a handle still open, this only marks the service for deletion.
  QB_ASSERT_OK(P().services().DeleteService(service));
  EXPECT_EQ(P().services().DeleteService(service), kErrorServiceMarkedForDelete);
  // A marked service still occupies its name, and the error says so instead of
  // kErrorServiceExists.
  EXPECT_EQ(Create(P(), Config(u"QB Test", u"C:\\y.exe")), kErrorServiceMarkedForDelete);
  ASSERT_EQ(sim::ReadServices(SimDir()).size(), 1u);
  EXPECT_TRUE(sim::ReadServices(SimDir())[0].deletePending);
  // Closing the last handle is what removes the service. After that the same name can be used
  // again.
  QB_EXPECT_OK(P().services().CloseServiceHandle(service));
  EXPECT_TRUE(sim::ReadServices(SimDir()).empty());
  QB_EXPECT_OK(Create(P(), Config(u"QB Test", u"C:\\y.exe")));

  Handle manager;
  QB_ASSERT_OK(P().services().OpenServiceManager(kScManagerConnect, &manager));
  EXPECT_EQ(P().services().OpenService(manager, u"Nobody", kServiceQueryConfig, &service),
            kErrorServiceDoesNotExist);
  P().services().CloseServiceHandle(manager);
}

TEST_F(ServicesOnTheSimulatedMachine, OnlyAProcessTheManagerStartedConnectsToIt) {
  Machine();
  std::uint32_t code = 0;
  bool ran = false;
  // This process was not started by the service manager, so the connection fails and the body must
  // not be called.
  EXPECT_EQ(P().services().RunAsService([&](const std::u16string&) { ran = true; return 0u; }, &code),
            kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

TEST_F(ServicesOnTheSimulatedMachine, TheNextStartRunsServicesAsSystemBeforeTheLogon) {
  // What the manager makes of each kind of service process.
  struct Case {
    const char* name;
    std::u16string arguments;
    bool connected;
    WinError failure;
    std::uint32_t serviceExitCode;
    // The manager's 30 s in real time; shortened only where the process
    // never connects, so that no start races the limit.
    double waitTimeScale;
  };
  // The exit code 7 travels from the child's --service argument to the report. A process that ends
  // without connecting gives kErrorProcessAborted, and one that is still running at the limit
  // gives kErrorServiceRequestTimeout. In the last row the limit of 30 s shrinks to 30 ms, far
  // less than the time the child hangs.
  const Case cases[] = {
      {"reports and stops", u"--station --service 7", true, 0, 7, 1.0},
      {"never connects and ends", u"--exit 0", false, kErrorProcessAborted, 0, 1.0},
      {"never connects and runs on", u"--hang 60000", false, kErrorServiceRequestTimeout, 0, 0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.administrator = false;   // the logged-on user's knob; SYSTEM is an administrator
    knobs.waitTimeScale = c.waitTimeScale;
    Machine(knobs);
    const std::u16string child = PutTestChild();
    sim::ProcessStart admin;
    // The knob above makes the logged-on user a standard user, who could not create the service.
    admin.asSystem = true;
    auto platform = Open(admin);
    QB_ASSERT_OK(Create(*platform, Config(u"QB Test", child + u" " + c.arguments)));
    sim::NextStartReport report;
    // Nobody logs on, so the report can only come from the services' part of the start.
    ASSERT_EQ(sim::PlayNextWindowsStart(SimDir(), &report, {}, sim::Logon::kNone), "");
    ASSERT_EQ(report.services.size(), 1u);
    EXPECT_EQ(report.services[0].name, u"QB Test");
    // The process itself starts in all rows; what goes wrong comes later and is reported as the
    // failure.
    EXPECT_EQ(report.services[0].startError, 0u);
    EXPECT_EQ(report.services[0].connected, c.connected);
    EXPECT_EQ(report.services[0].failure, c.failure);
    EXPECT_EQ(report.services[0].serviceExitCode, c.serviceExitCode);
    // The service is not deleted by its run: it starts again next time.
    EXPECT_EQ(sim::ReadServices(SimDir()).size(), 1u);
  }
}

TEST_F(ServicesOnTheSimulatedMachine, AServiceRunsAsSystemInAWindowStationNoOneSees) {
  Machine();
  const std::u16string child = PutTestChild();
  // The service starts a child that reports where it runs; the child
  // inherits the token and the window station.
  QB_ASSERT_OK(Create(P(), Config(u"QB Test", child + u" --run \"" + child +
                                                  u" --station\" --service 0")));
  sim::NextStartReport report;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(sim::PlayNextWindowsStart(SimDir(), &report, {}, sim::Logon::kNone), "");
  // Output is captured at the level of the file descriptor, so it includes what the service and
  // its child print, not only this process.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("station: 0 1"), std::string::npos) << printed;
  EXPECT_NE(printed.find("service: QB Test"), std::string::npos) << printed;
  // A process on the user's desktop sees its window station.
  std::uint32_t flags = 0;
  // The counterpart to the service: this process runs on the user's desktop, so its window station
  // has the visible flag.
  QB_EXPECT_OK(P().system().GetWindowStationFlags(&flags));
  EXPECT_EQ(flags, kWsfVisible);
}

TEST_F(ServicesOnTheSimulatedMachine, OnlyAnAdministratorsLogonRunsTheRunOnceKey) {
  for (sim::Logon logon : {sim::Logon::kNone, sim::Logon::kStandardUser, sim::Logon::kAdministrator}) {
    SCOPED_TRACE(static_cast<int>(logon));
    // A new machine for each kind of logon, so an entry left by the round before cannot run in
    // this one.
    Machine();
    const std::u16string child = PutTestChild();
    RegKey key;
    QB_ASSERT_OK(P().registry().OpenKey(kHkeyLocalMachine,
                                        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                        kKeySetValue, &key));
    QB_ASSERT_OK(P().registry().SetValue(key, u"Test", kRegSz, RegSzBytes(child + u" --exit 5")));
    P().registry().CloseKey(key);
    sim::NextStartReport report;
    ASSERT_EQ(sim::PlayNextWindowsStart(SimDir(), &report, {}, logon), "");
    const bool ran = logon == sim::Logon::kAdministrator;
    // An assertion, because the next step reads the first element.
    ASSERT_EQ(report.runOnce.size(), ran ? 1u : 0u);
    if (ran) {
      EXPECT_EQ(report.runOnce[0].exitCode, 5u);
    }
    // Left for a later administrator's logon, or removed before it ran.
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    // Opened again for reading, since the first handle had only the right to set values.
    QB_ASSERT_OK(P().registry().OpenKey(kHkeyLocalMachine,
                                        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                        kKeyRead, &key));
    // The value must be gone exactly when it ran: both sides are true after no logon or a standard
    // user's, and both are false after an administrator's.
    EXPECT_EQ(P().registry().QueryValue(key, u"Test", &type, &data, 1024) == kErrorSuccess, !ran);
    P().registry().CloseKey(key);
  }
}

TEST_F(ServicesOnTheSimulatedMachine, ExitWindowsExOutsideTheUsersSessionRestartsNothing) {
  struct Case {
    const char* name;
    bool interactive;
    std::uint32_t minor;
    bool exCall;
    WinError result;
    bool restarts;
  };
  // The second row is the subtle one: ExitWindowsEx called from a service returns success but
  // restarts nothing. InitiateSystemShutdownEx does restart from there, but Windows 2000 does not
  // have it.
  const Case cases[] = {
      {"ExitWindowsEx on the desktop", true, 1, false, 0, true},
      {"ExitWindowsEx as a service", false, 1, false, 0, false},
      {"InitiateSystemShutdownEx as a service", false, 1, true, 0, true},
      {"InitiateSystemShutdownEx on Windows 2000", false, 0, true, kErrorProcNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.majorVersion = 5;
    knobs.minorVersion = c.minor;
    Machine(knobs);
    sim::ProcessStart start;
    // A service is modelled by two settings together: the SYSTEM token and a window station that
    // is not the user's.
    start.asSystem = !c.interactive;
    start.interactiveWindowStation = c.interactive;
    auto platform = Open(start);
    System& system = platform->system();
    Handle token;
    QB_ASSERT_OK(system.OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token));
    Luid luid;
    QB_ASSERT_OK(system.LookupPrivilegeValue(kSeShutdownName, &luid));
    const std::uint32_t reason =
        kShtdnReasonMajorApplication | kShtdnReasonMinorInstallation | kShtdnReasonFlagPlanned;
    // Without the privilege both calls are refused.
    const WinError refused = c.exCall ? system.InitiateSystemShutdownEx(u"", 0, true, true, reason)
                                      : system.ExitWindowsEx(kEwxReboot, reason);
    // A missing function is reported before any privilege is looked at, so the Windows 2000 row
    // expects kErrorProcNotFound here too. The other rows have result 0 and expect
    // kErrorPrivilegeNotHeld.
    EXPECT_EQ(refused, c.result ? c.result : kErrorPrivilegeNotHeld);
    QB_ASSERT_OK(system.AdjustTokenPrivilege(token, luid, kSePrivilegeEnabled));
    // The same call as before; only the privilege has changed in between.
    const WinError result = c.exCall ? system.InitiateSystemShutdownEx(u"", 0, true, true, reason)
                                     : system.ExitWindowsEx(kEwxReboot, reason);
    EXPECT_EQ(result, c.result);
    const auto restarts = sim::ReadRestarts(SimDir());
    platform->handles().CloseHandle(token);
    // A call that is not there records nothing.
    if (c.result == kErrorProcNotFound) {
      EXPECT_TRUE(restarts.empty());
      continue;
    }
    ASSERT_FALSE(restarts.empty());
    // The return value cannot tell a restart from a call without effect, so the record of the
    // machine decides.
    EXPECT_EQ(restarts.back().restarts, c.restarts);
    EXPECT_EQ(restarts.back().reason, reason);
  }
}

TEST_F(ServicesOnTheSimulatedMachine, ANamedMutexIsOneOwnerAtATimeAcrossProcesses) {
  Machine();
  // Two openings of one machine stand for two processes, which share the mutex only through its
  // name.
  auto first = Open(sim::ProcessStart());
  auto second = Open(sim::ProcessStart());
  Handle a, b;
  // Starts as true, so the first CreateMutex has to write false for the check to pass.
  bool existed = true;
  QB_ASSERT_OK(first->processes().CreateMutex(u"Global\\QB Test", &a, &existed));
  EXPECT_FALSE(existed);
  QB_ASSERT_OK(second->processes().CreateMutex(u"Global\\QB Test", &b, &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(second->processes().ReleaseMutex(b), kErrorNotOwner);
  EXPECT_EQ(first->handles().WaitForSingleObject(a, 0), kWaitObject0);
  // The owner's second wait raises the count to 2, so it takes two releases before another process
  // can have the mutex.
  EXPECT_EQ(first->handles().WaitForSingleObject(a, 0), kWaitObject0) << "the owner takes it again";
  EXPECT_EQ(second->handles().WaitForSingleObject(b, 20), kWaitTimeout);
  QB_EXPECT_OK(first->processes().ReleaseMutex(a));
  EXPECT_EQ(second->handles().WaitForSingleObject(b, 20), kWaitTimeout) << "still owned once";
  QB_EXPECT_OK(first->processes().ReleaseMutex(a));
  // The second release has brought the count to 0, and the waiting process now gets the mutex.
  EXPECT_EQ(second->handles().WaitForSingleObject(b, 1000), kWaitObject0);
  // An owner that goes away without releasing leaves it abandoned.
  second->handles().CloseHandle(b);
  // An abandoned mutex is still acquired by the wait that reports it, which is why the release
  // that follows succeeds.
  EXPECT_EQ(first->handles().WaitForSingleObject(a, 1000), kWaitAbandoned);
  QB_EXPECT_OK(first->processes().ReleaseMutex(a));
  first->handles().CloseHandle(a);
  // The backslash after "Global" belongs to the prefix; a further one in the name itself is
  // refused.
  EXPECT_EQ(first->processes().CreateMutex(u"Global\\a\\b", &a, &existed), kErrorInvalidName);
}

}  // namespace
}  // namespace qb::test
