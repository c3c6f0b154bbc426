// The knob options of `machine create`, shared by the tool and its tests.
#pragma once

#include <string>
#include <vector>

#include "sim.h"

namespace qb::machine {

// Applies the options in `args` (from `first` on) to `knobs`. Returns an
// empty text, or what is wrong with an option; `rest` receives the
// arguments that are no options.
std::string ParseCreateOptions(const std::vector<std::string>& args, std::size_t first,
                               sim::Knobs* knobs, std::vector<std::string>* rest);

// The option lines of the help text.
const char* CreateOptionsHelp();

}  // namespace qb::machine
