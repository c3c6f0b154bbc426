// The launcher program: the application object runs the main dialog, and
// the dialog's result is the process exit code.

#include <memory>

#include "launcher/main_dialog.h"
#include "qb/dialog.h"
#include "qb/program.h"

namespace {

// The worker thread may still post to the dialog host while the process
// ends, so the host lives as long as the process.
qb::DialogHost* dialogHost = nullptr;

std::uint32_t ProgramMain(const std::u16string& commandLine, qb::Platform& platform) {
  dialogHost = qb::CreateDialogHost(platform).release();
  qb::launcher::StellixHDUpdateApp app(platform, *dialogHost, commandLine);
  return app.Run();
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &ProgramMain); }
