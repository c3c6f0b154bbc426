/*
 * Plays a simulated machine's next Windows start and checks that it carries out the recorded
 * deletions and the RunOnce commands. The test records both through the platform's own calls, then
 * compares the report, the log lines and what is left on the machine. A second start must find
 * nothing to do.
 */
#include "testbed/sim/next_start.h"

#include "bootconfig/tests/testing.h"

namespace qb::testing {
namespace {

constexpr char16_t kRunOnce[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

class NextStartTest : public MachineTest {
 protected:
  void SetRunOnce(std::uint32_t view, const std::u16string& name, const std::u16string& command) {
    RegKey key;
    ASSERT_EQ(P().registry().OpenKey(kHkeyLocalMachine, kRunOnce, kKeySetValue | view, &key), 0u);
    ASSERT_EQ(P().registry().SetValue(key, name, kRegSz, RegSzBytes(command)), 0u);
    P().registry().CloseKey(key);
  }
  // Asks for index 0, 1, 2 and so on until EnumValue fails, so the count is also the next index. A
  // key that cannot be opened counts as having no values.
  std::size_t RunOnceValues(std::uint32_t view) {
    RegKey key;
    if (P().registry().OpenKey(kHkeyLocalMachine, kRunOnce, kKeyRead | view, &key)) return 0;
    std::size_t count = 0;
    std::u16string name;
    while (P().registry().EnumValue(key, static_cast<std::uint32_t>(count), &name, nullptr) == 0) {
      ++count;
    }
    P().registry().CloseKey(key);
    return count;
  }
};

TEST_F(NextStartTest, DeletesWhatWasRecordedAndRunsBothRunOnceViews) {
  sim::Knobs knobs;
  knobs.wow64 = true;
  CreateMachine(knobs);
  Put(QB_REDIR_CHILD, u"C:\\tools\\child.exe");
  WriteFile(u"C:\\tools\\old.exe", "old", kFileAttributeReadOnly);
  // A delayed move without a new name asks for deletion at the next start. The file is read-only,
  // which must not stop it.
  ASSERT_EQ(P().files().MoveFileEx(u"C:\\tools\\old.exe", u"", kMoveFileDelayUntilReboot), 0u);
  SetRunOnce(kKeyWow64_64Key, u"First", u"C:\\tools\\child.exe exit 7");
  // 3221225477 is 0xC0000005, too large for a signed 32-bit number, so the code must stay unsigned
  // all the way into the report.
  SetRunOnce(kKeyWow64_32Key, u"Second", u"C:\\tools\\child.exe exit 3221225477");
  SetRunOnce(kKeyWow64_32Key, u"Broken", u"C:\\tools\\missing.exe");

  std::vector<std::string> lines;
  sim::NextStartReport report;
  ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report,
                                      [&](const std::string& line) { lines.push_back(line); }),
            "");
  EXPECT_FALSE(Exists(u"C:\\tools\\old.exe"));
  EXPECT_EQ(report.deleted, std::vector<std::u16string>{u"C:\\tools\\old.exe"});
  EXPECT_TRUE(sim::ReadDelayedDeletions(dir()).empty());
  ASSERT_EQ(report.runOnce.size(), 3u);
  EXPECT_EQ(report.runOnce[0].view, u"64-bit");
  EXPECT_EQ(report.runOnce[0].exitCode, 7u);
  EXPECT_EQ(report.runOnce[1].view, u"32-bit");
  EXPECT_EQ(report.runOnce[1].exitCode, 0xC0000005u);
  EXPECT_EQ(report.runOnce[2].name, u"Broken");
  // A command that cannot start is still reported, and its value is removed like the others.
  EXPECT_EQ(report.runOnce[2].startError, kErrorFileNotFound);
  EXPECT_EQ(RunOnceValues(kKeyWow64_64Key), 0u);
  EXPECT_EQ(RunOnceValues(kKeyWow64_32Key), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  exit code 3221225477"), lines.end());

  // Nothing is left for the start after that.
  ASSERT_EQ(sim::PlayNextWindowsStart(dir(), &report), "");
  EXPECT_TRUE(report.runOnce.empty());
  EXPECT_TRUE(report.deleted.empty());
}

}  // namespace
}  // namespace qb::testing
