// The launcher's application object, command line and main dialog.
#pragma once

#include <cstdint>
#include <string_view>

#include "launcher/framework/command_line_info.h"
#include "launcher/framework/dialog.h"
#include "launcher/framework/win_app.h"
#include "qb/dialog.h"

namespace qb::launcher {

class SetupThread;

// Dialog template 101 as the resource script lays it out.
DialogTemplate MainDialogTemplate();

// The two switches, "r" and "s", after an optional "-" or "/", compared
// exactly; every other argument is ignored.
class CommandLine : public framework::CommandLineInfo {
 public:
  bool restartSwitch = false;
  bool silentSwitch = false;
  void ParseParam(std::u16string_view param, bool flag, bool last) override;
};

class StellixHDUpdateApp : public framework::WinApp {
 public:
  using WinApp::WinApp;
  // The dialog's end result; the process exit code.
  std::int32_t exitCode = 0;

 protected:
  bool InitInstance() override;
  int ExitInstance() override { return exitCode; }
};

class StellixHDUpdateDlg : public framework::Dialog {
 public:
  explicit StellixHDUpdateDlg(StellixHDUpdateApp& app);

  IconHandle icon = 0;
  bool silentFlag = false;
  bool restartFlag = false;
  std::int32_t failureCode = 0;

 protected:
  bool OnInitDialog() override;
  // While silent the window never becomes visible, whoever asks.
  bool OnShowRequest() override { return !silentFlag; }

 private:
  void OnSetupStatus(std::intptr_t lParam);
  void OnSetupDetail(std::intptr_t lParam);
  void OnSetupFailed(std::intptr_t lParam);
  void OnSetupDone(bool restartRefused);
  void OnRestartNow();
  void OnCloseButton();

  // Created in OnInitDialog; it runs until the process ends and is never
  // destroyed.
  SetupThread* worker_ = nullptr;
};

}  // namespace qb::launcher
