// The service control manager of the simulated machine: its database is
// DIR/services.json, shared by every process of the machine, and the next
// start (next_start.cpp) starts its auto-start services as SYSTEM.

#include <thread>

#include "base/case.h"
#include "core.h"
#include "services_state.h"
#include "text.h"

namespace qb::sim {

namespace {

// A handle of the manager's: to the manager itself (empty name) or to one
// service, with the access it was opened with.
class ServiceObject : public KernelObject {
 public:
  ServiceObject(std::u16string name, std::uint32_t access)
      : KernelObject(Kind::kService), name(std::move(name)), access(access) {}
  std::u16string name;
  std::uint32_t access;
};

constexpr std::size_t kMaxServiceName = 256;

bool HasAccess(std::uint32_t granted, std::uint32_t wanted) {
  // An administrator's handle opened for everything holds every right.
  return (granted & kGenericAll) || (granted & wanted) == wanted;
}

class SimServices : public Services {
 public:
  explicit SimServices(Core& core) : core_(core) {}

  WinError OpenServiceManager(std::uint32_t access, Handle* manager) override {
    // The manager's security: everyone may connect and enumerate; creating
    // a service, and everything beyond reading, takes an administrator.
    const std::uint32_t adminOnly = ~(kScManagerConnect | 0x0004 /*ENUMERATE_SERVICE*/ |
                                      0x0010 /*QUERY_LOCK_STATUS*/ | kGenericRead);
    if ((access & adminOnly) && !core_.knobs.administrator) return kErrorAccessDenied;
    *manager = core_.Add(std::make_shared<ServiceObject>(u"", access));
    return kErrorSuccess;
  }

  WinError CreateService(Handle manager, const ServiceConfig& config, std::uint32_t access,
                         Handle* service) override {
    auto scm = Manager(manager);
    if (!scm) return kErrorInvalidHandle;
    if (!HasAccess(scm->access, kScManagerCreateService)) return kErrorAccessDenied;
    if (config.name.empty() || config.name.size() > kMaxServiceName ||
        config.name.find_first_of(u"\\/") != std::u16string::npos) {
      return kErrorInvalidName;
    }
    if (config.displayName.size() > kMaxServiceName || config.binaryPath.empty()) {
      return kErrorInvalidParameter;
    }
    WinError result = kErrorSuccess;
    core_.folder.Update(kServicesFile, [&](Json& state) {
      Json& services = ServicesOf(state);
      const std::string key = ServiceKey(config.name);
      if (services.has(key)) {
        result = services.get(key).get("delete_pending").asBool() ? kErrorServiceMarkedForDelete
                                                                   : kErrorServiceExists;
        return;
      }
      const std::u16string display = config.displayName.empty() ? config.name : config.displayName;
      for (const auto& [otherKey, other] : services.members()) {
        if (ToAsciiUpper(other.get("display_name").asString("")) == ToAsciiUpper(ToUtf8(display)) ||
            otherKey == ServiceKey(display)) {
          result = kErrorDuplicateServiceName;
          return;
        }
      }
      Json entry = Json::Object();
      entry.set("name", Json(ToUtf8(config.name)));
      entry.set("display_name", Json(ToUtf8(display)));
      entry.set("binary_path", Json(ToUtf8(config.binaryPath)));
      entry.set("service_type", Json(config.serviceType));
      entry.set("start_type", Json(config.startType));
      entry.set("error_control", Json(config.errorControl));
      entry.set("account", Json("LocalSystem"));
      entry.set("delete_pending", Json(false));
      entry.set("state", Json(kServiceStopped));
      entry.set("created_by", Json(ToUtf8(core_.Label())));
      services.set(key, entry);
    });
    if (result) return result;
    *service = core_.Add(std::make_shared<ServiceObject>(config.name, access));
    return kErrorSuccess;
  }

  WinError OpenService(Handle manager, const std::u16string& name, std::uint32_t access,
                       Handle* service) override {
    if (!Manager(manager)) return kErrorInvalidHandle;
    if (name.empty() || name.size() > kMaxServiceName) return kErrorInvalidName;
    // A service's own security: SYSTEM and administrators have every right;
    // others may query it.
    const std::uint32_t readRights = kServiceQueryConfig | kServiceQueryStatus | kGenericRead;
    if ((access & ~readRights) && !core_.knobs.administrator) return kErrorAccessDenied;
    bool found = false;
    core_.folder.Locked(
        [&] { found = ServicesOf(core_.folder.Read(kServicesFile)).has(ServiceKey(name)); });
    if (!found) return kErrorServiceDoesNotExist;
    *service = core_.Add(std::make_shared<ServiceObject>(name, access));
    return kErrorSuccess;
  }

