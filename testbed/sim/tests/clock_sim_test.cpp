// The Clock port on the simulated machine: sleeps are virtual, shared by
// the machine's processes and listed.

#include "sim_machine_test.h"

namespace qb::test {
namespace {

// Checks that Sleep on the simulated machine moves its clock by exactly the time asked, and that
// the sleeps can be read back in order from the machine folder. One test sleeps in its own
// process; the other starts a child and waits for it to end before it looks at the clock and the
// list.
class ClockOnTheSimulatedMachine : public SimMachineTest {};

TEST_F(ClockOnTheSimulatedMachine, SleepsMoveTheMachinesClockAndAreListed) {
  Machine();
  std::uint32_t start = P().clock().GetTickCount();
  std::int64_t startTime = P().clock().GetUnixTime();
  // A 15-second countdown.
  for (int n = 15; n >= 1; --n) P().clock().Sleep(1000);
  EXPECT_EQ(P().clock().GetTickCount() - start, 15000u);
  EXPECT_EQ(P().clock().GetUnixTime() - startTime, 15);
  auto sleeps = sim::ReadSleeps(SimDir());
  ASSERT_EQ(sleeps.size(), 15u);
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i].milliseconds, 1000u);
    // The list holds the tick at which a sleep began: the first starts at start, the last, i = 14,
    // at start + 14000.
    EXPECT_EQ(sleeps[i].tickBefore, start + 1000 * i);
  }
}

TEST_F(ClockOnTheSimulatedMachine, AChildsSleepsMoveTheSameClock) {
  Machine();
  std::u16string child = PutTestChild();
  std::uint32_t start = P().clock().GetTickCount();
  ProcessInformation info;
  QB_ASSERT_OK(P().processes().CreateProcess(child, u"child.exe --sleep 5000 --sleep 800", false, 0, u"",
                                             StartupInfo(), &info));
  P().handles().WaitForSingleObject(info.process, kInfinite);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
  // 5000 + 800 from the child's two sleeps.
  EXPECT_EQ(P().clock().GetTickCount() - start, 5800u);
  auto sleeps = sim::ReadSleeps(SimDir());
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].program, u"C:\\tools\\child.exe");
  EXPECT_EQ(sleeps[1].milliseconds, 800u);
}

}  // namespace
}  // namespace qb::test
