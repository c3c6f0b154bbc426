#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testbed/sim/sim.h"
#include "testbed/support/scratch.h"

namespace qb::sim {
namespace {

namespace fs = std::filesystem;

TEST(DescribeError, NamesKnownCodesAndNumbersTheRest) {
  struct Case {
    WinError error;
    const char* text;
  };
  const Case cases[] = {
      {kErrorSuccess, "success (0)"},
      {kErrorFileNotFound, "file not found (2)"},
      {kErrorSharingViolation, "the file is in use (32)"},
      {kErrorBrokenPipe, "the pipe has been ended (109)"},
      {kErrorWaitTimeout, "the wait timed out (258)"},
      {1392, "the file or folder is corrupted and unreadable (1392)"},
      {4321, "Windows error 4321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DescribeError(c.error), c.text);
  }
}

// Windows takes a registry name with half a surrogate pair as it is; the
// machine's registry file keeps it, so a later process (a fresh opening of
// the machine) finds the key and the value under the very same names.
TEST(StateText, AnUnpairedSurrogateInANameSurvivesTheRegistryFile) {
  const fs::path dir = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  ASSERT_EQ(CreateMachine(dir.string(), Knobs()), "");

  const std::u16string keyPath = u"SOFTWARE\\Half\xD800Pair";
  const std::u16string valueName = u"v\xDC00";
  {
    auto platform = OpenMachine(dir.string());
    RegKey key;
    ASSERT_EQ(platform->registry().CreateKey(kHkeyLocalMachine, keyPath, kRegOptionNonVolatile,
                                             kKeyAllAccess, &key, nullptr),
              kErrorSuccess);
    ASSERT_EQ(platform->registry().SetValue(key, valueName, kRegSz, RegSzBytes(u"kept")), kErrorSuccess);
    platform->registry().CloseKey(key);
  }
  auto platform = OpenMachine(dir.string());
  RegKey key;
  ASSERT_EQ(platform->registry().OpenKey(kHkeyLocalMachine, keyPath, kKeyRead, &key), kErrorSuccess);
  std::vector<std::uint8_t> data;
  ASSERT_EQ(platform->registry().QueryValue(key, valueName, nullptr, &data, 1024), kErrorSuccess);
  EXPECT_EQ(RegSzText(data), u"kept");
  EXPECT_EQ(platform->registry().QueryValue(key, u"v\uFFFD", nullptr, &data, 1024), kErrorFileNotFound);
  platform->registry().CloseKey(key);
}

}  // namespace
}  // namespace qb::sim
