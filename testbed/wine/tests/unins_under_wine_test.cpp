// Unins.exe of the win32 build under Wine, on an installation the test lays
// out as the installer leaves it: the install folder, the uninstall entry,
// the private uninstaller copy, and the boot entry: a c:\boot.ini line on a
// prefix set to Windows XP, or an entry of the store kept by the BCD tool
// stand-in, installed as BCDEdit.exe in the prefix's system folder.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "testbed/support/installed_loader.h"
#include "testbed/support/wine_session.h"

namespace qb::wine {
namespace {

constexpr const char* kProduct = "HD Vaultmark Update";
constexpr const char* kFolder = "C:\\KitRoot\\QB\\HD Vaultmark Update";
constexpr const char* kUninstallKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HD Vaultmark Update";
constexpr const char* kRecordKey = "HKLM\\Software\\Norvane\\QB";
constexpr const char* kCopy = "C:\\ProgramData\\Norvane\\QB\\unins042.exe";

class UninstallerUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSessionForTest({"Unins.exe", "BCDEdit.exe", "qb_wine_probe.exe"}, &session_);
    if (!session_) return;
    work_ = session_->DriveC() / "work";
    fs::create_directories(work_);
    fs::copy_file(Win32Program("qb_wine_probe.exe"), work_ / "qb_wine_probe.exe");
  }

