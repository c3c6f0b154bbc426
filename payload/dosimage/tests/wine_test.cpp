// The Windows build of the image builder, run under Wine: it must write the
// same bytes as the host build and report a bad vendor folder the same way.

#include <gtest/gtest.h>

#include <string>

#include "payload/dosimage/tests/tools.h"

namespace qb::dosimage::testing {
namespace {

// Wine shows the host's root as drive Z:.
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

class WindowsBuilder : public ::testing::Test {
 protected:
  void TearDown() override { RunCommand(environment_ + " wineserver -k"); }

  CommandResult Run(const std::string& arguments) {
    return RunCommand(environment_ + " timeout 180 wine " + Quote(program_) + " " + arguments);
  }

  fs::path folder_ = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path program_ = fs::path(QB_WIN32_PROGRAM_DIR) / "mkdosimage.exe";
  std::string environment_ = "WINEPREFIX=" + Quote(folder_ / "prefix") + " WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=";
};

TEST_F(WindowsBuilder, WritesTheSameImageAsTheHostBuildAndNamesAMissingFile) {
  ASSERT_TRUE(fs::exists(program_)) << program_ << " is missing: the win32 build makes it";
  CommandResult host = RunBuilder("--out " + Quote(folder_ / "host") + " --standin " + Quote(StandinFolder()));
  ASSERT_EQ(host.exitCode, 0) << host.output;

  CommandResult windows =
      Run("--out " + Quote(WindowsPath(folder_ / "windows")) + " --standin " + Quote(WindowsPath(StandinFolder())));
  ASSERT_EQ(windows.exitCode, 0) << windows.output;
  for (const char* name : {"KD60814.ima", "KD60814v.ima"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> image = ReadBytes(folder_ / "windows" / name);
    EXPECT_EQ(image.size(), 1474560u);
    EXPECT_TRUE(image == ReadBytes(folder_ / "host" / name));
  }

  const fs::path vendor = folder_ / "vendor";
  fs::create_directories(vendor);
  WriteText(vendor / "IO.SYS", "io");
  CommandResult refused = Run("--out " + Quote(WindowsPath(folder_ / "refused")) + " --vendor " +
                              Quote(WindowsPath(vendor)));
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("MSDOS.SYS (the second DOS system file)"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(folder_ / "refused" / "KD60814.ima"));
}

}  // namespace
}  // namespace qb::dosimage::testing
