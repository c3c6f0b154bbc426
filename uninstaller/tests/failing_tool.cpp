// A boot-configuration tool whose store cannot be opened, for the
// uninstaller's tests: whatever its command line, it answers as the tool
// does when the store refuses access, and ends with exit code 1.
#include <cstdio>

#include "qb/program.h"

namespace {

std::uint32_t ToolMain(const std::u16string&, qb::Platform&) {
  std::fputs("The boot configuration data store could not be opened.\r\n"
             "Access is denied.\r\n",
             stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &ToolMain); }
