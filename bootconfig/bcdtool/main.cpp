/*
 * Passes the command line to RunBcdTool, then copies its collected text to the standard streams
 * and returns its code.
 */
#include <cstdio>

#include "bootconfig/bcdtool/bcd_tool.h"
#include "qb/program.h"

namespace {

std::uint32_t BcdToolMain(const std::u16string& commandLine, qb::Platform& platform) {
  std::string out, err;
  const std::uint32_t code = qb::bcdtool::RunBcdTool(commandLine, platform, &out, &err);
  // Written by length, so a zero byte inside the text does not cut it short.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &BcdToolMain); }
