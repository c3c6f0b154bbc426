// The application object of a dialog-based program: it is constructed in
// the program's entry function, InitInstance runs the main dialog, and the
// program ends with what ExitInstance answers.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/framework/command_line_info.h"
#include "qb/dialog.h"
#include "qb/platform.h"

namespace qb::framework {

class Dialog;

class WinApp {
 public:
  WinApp(Platform& platform, DialogHost& dialogHost, std::u16string commandLine);
  virtual ~WinApp();
  WinApp(const WinApp&) = delete;
  WinApp& operator=(const WinApp&) = delete;

  // The framework's main: InitInstance, then the message loop when it
  // answers true (a dialog-based program answers false), then
  // ExitInstance, whose answer is the process exit code. Before it returns,
  // the program's other threads are parked where the end of the process
  // would not stop them.
  std::uint32_t Run();

  // The whole raw command line, program name included.
  const std::u16string& commandLine() const { return commandLine_; }
  void ParseCommandLine(CommandLineInfo& info) const;

  Platform& platform() { return *platform_; }
  DialogHost& dialogHost() { return *dialogHost_; }

  Dialog* mainWindow = nullptr;

  // The application's command map, reached by commands no window handled.
  virtual bool OnCmdMsg(int id);

 protected:
  virtual bool InitInstance();
  virtual int ExitInstance();
  // The default help handler: the package ships no help file, so the
  // request has nothing to open.
  virtual void OnHelp();

 private:
  Platform* platform_;
  DialogHost* dialogHost_;
  std::u16string commandLine_;
};

}  // namespace qb::framework
