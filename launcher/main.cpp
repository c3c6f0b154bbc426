// The launcher program: the application object runs the main dialog, and
// the dialog's result is the process exit code.

#include <memory>

#include "launcher/main_dialog.h"
#include "qb/dialog.h"
#include "qb/program.h"

namespace {

std::uint32_t ProgramMain(const std::u16string& commandLine, qb::Platform& platform) {
  const std::unique_ptr<qb::DialogHost> dialogHost = qb::CreateDialogHost(platform);
  qb::launcher::StellixHDUpdateApp app(platform, *dialogHost, commandLine);
  return app.Run();
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &ProgramMain); }
