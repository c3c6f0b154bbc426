// The Windows build of Setup.exe under Wine: its real string-table
// resources, registry, files and exit codes. Skipped while the Windows build
// or Wine is missing.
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

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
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

TEST_F(SetupWineTest, SilentInstallationPatchesWithTheRealStringResources) {
  const fs::path bin = fs::path(QB_SOURCE_DIR) / "out/win32/bin";
  for (const char* name : {"LoadQB.bin", "QuillDrv.bin"}) {
    fs::copy_file(fs::path(QB_BOOTCHAIN_DIR) / name, work_ / name);
  }
  fs::copy_file(fs::path(QB_SOURCE_DIR) / "payload/Setup.ini", work_ / "Setup.ini");
  fs::copy_file(program_, work_ / "Unins.exe");
  std::string image(1474560, '\0');
  image[510] = '\x55';
  image[511] = '\xAA';
  WriteBytes(work_ / "KD60814v.ima", image);
  WriteBytes(work_ / "KD60814.ima", image);
  // Where the disk-layout stand-in takes the files' sectors from.
  WriteBytes(DriveC() / "StandInLayout.ini",
             "[KD60814v.ima]\r\nFirstSector=40000\r\n[KD60814.ima]\r\nFirstSector=40000\r\n"
             "[QuillDrv.bin]\r\nFirstSector=50000\r\n");
  // The boot configuration tool's stand-in, where Windows keeps the tool.
  if (fs::exists(bin / "BCDEdit.exe")) {
    fs::copy_file(bin / "BCDEdit.exe", DriveC() / "windows/system32/BCDEdit.exe",
                  fs::copy_options::overwrite_existing);
  } else {
    WriteBytes(DriveC() / "windows/system32/BCDEdit.exe", "stand-in");
  }
  const fs::path folder = DriveC() / "KitRoot/QB/HD Vaultmark Update";
  fs::remove_all(DriveC() / "KitRoot");
  fs::remove_all(DriveC() / "ProgramData/Norvane");

  const int code = Run("-s");
  if (code == 9 && ReadBytes(work_ / "qb.log").find("The partition of C: cannot be described") != std::string::npos) {
    // The shipped Setup.exe asks the volume of C: for its partition, which
    // Wine cannot describe; only a build with the prepared sector layout
    // gets past that check under Wine. The failing run itself is checked
    // in testbed/wine/tests.
    GTEST_SKIP() << "this Setup.exe links the disk-layout preparation: under Wine its disk check "
                    "refuses the machine with code 9";
  }
  ASSERT_EQ(code, 0) << ReadBytes(work_ / "qb.log");
  EXPECT_EQ(ReadBytes(work_ / "qb.log"), "Success.\r\nNo error was found during the installation.\r\n");
  const std::string quillDrv = ReadBytes(folder / "QuillDrv.bin");
  ASSERT_GE(quillDrv.size(), 0x100u + 26);
  // The English strings 9, 11, 12 and 15 as windres built them.
  EXPECT_EQ(quillDrv.substr(0x3B, 10), std::string("\x00\x1a\x00\x1c\x4a\x00\x00\x55\x00\x00", 10));
  EXPECT_EQ(quillDrv.substr(0x100, 27), std::string("Starting virtual drive %s.\0", 27));
  // The uninstaller's copy and its RunOnce command, through Wine's own tool.
  const fs::path copies = DriveC() / "ProgramData/Norvane/QB";
  ASSERT_TRUE(fs::exists(copies));
  EXPECT_EQ(std::distance(fs::directory_iterator(copies), fs::directory_iterator()), 1);
  const qb::wine::RunResult query = session_->Tool(
      {"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "/v", "HD Vaultmark Update"}, 60);
  EXPECT_NE(query.output.find("\"C:\\ProgramData\\Norvane\\QB\\unins"), std::string::npos) << query.output;
}

}  // namespace
