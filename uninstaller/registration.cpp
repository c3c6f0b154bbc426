/*
 * Creates, deletes and reads the clean-up service through the platform's service interface. The
 * three operations build the name from the product text with FormatServiceName, so the same text
 * has to be given each time. Handles are held in ScopedServiceHandle objects, the manager's
 * declared before the service's, so that an early return closes both, the service first.
 */
#include "uninstaller/registration.h"

#include "base/case.h"

namespace qb::uninstaller {

namespace {

// A service handle closed through the manager when it goes out of scope.
class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(Services& services) : services_(services) {}
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
  ~ScopedServiceHandle() {
    if (handle_.valid()) services_.CloseServiceHandle(handle_);
  }
  Handle get() const { return handle_; }
  // Overwrites the handle without closing an earlier one, so an object can receive only once.
  Handle* receive() { return &handle_; }

 private:
  Services& services_;
  Handle handle_;
};

// Both handles belong to the caller and stay open until its scope ends; when only the service
// fails to open, the manager's handle is still closed there.
WinError OpenCleanupService(Services& services, std::u16string_view productText,
                            std::uint32_t access, ScopedServiceHandle& manager,
                            ScopedServiceHandle& service) {
  WideText name;
  if (!FormatServiceName(productText, name)) return kErrorInvalidName;
  if (const WinError e = services.OpenServiceManager(kScManagerConnect, manager.receive())) return e;
  return services.OpenService(manager.get(), name.str(), access, service.receive());
}

}  // namespace

WinError CreateCleanupService(Platform& platform, std::u16string_view productText,
                              std::u16string_view command) {
  Services& services = platform.services();
  ServiceConfig config;
  WideText name;
  if (!FormatServiceName(productText, name)) return kErrorInvalidName;
  config.name = name.str();
  config.displayName = name.str();
  config.binaryPath = std::u16string(command);
  config.serviceType = kServiceWin32OwnProcess;
  config.startType = kServiceAutoStart;
  // A clean-up that cannot start must not hold up the start of Windows.
  config.errorControl = kServiceErrorIgnore;

  ScopedServiceHandle manager(services);
  if (const WinError e = services.OpenServiceManager(kScManagerCreateService, manager.receive())) {
    return e;
  }
  ScopedServiceHandle service(services);
  WinError e = services.CreateService(manager.get(), config, kServiceQueryConfig, service.receive());
  if (e == kErrorServiceExists) {
    // An earlier installation of the product whose clean-up never ran: the
    // new one's command replaces it.
    {
      // The inner scope closes this handle before the second CreateService: Windows removes a
      // deleted service only once its last handle is closed, and refuses the name until then. A
      // failed open or delete is not reported here; the second creation's error tells.
      ScopedServiceHandle earlier(services);
      if (services.OpenService(manager.get(), config.name, kDelete, earlier.receive()) ==
          kErrorSuccess) {
        services.DeleteService(earlier.get());
      }
    }
    e = services.CreateService(manager.get(), config, kServiceQueryConfig, service.receive());
  }
  return e;
}

bool DeleteCleanupService(Platform& platform, std::u16string_view productText,
                          std::u16string_view command) {
  Services& services = platform.services();
  ScopedServiceHandle manager(services);
  ScopedServiceHandle service(services);
  const WinError e =
      OpenCleanupService(services, productText, kDelete | kServiceQueryConfig, manager, service);
  if (e == kErrorServiceDoesNotExist) return true;
  if (e) return false;
  if (!command.empty()) {
    std::u16string registered;
    // When the command cannot be read, nothing is deleted and the caller gets false.
    if (services.QueryServiceBinaryPath(service.get(), &registered)) return false;
    // Another installation's service of the same name is not this one's to delete.
    if (!EqualsIgnoreAsciiCase(registered, command)) return true;
  }
  const WinError deleted = services.DeleteService(service.get());
  // A service already marked for deletion goes when its last handle closes, so it counts as gone.
  return deleted == kErrorSuccess || deleted == kErrorServiceMarkedForDelete;
}

std::u16string CleanupServiceCommand(Platform& platform, std::u16string_view productText) {
  Services& services = platform.services();
  ScopedServiceHandle manager(services);
  ScopedServiceHandle service(services);
  // A failure to open or query gives the empty text too, so empty alone does not prove that no
  // service exists.
  if (OpenCleanupService(services, productText, kServiceQueryConfig, manager, service)) return {};
  std::u16string command;
  if (services.QueryServiceBinaryPath(service.get(), &command)) return {};
  return command;
}

}  // namespace qb::uninstaller
