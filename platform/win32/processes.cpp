/*
 * Wraps the Win32 calls for child processes, pipes, events and mutexes behind WinError results,
 * and tests whether a file is a 32-bit x86 program. Methods that can fail return 0 or a Win32
 * error code, and write their outputs only after success. Handles given out belong to the caller,
 * since nothing here closes them. CheckProgramImage stands apart: it opens a file, reads two small
 * headers through ReadAt, decodes their fields with Le and closes the file again.
 */
#include <vector>

#include "ports.h"

namespace qb::win32 {

// On success the caller owns two handles, process and thread, and must close both; closing them
// does not end the child.
WinError Win32Processes::CreateProcess(const std::u16string& applicationName,
                                       const std::u16string& commandLine, bool inheritHandles,
                                       std::uint32_t creationFlags,
                                       const std::u16string& currentDirectory,
                                       const StartupInfo& startup,
                                       ProcessInformation* information) {
  // CreateProcessW may write into its command line, so it gets a copy.
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  // The copied range carries no terminator, and CreateProcessW needs one.
  line.push_back(L'\0');
  STARTUPINFOW info{};
  info.cb = sizeof(info);
  info.dwFlags = startup.flags;
  info.wShowWindow = startup.showWindow;
  // Windows looks at the three handles only under this flag, and they reach the child only if they
  // are inheritable and inheritHandles is true.
  if (startup.flags & STARTF_USESTDHANDLES) {
    info.hStdInput = H(startup.standardInput);
    info.hStdOutput = H(startup.standardOutput);
    info.hStdError = H(startup.standardError);
  }
  PROCESS_INFORMATION raw{};
  // A null application name makes Windows take the program from the first token of the command
  // line. A null environment or directory gives the child this process's own.
  if (!::CreateProcessW(applicationName.empty() ? nullptr : W(applicationName), line.data(),
                        /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                        inheritHandles ? TRUE : FALSE, creationFlags,
                        /*lpEnvironment=*/nullptr,
                        currentDirectory.empty() ? nullptr : W(currentDirectory), &info, &raw)) {
    return ::GetLastError();
  }
  information->process = FromH(raw.hProcess);
  information->thread = FromH(raw.hThread);
  information->processId = raw.dwProcessId;
  information->threadId = raw.dwThreadId;
  return 0;
}

// A process still running reports STILL_ACTIVE (259), so a wait on the handle is the sure way to
// tell that it has ended.
WinError Win32Processes::GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(H(process), &code)) return ::GetLastError();
  *exitCode = code;
  return 0;
}

// Termination is only started here; the process may still exist on return, so wait on its handle
// before relying on its end.
WinError Win32Processes::TerminateProcess(Handle process, std::uint32_t exitCode) {
  return LastErrorUnless(::TerminateProcess(H(process), exitCode));
}

// Both ends get the same inheritability. A child that inherits the write end keeps the pipe open,
// so the reader sees no end of data until that copy is closed too. The size is a hint to Windows,
// and 0 asks for the default.
WinError Win32Processes::CreatePipe(Handle* readEnd, Handle* writeEnd, bool inheritable,
                                    std::uint32_t size) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = inheritable ? TRUE : FALSE;
  HANDLE reader = nullptr, writer = nullptr;
  if (!::CreatePipe(&reader, &writer, &attributes, size)) return ::GetLastError();
  *readEnd = FromH(reader);
  *writeEnd = FromH(writer);
  return 0;
}

// With no buffer to fill, the peek leaves the data in the pipe and returns at once, so a caller
// can avoid a blocking read. It fails with ERROR_BROKEN_PIPE once the pipe is empty and its write
// end closed.
WinError Win32Processes::PeekNamedPipe(Handle readEnd, std::uint32_t* bytesAvailable) {
  DWORD available = 0;
  if (!::PeekNamedPipe(H(readEnd), /*lpBuffer=*/nullptr, /*nBufferSize=*/0,
                       /*lpBytesRead=*/nullptr, &available, /*lpBytesLeftThisMessage=*/nullptr)) {
    return ::GetLastError();
  }
  *bytesAvailable = available;
  return 0;
}

// A manual-reset event stays signalled until ResetEvent; the other kind releases one waiter and
// resets itself.
WinError Win32Processes::CreateEvent(bool manualReset, bool initiallySignalled, Handle* event) {
  HANDLE handle = ::CreateEventW(/*lpEventAttributes=*/nullptr, manualReset ? TRUE : FALSE,
                                 initiallySignalled ? TRUE : FALSE, /*lpName=*/nullptr);
  if (handle == nullptr) return ::GetLastError();
  *event = FromH(handle);
  return 0;
}

