#include <vector>

#include "ports.h"

namespace qb::win32 {

WinError Win32Processes::CreateProcess(const std::u16string& applicationName,
                                       const std::u16string& commandLine, bool inheritHandles,
                                       std::uint32_t creationFlags,
                                       const std::u16string& currentDirectory,
                                       const StartupInfo& startup,
                                       ProcessInformation* information) {
  // CreateProcessW may write into its command line, so it gets a copy.
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  STARTUPINFOW info{};
  info.cb = sizeof(info);
  info.dwFlags = startup.flags;
  info.wShowWindow = startup.showWindow;
  if (startup.flags & STARTF_USESTDHANDLES) {
    info.hStdInput = H(startup.standardInput);
    info.hStdOutput = H(startup.standardOutput);
    info.hStdError = H(startup.standardError);
  }
  PROCESS_INFORMATION raw{};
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

WinError Win32Processes::GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(H(process), &code)) return ::GetLastError();
  *exitCode = code;
  return 0;
}

WinError Win32Processes::TerminateProcess(Handle process, std::uint32_t exitCode) {
  return LastErrorUnless(::TerminateProcess(H(process), exitCode));
}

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

WinError Win32Processes::PeekNamedPipe(Handle readEnd, std::uint32_t* bytesAvailable) {
  DWORD available = 0;
  if (!::PeekNamedPipe(H(readEnd), /*lpBuffer=*/nullptr, /*nBufferSize=*/0,
                       /*lpBytesRead=*/nullptr, &available, /*lpBytesLeftThisMessage=*/nullptr)) {
    return ::GetLastError();
  }
  *bytesAvailable = available;
  return 0;
}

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
  HANDLE handle = ::CreateMutexW(/*lpMutexAttributes=*/nullptr, /*bInitialOwner=*/FALSE, W(name));
  // A mutex that existed already comes back valid, with this last error.
  const WinError error = ::GetLastError();
  if (handle == nullptr) return error;
  *mutex = FromH(handle);
  *alreadyExisted = error == ERROR_ALREADY_EXISTS;
  return 0;
}

WinError Win32Processes::ReleaseMutex(Handle mutex) {
  return LastErrorUnless(::ReleaseMutex(H(mutex)));
}

WinError Win32Processes::GetModuleFileName(std::u16string* path) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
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
