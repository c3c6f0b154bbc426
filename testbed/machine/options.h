// The knob options of `machine create`, shared by the tool and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace qb::machine {

// Applies the options in `args` (from `first` on) to `knobs` and, when
// `disk` is given, the disk options to it. Returns an empty text, or what
// is wrong with an option; `rest` receives the arguments that are no
// options.
std::string ParseCreateOptions(const std::vector<std::string>& args, std::size_t first,
                               sim::Knobs* knobs, std::vector<std::string>* rest,
                               sim::DiskOptions* disk = nullptr);

// "300M", "1G", "65536", "4K": a size in bytes (K, M, G: powers of 1024).
bool ParseSize(const std::string& text, std::uint64_t* bytes);

// The option lines of the help text.
const char* CreateOptionsHelp();

}  // namespace qb::machine