WinError Win32Processes::SetEvent(Handle event) { return LastErrorUnless(::SetEvent(H(event))); }

WinError Win32Processes::ResetEvent(Handle event) {
  return LastErrorUnless(::ResetEvent(H(event)));
}

WinError Win32Processes::CreateMutex(const std::u16string& name, Handle* mutex,
                                     bool* alreadyExisted) {
  // Not asking for ownership keeps both outcomes alike: new or already there, the mutex still has
  // to be acquired by a wait.
  HANDLE handle = ::CreateMutexW(/*lpMutexAttributes=*/nullptr, /*bInitialOwner=*/FALSE, W(name));
  // A mutex that existed already comes back valid, with this last error.
  const WinError error = ::GetLastError();
  if (handle == nullptr) return error;
  *mutex = FromH(handle);
  *alreadyExisted = error == ERROR_ALREADY_EXISTS;
  return 0;
}

// Only the thread that owns the mutex can release it; from another thread the call fails.
WinError Win32Processes::ReleaseMutex(Handle mutex) {
  return LastErrorUnless(::ReleaseMutex(H(mutex)));
}

WinError Win32Processes::GetModuleFileName(std::u16string* path) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    // Suppose the buffer has 261 places: a length up to 259 is accepted, while 260 or 261 may be a
    // cut name, so the next round tries 522.
    DWORD length = ::GetModuleFileNameW(/*hModule=*/nullptr, buffer.data(),
                                        static_cast<DWORD>(buffer.size()));
    if (length == 0) return ::GetLastError();
    // A full buffer means the name was cut (Windows XP does not even say so).
    if (length < buffer.size() - 1) {
      *path = U(buffer.data(), length);
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t Win32Processes::GetCurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace qb::win32

namespace qb::win32 {

namespace {

// Reads exactly `size` bytes at `offset`; false for a short file.
WinError ReadAt(HANDLE file, std::uint32_t offset, void* buffer, DWORD size, bool* whole) {
  LARGE_INTEGER move{};
  // The unsigned offset widens without a sign, so values from 80000000h up still count forward
  // from the start. Seeking past the end succeeds; the read then yields 0 bytes and whole becomes
  // false.
  move.QuadPart = offset;
  if (!::SetFilePointerEx(file, move, /*lpNewFilePointer=*/nullptr, FILE_BEGIN)) {
    return ::GetLastError();
  }
  DWORD done = 0;
  if (!::ReadFile(file, buffer, size, &done, /*lpOverlapped=*/nullptr)) return ::GetLastError();
  *whole = done == size;
  return 0;
}

std::uint32_t Le(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  // Goes from the last byte down, as the lowest byte comes first in the file: 4C 01 gives 01h,
  // then 014Ch. Four bytes are the most that fit.
  for (int i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

WinError Win32Processes::CheckProgramImage(const std::u16string& path) {
  HANDLE file = ::CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, /*lpSecurityAttributes=*/nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  // The DOS header: "MZ" and, at 3Ch, the offset of the PE signature; the
  // signature is followed by the 20-byte file header (machine at +4,
  // characteristics at +22).
  unsigned char dos[64];
  unsigned char pe[24];
  bool whole = false;
  WinError error = ReadAt(file, 0, dos, sizeof dos, &whole);
  if (!error && whole && dos[0] == 'M' && dos[1] == 'Z') {
    error = ReadAt(file, Le(dos + 0x3C, 4), pe, sizeof pe, &whole);
  } else if (!error) {
    // The first read may have set whole although the file lacks "MZ"; clearing it keeps the test
    // below away from the unfilled pe array.
    whole = false;
  }
  ::CloseHandle(file);
  if (error) return error;
  constexpr std::uint32_t kMachineI386 = 0x014C;
  constexpr std::uint32_t kExecutableImage = 0x0002;
  constexpr std::uint32_t kDll = 0x2000;
  // Testing whole first matters, because pe holds data only after a full second read.
  // Characteristics of 0102h pass, while 2102h has the DLL bit and is refused.
  const bool program = whole && pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0 &&
                       Le(pe + 4, 2) == kMachineI386 && (Le(pe + 22, 2) & kExecutableImage) &&
                       !(Le(pe + 22, 2) & kDll);
  return program ? 0 : ERROR_BAD_EXE_FORMAT;
}

}  // namespace qb::win32
