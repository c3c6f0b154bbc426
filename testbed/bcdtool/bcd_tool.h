// A stand-in for the Windows boot configuration tool, for machines that
// have none we can use: the simulated machine and Wine. It keeps the
// store of testbed/sim/bcd_store.h and accepts the command lines the
// programs send (an option may begin with "-" or "/"):
//
//   /export FILE
//   /create [{ID}] /d "TEXT" /application BOOTSECTOR|STARTUP
//   /set {ID} device partition=C:
//   /set {ID} path "PATH"
//   /bootsequence {ID} /addfirst
//   /delete {ID}
//   /enum [active|all|bootmgr|osloader|bootapp|{ID}|{bootmgr}]
//
// It prints what the real tool prints on success (in English, or the
// listing and success lines in German on a German system) and an error text with
// exit code 1 on failure; a caller that does not run elevated gets the
// real tool's access-denied text for every command. The program writes its
// output line by line, as a console program does.
#pragma once

#include <cstdint>
#include <string>

#include "qb/platform.h"

namespace qb::bcdtool {

// Runs one command line (the program's name first). What the tool prints
// goes to *out (8-bit text in the ANSI code page), its error texts to *err.
std::uint32_t RunBcdTool(const std::u16string& commandLine, Platform& platform, std::string* out,
                         std::string* err);

// The arguments after the program's name, split as the C runtime splits
// them: blanks separate, double quotes group and are removed.
std::vector<std::u16string> SplitArguments(const std::u16string& commandLine);

}  // namespace qb::bcdtool
