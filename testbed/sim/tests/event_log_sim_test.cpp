// The event log of the simulated machine: what the event viewer could make
// of a source, who may report, and the log shared by the machine's
// processes.

#include "port_fixtures.h"
#include "sim_machine_test.h"

namespace qb::test {
namespace {

class EventLogOnTheSimulatedMachine : public SimMachineTest {};

TEST_F(EventLogOnTheSimulatedMachine, ARegisteredSourceIsDescribedAndAnyUserMayReport) {
  Machine();
  // A source with its message file, as an application's setup registers it.
  RegKey key;
  QB_ASSERT_OK(P().registry().CreateKey(
      kHkeyLocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Registered", 0,
      kKeySetValue, &key, nullptr));
  QB_ASSERT_OK(P().registry().SetValue(key, u"EventMessageFile", kRegSz, RegSzBytes(u"C:\\messages.dll")));
  P().registry().CloseKey(key);

  Handle source;
  QB_ASSERT_OK(P().eventLog().RegisterEventSource(u"Registered", &source));
  QB_EXPECT_OK(P().eventLog().ReportEvent(source, kEventlogInformationType, 0, 1, {u"described"}));
  P().eventLog().DeregisterEventSource(source);

  // A user without administrator rights reports into the Application log
  // too, under a source nobody registered.
  sim::ProcessStart start;
  start.withoutAdministratorRights = true;
  auto user = sim::OpenMachine(SimDir(), start);
  QB_ASSERT_OK(user->eventLog().RegisterEventSource(u"Unregistered", &source));
  QB_EXPECT_OK(user->eventLog().ReportEvent(source, kEventlogErrorType, 0, 2, {u"strings only"}));
  user->eventLog().DeregisterEventSource(source);

  const auto events = sim::ReadEventLog(SimDir());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].described);
  EXPECT_EQ(events[0].log, u"Application");
  EXPECT_FALSE(events[1].described);
  EXPECT_EQ(events[1].source, u"Unregistered");
  EXPECT_EQ(events[1].program, u"C:\\test.exe");
}

TEST_F(EventLogOnTheSimulatedMachine, AHandleOfAnotherProcessIsNotASourceAndSecurityIsRefused) {
  Machine();
  Handle source;
  QB_ASSERT_OK(P().eventLog().RegisterEventSource(u"QB Result", &source));
  auto other = sim::OpenMachine(SimDir());
  EXPECT_EQ(other->eventLog().ReportEvent(source, kEventlogErrorType, 0, 1, {u"x"}), kErrorInvalidHandle);
  // The Security log is the system's.
  Handle security;
  EXPECT_EQ(P().eventLog().RegisterEventSource(u"Security", &security), kErrorAccessDenied);
  // Nor is it a kernel handle.
  EXPECT_EQ(P().handles().CloseHandle(source), kErrorInvalidHandle);
  QB_EXPECT_OK(P().eventLog().DeregisterEventSource(source));
}

}  // namespace
}  // namespace qb::test
