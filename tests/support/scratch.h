// Scratch folders of tests: a test that passes takes its folders with it
// (disk images and machines are large); a test that fails keeps them and
// says where they are, so that they can be looked at.
#pragma once

#include <filesystem>

namespace qb::testing {

// Registers `folder` as scratch of the test now running (no test running:
// of the whole program). Returns `folder`.
const std::filesystem::path& RemoveWhenPassed(const std::filesystem::path& folder);

}  // namespace qb::testing
