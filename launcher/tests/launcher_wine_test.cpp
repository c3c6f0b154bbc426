// The Windows build of the launcher under Wine: a real Win32 dialog, the
// real log through the C runtime-free Files port, and the checks against
// what Wine reports. Wine's first physical disk is "Wine Disk Drive", so
// the run ends at the drive-model check; everything before it is real.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(LauncherWineTest, SilentRunStopsAtTheDriveModelWithCode104) {
  const fs::path program = fs::path(QB_SOURCE_DIR) / "out/win32/bin/StellixHDUpdate.exe";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built (./run build)";
  if (std::system("command -v wine >/dev/null && command -v xvfb-run >/dev/null") != 0) {
    GTEST_SKIP() << "wine or xvfb-run is missing (./run setup)";
  }
  const fs::path work = fs::path(QB_TEST_BINARY_DIR) / "wine_work";
  fs::remove_all(work);
  fs::create_directories(work);
  qb::testing::RemoveWhenPassed(work);
  const fs::path prefix = work / "wineprefix";

  const std::string command = "cd '" + work.string() + "' && WINEDEBUG=-all WINEPREFIX='" +
                              prefix.string() + "' xvfb-run -a wine '" + program.string() +
                              "' /s >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 104);

  const std::string log = ReadBytes(work / "StellixVaultmarkInstallerLog.txt");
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
