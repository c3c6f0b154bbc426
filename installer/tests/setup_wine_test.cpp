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

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testbed/support/wine_session.h"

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
  // A Wine session of this test's own, made before the test puts files into
  // it: tests run side by side, and one that shared a prefix could find it
  // half made by another.
  void SetUp() override {
    qb::wine::StartSessionForTest({"Setup.exe"}, &session_);
    if (!session_) return;
    work_ = DriveC() / "work";
    fs::create_directories(work_);
    fs::copy_file(program_, work_ / "Setup.exe");
  }

  // Runs Setup.exe in the working folder; its exit code. Silent runs show
  // nothing.
  int Run(const std::string& arguments) {
    const qb::wine::RunResult run = session_->Run("C:\\work", "Setup.exe " + arguments, 120);
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exitCodeSeen) << run.output;
    return static_cast<int>(run.exitCode);
  }

  fs::path DriveC() const { return session_->DriveC(); }

  const fs::path program_ = qb::wine::Win32Program("Setup.exe");
  std::unique_ptr<qb::wine::WineSession> session_;
  fs::path work_;
};

TEST_F(SetupWineTest, NoConfigurationGivesCode3AndItsLog) {
  EXPECT_EQ(Run("-s"), 3);
  EXPECT_EQ(ReadBytes(work_ / "qb.log"), "ErrorCode: 3\r\nError reading INI file.\r\n");
}

}  // namespace
