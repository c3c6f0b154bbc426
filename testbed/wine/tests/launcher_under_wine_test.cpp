// The packaged launcher (its two images in one data block) under Wine: the
// dialog as Wine draws it, read back control by control, and a silent run
// as far as Wine lets it go. Wine's own answers (the administrator check,
// the drive model) are read from Wine itself, so the tests hold whatever
// Wine says, and check that the launcher acts on it as it must.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <regex>
#include <thread>

#include "testbed/wine/pe/pe_image.h"
#include "testbed/support/wine_session.h"

namespace qb::wine {
namespace {

constexpr const char* kTitle = "Stellix Vaultmark Update";

// The launcher's end as its log tells it: the failure message of its last
// "Exception: " line, the code and detail flag that message goes with.
struct LoggedFailure {
  std::string message;
  int code = 0;
  bool detail = false;
};
std::optional<LoggedFailure> FailureFromLog(const std::string& log) {
  const std::size_t at = log.rfind("Exception: ");
  if (at == std::string::npos) return std::nullopt;
  LoggedFailure f;
  f.message = log.substr(at + 11, log.find("\r\n", at) - at - 11);
  const struct {
    const char* prefix;
    int code;
    bool detail;
  } table[] = {
      {"Admin credentials were not found.", 100, false},
      {"Windows 2000 or later was not found.", 101, false},
      {"System is not on AC power.", 102, false},
      {"An error occurred while checking the hard drive model.", 103, true},
      {"This hard disk model is not supported. Model = ", 104, false},
  };
  for (const auto& row : table) {
    if (f.message.rfind(row.prefix, 0) == 0) {
      f.code = row.code;
      f.detail = row.detail;
      return f;
    }
  }
  f.code = -1;
  return f;
}

class LauncherUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSessionForTest({"StellixHDUpdate.exe", "qb_wine_probe.exe"}, &session_);
  }

  // Puts the launcher as the package ships it (equal resources shared) and
  // the probe into C:\work\NAME.
  fs::path Work(const std::string& name) {
    const fs::path work = session_->DriveC() / "work" / name;
    fs::create_directories(work);
    pe::Image built;
    std::string error;
    EXPECT_TRUE(built.Parse(ReadFile(Win32Program("StellixHDUpdate.exe")), &error)) << error;
    std::string shared;
    EXPECT_EQ(pe::ShareEqualResources(built, &shared), "");
    std::ofstream(work / "StellixHDUpdate.exe", std::ios::binary) << shared;
    fs::copy_file(Win32Program("qb_wine_probe.exe"), work / "qb_wine_probe.exe");
    return work;
  }

  std::unique_ptr<WineSession> session_;
};

void ExpectTemplatePlaces(const ProbeSnapshot& s) {
  // Template 101 in dialog units: id, x, y, width, height, text.
  const struct {
    int id;
    long x, y, cx, cy;
    const char* text;
  } controls[] = {
      {1000, 53, 21, 148, 8, "Please wait while setup runs the installation..."},
      {1001, 17, 44, 44, 8, "Setup status:"},
      {1002, 65, 44, 237, 8, nullptr},
      {1003, 65, 58, 248, 8, nullptr},
      {1004, 7, 77, 306, 8, nullptr},
      {1, 205, 95, 50, 14, "OK"},
      {8, 263, 95, 50, 14, "Close"},
  };
  ASSERT_GT(s.unitsX4, 0);
  ASSERT_GT(s.unitsY8, 0);
  EXPECT_EQ(s.clientWidth, s.X(320));
  EXPECT_EQ(s.clientHeight, s.Y(116));
  for (const auto& c : controls) {
    SCOPED_TRACE("control " + std::to_string(c.id));
    const ProbeControl* got = s.Control(c.id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->x, s.X(c.x));
    EXPECT_EQ(got->y, s.Y(c.y));
    EXPECT_EQ(got->width, s.X(c.cx));
    EXPECT_EQ(got->height, s.Y(c.cy));
    if (c.text) {
      EXPECT_EQ(got->text, c.text);
    }
  }
  // The icon: at its template place; Windows sizes an icon control to the
  // icon it shows.
  const ProbeControl* icon = s.Control(-1);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->x, s.X(20));
  EXPECT_EQ(icon->y, s.Y(15));
  EXPECT_EQ(icon->style & 0xF, 0x3u) << "SS_ICON";
  EXPECT_GT(icon->width, 0);
}

