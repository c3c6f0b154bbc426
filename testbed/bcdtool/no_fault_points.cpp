// The Windows build of the tool stand-in runs under Wine, outside any
// simulated machine: it has no points to count.
#include "testbed/sim/fault.h"

namespace qb::sim {

void FaultPoint(const char*) {}
bool FailPoint(const std::string&) { return false; }

}  // namespace qb::sim
