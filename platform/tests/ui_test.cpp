// Contract of the Ui port: the console of a process that has none.

#include "test_machine.h"

namespace qb::test {
namespace {

class UiContract : public PortTest {};

TEST_P(UiContract, ConsoleWindows) {
  Machine();
  QB_EXPECT_OK(P().ui().AllocConsole());
  EXPECT_EQ(P().ui().AllocConsole(), kErrorAccessDenied);
  QB_EXPECT_OK(P().ui().FreeConsole());
  EXPECT_EQ(P().ui().FreeConsole(), kErrorInvalidParameter);
}

QB_INSTANTIATE(UiContract);

}  // namespace
}  // namespace qb::test
