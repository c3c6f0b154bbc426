// LoadQB.bin as an installation leaves it in the install folder: this
// build's loader with a disk position patched in, which is what the
// uninstaller recognises as its own installation.
#pragma once

#include <string>

namespace qb::testing {

// The 512 bytes; throws std::runtime_error when the build's loader is
// missing.
std::string InstalledLoaderForTesting();

}  // namespace qb::testing