  WinError QueryServiceBinaryPath(Handle handle, std::u16string* binaryPath) override {
    auto service = Service(handle);
    if (!service) return kErrorInvalidHandle;
    if (!HasAccess(service->access, kServiceQueryConfig)) return kErrorAccessDenied;
    Json entry;
    core_.folder.Locked([&] {
      entry = ServicesOf(core_.folder.Read(kServicesFile)).get(ServiceKey(service->name));
    });
    // The service was deleted and removed while the handle was open.
    if (entry.isNull()) return kErrorServiceMarkedForDelete;
    *binaryPath = FromUtf8(entry.get("binary_path").asString(""));
    return kErrorSuccess;
  }

  WinError DeleteService(Handle handle) override {
    auto service = Service(handle);
    if (!service) return kErrorInvalidHandle;
    if (!HasAccess(service->access, kDelete)) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    core_.folder.Update(kServicesFile, [&](Json& state) {
      Json& services = ServicesOf(state);
      const std::string key = ServiceKey(service->name);
      if (!services.has(key) || services[key].get("delete_pending").asBool()) {
        result = kErrorServiceMarkedForDelete;
        return;
      }
      services[key].set("delete_pending", Json(true));
    });
    return result;
  }

  WinError CloseServiceHandle(Handle handle) override {
    auto object = core_.GetAs<ServiceObject>(handle, KernelObject::Kind::kService);
    if (!object) return kErrorInvalidHandle;
    core_.Remove(handle);
    // A service marked for deletion goes once it has stopped and its
    // handles are closed (the model does not count other processes'
    // handles; the next start removes what is left).
    if (!object->name.empty()) {
      core_.folder.Update(kServicesFile, [&](Json& state) {
        Json& services = ServicesOf(state);
        const std::string key = ServiceKey(object->name);
        if (services.has(key) && services[key].get("delete_pending").asBool() &&
            services[key].get("state").asInt(kServiceStopped) == kServiceStopped) {
          services.erase(key);
        }
      });
    }
    return kErrorSuccess;
  }

  WinError RunAsService(const ServiceWork& work, std::uint32_t* exitCode) override {
    // Only a process the manager started for a service finds the manager's
    // pipe to connect to.
    if (core_.serviceName.empty()) return kErrorFailedServiceControllerConnect;
    const std::string key = ServiceKey(core_.serviceName);
    SetServiceState(key, [](Json& entry) {
      entry.set("connected", Json(true));
      entry.set("state", Json(kServiceRunning));
    });
    std::uint32_t code = 0;
    // ServiceMain runs on a thread of the dispatcher's, not the caller's.
    std::thread serviceMain([&] { code = work(core_.serviceName); });
    serviceMain.join();
    SetServiceState(key, [code](Json& entry) {
      entry.set("state", Json(kServiceStopped));
      entry.set("win32_exit_code", Json(code ? kErrorServiceSpecificError : 0));
      entry.set("service_specific_exit_code", Json(code));
    });
    *exitCode = code;
    return kErrorSuccess;
  }

 private:
  std::shared_ptr<ServiceObject> Manager(Handle handle) {
    auto object = core_.GetAs<ServiceObject>(handle, KernelObject::Kind::kService);
    return object && object->name.empty() ? object : nullptr;
  }
  std::shared_ptr<ServiceObject> Service(Handle handle) {
    auto object = core_.GetAs<ServiceObject>(handle, KernelObject::Kind::kService);
    return object && !object->name.empty() ? object : nullptr;
  }
  void SetServiceState(const std::string& key, const std::function<void(Json&)>& change) {
    core_.folder.Update(kServicesFile, [&](Json& state) {
      Json& services = ServicesOf(state);
      if (services.has(key)) change(services[key]);
    });
  }

  Core& core_;
};

}  // namespace

std::string ServiceKey(const std::u16string& name) { return ToAsciiUpper(ToUtf8(name)); }

Json& ServicesOf(Json& state) {
  if (!state.isObject()) state = Json::Object();
  if (!state.get("services").isObject()) state.set("services", Json::Object());
  return state["services"];
}

Json ServicesOf(const Json& state) {
  const Json& services = state.get("services");
  return services.isObject() ? services : Json::Object();
}

std::unique_ptr<Services> MakeSimServices(Core& core) { return std::make_unique<SimServices>(core); }

}  // namespace qb::sim
