// The Windows build of the image builder, run under Wine: it must write the
// same bytes as the host build and report a bad vendor folder the same way.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "payload/dosimage/tests/tools.h"
#include "testbed/support/wine_session.h"

namespace qb::dosimage::testing {
namespace {

// Wine shows the host's root as drive Z:; the path in double quotes, as cmd
// takes it.
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return "\"" + text + "\"";
}

class WindowsBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program_)) << program_ << " is missing: the win32 build makes it";
    qb::wine::StartSessionForTest({"mkdosimage.exe"}, &session_);
  }

  CommandResult Run(const std::string& arguments) {
    const qb::wine::RunResult run = session_->Run("C:\\", WindowsPath(program_) + " " + arguments, 180);
    CommandResult result;
    result.exitCode = run.exitCodeSeen && !run.timedOut ? static_cast<int>(run.exitCode) : -1;
    result.output = run.output;
    return result;
  }

  fs::path folder_ = FreshFolder();
  fs::path program_ = fs::path(QB_WIN32_PROGRAM_DIR) / "mkdosimage.exe";
  std::unique_ptr<qb::wine::WineSession> session_;
};

TEST_F(WindowsBuilder, WritesTheSameImageAsTheHostBuildAndNamesAMissingFile) {
  CommandResult host = RunBuilder("--out " + Quote(folder_ / "host") + " --standin " + Quote(StandinFolder()));
  ASSERT_EQ(host.exitCode, 0) << host.output;

  CommandResult windows =
      Run("--out " + WindowsPath(folder_ / "windows") + " --standin " + WindowsPath(StandinFolder()));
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
  CommandResult refused = Run("--out " + WindowsPath(folder_ / "refused") + " --vendor " + WindowsPath(vendor));
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("MSDOS.SYS (the second DOS system file)"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(folder_ / "refused" / "KD60814.ima"));
}

}  // namespace
}  // namespace qb::dosimage::testing
