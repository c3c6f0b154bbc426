// Child processes, anonymous pipes and events.
//
// Waiting, closing and duplicating are in Handles; reading and writing a
// pipe are Files::ReadFile and Files::WriteFile, as on Windows. Threads are
// qb/threads.h.
//
// Every call returns 0 or the Win32 error code; outputs are untouched on
// failure.
#pragma once

#include <cstdint>
#include <string>

#include "qb/handles.h"
#include "qb/win_values.h"

namespace qb {

// The STARTUPINFOW fields the programs set.
struct StartupInfo {
  std::uint32_t flags = 0;  // kStartfUseStdHandles, kStartfUseShowWindow
  std::uint16_t showWindow = kSwShowNormal;
  Handle standardInput;
  Handle standardOutput;
  Handle standardError;
};

struct ProcessInformation {
  Handle process;
  Handle thread;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // CreateProcessW. `applicationName` may be empty: then the first token of
  // `commandLine` names the program (quoted, or up to a blank; Windows tries
  // the longer names at each blank of an unquoted path and appends ".exe"
  // when the name has no extension). `currentDirectory` empty means the
  // caller's. With kStartfUseStdHandles in startup.flags the child's
  // standard handles are the three given (they must be inheritable and
  // `inheritHandles` set). Failures: kErrorFileNotFound, kErrorPathNotFound,
  // kErrorBadExeFormat (193) for a file that is no program,
  // kErrorDirectory (267) for a bad current directory.
  // Left out under Wine (ProcessesContract.AProgramInAMissingFolderAnswersPathNotFound):
  //   Wine answers 2 (file not found) for a program in a folder that is
  //   not there, where Windows answers 3 (path not found).
  virtual WinError CreateProcess(const std::u16string& applicationName,
                                 const std::u16string& commandLine,
                                 bool inheritHandles,
                                 std::uint32_t creationFlags,
                                 const std::u16string& currentDirectory,
                                 const StartupInfo& startup,
                                 ProcessInformation* information) = 0;

  // GetExitCodeProcess: kStillActive (259) while the process runs, then its
  // whole 32-bit exit code.
  virtual WinError GetExitCodeProcess(Handle process,
                                      std::uint32_t* exitCode) = 0;
  // TerminateProcess: ends the process with `exitCode`.
  // kErrorAccessDenied once the process has ended.
  // Left out under Wine (ProcessesContract.AProcessThatHasEndedCannotBeTerminated):
  //   Wine answers 0 for a process that has ended.
  virtual WinError TerminateProcess(Handle process,
                                    std::uint32_t exitCode) = 0;

  // CreatePipe: an anonymous pipe; `inheritable` is the security
  // attributes' bInheritHandle for both ends; `size` 0 means the default.
  virtual WinError CreatePipe(Handle* readEnd, Handle* writeEnd,
                              bool inheritable, std::uint32_t size) = 0;
  // PeekNamedPipe on a read end: how many bytes a ReadFile would get now
  // without waiting. With the pipe empty and every write end closed:
  // kErrorBrokenPipe (109).
  virtual WinError PeekNamedPipe(Handle readEnd,
                                 std::uint32_t* bytesAvailable) = 0;

  // CreateEventW without a name.
  virtual WinError CreateEvent(bool manualReset, bool initiallySignalled,
                               Handle* event) = 0;
  virtual WinError SetEvent(Handle event) = 0;
  // CreateMutexW(NULL, FALSE, name): a named mutex shared by every process
  // of the machine ("Global\\..." reaches across sessions); the handle
  // waits through Handles. *alreadyExisted tells whether another process
  // had it open (ERROR_ALREADY_EXISTS with a valid handle). A wait that
  // takes a mutex whose owner ended without releasing it answers
  // kWaitAbandoned, and the caller owns it.
  virtual WinError CreateMutex(const std::u16string& name, Handle* mutex,
                               bool* alreadyExisted) = 0;
  // ReleaseMutex; kErrorNotOwner (288) when the caller does not own it.
  virtual WinError ReleaseMutex(Handle mutex) = 0;
  virtual WinError ResetEvent(Handle event) = 0;

  // GetModuleFileNameW(NULL): the full Windows path of the running program.
  virtual WinError GetModuleFileName(std::u16string* path) = 0;
  // GetCurrentProcessId.
  virtual std::uint32_t GetCurrentProcessId() = 0;

  // Whether the file at `path` is a program this Windows starts as a 32-bit
  // x86 Windows program, read from its headers without starting it: the
  // MZ header, at its e_lfanew the "PE\0\0" signature, and a file header
  // for machine 14Ch (i386) that marks an executable image and not a DLL.
  // kErrorBadExeFormat (193) for any other file; the file's own error (2,
  // 3, 5, 32...) when it cannot be opened or read.
  virtual WinError CheckProgramImage(const std::u16string& path) = 0;
};

}  // namespace qb
