// Stands in, for the win32 build of the contract suites, for the simulated
// machine's state header (whose JSON code is host-only): the one declaration
// the suites use, behind RequireSim().
#pragma once

#include <string>

namespace qb::sim {
bool WriteHostFileAtomically(const std::string& path, const std::string& contents);
}  // namespace qb::sim
