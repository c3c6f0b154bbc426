// The installer run: Setup.exe from the working folder, silently, for at
// most two minutes, and the judgement of its exit code.

#include <new>

#include "common/format.h"
#include "launcher/logoff.h"
#include "launcher/setup_thread.h"

namespace qb::launcher {

// Launches the extracted Setup.exe and turns its outcome into either a normal return or a thrown
// SetupException. RunInstaller finds the program, has RunProcess start it and wait, then reads two
// results: a Windows error from starting or waiting, and the program's own exit code.
// InstallerExitMessage supplies the text for that exit code. RestartIfRequested is a separate last
// step, reached only when RunInstaller has returned without throwing, and it reports a refusal
// through its result.
std::u16string InstallerExitMessage(std::uint32_t exitCode) {
  static constexpr const char16_t* kMessages[] = {
      u"This operating system is unsupported.",
      u"There is insufficient memory to complete the operation.",
      u"The Setup.ini file is invalid.",
      u"An error occurred while copying the DOS image and bin files.",
      u"An error occurred while patching the DOS image file.",
      u"The DOS image file is not contiguous.",
      u"The DOS image file appears to be invalid.",
      u"An error occurred while decompressing a compressed image file.",
      u"An error occurred getting file info from the DOS image file.",
      u"The sector size in the DOS image file is invalid.",
      u"An error occurred while calculating the CRC for the DOS image file.",
      u"An error occurred while updating the boot.ini file.",
      u"An error occurred while updating the BCD (boot configuration data).",
      u"The user is not an administrator.",
      u"The system is not on AC power.",
      u"A unknown error occurred.",
  };
  // Codes start at 1 and the table at 0, so code 3 reads kMessages[2], the Setup.ini text, and
  // code 16 the last entry. The test must come before the indexing: 0 would wrap to a huge index,
  // and 17 would read past the end.
  if (exitCode < 1 || exitCode > 16) return std::u16string();
  return kMessages[exitCode - 1];
}

void SetupThread::RunInstaller() {
  const std::u16string path = CombinePath(GetWorkingFolder(), u"Setup.exe");
  PostStatus(u"Running the Stellix HD upgrade utility...");

  Files& files = platform_.files();
  Handle find;
  FindData found;
  // Looked up before a console is opened or a process started, so a missing program gets its own
  // message. The Windows error becomes the failure code: 2, for instance, when the file does not
  // exist.
  if (const WinError error = files.FindFirstFile(path, &find, &found); error != kErrorSuccess) {
    std::u16string message = u"An error occurred running the installation wizard.";
    message += u"The quillbox installation application, Setup.exe, was not found at \"";
    message += path;
    message += u"\". Ensure that this file is not missing, in use or corrupt.";
    throw SetupException{message, static_cast<std::int32_t>(error), true};
  }
  // The search was only an existence test, and its handle has to be given back.
  files.FindClose(find);

  // The installer is always run silently; the launcher reports for it.
  const std::u16string arguments = u"-s";
  WriteLog(u"executing: " + path + u" " + arguments);

  Ui& ui = platform_.ui();
  // A silent run gets no console. The same flag guards FreeConsole below, so the two calls stay
  // paired.
  if (!silentFlag) ui.AllocConsole();
  std::uint32_t windowsError = 0;
  std::uint32_t exitCode = 0;
  RunProcess(kInstallerTimeoutSeconds, path, arguments, &windowsError, &exitCode);
  // Waits five seconds after the run, in silent mode too. The console is freed only afterwards, so
  // its last output stays on screen that long.
  Sleep(platform_.clock(), 5000);
  if (!silentFlag) ui.FreeConsole();

  // The exit code is judged first; only one failure is raised.
  if (exitCode != 0) {
    // With exit code 14 the dialog gets "The user is not an administrator." as its headline,
    // because detail is false, and 14 as the failure code.
    throw SetupException{InstallerExitMessage(exitCode), static_cast<std::int32_t>(exitCode),
                         false};
  }
  // Reached only with exit code 0, which is also what RunProcess leaves behind when the start
  // failed or the wait ended early. Without this test those cases would count as success.
  if (windowsError != 0) {
    throw SetupException{
        FormatString(u"An Windows error occurred running the hard drive upgrade utility. Error = %u",
                     windowsError),
        static_cast<std::int32_t>(windowsError), true};
  }
  PostDetail(u"Update executed successfully.");
}

void SetupThread::RunProcess(std::int32_t timeoutSeconds, const std::u16string& application,
                             std::u16string arguments, std::uint32_t* windowsError,
                             std::uint32_t* exitCode) {
  *windowsError = 0;
  *exitCode = 0;
  // The arguments are appended directly to the program name, so "-s" becomes " -s"; otherwise the
  // command line would read "Setup.exe-s".
  if (!arguments.empty() && arguments.front() != u' ') arguments.insert(arguments.begin(), u' ');

  // The command line carries only the file name: "C:\work\Setup.exe" gives "Setup.exe -s". The
  // full path still reaches CreateProcess as the application, so no search by name takes place.
  const std::size_t slash = application.rfind(u'\\');
  std::u16string commandLine;
  try {
    commandLine = slash == std::u16string::npos ? application : application.substr(slash + 1);
    commandLine += arguments;
  } catch (const std::bad_alloc&) {
    *windowsError = 1;
    return;
  }

  StartupInfo startup;  // the defaults: only its size would be set
  ProcessInformation process;
  const WinError started = platform_.processes().CreateProcess(
      application, commandLine, /*inheritHandles=*/false, kCreateDefaultErrorMode,
      /*currentDirectory=*/u"", startup, &process);
  // No process exists here, so there are no handles to close and the exit code stays 0.
  if (started != kErrorSuccess) {
    *windowsError = started;
    return;
  }

  Handles& handles = platform_.handles();
  if (timeoutSeconds == 0) {
    platform_.processes().GetExitCodeProcess(process.process, exitCode);
  } else {
    // Windows waits in milliseconds: 120 seconds become 120000. The value -1 is picked out first,
    // since it is a mark and not a duration.
    const std::uint32_t limit = timeoutSeconds == -1
                                    ? kInfinite
                                    : static_cast<std::uint32_t>(timeoutSeconds) * 1000u;
    const std::uint32_t waited = handles.WaitForSingleObject(process.process, limit);
    if (waited != kWaitObject0) {
      // A process that outlives the limit keeps running; it is not stopped.
      *windowsError = waited;
    } else {
      platform_.processes().GetExitCodeProcess(process.process, exitCode);
    }
  }
  // Both handles are closed on the waited, timed-out and no-wait paths alike, after the exit code
  // has been read through the first. Closing them does not end the process.
  handles.CloseHandle(process.process);
  handles.CloseHandle(process.thread);
}

bool SetupThread::RestartIfRequested() {
  // No request counts as success, so that false can only mean a refused restart.
  if (!restartFlag) return true;
  PostStatus(u"Restarting Windows...");
  for (int n = 15; n >= 1; --n) {
    // "%.2d" pads to two digits, so the countdown shows 15, 10, 09 and finally 01.
    PostDetail(FormatString(u"Restarting Windows in %.2d seconds...", n));
    Sleep(platform_.clock(), 1000);
  }
  // A silent run shows no box: its failures go to the log.
  Logoff logoff = silentFlag ? Logoff([this](std::u16string_view text) { WriteLog(text); })
                             : Logoff();
  return logoff.Restart(platform_);
}

}  // namespace qb::launcher
