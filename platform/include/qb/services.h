// The service control manager: the installer registers a service that runs
// once at the next system start, as SYSTEM and before anyone logs on, and
// the program it starts reports to the manager and deletes its service.
//
// Every call returns 0 or the Win32 error code; outputs are untouched on
// failure. Service handles are the manager's own (SC_HANDLE): they are
// closed with CloseServiceHandle, never with Handles::CloseHandle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qb/handles.h"
#include "qb/win_values.h"

namespace qb {

// What CreateServiceW is given; the account is always LocalSystem (a null
// account name) and there are no dependencies or load-order group.
struct ServiceConfig {
  std::u16string name;         // at most 256 characters, no "/" or "\"
  std::u16string displayName;  // at most 256 characters
  // The command line the manager starts, program quoted where it has blanks.
  std::u16string binaryPath;
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t startType = kServiceAutoStart;
  std::uint32_t errorControl = kServiceErrorIgnore;
};

// The work of a service process: given the service's name, as the manager
// hands it to ServiceMain, it returns the service's exit code (0 for
// success, anything else reported as a service-specific code).
using ServiceWork = std::function<std::uint32_t(const std::u16string& serviceName)>;

class Services {
 public:
  virtual ~Services() = default;

  // OpenSCManagerW(NULL, SERVICES_ACTIVE_DATABASE, access). Creating a
  // service (kScManagerCreateService) takes administrator rights:
  // kErrorAccessDenied otherwise; connecting alone does not.
  virtual WinError OpenServiceManager(std::uint32_t access, Handle* manager) = 0;

  // CreateServiceW under LocalSystem. kErrorServiceExists (1073) when the
  // name is taken, kErrorDuplicateServiceName (1078) when the display name
  // is another service's, kErrorServiceMarkedForDelete (1072) while a
  // deleted service of that name still exists, kErrorInvalidName for a name
  // with a slash or backslash, kErrorAccessDenied without create access.
  virtual WinError CreateService(Handle manager, const ServiceConfig& config,
                                 std::uint32_t access, Handle* service) = 0;

  // OpenServiceW. kErrorServiceDoesNotExist (1060) for an unknown name.
  // Names compare without regard to case.
  virtual WinError OpenService(Handle manager, const std::u16string& name,
                               std::uint32_t access, Handle* service) = 0;

  // QueryServiceConfigW's lpBinaryPathName (the adapter does the size query
  // and the second call); needs kServiceQueryConfig on the handle.
  virtual WinError QueryServiceBinaryPath(Handle service, std::u16string* binaryPath) = 0;

  // DeleteService: marks the service for deletion (needs kDelete on the
  // handle); the manager removes it once it has stopped and every handle
  // to it is closed. A second call answers kErrorServiceMarkedForDelete.
  virtual WinError DeleteService(Handle service) = 0;

  // CloseServiceHandle.
  virtual WinError CloseServiceHandle(Handle handle) = 0;

  // The service process's side: StartServiceCtrlDispatcherW with one
  // service. When the manager started this process, ServiceMain registers
  // a control handler (RegisterServiceCtrlHandlerExW), reports
  // SERVICE_RUNNING, runs `work` and reports SERVICE_STOPPED with its exit
  // code; the call returns once the service has stopped, with 0 and
  // *exitCode set. A process the manager did not start answers
  // kErrorFailedServiceControllerConnect (1063) at once, and `work` is not
  // run. The manager gives up on a service that does not connect within
  // 30 seconds of its start.
  virtual WinError RunAsService(const ServiceWork& work, std::uint32_t* exitCode) = 0;
};

}  // namespace qb