  RunResult Windows(const std::string& command) { return session_->Run("C:\\work", command, 90); }
  bool Reg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"reg"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunResult r = session_->Tool(argv, 60);
    return !r.timedOut && r.exitCode == 0;
  }

  // The install folder with the installed files (one of them read-only,
  // hidden and system), the uninstall entry and the uninstaller's copy.
  void LayOutInstallation() {
    const fs::path folder = session_->DriveC() / "KitRoot/QB" / kProduct;
    fs::create_directories(folder);
    for (const char* name : {"KD60814v.ima", "QuillDrv.bin"}) {
      std::ofstream(folder / name, std::ios::binary) << "installed " << name;
    }
    // The uninstaller empties only a folder that holds its loader.
    std::ofstream(folder / "LoadQB.bin", std::ios::binary) << qb::testing::InstalledLoaderForTesting();
    ASSERT_EQ(Windows(std::string("attrib +r +h +s \"") + kFolder + "\\QuillDrv.bin\"").exitCode, 0u);
    ASSERT_TRUE(Reg({"add", kUninstallKey, "/v", "DisplayName", "/d", kProduct, "/f"}));
    ASSERT_TRUE(Reg({"add", kUninstallKey, "/v", "UninstallString", "/d", std::string("\"") + kCopy + "\" " + kFolder, "/f"}));
    fs::create_directories(session_->DriveC() / "ProgramData/Norvane/QB");
    fs::copy_file(Win32Program("Unins.exe"), session_->DriveC() / "ProgramData/Norvane/QB/unins042.exe");
  }

  // The uninstaller as Windows runs the registered command.
  RunResult Uninstall() { return Windows(std::string("\"") + kCopy + "\" " + kFolder); }

  void ExpectFolderAndEntryGone() {
    EXPECT_FALSE(fs::exists(session_->DriveC() / "KitRoot")) << "the install folders are left";
    EXPECT_FALSE(Reg({"query", kUninstallKey})) << "the uninstall entry is left";
    RunResult pending = session_->Tool(
        {"reg", "query", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager", "/v", "PendingFileRenameOperations"}, 60);
    EXPECT_NE(pending.output.find(kCopy), std::string::npos) << "no deletion of the copy at the next restart:\n" << pending.output;
  }

  std::unique_ptr<WineSession> session_;
  fs::path work_;
};

TEST_F(UninstallerUnderWine, XpRemovesTheBootIniLineAndTheInstallation) {
  ASSERT_TRUE(session_->SetWindowsVersion("winxp"));
  LayOutInstallation();
  RunResult shortForm = Windows(std::string("qb_wine_probe.exe short \"") + kFolder + "\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shortForm.output, m, std::regex("short=([^\r\n]+)"))) << shortForm.output;
  const std::string key = m[1].str() + "\\LoadQB.bin";
  const std::string windowsLine = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect";
  {
    std::ofstream ini(session_->DriveC() / "boot.ini", std::ios::binary);
    ini << "[boot loader]\r\ntimeout=45\r\ndefault=" << key << "\r\n[operating systems]\r\n"
        << windowsLine << "\r\n"
        << key << "=" << kProduct << ". If you powered on after DOS update, select OS above.\r\n";
  }
  ASSERT_EQ(Windows("attrib +r +h +s C:\\boot.ini").exitCode, 0u);
  // The attributes as Wine keeps them on this file system (it keeps the
  // system bit; read-only and hidden depend on the host file system).
  const std::string attributesBefore = Windows("attrib C:\\boot.ini").output;
  ASSERT_NE(attributesBefore.find("S"), std::string::npos) << attributesBefore;

  RunResult run = Uninstall();
  ASSERT_TRUE(run.exitCodeSeen) << run.output;
  EXPECT_EQ(run.exitCode, 0u);
  const std::string ini = ReadFile(session_->DriveC() / "boot.ini");
  std::cout << "c:\\boot.ini after the uninstaller:\n" << ini;
  EXPECT_EQ(ini.find("LoadQB.bin"), std::string::npos) << "the entry line is left";
  EXPECT_NE(ini.find(windowsLine), std::string::npos) << "the Windows line is gone";
  EXPECT_NE(ini.find("default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"), std::string::npos)
      << "the first line is not the default";
  EXPECT_NE(ini.find("timeout=45"), std::string::npos);
  EXPECT_EQ(Windows("attrib C:\\boot.ini").output, attributesBefore) << "boot.ini did not get its attributes back";
  ExpectFolderAndEntryGone();

  // A second run: the folder has gone, so the line can no longer be named
  // by its short name (1); a folder of that name that holds no
  // installation is left as it is (3). Neither changes boot.ini.
  EXPECT_EQ(Uninstall().exitCode, 1u);
  fs::create_directories(session_->DriveC() / "KitRoot/QB" / kProduct);
  EXPECT_EQ(Uninstall().exitCode, 3u);
  EXPECT_TRUE(fs::exists(session_->DriveC() / "KitRoot/QB" / kProduct));
  EXPECT_EQ(ReadFile(session_->DriveC() / "boot.ini"), ini) << "boot.ini changed again";
}

TEST_F(UninstallerUnderWine, VistaStyleRemovesTheStoreEntryThroughTheToolStandIn) {
  fs::copy_file(Win32Program("BCDEdit.exe"), session_->DriveC() / "windows/system32/BCDEdit.exe");
  LayOutInstallation();
  // The entry as the installer's tool route writes it.
  RunResult created = Windows(std::string("bcdedit /create /d \"") + kProduct + "\" /application BOOTSECTOR");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.output, m, std::regex("The entry (\\{[0-9a-f-]{36}\\}) was successfully created\\.")))
      << created.output;
  const std::string id = m[1];
  ASSERT_EQ(Windows("bcdedit /set " + id + " device partition=C:").exitCode, 0u);
  ASSERT_EQ(Windows("bcdedit /set " + id + " path \"\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin\"").exitCode, 0u);
  ASSERT_EQ(Windows("bcdedit /bootsequence " + id + " /addfirst").exitCode, 0u);
  ASSERT_EQ(Windows("bcdedit /enum " + id).exitCode, 0u);
  ASSERT_TRUE(Reg({"add", kRecordKey, "/v", "DOSEntryGuid", "/d", id, "/f"}));

  RunResult run = Uninstall();
  ASSERT_TRUE(run.exitCodeSeen) << run.output;
  EXPECT_EQ(run.exitCode, 0u);
  RunResult enumerated = Windows("bcdedit /enum " + id);
  EXPECT_NE(enumerated.exitCode, 0u) << "the entry is still in the store:\n" << enumerated.output;
  const std::string store = ReadFile(session_->DriveC() / "windows/system32/bcdstore.txt");
  EXPECT_EQ(store.find(id), std::string::npos) << "the store still names the entry:\n" << store;
  EXPECT_FALSE(Reg({"query", kRecordKey})) << "the entry record is left";
  ExpectFolderAndEntryGone();

  // A second run: the record is gone, so the boot step fails with 1; a
  // folder of that name that holds no installation is left as it is (3).
  EXPECT_EQ(Uninstall().exitCode, 1u);
  fs::create_directories(session_->DriveC() / "KitRoot/QB" / kProduct);
  EXPECT_EQ(Uninstall().exitCode, 3u);
  EXPECT_TRUE(fs::exists(session_->DriveC() / "KitRoot/QB" / kProduct));
}

}  // namespace
}  // namespace qb::wine
