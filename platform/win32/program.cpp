#include "qb/program.h"

#include "ports.h"

namespace qb::win32 {
namespace {

class Win32Platform final : public Platform {
 public:
  Handles& handles() override { return handles_; }
  Files& files() override { return files_; }
  Device& device() override { return device_; }
  Registry& registry() override { return registry_; }
  Processes& processes() override { return processes_; }
  System& system() override { return system_; }
  Clock& clock() override { return clock_; }
  Ui& ui() override { return ui_; }
  Wmi& wmi() override { return TheWmi(); }
  Resources& resources() override { return resources_; }
  Services& services() override { return services_; }

 private:
  Win32Handles handles_;
  Win32Files files_;
  Win32Device device_;
  Win32Registry registry_;
  Win32Processes processes_;
  Win32System system_;
  Win32Clock clock_;
  Win32Ui ui_;
  Win32Resources resources_;
  Win32Services services_;
};

}  // namespace
}  // namespace qb::win32

namespace qb {

int RunWindowsProgram(int /*argc*/, char** /*argv*/, ProgramMainFunction programMain) {
  static win32::Win32Platform platform;
  // The whole command line as the starter wrote it; each program splits it
  // by its own rules.
  std::u16string commandLine = win32::U(::GetCommandLineW());
  return static_cast<int>(programMain(commandLine, platform));
}

}  // namespace qb
