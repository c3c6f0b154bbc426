// The few helpers of the simulated machine's header that the contract
// suites and the test child use on every adapter, for the win32 build:
// text conversion and error descriptions. The suites reach the simulated
// machine's own records only behind RequireSim(), which is false here; the
// record readers below fail the test loudly should one be reached anyway.

#include <gtest/gtest.h>

#include "common/utf.h"
#include "sim.h"

namespace qb::sim {

std::string ToUtf8(const std::u16string& text) { return Utf16ToUtf8(text); }
std::u16string FromUtf8(const std::string& text) { return Utf8ToUtf16(text); }

std::string DescribeError(WinError error) {
  const struct {
    WinError code;
    const char* meaning;
  } known[] = {
      {0, "success"},           {2, "file not found"},  {3, "path not found"},   {5, "access denied"},
      {6, "invalid handle"},    {32, "sharing violation"}, {80, "file exists"},  {87, "invalid parameter"},
      {109, "broken pipe"},     {122, "insufficient buffer"}, {183, "already exists"}, {232, "no data"},
      {258, "wait timeout"},    {1008, "no token"},
  };
  for (const auto& k : known) {
    if (k.code == error) return std::string(k.meaning) + " (" + std::to_string(error) + ")";
  }
  return "error " + std::to_string(error);
}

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

}  // namespace qb::sim
