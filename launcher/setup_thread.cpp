/*
 * Runs the update on the worker when the start message arrives, and carries its progress to the
 * dialog and the log. OnStartSetup takes the steps in order: checks, extraction, installer,
 * restart. A failed check has already reported itself and ends the run with a false result, while
 * later steps throw a SetupException that is reported in one place. Texts and failures cross to
 * the dialog as heap payloads whose ownership PostPayload settles.
 */
#include "launcher/setup_thread.h"

#include "launcher/logoff.h"
#include "launcher/setup_messages.h"

namespace qb::launcher {

SetupThread::SetupThread(Platform& platform, DialogHost& dialogHost)
    : platform_(platform), dialogHost_(dialogHost) {
  // The handler is in place before construction ends, so a start message posted afterwards finds
  // it.
  MapMessage(WM_SETUP_START,
             [this](std::uintptr_t wParam, std::intptr_t lParam) { OnStartSetup(wParam, lParam); });
  OpenLog();
}

SetupThread::~SetupThread() {
  if (!logOpen_) return;
  // Must precede CloseHandle, as it still writes through log_.
  WriteLog(u"Logfile closed");
  platform_.handles().CloseHandle(log_);
  log_ = Handle();
  logOpen_ = false;
}

void SetupThread::OnStartSetup(std::uintptr_t, std::intptr_t lParam) {
  const std::unique_ptr<WindowHandle> cell = TakePayload<WindowHandle>(lParam);
  // The handle is copied out of the cell and kept, because every later post needs it; a null
  // payload leaves 0.
  dialog_ = cell ? *cell : 0;

  bool restartRefused = false;
  try {
    // Nothing is posted here, since the failing check has sent its own WM_SETUP_FAILED.
    if (!RunChecks()) return;
    ExtractInstallation();
    RunInstaller();
    restartRefused = !RestartIfRequested();
  } catch (const SetupException& failure) {
    // ReportFailure logs the text again behind "Exception: ", so a failure thrown by a step
    // appears as two lines.
    WriteLog(failure.message);
    ReportFailure(failure.message, failure.code, failure.detail);
    return;
  }
  PostToWindow(dialogHost_, dialog_, WM_SETUP_DONE, restartRefused ? 1 : 0, 0);
}

bool SetupThread::RunChecks() {
  PostStatus(u"Checking for administrator credentials...");
  if (!IsUserAdmin()) {
    ReportFailure(u"Admin credentials were not found.", 100, false);
    return false;
  }
  PostDetail(u"Admin credentials were found");

  PostStatus(u"Checking Windows version...");
  if (!CheckWindowsVersion()) {
    ReportFailure(u"Windows 2000 or later was not found.", 101, false);
    return false;
  }

  PostStatus(u"Checking system power status...");
  if (!CheckPowerStatus()) {
    ReportFailure(u"System is not on AC power.", 102, false);
    return false;
  }
  PostDetail(u"System is on AC power");

  PostStatus(u"Checking hard drive model...");
  // CheckDriveModel reports its own failures, with code 103 or 104, so no report is added here.
  if (!CheckDriveModel()) return false;
  PostDetail(u"A supported hard disk was found");
  return true;
}

template <typename T>
void SetupThread::PostPayload(std::uint32_t message, std::unique_ptr<T> payload) {
  // From here the raw pointer is the only owner, so each path below must either deliver it or take
  // it back.
  const std::intptr_t lParam = GivePayload(std::move(payload));
  WinError posted = kErrorSuccess;
  try {
    posted = PostToWindow(dialogHost_, dialog_, message, 0, lParam);
  } catch (...) {
    TakePayload<T>(lParam);  // the thread stops here: never delivered
    throw;
  }
  if (posted != kErrorSuccess) TakePayload<T>(lParam);  // not delivered: still ours
}

void SetupThread::PostText(std::uint32_t message, const std::u16string& text) {
  // A silent run posts no progress and skips the pause, but the line still reaches the log.
  if (!silentFlag) {
    PostPayload(message, std::make_unique<std::u16string>(text));
    Sleep(platform_.clock(), 800);
  }
  WriteLog(text);
}

void SetupThread::PostStatus(const std::u16string& text) { PostText(WM_SETUP_STATUS, text); }

void SetupThread::PostDetail(const std::u16string& text) { PostText(WM_SETUP_DETAIL, text); }

void SetupThread::ReportFailure(const std::u16string& message, std::int32_t code, bool detail) {
  // The line goes to the log before the post: in silent mode the dialog
  // ends the process as soon as the failure arrives.
  std::u16string line = u"Exception: ";
  line += message;
  WriteLog(line);
  // Posted in silent mode too, unlike the progress texts.
  PostPayload(WM_SETUP_FAILED,
              std::make_unique<SetupException>(SetupException{message, code, detail}));
}

}  // namespace qb::launcher
