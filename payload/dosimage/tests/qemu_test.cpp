// The stand-in image booted in a PC emulator (QEMU with its BIOS) straight
// from a floppy drive. The stand-in mirrors its screen on COM1, which QEMU
// writes to a file. Its restart goes through the BIOS bootstrap (INT 19h),
// which on this BIOS boots the floppy again, so a second start-up banner on
// COM1 shows that the restart happened. Without an exit code chosen for the
// firmware tool the stand-in writes nothing; with one (through the QEMU
// library) it writes the start script's two result files, which are then
// checked on the image as DOS's own tools would read it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fat/device.h"
#include "fat/volume.h"
#include "payload/dosimage/tests/tools.h"
#include "testbed/dos/standin_exit_layout.h"
#include "testbed/qemu/harness.h"
#include "testbed/support/disk_tools.h"

namespace qb::dosimage::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "Stand-in boot program: this image does not hold the vendor's DOS,";
constexpr auto kBootLimit = 90s;

struct Boot {
  std::vector<std::string> com1;
  bool restarted = false;  // the banner came a second time
};

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Boots `image` as floppy drive A: until the stand-in has started twice or
// the time limit has passed, then stops the emulator.
Boot BootFloppy(const fs::path& image) {
  const fs::path folder = image.parent_path();
  const fs::path com1 = folder / "com1.txt", pid = folder / "qemu.pid";
  fs::remove(com1);
  CommandResult started = RunCommand(
      "qemu-system-i386 -display none -monitor none -no-reboot -boot a -m 16"
      " -drive file=" + Quote(image) + ",if=floppy,format=raw"
      " -serial file:" + Quote(com1) + " > " + Quote(folder / "qemu.log") + " 2>&1 & echo $! > " + Quote(pid));
  EXPECT_EQ(started.exitCode, 0) << started.output;
  const std::string qemu = ReadText(pid);
  const std::string alive = "kill -0 " + qemu + " 2>/dev/null";

  Boot boot;
  const auto deadline = std::chrono::steady_clock::now() + kBootLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    boot.com1 = SplitLines(ReadText(com1));
    boot.restarted = Count(boot.com1, kBanner) >= 2;
    if (boot.restarted || RunCommand(alive).exitCode != 0) break;
  }
  RunCommand("kill " + qemu);
  for (int i = 0; i < 40 && RunCommand(alive).exitCode == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(boot.restarted) << "no second start after the restart; QEMU said:\n"
                              << ReadText(folder / "qemu.log");
  return boot;
}

// The lines of the first start, up to the second banner.
std::vector<std::string> FirstStart(const std::vector<std::string>& com1) {
  auto second = std::find(com1.begin() + (com1.empty() ? 0 : 1), com1.end(), kBanner);
  return {com1.begin(), second};
}

// What the stand-in shows for an image with these two start files.
std::vector<std::string> ExpectedLines(const std::string& config, const std::string& autoexec,
                                       const std::string& restartLine) {
  std::vector<std::string> lines = {
      kBanner,
      "so this program stands in for it. It shows the start files and runs nothing.",
      "Drive 00h: 2880 sectors of 512 bytes, FAT12.",
      "Root directory at sector 19, data from sector 33.",
      "CONFIG.SYS, " + std::to_string(config.size()) + " bytes:",
  };
  for (const std::string& line : SplitLines(config)) lines.push_back("  " + line);
  lines.push_back("AUTOEXEC.BAT, " + std::to_string(autoexec.size()) + " bytes:");
  for (const std::string& line : SplitLines(autoexec)) lines.push_back("  " + line);
  lines.push_back("No firmware update was run: the vendor's DOS and tools are not in this image.");
  lines.push_back(restartLine);
  return lines;
}

class StandinBoot : public ::testing::Test {
 protected:
  fs::path folder_ = FreshFolder();
  const std::string config_ = ReadText(SourceFolder() / "CONFIG.SYS");
  const std::string autoexec_ = ReadText(SourceFolder() / "AUTOEXEC.BAT");
};

TEST_F(StandinBoot, ShippedImageShowsItsStartFilesAndRestartsAfter30Seconds) {
  const fs::path image = folder_ / "KD60814.ima";
  fs::copy_file(ShippedImageFolder() / "KD60814.ima", image);
  const std::vector<uint8_t> before = ReadBytes(image);
  ASSERT_EQ(before.size(), 1474560u);

  const Boot boot = BootFloppy(image);
  EXPECT_EQ(FirstStart(boot.com1),
            ExpectedLines(config_, autoexec_, "The system will restart after 30 seconds...."));
  EXPECT_TRUE(ReadBytes(image) == before) << "without a chosen exit code the stand-in wrote to its disk";
}

