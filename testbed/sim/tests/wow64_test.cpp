// WOW64's file-system redirection on the simulated machine: a 32-bit
// program on 64-bit Windows sees C:\WINDOWS\SysWOW64 under the system
// folder's name and the 64-bit folder as C:\WINDOWS\Sysnative; a program in
// the 64-bit folder sees the folders as they are.

#include <filesystem>

#include "test_machine.h"
#include "testbed/support/scratch.h"

namespace qb::test {
namespace {

constexpr char16_t kTool[] = u"C:\\WINDOWS\\system32\\BCDEdit.exe";

class Wow64FileSystem : public ::testing::Test {
 protected:
  void Create(bool wow64) {
    dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR).string();
    sim::Knobs knobs;
    knobs.wow64 = wow64;
    ASSERT_EQ(sim::CreateMachine(dir_, knobs), "");
    // The machine's own tool puts the program into the 64-bit folder.
    ASSERT_EQ(sim::PutFile(dir_, QB_TEST_CHILD, kTool), "");
    program_ = sim::OpenMachine(dir_);
  }
  void TearDown() override { program_.reset(); }
  WinError Attributes(const std::u16string& path) {
    std::uint32_t attributes = 0;
    return program_->files().GetFileAttributes(path, &attributes);
  }
  // Starts `commandLine` and answers its exit code, or the start's error.
  WinError Run(const std::u16string& commandLine, std::uint32_t* exitCode) {
    ProcessInformation child;
    WinError e = program_->processes().CreateProcess(u"", commandLine, false, 0, u"",
                                                     StartupInfo(), &child);
    if (e) return e;
    program_->handles().WaitForSingleObject(child.process, kInfinite);
    program_->processes().GetExitCodeProcess(child.process, exitCode);
    program_->handles().CloseHandle(child.thread);
    program_->handles().CloseHandle(child.process);
    return kErrorSuccess;
  }

  std::string dir_;
  std::unique_ptr<Platform> program_;
};

TEST_F(Wow64FileSystem, AThirtyTwoBitProgramSeesSysWow64AsTheSystemFolder) {
  Create(true);
  std::u16string system;
  ASSERT_EQ(program_->files().GetSystemDirectory(&system), kErrorSuccess);
  EXPECT_EQ(system, u"C:\\WINDOWS\\system32");
  struct Case {
    const char16_t* path;
    WinError error;
  };
  const Case cases[] = {
      {kTool, kErrorFileNotFound},
      {u"c:\\windows\\SYSTEM32\\bcdedit.exe", kErrorFileNotFound},
      {u"C:\\WINDOWS\\SysWOW64\\BCDEdit.exe", kErrorFileNotFound},
      {u"C:\\WINDOWS\\Sysnative\\BCDEdit.exe", kErrorSuccess},
      {u"C:\\WINDOWS\\Sysnative", kErrorSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.path));
    EXPECT_EQ(Attributes(c.path), c.error);
  }

  // What it writes to its system folder lands in SysWOW64.
  Handle file;
  ASSERT_EQ(program_->files().CreateFile(u"C:\\WINDOWS\\system32\\note.txt", kGenericWrite, 0,
                                         kCreateAlways, kFileAttributeNormal, &file),
            kErrorSuccess);
  program_->handles().CloseHandle(file);
  EXPECT_EQ(Attributes(u"C:\\WINDOWS\\system32\\note.txt"), kErrorSuccess);
  EXPECT_EQ(Attributes(u"C:\\WINDOWS\\Sysnative\\note.txt"), kErrorFileNotFound);
  const std::string copy = dir_ + "/note.txt";
  EXPECT_EQ(sim::GetFile(dir_, u"C:\\WINDOWS\\SysWOW64\\note.txt", copy), "");
  EXPECT_NE(sim::GetFile(dir_, u"C:\\WINDOWS\\system32\\note.txt", copy), "");
}

TEST_F(Wow64FileSystem, TheSixtyFourBitToolStartsOnlyThroughSysnative) {
  Create(true);
  std::uint32_t code = 0;
  EXPECT_EQ(Run(u"C:\\WINDOWS\\system32\\BCDEdit.exe --exit 7", &code), kErrorFileNotFound);
  EXPECT_EQ(Run(u"BCDEdit.exe --exit 7", &code), kErrorFileNotFound);
  ASSERT_EQ(Run(u"C:\\WINDOWS\\Sysnative\\BCDEdit.exe --exit 7", &code), kErrorSuccess);
  EXPECT_EQ(code, 7u);
  // Started from the 64-bit folder, the program is a 64-bit one: its
  // system32 is the real one.
  ASSERT_EQ(Run(u"C:\\WINDOWS\\Sysnative\\BCDEdit.exe --write C:\\WINDOWS\\system32\\native.txt x",
                &code),
            kErrorSuccess);
  EXPECT_EQ(Attributes(u"C:\\WINDOWS\\Sysnative\\native.txt"), kErrorSuccess);
  EXPECT_EQ(Attributes(u"C:\\WINDOWS\\system32\\native.txt"), kErrorFileNotFound);
}

TEST_F(Wow64FileSystem, ThirtyTwoBitWindowsHasNoRedirection) {
  Create(false);
  std::uint32_t code = 0;
  EXPECT_EQ(Attributes(kTool), kErrorSuccess);
  EXPECT_EQ(Attributes(u"C:\\WINDOWS\\Sysnative\\BCDEdit.exe"), kErrorPathNotFound);
  ASSERT_EQ(Run(u"C:\\WINDOWS\\system32\\BCDEdit.exe --exit 7", &code), kErrorSuccess);
  EXPECT_EQ(code, 7u);
}

}  // namespace
}  // namespace qb::test
