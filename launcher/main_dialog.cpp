/*
 * Shows the progress of an installation that a worker thread carries out, and turns its outcome
 * into the process exit code. InitInstance runs the dialog; OnInitDialog starts the worker, hands
 * it the switches and posts WM_SETUP_START with the window handle. Progress, failure and
 * completion come back as WM_SETUP_ messages, handled on the dialog's thread. Text and failures
 * travel as heap payloads whose ownership passes with the message. The result given to EndDialog
 * depends on silentFlag, restartFlag and failureCode.
 */
#include "launcher/main_dialog.h"

#include "common/format.h"
#include "launcher/logoff.h"
#include "launcher/resource.h"
#include "launcher/setup_messages.h"
#include "launcher/setup_thread.h"

namespace qb::launcher {

DialogTemplate MainDialogTemplate() {
  using Kind = DialogControl::Kind;
  DialogTemplate t;
  t.resourceId = IDD_STELLIXHDUPDATE_DIALOG;
  t.title = u"Stellix Vaultmark Update";
  t.fontName = u"MS Shell Dlg";
  t.fontPoints = 8;
  t.width = 320;
  t.height = 116;
  t.visible = true;
  t.systemMenu = false;
  t.appWindow = true;
  t.controls = {
      {-1, Kind::kIcon, u"", IDR_MAINFRAME, 20, 15, 20, 20, true, true, false},
      {IDC_PLEASE_WAIT, Kind::kText, u"Please wait while setup runs the installation...", 0, 53,
       21, 148, 8, true, true, false},
      {IDC_STATUS_LABEL, Kind::kText, u"Setup status:", 0, 17, 44, 44, 8, true, true, false},
      {IDC_STATUS, Kind::kText, u"[ status text... ]", 0, 65, 44, 237, 8, true, true, false},
      {IDC_DETAIL, Kind::kText, u"", 0, 65, 58, 248, 8, true, true, false},
      {IDC_PROMPT, Kind::kTextRight, u"", 0, 7, 77, 306, 8, false, true, false},
      {kIdOk, Kind::kPushButton, u"OK", 0, 205, 95, 50, 14, true, false, true},
      {IDC_CLOSE, Kind::kPushButton, u"Close", 0, 263, 95, 50, 14, true, false, true},
  };
  return t;
}

// The flag mark is not looked at, so "r", "-r" and "/r" are the same, while "-R" and "--r" match
// nothing.
void CommandLine::ParseParam(std::u16string_view param, bool, bool) {
  if (param == u"r") {
    restartSwitch = true;
  } else if (param == u"s") {
    silentSwitch = true;
  }
}

bool StellixHDUpdateApp::InitInstance() {
  WinApp::InitInstance();
  StellixHDUpdateDlg dialog(*this);
  mainWindow = &dialog;
  // ExitInstance answers with this value. A dialog that could not be created gives -1, which Run
  // returns as 4294967295.
  exitCode = static_cast<std::int32_t>(dialog.DoModal());
  // The dialog is a local of this function, so the pointer must not outlast it.
  mainWindow = nullptr;
  // No message loop is to run: the process ends with the exit code.
  return false;
}

StellixHDUpdateDlg::StellixHDUpdateDlg(StellixHDUpdateApp& app)
    : Dialog(app, MainDialogTemplate()) {
  icon = app.dialogHost().LoadIcon(IDR_MAINFRAME);
  // Each payload is released by its handler, or when the dialog ended
  // before the message arrived, by its discard.
  const auto releaseText = [](std::uintptr_t, std::intptr_t l) { TakePayload<std::u16string>(l); };
  MapMessage(
      WM_SETUP_STATUS, [this](std::uintptr_t, std::intptr_t l) { OnSetupStatus(l); }, releaseText);
  MapMessage(
      WM_SETUP_DETAIL, [this](std::uintptr_t, std::intptr_t l) { OnSetupDetail(l); }, releaseText);
  MapMessage(
      WM_SETUP_FAILED, [this](std::uintptr_t, std::intptr_t l) { OnSetupFailed(l); },
      [](std::uintptr_t, std::intptr_t l) { TakePayload<SetupException>(l); });
  MapMessage(WM_SETUP_HIDE, [this](std::uintptr_t, std::intptr_t) { ShowWindow(false); });
  MapMessage(WM_SETUP_SHOW, [this](std::uintptr_t, std::intptr_t) {
    if (!silentFlag) ShowWindow(true);
  });
  MapMessage(WM_SETUP_DONE, [this](std::uintptr_t wParam, std::intptr_t) { OnSetupDone(wParam != 0); });
  // This entry takes the OK button away from the base OnOK, which would end the dialog at once;
  // OnRestartNow calls OnOK itself after the countdown.
  MapCommand(kIdOk, [this] { OnRestartNow(); });
  MapCommand(IDC_CLOSE, [this] { OnCloseButton(); });
}

bool StellixHDUpdateDlg::OnInitDialog() {
  Dialog::OnInitDialog();
  SetIcon(icon, /*big=*/true);
  SetIcon(icon, /*big=*/false);

  // The worker's construction opens the log, here on the dialog's thread.
  worker_ = new SetupThread(app().platform(), app().dialogHost());
  worker_->CreateThread();

  CommandLine commandLine;
  app().ParseCommandLine(commandLine);
  // The worker's copies of both flags are set before WM_SETUP_START is posted, so they are in
  // place when it takes that message. Keep the post last.
  restartFlag = worker_->restartFlag = commandLine.restartSwitch;
  // Without a desktop nobody could answer the dialog: such a run (a
  // deployment tool's, as SYSTEM) is silent whatever its switches.
  silentFlag = worker_->silentFlag =
      commandLine.silentSwitch || !HasInteractiveDesktop(app().platform());

  const std::intptr_t cell = GivePayload(std::make_unique<WindowHandle>(GetSafeHwnd()));
  // A refused post leaves the handle's cell with the caller, and taking it back here frees it.
  if (!worker_->PostThreadMessage(WM_SETUP_START, 0, cell)) TakePayload<WindowHandle>(cell);
  return true;
}

void StellixHDUpdateDlg::OnSetupStatus(std::intptr_t lParam) {
  // Taking the payload makes this handler its owner, so it must happen exactly once per message;
  // the text is freed on return.
  const std::unique_ptr<std::u16string> text = TakePayload<std::u16string>(lParam);
  SetDlgItemText(IDC_STATUS, *text);
  // The old detail belonged to the previous status, so it is cleared until a new one arrives.
  SetDlgItemText(IDC_DETAIL, u"");
}

void StellixHDUpdateDlg::OnSetupDetail(std::intptr_t lParam) {
  const std::unique_ptr<std::u16string> text = TakePayload<std::u16string>(lParam);
  SetDlgItemText(IDC_DETAIL, *text);
}

void StellixHDUpdateDlg::OnSetupFailed(std::intptr_t lParam) {
  const std::unique_ptr<SetupException> failure = TakePayload<SetupException>(lParam);
  // Kept beyond this call, because the Close button later ends the dialog with it.
  failureCode = failure->code;
  if (silentFlag) {
    EndDialog(failureCode);
    return;
  }
  EnableItem(IDC_CLOSE, true);
  SetDlgItemText(IDC_PROMPT, u"Press the \"Close\" button to exit.");
  ShowItem(IDC_PROMPT, true);
  // With detail set, the message goes to the detail line under a general status; without it, the
  // message is the status itself.
  if (failure->detail) {
    SetDlgItemText(IDC_STATUS, u"An error occurred...");
    SetDlgItemText(IDC_DETAIL, failure->message);
  } else {
    SetDlgItemText(IDC_STATUS, failure->message);
    SetDlgItemText(IDC_DETAIL, u"");
  }
}

void StellixHDUpdateDlg::OnSetupDone(bool restartRefused) {
  if (!silentFlag) {
    SetDlgItemText(IDC_STATUS, u"The installation completed successfully.");
    SetDlgItemText(IDC_DETAIL, u"");
  }
  if (restartFlag) {
    // The worker has already asked Windows to restart. A silent run that
    // Windows refused says that the update still waits for a restart; a
    // visible one has shown why in its boxes.
    app().platform().clock().Sleep(3000);
    // With failureCode 0, a silent run ends with 0 when the restart was accepted and with
    // kErrorSuccessRebootRequired when it was refused; a visible run ends with 0 either way.
    EndDialog(restartRefused && silentFlag ? kErrorSuccessRebootRequired : failureCode);
    return;
  }
  if (!silentFlag) {
    SetDlgItemText(IDC_DETAIL, u"You need to reboot for this update to take effect.");
    EnableItem(kIdOk, true);
    EnableItem(IDC_CLOSE, true);
    SetDlgItemText(IDC_PROMPT, u"Press \"OK\" to reboot now or \"Close\" to exit.");
    ShowItem(IDC_PROMPT, true);
    // The dialog stays open here, and the button pressed decides the result.
    return;
  }
  // A silent run without the restart switch has no button to wait for, so it ends itself and
  // reports the pending restart through its exit code.
  if (failureCode == 0) EndDialog(kErrorSuccessRebootRequired);
}

void StellixHDUpdateDlg::OnCloseButton() {
  // After a failure its code is the result; after a success, where failureCode is still 0, the
  // result says that a restart is due.
  EndDialog(failureCode != 0 ? failureCode : kErrorSuccessRebootRequired);
}

void StellixHDUpdateDlg::OnRestartNow() {
  // Runs on the dialog's thread, which handles no messages meanwhile.
  EnableItem(kIdOk, false);
  // With both buttons disabled, a click during the countdown cannot start a second one or close
  // the dialog.
  EnableItem(IDC_CLOSE, false);
  ShowItem(IDC_PROMPT, false);
  SetDlgItemText(IDC_STATUS, u"Restarting Windows...");
  Clock& clock = app().platform().clock();
  // Fifteen passes of one second each; the precision pads the number, so 9 is shown as "09" and
  // the last text reads "01".
  for (int n = 15; n >= 1; --n) {
    SetDlgItemText(IDC_DETAIL, FormatString(u"Restarting Windows in %.2d seconds...", n));
    clock.Sleep(1000);
  }
  // The result is fixed as kIdOk before Windows is asked, so the answer from Restart does not
  // change it. A Logoff built without a report shows its failures in message boxes.
  OnOK();
  Logoff().Restart(app().platform());
}

}  // namespace qb::launcher