// A start script whose restart line asks for one second, stored in clusters
// that are not in a row, so that the FAT chain really has to be followed.
TEST_F(StandinBoot, FollowsAFragmentedChainAndTheScriptsRestartDelay) {
  std::string autoexec = autoexec_;
  const size_t at = autoexec.find("cycle.exe 30");
  ASSERT_NE(at, std::string::npos);
  autoexec.replace(at, 12, "cycle.exe 1");
  const fs::path scripts = folder_ / "scripts";
  fs::create_directories(scripts);
  WriteText(scripts / "CONFIG.SYS", config_);
  WriteText(scripts / "AUTOEXEC.BAT", "x");  // replaced below
  CommandResult r = RunBuilder("--out " + Quote(folder_) + " --standin " + Quote(StandinFolder()) + " --scripts " +
                               Quote(scripts));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const fs::path image = folder_ / "KD60814.ima";
  {
    auto device = fat::FileDevice::Open(image.string(), fat::FileDevice::Access::read_write);
    ASSERT_TRUE(device) << device.status().ToString();
    auto volume = fat::Volume::Open(**device);
    ASSERT_TRUE(volume) << volume.status().ToString();
    fat::AllocationPolicy holes;
    holes.runLength = 1;
    holes.gap = 1;
    volume->SetAllocationPolicy(holes);
    ASSERT_TRUE(volume->DeleteFile(u"\\AUTOEXEC.BAT"));
    const std::vector<uint8_t> bytes(autoexec.begin(), autoexec.end());
    ASSERT_TRUE(volume->WriteFile(u"\\AUTOEXEC.BAT", bytes));
    auto runs = volume->ClusterRuns(u"\\AUTOEXEC.BAT");
    ASSERT_TRUE(runs);
    ASSERT_GE(runs->size(), 3u) << "the script is not fragmented";
    ASSERT_TRUE((*device)->Flush());
  }
  ASSERT_EQ(qb::testing::CheckWithFsck(image.string()).exitCode, 0);
  const std::vector<uint8_t> before = ReadBytes(image);

  const Boot boot = BootFloppy(image);
  EXPECT_EQ(FirstStart(boot.com1), ExpectedLines(config_, autoexec, "The system will restart after 1 second...."));
  EXPECT_TRUE(ReadBytes(image) == before) << "without a chosen exit code the stand-in wrote to its disk";
}

TEST_F(StandinBoot, NamesAMissingStartFileAndStillRestarts) {
  const fs::path image = folder_ / "KD60814.ima";
  fs::copy_file(ShippedImageFolder() / "KD60814.ima", image);
  ASSERT_EQ(qb::testing::RunMtools("mdel", "::AUTOEXEC.BAT", image.string()).exitCode, 0);

  const Boot boot = BootFloppy(image);
  std::vector<std::string> expected = ExpectedLines(config_, "", "");
  expected.resize(expected.size() - 3);  // up to CONFIG.SYS's lines
  expected.push_back("Stand-in boot program error: AUTOEXEC.BAT is not in the root directory.");
  expected.push_back("The system will restart after 30 seconds....");
  EXPECT_EQ(FirstStart(boot.com1), expected);
}

// ---- The result files ------------------------------------------------------

namespace bh = qb::bootharness;

const std::string kNothingRun = "No firmware update was run: the vendor's DOS and tools are not in this image.";
const std::string kRestart1 = "The system will restart after 1 second....";
const std::string kAlready = "A:\\QBRESULT.TXT is already there: nothing is written a second time.";

std::string ChosenLine(int code) {
  return "The test chose exit code " + std::to_string(code) + " for the firmware tool (fw_cfg file " +
         std::string(bh::layout::kStandinExitFile) + ").";
}

// The lines of each start from the one after kNothingRun up to the restart.
std::vector<std::vector<std::string>> Endings(const std::string& serial) {
  std::vector<std::vector<std::string>> endings;
  const std::vector<std::string> lines = SplitLines(serial);
  for (auto at = std::find(lines.begin(), lines.end(), kNothingRun); at != lines.end();
       at = std::find(at, lines.end(), kNothingRun)) {
    ++at;
    auto restart = std::find_if(at, lines.end(), [](const std::string& l) { return l.starts_with("The system will"); });
    endings.emplace_back(at, restart == lines.end() ? restart : restart + 1);
    at = restart;
  }
  return endings;
}

class StandinResult : public ::testing::Test {
 protected:
  fs::path QuickImage() { return BuildQuickStandinImage(folder_); }

