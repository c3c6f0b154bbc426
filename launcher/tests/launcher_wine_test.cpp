// The Windows build of the launcher under Wine: a real Win32 dialog, the
// real log through the C runtime-free Files port, and the checks against
// what Wine reports. Wine's first physical disk is "Wine Disk Drive", so
// the run ends at the drive-model check; everything before it is real.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/utf.h"
#include "testbed/support/wine_session.h"

namespace {

namespace fs = std::filesystem;
using qb::wine::ReadFile;
using qb::wine::RunResult;
using qb::wine::WineSession;

TEST(LauncherWineTest, SilentRunStopsAtTheDriveModelWithCode104) {
  std::unique_ptr<WineSession> session;
  qb::wine::StartSessionForTest({"StellixHDUpdate.exe"}, &session);
  if (!session) return;
  const fs::path work = session->DriveC() / "work";
  fs::create_directories(work);
  fs::copy_file(qb::wine::Win32Program("StellixHDUpdate.exe"), work / "StellixHDUpdate.exe");

  const RunResult run = session->Run("C:\\work", "StellixHDUpdate.exe /s", 180);
  ASSERT_FALSE(run.timedOut);
  ASSERT_TRUE(run.exitCodeSeen) << run.output;
  EXPECT_EQ(run.exitCode, 104u);

  const std::string log = ReadFile(work / "StellixVaultmarkInstallerLog.txt");
  ASSERT_GE(log.size(), 2u);
  ASSERT_EQ(log.substr(0, 2), std::string("\xFF\xFE", 2));
  std::u16string text;
  for (std::size_t i = 2; i + 1 < log.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(log[i]) |
                                         (static_cast<unsigned char>(log[i + 1]) << 8)));
  }
  const std::string utf8 = qb::Utf16ToUtf8(text);
  EXPECT_EQ(utf8.rfind("Logfile opened\r\nChecking for administrator credentials...\r\n"
                       "Admin credentials were found\r\nChecking Windows version...\r\n",
                       0),
            0u)
      << utf8;
  EXPECT_NE(utf8.find("Checking hard drive model...\r\n"
                      "Exception: This hard disk model is not supported. Model = "),
            std::string::npos)
      << utf8;
  // The checks come before anything is written.
  EXPECT_FALSE(fs::exists(work / "Setup.exe"));
}

}  // namespace
