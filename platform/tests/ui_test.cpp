// Contract of the Ui port: the console of a process that has none.

#include <algorithm>

#include "test_machine.h"

namespace qb::test {
namespace {

class UiContract : public PortTest {};

TEST_P(UiContract, ConsoleWindows) {
  // In a process started without a console (as the launcher is, a program
  // for the Windows subsystem): the test program itself may have one.
  Machine();
  const std::u16string child = PutTestChild();
  Handle readEnd, writeEnd;
  QB_ASSERT_OK(P().processes().CreatePipe(&readEnd, &writeEnd, true, 0));
  StartupInfo startup;
  startup.flags = kStartfUseStdHandles;
  startup.standardOutput = writeEnd;
  ProcessInformation info;
  QB_ASSERT_OK(P().processes().CreateProcess(child, u"child.exe --console", true, kDetachedProcess, u"", startup,
                                             &info));
  P().handles().CloseHandle(writeEnd);
  std::string out;
  char buf[64];
  std::uint32_t got = 0;
  while (P().files().ReadFile(readEnd, buf, sizeof buf, &got) == kErrorSuccess) out.append(buf, got);
  P().handles().WaitForSingleObject(info.process, kInfinite);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
  P().handles().CloseHandle(readEnd);
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  // AllocConsole, AllocConsole again, FreeConsole, FreeConsole again.
  EXPECT_EQ(out, "console: 0 5 0 87\n");
}

QB_INSTANTIATE(UiContract);

}  // namespace
}  // namespace qb::test