  // Boots `image` from the floppy drive until the stand-in has ended two
  // starts (the second one after its own restart).
  bh::BootResult BootTwice(const fs::path& image, std::optional<int> code, std::vector<std::string> extra = {}) {
    bh::DiskImage disk = bh::DiskImage::Create(folder_ / "disk.img", 64);  // blank: the floppy is booted
    extra.insert(extra.begin(), {"-boot", "a"});
    bh::QemuOptions options{.disk = disk.path(), .floppy = image, .work_dir = folder_ / "qemu",
                            .time_limit = 60s, .extra_args = extra, .standin_exit = code};
    const bh::BootResult boot = bh::Boot(options, [](bh::Qemu& q) {
      return bh::CountOf(q.Serial(), "The system will restart after") >= 2;
    });
    EXPECT_EQ(boot.end, bh::RunEnd::kConditionMet) << boot.Describe();
    return boot;
  }

  // What DOS's own tools say of the image: it is sound, and which of the
  // two files it holds with what text ("(absent)" for none).
  std::string Text(const fs::path& image, const std::string& name) {
    qb::testing::ToolResult r = qb::testing::RunMtools("mtype", "::" + name, image.string());
    return r.exitCode == 0 ? r.output : "(absent)";
  }
  void ExpectSound(const fs::path& image) {
    qb::testing::ToolResult fsck = qb::testing::CheckWithFsck(image.string());
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    const std::vector<uint8_t> bytes = ReadBytes(image);
    const auto fat = bytes.begin() + kFatSector * 512;
    EXPECT_TRUE(std::equal(fat, fat + kFatSectors * 512, fat + kFatSectors * 512)) << "the two FATs differ";
  }

  fs::path folder_ = FreshFolder();
};

TEST_F(StandinResult, RecordsTheChosenExitCodeAsDosWritesAFile) {
  for (int code : {0, 10, 255}) {
    SCOPED_TRACE("exit code " + std::to_string(code));
    const fs::path image = QuickImage();
    const std::vector<uint8_t> before = ReadBytes(image);
    const bh::BootResult boot = BootTwice(image, code);

    const std::string result = "RESULT " + std::to_string(code);
    const std::vector<std::vector<std::string>> endings = Endings(boot.serial);
    ASSERT_GE(endings.size(), 2u) << boot.serial;
    EXPECT_EQ(endings[0], (std::vector<std::string>{ChosenLine(code), "Wrote A:\\QBSTART.TXT: STARTED",
                                                    "Wrote A:\\QBRESULT.TXT: " + result, kRestart1}));
    EXPECT_EQ(endings[1], (std::vector<std::string>{ChosenLine(code), kAlready, kRestart1}));

    const std::vector<uint8_t> after = ReadBytes(image);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, before.begin())) << "sector 0 was rewritten";
    ExpectSound(image);
    EXPECT_EQ(Text(image, "QBSTART.TXT"), "STARTED\r\n");
    EXPECT_EQ(Text(image, "QBRESULT.TXT"), result + "\r\n");
    EXPECT_EQ(qb::testing::ParseMattrib(qb::testing::RunMtools("mattrib", "::QBRESULT.TXT", image.string()).output),
              "A");

    // Two new entries after the builder's three, one cluster each, and no
    // data sector changed but theirs.
    const std::vector<RootEntry> root = RootEntries(after);
    ASSERT_EQ(root.size(), 5u);
    EXPECT_EQ(root[3].name, "QBSTART TXT");
    EXPECT_EQ(root[4].name, "QBRESULTTXT");
    std::vector<size_t> changed;
    for (size_t sector = kDataSector; sector < after.size() / 512; ++sector) {
      if (!std::equal(after.begin() + sector * 512, after.begin() + (sector + 1) * 512, before.begin() + sector * 512)) {
        changed.push_back(sector);
      }
    }
    std::vector<size_t> expected;
    for (const RootEntry& e : {root[3], root[4]}) {
      EXPECT_EQ(Chain(after, e.firstCluster).size(), 1u) << e.name;
      expected.push_back(kDataSector + e.firstCluster - 2);
    }
    EXPECT_EQ(changed, expected);
    fs::remove_all(folder_ / "qemu");
  }
}

