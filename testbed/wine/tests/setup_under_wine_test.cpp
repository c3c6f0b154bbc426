// Setup.exe of the win32 build run directly under Wine, in the working
// folder the launcher would leave: its start-up checks, the configuration,
// and the failure that Wine's missing volume calls cause, reported with its
// code (qb.log, or the final error box), with nothing left behind. Wine
// answers the partition query of C: with ERROR_NOT_SUPPORTED, so the disk
// check that follows the configuration refuses the machine with code 9
// before anything is copied or moved.

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "testbed/support/wine_session.h"

namespace qb::wine {
namespace {

constexpr const char* kProduct = "HD Vaultmark Update";
const char* const kPayload[] = {"Setup.exe", "Setup.ini", "Unins.exe", "LoadQB.bin", "QuillDrv.bin", "KD60814.ima", "KD60814v.ima"};

class SetupUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(QB_OUT_DIR) / "win32/payload/KD60814v.ima")) {
      GTEST_SKIP() << "the win32 payload folder is not built (./run build)";
    }
    StartSessionForTest({"Setup.exe", "Unins.exe", "qb_wine_probe.exe"}, &session_);
  }

  // The seven files as the launcher extracts them, into C:\work\NAME.
  fs::path Work(const std::string& name) {
    const fs::path work = session_->DriveC() / "work" / name;
    fs::create_directories(work);
    for (const char* file : kPayload) {
      fs::copy_file(fs::path(QB_OUT_DIR) / "win32/payload" / file, work / file, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(Win32Program("qb_wine_probe.exe"), work / "qb_wine_probe.exe", fs::copy_options::overwrite_existing);
    return work;
  }

  fs::path InstallFolder() const { return session_->DriveC() / "KitRoot/QB" / kProduct; }
  // The private uninstaller copies, "unins" and three digits.
  std::vector<fs::path> UninstallerCopies() const {
    std::vector<fs::path> copies;
    const fs::path folder = session_->DriveC() / "ProgramData/Norvane/QB";
    if (!fs::exists(folder)) return copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (std::regex_match(entry.path().filename().string(), std::regex("unins[0-9]{3}\\.exe"))) {
        copies.push_back(entry.path());
      }
    }
    return copies;
  }

  // Nothing of a failed run is left behind: no install folder, no
  // uninstaller copy, no registration.
  void ExpectCleanedUp() {
    EXPECT_FALSE(fs::exists(session_->DriveC() / "KitRoot")) << "the install folders are left";
    EXPECT_TRUE(UninstallerCopies().empty()) << "the uninstaller copy is left";
    RunResult runOnce = session_->Tool({"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"}, 60);
    EXPECT_EQ(runOnce.output.find(kProduct), std::string::npos) << runOnce.output;
    RunResult uninstall = session_->Tool(
        {"reg", "query", std::string("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProduct}, 60);
    EXPECT_NE(uninstall.exitCode, 0u) << "an uninstall entry was written: " << uninstall.output;
  }

  std::unique_ptr<WineSession> session_;
};

TEST_F(SetupUnderWine, SilentRunsReportInQbLogAndCleanUp) {
  const fs::path work = Work("silent");
  const std::string cwd = "C:\\work\\silent";

  // What Wine answers for the image's cluster runs.
  RunResult retrieval = session_->Run(cwd, "qb_wine_probe.exe retrieval KD60814v.ima", 60);
  std::cout << retrieval.output;

  RunResult run = session_->Run(cwd, "Setup.exe -s", 120);
  ASSERT_FALSE(run.timedOut);
  ASSERT_TRUE(run.exitCodeSeen) << run.output;
  // Wine cannot describe the partition of C:, so no sector the installer
  // could record would be known to hold the files: refused before anything
  // is written.
  EXPECT_EQ(run.exitCode, 9u);
  EXPECT_EQ(ReadFile(work / "qb.log"),
            "ErrorCode: 9\r\nError getting file info.\r\nThe partition of C: cannot be described "
            "by the MBR partition query (Windows error 50), as on a GPT disk; the boot programs "
            "need an MBR disk.");
  ExpectCleanedUp();
  for (const char* file : kPayload) {
    EXPECT_TRUE(fs::exists(work / file)) << file << " of the working folder was touched";
  }
  // qb.log is marked for deletion at the next restart.
  RunResult pending = session_->Tool(
      {"reg", "query", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager", "/v", "PendingFileRenameOperations"}, 60);
  EXPECT_NE(pending.output.find("C:\\work\\silent\\qb.log"), std::string::npos) << pending.output;

  // A configuration that cannot be read: code 3, in the log as well.
  const fs::path broken = Work("broken-ini");
  fs::remove(broken / "Setup.ini");
  RunResult noIni = session_->Run("C:\\work\\broken-ini", "Setup.exe -s", 120);
  ASSERT_TRUE(noIni.exitCodeSeen) << noIni.output;
  EXPECT_EQ(noIni.exitCode, 3u);
  EXPECT_EQ(ReadFile(broken / "qb.log"), "ErrorCode: 3\r\nError reading INI file.\r\n");
  ExpectCleanedUp();
}

// Interactive with the debug switch: each completed step shows its box;
// the disk check's refusal ends in the final error box with its code,
// under the product's caption; no log is written.
TEST_F(SetupUnderWine, InteractiveRunShowsTheStepsAndTheFailureInBoxes) {
  const fs::path work = Work("interactive");
  const std::string cwd = "C:\\work\\interactive";
  Child setup = session_->Start(cwd, "Setup.exe /debugqb");

  std::vector<std::string> debugTexts;
  std::string finalText, finalTitle;
  bool copiesSeen = false;
  for (int box = 0; box < 20 && finalText.empty(); ++box) {
    RunResult probed = session_->Run(cwd, std::string("qb_wine_probe.exe window \"Debug|") + kProduct + "\" 60000 --press 1", 90);
    ASSERT_EQ(probed.exitCode, 0u) << "no further box; seen so far: " << ::testing::PrintToString(debugTexts) << "\n"
                                   << probed.output;
    const auto snapshots = ParseProbeSnapshots(probed.output);
    ASSERT_EQ(snapshots.size(), 1u) << probed.output;
    std::string text;
    for (const auto& c : snapshots[0].controls) {
      if (c.windowClass == "Static" && !c.text.empty() && c.id == -1) text = c.text;
    }
    if (snapshots[0].title == "Debug") {
      debugTexts.push_back(text);
      if (text == "Copy OK!!!") {
        // The box holds the installer: the copies are in place now.
        for (const char* file : {"KD60814v.ima", "LoadQB.bin", "QuillDrv.bin"}) {
          EXPECT_EQ(fs::file_size(InstallFolder() / file), fs::file_size(work / file)) << file;
        }
        const auto copies = UninstallerCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(ReadFile(copies[0]) == ReadFile(work / "Unins.exe"));
        copiesSeen = true;
      }
    } else {
      finalTitle = snapshots[0].title;
      finalText = text;
    }
  }
  RunResult ran = session_->Finish(setup, 60);
  ASSERT_TRUE(ran.exitCodeSeen) << ran.output;
  EXPECT_EQ(ran.exitCode, 9u);
  // The configuration step was the last that worked: the disk check comes
  // before the copies.
  EXPECT_EQ(debugTexts, std::vector<std::string>{"Read Input File OK!!!"});
  EXPECT_FALSE(copiesSeen);
  EXPECT_EQ(finalTitle, kProduct);
  EXPECT_EQ(finalText,
            "Installation process detected a critical error and the installation is being aborted.  Error code: 9.");
  EXPECT_FALSE(fs::exists(work / "qb.log"));
  ExpectCleanedUp();
}

}  // namespace
}  // namespace qb::wine
