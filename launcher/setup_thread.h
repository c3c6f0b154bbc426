// The launcher's worker: a user-interface thread that receives one
// WM_SETUP_START from the dialog and then runs the whole update: the
// pre-flight checks, the extraction of the payload, the installer and the
// optional restart. It reports to the dialog only through posted messages
// and keeps the launcher log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/installation.h"
#include "launcher/framework/win_thread.h"
#include "launcher/setup_exception.h"
#include "qb/dialog.h"
#include "qb/platform.h"

namespace qb::launcher {

// The WMI objects of one drive-model query; both start empty.
struct WmiConnection {
  std::unique_ptr<WmiLocator> locator;
  std::unique_ptr<WmiServices> services;
};

// Raised by QueryDriveModel, caught by CheckDriveModel.
struct HDWMIException {
  std::u16string message;
};

// The supported drive models, in the order they are compared.
inline constexpr std::u16string_view kSupportedDriveModels[] = {
    u"STX SK5000MRQV-83C0PN", u"STX SK6400MRQV-83C0PN", u"STX SK1600MRQV-83C12N",
    u"STX SK2500MRQV-83C12N", u"STX SK3200MRQV-83C12N", u"STX SK1600MRQK-83C14N",
    u"STX SK2500MRQK-83C14N",
};
// A model text is judged by this many characters at most.
inline constexpr std::size_t kDriveModelCompareLength = 21;

// One row of the payload: resource number and file name, in extraction
// order.
struct PayloadFile {
  std::uint16_t resource;
  std::u16string_view name;
};
extern const PayloadFile kPayloadFiles[7];

inline constexpr const auto& kLogFileName = installation::kLauncherLogName;
// How long the installer may run, in seconds.
inline constexpr std::int32_t kInstallerTimeoutSeconds = 120;

// The message the launcher shows for an installer exit code; empty for
// codes outside 1 to 16.
std::u16string InstallerExitMessage(std::uint32_t exitCode);

// A folder and a name joined by one "\".
std::u16string CombinePath(std::u16string_view folder, std::u16string_view name);

class SetupThread : public framework::WinThread {
 public:
  // Opens the launcher log in the current directory (on the constructing
  // thread, the dialog's).
  SetupThread(Platform& platform, DialogHost& dialogHost);
  // Writes "Logfile closed" and closes the log. A normal run never gets
  // here: the worker ends with the process.
  ~SetupThread() override;

  // Copies of the dialog's flags, written before WM_SETUP_START is posted.
  bool restartFlag = false;
  bool silentFlag = false;

  // ---- The worker sequence and its reports ---------------------------------
  // WM_SETUP_START: lParam is a heap WindowHandle, released here.
  void OnStartSetup(std::uintptr_t wParam, std::intptr_t lParam);
  void PostStatus(const std::u16string& text);
  void PostDetail(const std::u16string& text);
  void ReportFailure(const std::u16string& message, std::int32_t code, bool detail);

  // ---- The log ------------------------------------------------------------
  void OpenLog();
  void WriteLog(std::u16string_view text);
  bool logOpen() const { return logOpen_; }

  // ---- Pre-flight checks ---------------------------------------------------
  bool IsUserAdmin();
  bool CheckWindowsVersion();
  bool CheckPowerStatus();
  bool CheckDriveModel();
  bool ConnectWmi(WmiConnection& connection);
  std::u16string QueryDriveModel(WmiConnection& connection);

  // ---- Payload extraction --------------------------------------------------
  void ExtractInstallation();
  void DeleteExistingFiles();
  void ExtractResourceToFile(Resources& module, std::uint16_t resource,
                             const std::u16string& path);
  std::u16string GetWorkingFolder();

  // ---- Installer run ------------------------------------------------------
  void RunInstaller();
  // timeoutSeconds: 0 does not wait, -1 waits without limit.
  void RunProcess(std::int32_t timeoutSeconds, const std::u16string& application,
                  std::u16string arguments, std::uint32_t* windowsError,
                  std::uint32_t* exitCode);

  // ---- Completion ---------------------------------------------------------
  // False when the restart switch asked for a restart that Windows refused.
  bool RestartIfRequested();

 protected:
  bool InitInstance() override { return true; }

 private:
  // The pre-flight checks in their order; false once one has failed and
  // reported itself.
  bool RunChecks();
  void PostText(std::uint32_t message, const std::u16string& text);
  // Posts `payload` to the dialog. It changes owner only with a post that
  // succeeds: a failed post, or one at which the thread stops because the
  // process is ending, releases it here.
  template <typename T>
  void PostPayload(std::uint32_t message, std::unique_ptr<T> payload);

  Platform& platform_;
  DialogHost& dialogHost_;
  WindowHandle dialog_ = 0;
  Handle log_;
  bool logOpen_ = false;
};

}  // namespace qb::launcher