// A marker that a start cut short left behind, larger than the new one,
// and a deleted entry before the end of the directory: the marker is
// rewritten in its own entry and gives up the clusters it no longer needs;
// the result takes the deleted entry, as DOS would.
TEST_F(StandinResult, RewritesALeftMarkerAndTakesAFreedEntry) {
  const fs::path image = QuickImage();
  WriteText(folder_ / "QBSTART.TXT", std::string(1500, 'x'));
  WriteText(folder_ / "OLD.TXT", "old");
  ASSERT_EQ(qb::testing::RunMtools("mcopy", Quote(folder_ / "QBSTART.TXT") + " ::", image.string()).exitCode, 0);
  ASSERT_EQ(qb::testing::RunMtools("mcopy", Quote(folder_ / "OLD.TXT") + " ::", image.string()).exitCode, 0);
  ASSERT_EQ(qb::testing::RunMtools("mdel", "::OLD.TXT", image.string()).exitCode, 0);
  const std::vector<RootEntry> was = RootEntries(ReadBytes(image));
  ASSERT_EQ(was.size(), 4u);
  const std::vector<uint16_t> oldChain = Chain(ReadBytes(image), was[3].firstCluster);
  ASSERT_EQ(oldChain.size(), 3u);

  const bh::BootResult boot = BootTwice(image, 1);
  const std::vector<std::vector<std::string>> endings = Endings(boot.serial);
  ASSERT_GE(endings.size(), 1u) << boot.serial;
  EXPECT_EQ(endings[0], (std::vector<std::string>{ChosenLine(1), "Wrote A:\\QBSTART.TXT: STARTED",
                                                  "Wrote A:\\QBRESULT.TXT: RESULT 1", kRestart1}));
  ExpectSound(image);
  EXPECT_EQ(Text(image, "QBSTART.TXT"), "STARTED\r\n");
  EXPECT_EQ(Text(image, "QBRESULT.TXT"), "RESULT 1\r\n");
  const std::vector<uint8_t> after = ReadBytes(image);
  const std::vector<RootEntry> root = RootEntries(after);
  ASSERT_EQ(root.size(), 5u);
  EXPECT_EQ(root[3].name, "QBSTART TXT");
  EXPECT_EQ(root[3].slot, was[3].slot) << "the marker keeps its entry";
  EXPECT_EQ(root[3].size, 9u);
  EXPECT_EQ(Chain(after, root[3].firstCluster).size(), 1u);
  EXPECT_EQ(root[4].name, "QBRESULTTXT");
  EXPECT_EQ(root[4].slot, was[3].slot + 1) << "the deleted entry is taken";
  // Each of the old marker's clusters is one of the new files' or free.
  for (uint16_t cluster : oldChain) {
    EXPECT_TRUE(cluster == root[3].firstCluster || cluster == root[4].firstCluster || FatEntry(after, cluster) == 0)
        << "cluster " << cluster << " still taken: " << FatEntry(after, cluster);
  }
}

// Cases where the stand-in must write nothing at all: a result already on
// A:, a root directory without a free entry, and a chosen code that is no
// exit code. The image stays byte for byte as it was.
TEST_F(StandinResult, WritesNothingWhenItMayNot) {
  const std::string fwCfg = "name=" + std::string(bh::layout::kStandinExitFile) + ",string=";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::optional<int> code;
    std::vector<std::string> extra;
    std::vector<std::string> ending;
  };
  const auto addResult = [this](const fs::path& image) {
    WriteText(folder_ / "QBRESULT.TXT", "RESULT 3\r\n");
    ASSERT_EQ(qb::testing::RunMtools("mcopy", Quote(folder_ / "QBRESULT.TXT") + " ::", image.string()).exitCode, 0);
  };
  const auto fillRoot = [](const fs::path& image) {
    auto device = fat::FileDevice::Open(image.string(), fat::FileDevice::Access::read_write);
    ASSERT_TRUE(device) << device.status().ToString();
    auto volume = fat::Volume::Open(**device);
    ASSERT_TRUE(volume) << volume.status().ToString();
    for (int i = 3; i < 224; ++i) {
      const std::string name = "F" + std::to_string(i) + ".TXT";
      ASSERT_TRUE(volume->WriteFile(u"\\" + std::u16string(name.begin(), name.end()), {})) << name;
    }
    ASSERT_TRUE((*device)->Flush());
  };
  const std::string badCode = "Stand-in boot program error: the fw_cfg file " +
                              std::string(bh::layout::kStandinExitFile) +
                              " holds no number from 0 to 255; nothing is written.";
  const Case cases[] = {
      {"a result is there", addResult, 7, {}, {ChosenLine(7), kAlready, kRestart1}},
      {"the root directory is full", fillRoot, 7, {},
       {ChosenLine(7), "Stand-in boot program error: the root directory has no free entry.", kRestart1}},
      {"256", nullptr, std::nullopt, {"-fw_cfg", fwCfg + "256"}, {badCode, kRestart1}},
      {"7x", nullptr, std::nullopt, {"-fw_cfg", fwCfg + "7x"}, {badCode, kRestart1}},
      {"-1", nullptr, std::nullopt, {"-fw_cfg", fwCfg + "-1"}, {badCode, kRestart1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = QuickImage();
    if (c.prepare) c.prepare(image);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> before = ReadBytes(image);
    const bh::BootResult boot = BootTwice(image, c.code, c.extra);
    const std::vector<std::vector<std::string>> endings = Endings(boot.serial);
    ASSERT_GE(endings.size(), 1u) << boot.serial;
    EXPECT_EQ(endings[0], c.ending);
    EXPECT_TRUE(ReadBytes(image) == before) << "the stand-in wrote to its disk";
    fs::remove_all(folder_ / "qemu");
  }
}

}  // namespace
}  // namespace qb::dosimage::testing
