// `machine boot --timings FILE`: the lines the bench and demo scripts read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testbed/machine/timings.h"
#include "testbed/support/scratch.h"

namespace qb::machine {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The phases are set out of name order and in three units, so the expected text shows both the
// sorting and the conversion to milliseconds.
TEST(BootTimings, OneLinePerPhaseInNameOrderWithTheLastValueSet) {
  const std::filesystem::path file = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR) / "boot.timings";
  Timings timings(file.string());
  timings.Set("qemu_total", std::chrono::milliseconds(5210));
  // 1999 microseconds become 1, not 2, because duration_cast cuts off the fraction.
  timings.Set("next_start", std::chrono::microseconds(1999));
  timings.Set("qemu_to_standin", std::chrono::seconds(2));
  timings.Write();
  EXPECT_EQ(ReadText(file), "next_start 1\nqemu_to_standin 2000\nqemu_total 5210\n");
  // A later write has every phase so far, a phase set again once.
  timings.Set("next_start", std::chrono::milliseconds(40));
  // Opening the file again empties it, so the old lines do not stay above the new ones.
  timings.Write();
  EXPECT_EQ(ReadText(file), "next_start 40\nqemu_to_standin 2000\nqemu_total 5210\n");
}

TEST(BootTimings, WithoutAFileNothingIsWritten) {
  const std::filesystem::path folder = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  const std::filesystem::path before = std::filesystem::current_path();
  // A file written under a relative name would land in this empty folder and be noticed.
  std::filesystem::current_path(folder);
  Timings timings("");
  timings.Set("qemu_total", std::chrono::milliseconds(1));
  timings.Write();
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace qb::machine
