// Contract of the Clock port: a sleep moves both clocks on by at least its
// length (on the simulated machine by exactly that: clock_sim_test.cpp).

#include "test_machine.h"

namespace qb::test {
namespace {

class ClockContract : public PortTest {};

TEST_P(ClockContract, ASleepMovesTheTickCountAndTheTimeOn) {
  Machine();
  const std::uint32_t start = P().clock().GetTickCount();
  const std::int64_t startTime = P().clock().GetUnixTime();
  P().clock().Sleep(1100);
  // GetTickCount moves in steps of up to 16 ms on Windows.
  EXPECT_GE(P().clock().GetTickCount() - start + 16, 1100u);
  // 1.1 s cross at least one whole second.
  EXPECT_GE(P().clock().GetUnixTime() - startTime, 1);
}

QB_INSTANTIATE(ClockContract);

}  // namespace
}  // namespace qb::test
