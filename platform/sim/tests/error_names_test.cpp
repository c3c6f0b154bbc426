/*
 * Checks the text DescribeError gives for a Windows error code: a known code yields a phrase with
 * its number in parentheses, while an unnamed one, such as 4321, yields "Windows error" and the
 * number.
 */
#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace qb::sim {
namespace {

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

}  // namespace
}  // namespace qb::sim