TEST_F(LauncherUnderWine, DialogAsWineDrawsItWhileRunningAndAfterTheFailure) {
  const fs::path work = Work("dialog");
  const std::string cwd = "C:\\work\\dialog";
  // The probe waits for the dialog, prints it at once (the worker is still
  // running its checks) and again when Close has been enabled.
  Child probe = session_->Start(cwd, std::string("qb_wine_probe.exe window \"") + kTitle + "\" 90000 --template StellixHDUpdate.exe 101 --until-enabled 8");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Child launcher = session_->Start(cwd, "StellixHDUpdate.exe");

  // The first picture while the checks run, the second in the end state.
  const fs::path output = OutputFolder(QB_TEST_BINARY_DIR);
  bool runningShot = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!runningShot && probe.Output().find("snapshot 1") != std::string::npos) {
      runningShot = session_->Screenshot(output / "launcher-dialog-running.png");
    }
    if (probe.Exited()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RunResult probed = session_->Finish(probe, 5);
  ASSERT_TRUE(probed.exitCodeSeen && probed.exitCode == 0)
      << "timed out: " << probed.timedOut << "\n" << probed.output;
  EXPECT_TRUE(session_->Screenshot(output / "launcher-dialog-ended.png"));
  EXPECT_TRUE(runningShot);
  std::cout << "screenshots: " << (output / "launcher-dialog-running.png") << " and "
            << (output / "launcher-dialog-ended.png") << "\n";

  const auto snapshots = ParseProbeSnapshots(probed.output);
  ASSERT_EQ(snapshots.size(), 2u) << probed.output;

  // While running: title, frame, template places and texts; OK and Close
  // disabled, the prompt hidden.
  const ProbeSnapshot& running = snapshots[0];
  EXPECT_EQ(running.title, kTitle);
  EXPECT_EQ(running.windowClass, "#32770");
  EXPECT_TRUE(running.visible);
  EXPECT_EQ(running.style & 0x00080000u, 0u) << "no system menu, so no close box";
  EXPECT_EQ(running.style & 0x00C00000u, 0x00C00000u) << "a caption";
  EXPECT_NE(running.exStyle & 0x00040000u, 0u) << "WS_EX_APPWINDOW";
  ExpectTemplatePlaces(running);
  ASSERT_NE(running.Control(1), nullptr);
  ASSERT_NE(running.Control(8), nullptr);
  EXPECT_FALSE(running.Control(1)->enabled);
  EXPECT_FALSE(running.Control(8)->enabled);
  EXPECT_TRUE(running.Control(1)->visible);
  EXPECT_TRUE(running.Control(8)->visible);
  EXPECT_FALSE(running.Control(1004)->visible);
  const std::regex statusWhileRunning(
      R"(\[ status text\.\.\. \]|Checking for administrator credentials\.\.\.|Checking Windows version\.\.\.|Checking system power status\.\.\.|Checking hard drive model\.\.\.)");
  EXPECT_TRUE(std::regex_match(running.Control(1002)->text, statusWhileRunning)) << running.Control(1002)->text;

  // The end state follows what the run logged: the failure's text in the
  // status line (or the headline and the text beneath it), Close enabled,
  // OK still disabled, the prompt shown.
  const std::string log = ReadUtf16File(work / "StellixVaultmarkInstallerLog.txt");
  const auto failure = FailureFromLog(log);
  ASSERT_TRUE(failure) << "the run under Wine ended without a failure:\n" << log;
  ASSERT_GT(failure->code, 0) << failure->message;
  const ProbeSnapshot& ended = snapshots[1];
  ExpectTemplatePlaces(ended);
  EXPECT_FALSE(ended.Control(1)->enabled);
  EXPECT_TRUE(ended.Control(8)->enabled);
  EXPECT_TRUE(ended.Control(1004)->visible);
  EXPECT_EQ(ended.Control(1004)->text, "Press the \"Close\" button to exit.");
  if (failure->detail) {
    EXPECT_EQ(ended.Control(1002)->text, "An error occurred...");
    EXPECT_EQ(ended.Control(1003)->text, failure->message);
  } else {
    EXPECT_EQ(ended.Control(1002)->text, failure->message);
    EXPECT_EQ(ended.Control(1003)->text, "");
  }

  // Close ends the launcher with the failure code.
  RunResult pressed = session_->Run(cwd, std::string("qb_wine_probe.exe window \"") + kTitle + "\" 10000 --press 8", 60);
  EXPECT_NE(pressed.output.find("pressed 8"), std::string::npos) << pressed.output;
  RunResult ran = session_->Finish(launcher, 60);
  ASSERT_FALSE(ran.timedOut) << "the launcher did not end after Close";
  ASSERT_TRUE(ran.exitCodeSeen) << ran.output;
  EXPECT_EQ(ran.exitCode, static_cast<unsigned long>(failure->code));
}

