// The entry of every program, in both builds:
//
//   std::uint32_t ProgramMain(const std::u16string& commandLine,
//                             qb::Platform& platform) { ... }
//   int main(int argc, char** argv) {
//     return qb::RunWindowsProgram(argc, argv, &ProgramMain);
//   }
//
// `commandLine` is the whole raw command line, as GetCommandLineW gives it:
// the program's name (quoted or not, as the starter wrote it), then the
// arguments. Programs split it by their own rules. The value ProgramMain
// returns is the process's whole 32-bit exit code.
//
// The Win32 adapter takes the command line from GetCommandLineW and ignores
// argc/argv. The simulated adapter takes the machine, the command line, the
// current directory and the program's Windows path from the environment that
// the simulated Processes adapter (or `machine run`) sets up, and carries the
// full exit code back to the starter.
#pragma once

#include <cstdint>
#include <string>

#include "qb/platform.h"

namespace qb {

using ProgramMainFunction = std::uint32_t (*)(const std::u16string& commandLine,
                                              Platform& platform);

// Runs `programMain` on this process's machine and returns the exit code
// for main to return (the simulated adapter also records the whole code).
int RunWindowsProgram(int argc, char** argv, ProgramMainFunction programMain);

}  // namespace qb
