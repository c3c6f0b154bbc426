// The simulated machine's record readers, which the contract suites and
// the test child name on every adapter, for the win32 build (their text
// conversion is inline in text.h, their error descriptions in
// error_names.cpp, compiled here as well). The suites reach the simulated
// machine's own records only behind RequireSim(), which is false here; the
// record readers below fail the test loudly should one be reached anyway.

#include <gtest/gtest.h>

#include "sim.h"

namespace qb::sim {

namespace {
void SimulatedOnly(const char* what) {
  ADD_FAILURE() << what << " reads the simulated machine's records; the Win32 adapter has none";
}
}  // namespace

std::vector<std::u16string> ReadDelayedDeletions(const std::string&) {
  SimulatedOnly("ReadDelayedDeletions");
  return {};
}
std::vector<RegistryKeyRecord> ReadRegistry(const std::string&) {
  SimulatedOnly("ReadRegistry");
  return {};
}
std::vector<RestartRecord> ReadRestarts(const std::string&) {
  SimulatedOnly("ReadRestarts");
  return {};
}
std::vector<PrivilegeRecord> ReadPrivilegeAdjustments(const std::string&) {
  SimulatedOnly("ReadPrivilegeAdjustments");
  return {};
}
std::vector<EventRecord> ReadEventLog(const std::string&) {
  SimulatedOnly("ReadEventLog");
  return {};
}

}  // namespace qb::sim
