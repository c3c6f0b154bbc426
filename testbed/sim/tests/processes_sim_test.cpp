// The Processes port on the simulated machine: host programs on C: that
// bypass the program entry, the wait scale, and a child on 64-bit Windows.

#include <algorithm>
#include <cstdio>

#include "port_fixtures.h"
#include "sim_machine_test.h"
#include "state.h"

namespace qb::test {
namespace {

// Starts host programs as processes of a simulated machine and checks what the port reports about
// them: exit codes, timeouts, environment and privileges. Boot() makes the machine first and then
// puts the test child on its C:, so a test calls it before it starts anything. Each test sets its
// knobs before Boot(), since the machine is made from them.
class ProcessesOnTheSimulatedMachine : public ProcessesTest<SimMachineTest> {
 protected:
  void Boot(const sim::Knobs& knobs = sim::Knobs()) {
    Machine(knobs);
    child_ = PutTestChild();
  }
};

TEST_F(ProcessesOnTheSimulatedMachine, AProgramThatLeavesNoCodeOfItsOwnStillGetsASensibleOne) {
  Boot();
  // Host programs that do not go through RunWindowsProgram: their exit
  // status, or the NTSTATUS of a crash.
  const struct {
    const char* name;
    std::string script;
    std::uint32_t code;
  } cases[] = {
      {"plain exit", "#!/bin/sh\nexit 7\n", 7},
      {"access violation", "#!/bin/sh\nkill -SEGV $$\n", 0xC0000005},
      {"killed from outside", "#!/bin/sh\nkill -KILL $$\n", 0xC000013A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is written next to the machine folder, not inside it, and then put on C: under a
    // Windows name.
    std::string host = SimDir() + "-script.sh";
    ASSERT_TRUE(sim::WriteHostFileAtomically(host, c.script));
    PutHostFile(host, u"C:\\tools\\script.exe");
    ProcessInformation info;
    QB_ASSERT_OK(P().processes().CreateProcess(u"C:\\tools\\script.exe", u"script.exe", false, 0, u"",
                                               StartupInfo(), &info));
    EXPECT_EQ(P().handles().WaitForSingleObject(info.process, kInfinite), kWaitObject0);
    std::uint32_t code = 0;
    QB_EXPECT_OK(P().processes().GetExitCodeProcess(info.process, &code));
    // A normal exit status passes through unchanged, as with 7. In the other rows the shell sends
    // the signal to itself through $$, and the signal selects the NTSTATUS.
    EXPECT_EQ(code, c.code);
    P().handles().CloseHandle(info.thread);
    P().handles().CloseHandle(info.process);
    std::remove(host.c_str());
  }
}
TEST_F(ProcessesOnTheSimulatedMachine, TheWaitScaleShortensLongLimitsOnTheSimulatedMachine) {
  sim::Knobs knobs;
  knobs.waitTimeScale = 0.001;  // 120 s of machine time in 120 ms
  Boot(knobs);
  ProcessInformation info;
  QB_ASSERT_OK(Start(u"--hang 60000", &info));
  std::uint32_t before = P().clock().GetTickCount();
  // The child hangs for 60 s, less than the limit of 120 s, yet the wait times out: scaled by
  // 0.001 the limit is over after 120 ms of real time, while the child is still running.
  EXPECT_EQ(P().handles().WaitForSingleObject(info.process, 120000), kWaitTimeout);
  // The machine's clock moves by the full limit, not by the shortened one.
  EXPECT_EQ(P().clock().GetTickCount() - before, 120000u);
  P().processes().TerminateProcess(info.process, 1);
  P().handles().WaitForSingleObject(info.process, kInfinite);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
}

TEST_F(ProcessesOnTheSimulatedMachine, AChildOnSixtyFourBitWindowsSeesItsArchitecture) {
  sim::Knobs knobs;
  knobs.wow64 = true;
  Boot(knobs);
  const std::string out = StartReport();
  // Windows sets this variable only for a 32-bit process on a 64-bit system.
  EXPECT_NE(out.find("PROCESSOR_ARCHITEW6432=AMD64\n"), std::string::npos) << out;
  EXPECT_NE(out.find("qb_parent_set=yes\n"), std::string::npos) << out;
}

TEST_F(ProcessesOnTheSimulatedMachine, AChildStartsWithItsTokensDefaultsWhateverItsParentEnabled) {
  Boot();
  // Enabled in the parent before the child starts. The child still reports it as disabled, so the
  // change does not pass on to it.
  EnabledPrivileges enabled(P(), {kSeBackupName});
  QB_ASSERT_OK(enabled.error());
  // Starts at 1, so that a code never filled in cannot pass for the expected 0.
  std::uint32_t code = 1;
  std::string out =
      RunAndCollect(u"--privilege SeBackupPrivilege --privilege SeChangeNotifyPrivilege --exit 0", &code);
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(out, "SeBackupPrivilege: disabled\nSeChangeNotifyPrivilege: enabled\n");
}

}  // namespace
}  // namespace qb::test
