// Scratch folders of tests: a test that passes takes its folders with it
// (disk images and machines are large); a test that fails keeps them and
// says where they are, so that they can be looked at.
#pragma once

#include <filesystem>
#include <string>

namespace qb::testing {

// The running test as a folder name, "<Suite>.<Test>" with the '/' of
// parameterised names as '_'; "no-test" outside a test.
std::string TestFolderName();

// A fresh, empty folder of the running test, <base>/scratch/<TestFolderName()>
// followed by `suffix` (for a test that wants more than one), registered
// with RemoveWhenPassed. `base` is the test's build folder, QB_TEST_BINARY_DIR.
std::filesystem::path ScratchFolder(const std::filesystem::path& base, const std::string& suffix = "");

// Registers `folder` as scratch of the test now running (no test running:
// of the whole program). Returns `folder`.
const std::filesystem::path& RemoveWhenPassed(const std::filesystem::path& folder);

}  // namespace qb::testing