TEST_F(LauncherUnderWine, SilentRunEndsWhereWinesAnswersEndIt) {
  const fs::path work = Work("silent");
  const std::string cwd = "C:\\work\\silent";

  // Exit codes above 255 arrive whole through cmd.
  for (unsigned long code : {0ul, 3010ul, 70000ul}) {
    RunResult r = session_->Run(cwd, "qb_wine_probe.exe exit " + std::to_string(code), 60);
    ASSERT_TRUE(r.exitCodeSeen) << r.output;
    EXPECT_EQ(r.exitCode, code);
  }

  // What Wine answers the administrator check and the drive-model query.
  RunResult token = session_->Run(cwd, "qb_wine_probe.exe token", 60);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(token.output, m, std::regex(R"(checked=1 member=([01]))"))) << token.output;
  const bool admin = m[1] == "1";
  RunResult wmic = session_->Run(cwd, "wmic diskdrive get model", 60);
  std::string model;
  {
    // wmic writes UTF-16 when its output is not a console.
    std::string text;
    for (char c : wmic.output) {
      if (c != '\0' && c != '\xFF' && c != '\xFE') text += c;
    }
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty() && line != "Model" && model.empty()) model = line;
    }
  }

  RunResult run = session_->Run(cwd, "StellixHDUpdate.exe /s", 180);
  ASSERT_FALSE(run.timedOut);
  ASSERT_TRUE(run.exitCodeSeen) << run.output;
  const std::string bytes = ReadFile(work / "StellixVaultmarkInstallerLog.txt");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
  const std::string log = ReadUtf16File(work / "StellixVaultmarkInstallerLog.txt");
  std::cout << "launcher log under Wine:\n" << log << "exit code " << run.exitCode << "\n";

  EXPECT_EQ(log.rfind("Logfile opened\r\nChecking for administrator credentials...\r\n", 0), 0u) << log;
  const char* payload[] = {"Setup.exe", "Setup.ini", "Unins.exe", "LoadQB.bin", "QuillDrv.bin", "KD60814.ima", "KD60814v.ima"};
  if (!admin) {
    // A token without the Administrators group enabled: the first check ends the run.
    EXPECT_EQ(log, "Logfile opened\r\nChecking for administrator credentials...\r\n"
                   "Exception: Admin credentials were not found.\r\n");
    EXPECT_EQ(run.exitCode, 100u);
  } else {
    EXPECT_TRUE(std::regex_search(log, std::regex("Admin credentials were found\r\nChecking Windows version...\r\n"
                                                  "Current Windows version = [0-9]+\\.[0-9]+\r\n"
                                                  "Windows 2000 or later was found\r\n"
                                                  "Checking system power status...\r\n"
                                                  "System is on AC power\r\n"
                                                  "Checking hard drive model...\r\n")))
        << log;
    const auto failure = FailureFromLog(log);
    ASSERT_TRUE(model.size() > 0) << "wmic gave no model: " << wmic.output;
    const std::string cut = model.substr(0, 21);
    if (failure) {
      // Wine's disk is none of the seven models: code 104 with Wine's own
      // model in the message, and nothing written before that check.
      EXPECT_EQ(failure->message, "This hard disk model is not supported. Model = " + cut);
      EXPECT_EQ(run.exitCode, 104u);
      for (const char* name : payload) {
        EXPECT_FALSE(fs::exists(work / name)) << name;
      }
    } else {
      ADD_FAILURE() << "Wine reported a supported drive model (" << model << "); extend this test to the extraction";
    }
  }

  // The seven resources as Windows' loader serves them from the shipped
  // launcher: the bytes the extraction writes, at their sizes.
  pe::Image built;
  std::string error;
  ASSERT_TRUE(built.Parse(ReadFile(work / "StellixHDUpdate.exe"), &error)) << error;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(payload[i]);
    const int id = 102 + i;
    RunResult r = session_->Run(cwd, "qb_wine_probe.exe resource StellixHDUpdate.exe 10 " + std::to_string(id) +
                                         " served-" + std::to_string(id) + ".bin", 60);
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    const std::string served = ReadFile(work / ("served-" + std::to_string(id) + ".bin"));
    const pe::Resource* resource = built.Find(pe::kRtRcdata, static_cast<std::uint16_t>(id));
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(served.size(), resource->bytes.size());
    EXPECT_TRUE(served == resource->bytes);
  }
}

}  // namespace
}  // namespace qb::wine
