// The Windows build of Setup.exe under Wine: its exit code and log for a
// configuration it cannot read. Skipped while the Windows build or Wine is
// missing.
//
// No run under Wine gets as far as the patching: Wine cannot describe the
// partition of C:, and the disk check before the copies refuses it (the
// Wine runs of the Setup.exe check that failure). The string tables the
// patching reads are checked in the built Setup.exe against the message
// source (the package test), the patched bytes on the simulated machine.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class SetupWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program_)) GTEST_SKIP() << program_ << " is not built (./run build)";
    if (std::system("command -v wine >/dev/null") != 0) {
      GTEST_SKIP() << "wine is missing (./run setup)";
    }
    work_ = fs::path(QB_TEST_BINARY_DIR) /
            (std::string("wine_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);
    qb::testing::RemoveWhenPassed(work_);
    fs::copy_file(program_, work_ / "Setup.exe");
    // A prefix of this test's own, made before the test puts files into
    // it: tests run side by side, and one that shared a prefix could find
    // it half made by another.
    prefix_ = work_ / "wineprefix";
    const std::string boot = "WINEDEBUG=-all WINEPREFIX='" + prefix_.string() +
                             "' DISPLAY= timeout 180 wineboot -i >'" + (work_ / "wineboot.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(boot.c_str()), 0) << "wineboot -i failed; see " << (work_ / "wineboot.log");
    ASSERT_TRUE(fs::exists(DriveC() / "windows/system32")) << "wineboot -i made no prefix in " << prefix_;
  }

  // Runs Setup.exe in the working folder; its exit code. Silent runs show
  // nothing, so no display is needed.
  int Run(const std::string& arguments) {
    const std::string command = "cd '" + work_.string() + "' && WINEDEBUG=-all WINEPREFIX='" +
                                prefix_.string() + "' DISPLAY= timeout 120 wine Setup.exe " +
                                arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }

  fs::path DriveC() const { return prefix_ / "drive_c"; }

  const fs::path program_ = fs::path(QB_SOURCE_DIR) / "out/win32/bin/Setup.exe";
  fs::path prefix_;
  fs::path work_;
};

TEST_F(SetupWineTest, NoConfigurationGivesCode3AndItsLog) {
  EXPECT_EQ(Run("-s"), 3);
  EXPECT_EQ(ReadBytes(work_ / "qb.log"), "ErrorCode: 3\r\nError reading INI file.\r\n");
}

}  // namespace
