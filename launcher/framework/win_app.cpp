#include "launcher/framework/win_app.h"

#include "launcher/framework/win_thread.h"

namespace qb::framework {

WinApp::WinApp(Platform& platform, DialogHost& dialogHost, std::u16string commandLine)
    : platform_(&platform), dialogHost_(&dialogHost), commandLine_(std::move(commandLine)) {}

WinApp::~WinApp() = default;

std::uint32_t WinApp::Run() {
  // A dialog-based program does its work inside InitInstance and answers
  // false; there is no main-thread message loop to run afterwards.
  InitInstance();
  const int exitCode = ExitInstance();
  if (!dialogHost_->ProcessEndStopsThreads()) WinThread::ParkAllThreads();
  return static_cast<std::uint32_t>(exitCode);
}

void WinApp::ParseCommandLine(CommandLineInfo& info) const {
  framework::ParseCommandLine(commandLine_, info);
}

bool WinApp::OnCmdMsg(int id) {
  if (id == kIdHelp) {
    OnHelp();
    return true;
  }
  return false;
}

bool WinApp::InitInstance() { return true; }

int WinApp::ExitInstance() { return 0; }

void WinApp::OnHelp() {}

}  // namespace qb::framework
