#include <vector>

#include "ports.h"

namespace qb::win32 {
namespace {

SC_HANDLE S(Handle handle) { return reinterpret_cast<SC_HANDLE>(handle.value()); }
Handle FromS(SC_HANDLE handle) { return Handle(reinterpret_cast<std::uintptr_t>(handle)); }

// The one service of this process. ServiceMain runs on a thread of the
// dispatcher's, while StartServiceCtrlDispatcherW blocks the caller, so the
// work and its result pass through here.
struct ServiceRun {
  const ServiceWork* work = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::uint32_t exitCode = 0;
};
ServiceRun theRun;

void Report(DWORD state, std::uint32_t exitCode) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // The work cannot be stopped half way: stop and shutdown requests are
  // not accepted, and the manager does not send them.
  status.dwControlsAccepted = 0;
  if (state == SERVICE_STOPPED && exitCode != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
  }
  ::SetServiceStatus(theRun.status, &status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/,
                            LPVOID /*context*/) {
  // Interrogation needs no answer beyond success: the manager keeps the
  // last status reported.
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  const std::u16string name = argc > 0 ? U(argv[0]) : std::u16string();
  theRun.status = ::RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", &ControlHandler,
                                                  /*lpContext=*/nullptr);
  // Without a status handle the manager cannot be told anything; it ends
  // the service when its start times out.
  if (theRun.status == nullptr) return;
  Report(SERVICE_RUNNING, 0);
  theRun.exitCode = (*theRun.work)(name);
  Report(SERVICE_STOPPED, theRun.exitCode);
}

}  // namespace

WinError Win32Services::OpenServiceManager(std::uint32_t access, Handle* manager) {
  SC_HANDLE handle = ::OpenSCManagerW(/*lpMachineName=*/nullptr, SERVICES_ACTIVE_DATABASEW, access);
  if (handle == nullptr) return ::GetLastError();
  *manager = FromS(handle);
  return 0;
}

WinError Win32Services::CreateService(Handle manager, const ServiceConfig& config,
                                      std::uint32_t access, Handle* service) {
  SC_HANDLE handle = ::CreateServiceW(
      S(manager), W(config.name), W(config.displayName), access, config.serviceType,
      config.startType, config.errorControl, W(config.binaryPath), /*lpLoadOrderGroup=*/nullptr,
      /*lpdwTagId=*/nullptr, /*lpDependencies=*/nullptr,
      /*lpServiceStartName=*/nullptr /* LocalSystem */, /*lpPassword=*/nullptr);
  if (handle == nullptr) return ::GetLastError();
  *service = FromS(handle);
  return 0;
}

WinError Win32Services::OpenService(Handle manager, const std::u16string& name,
                                    std::uint32_t access, Handle* service) {
  SC_HANDLE handle = ::OpenServiceW(S(manager), W(name), access);
  if (handle == nullptr) return ::GetLastError();
  *service = FromS(handle);
  return 0;
}

WinError Win32Services::QueryServiceBinaryPath(Handle service, std::u16string* binaryPath) {
  DWORD needed = 0;
  // The size query fails with ERROR_INSUFFICIENT_BUFFER and says how much.
  if (!::QueryServiceConfigW(S(service), nullptr, 0, &needed)) {
    const WinError error = ::GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return error;
  }
  std::vector<unsigned char> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(S(service), config, static_cast<DWORD>(buffer.size()), &needed)) {
    return ::GetLastError();
  }
  *binaryPath = U(config->lpBinaryPathName);
  return 0;
}

WinError Win32Services::DeleteService(Handle service) {
  return LastErrorUnless(::DeleteService(S(service)));
}

WinError Win32Services::CloseServiceHandle(Handle handle) {
  return LastErrorUnless(::CloseServiceHandle(S(handle)));
}

WinError Win32Services::RunAsService(const ServiceWork& work, std::uint32_t* exitCode) {
  theRun.work = &work;
  // For a service of its own process the manager ignores the table's name.
  wchar_t anyName[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{anyName, &ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return ::GetLastError();
  *exitCode = theRun.exitCode;
  return 0;
}

}  // namespace qb::win32
