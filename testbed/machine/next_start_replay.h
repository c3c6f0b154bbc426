// The end of `machine boot`: the next Windows start played on the machine
// folder (delayed deletions, the services, then the logon), as Windows does
// once the guest has restarted into it.
#pragma once

#include <string>

#include "testbed/machine/timings.h"

namespace qb::machine {

// `played`: the update's boot ran before, for the closing line. Sets the
// "next_start" phase. Empty text, or what went wrong.
// `logon` is a name LogonFromName takes.
std::string ReplayNextStart(const std::string& dir, bool played, const std::string& logon,
                            Timings& timings);

}  // namespace qb::machine
