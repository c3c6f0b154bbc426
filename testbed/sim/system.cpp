// Version, language, power, rights, environment and the restart request,
// all from the machine's knobs; restart requests and privilege changes are
// listed in events.json.

#include "core.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr char kEventsFile[] = "events.json";

struct PrivilegeName {
  const char16_t* name;
  std::uint32_t luid;
};
// The local identifiers Windows gives these privileges.
constexpr PrivilegeName kPrivileges[] = {
    {u"SeSystemtimePrivilege", 12}, {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},      {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24}, {u"SeUndockPrivilege", 25},
};
constexpr std::uint32_t kShutdownLuid = 19;
constexpr std::uint32_t kChangeNotifyLuid = 23;
// SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED
constexpr std::uint32_t kGroupEnabled = 0x7;

std::u16string PrivilegeNameOf(const Luid& luid) {
  for (const auto& p : kPrivileges) {
    if (luid.highPart == 0 && luid.lowPart == p.luid) return p.name;
  }
  return u"(unknown)";
}

class SimSystem : public System {
 public:
  explicit SimSystem(Core& core) : core_(core) {}

  WinError GetVersionEx(OsVersionInfo* info) override {
    const Knobs& k = core_.knobs;
    OsVersionInfo v;
    v.majorVersion = k.majorVersion;
    v.minorVersion = k.minorVersion;
    v.buildNumber = static_cast<std::uint32_t>(
        core_.machine.get("windows").get("build").asInt(k.buildNumber));
    v.platformId = k.platformId;
    if (k.majorVersion == 5 && k.minorVersion == 1) v.csdVersion = u"Service Pack 3";
    if (k.majorVersion == 6 && k.minorVersion <= 1) v.csdVersion = u"Service Pack 1";
    if (k.majorVersion == 6 && k.minorVersion == 0) v.csdVersion = u"Service Pack 2";
    *info = v;
    return kErrorSuccess;
  }

  LangId GetSystemDefaultLangId() override { return core_.knobs.languageId; }

  WinError GetSystemPowerStatus(SystemPowerStatus* status) override {
    SystemPowerStatus s;
    s.acLineStatus = core_.knobs.acLineStatus;
    if (s.acLineStatus == kAcLineOffline) {
      // On battery: a laptop with a battery at 80 %.
      s.batteryFlag = 1;
      s.batteryLifePercent = 80;
      s.batteryLifeTime = 7200;
    }
    *status = s;
    return kErrorSuccess;
  }

  std::uint32_t GetAnsiCodePage() override { return core_.knobs.ansiCodePage; }

  WinError GetEnvironmentVariable(const std::u16string& name, std::u16string* value) override {
    for (const auto& [n, v] : core_.Environment()) {
      if (EqualsIgnoreNameCase(n, name)) {
        *value = v;
        return kErrorSuccess;
      }
    }
    return kErrorEnvVarNotFound;
  }

  WinError SetEnvironmentVariable(const std::u16string& name, const std::u16string& value,
                                  bool remove) override {
    if (name.empty() || name.find(u'=') != std::u16string::npos) return kErrorInvalidParameter;
    auto env = core_.Environment();
    bool found = false;
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (EqualsIgnoreNameCase(it->first, name)) {
        found = true;
        if (remove) {
          env.erase(it);
        } else {
          it->second = value;
        }
        break;
      }
    }
    if (!found) {
      if (remove) return kErrorEnvVarNotFound;
      env.emplace_back(name, value);
    }
    core_.SetEnvironment(std::move(env));
    return kErrorSuccess;
  }

  WinError CheckTokenMembership(const Sid& sid, bool* isMember) override {
    bool member = false;
    for (const auto& group : Groups()) {
      if (group.sid == sid && (group.attributes & 0x4)) member = true;
    }
    *isMember = member;
    return kErrorSuccess;
  }

  WinError GetFirmwareEnvironmentVariable(const std::u16string&, const std::u16string&,
                                          std::vector<std::uint8_t>*) override {
    const Knobs& k = core_.knobs;
    // kernel32 of Windows 2000 has no such export.
    if (k.majorVersion < 5 || (k.majorVersion == 5 && k.minorVersion == 0)) return kErrorProcNotFound;
    // A BIOS start has no firmware variables at all.
    if (!k.uefi) return kErrorInvalidFunction;
    // UEFI has them, but reading one needs the system-environment privilege
    // enabled, which no program here enables.
    return kErrorPrivilegeNotHeld;
  }

  WinError OpenThreadToken(std::uint32_t, bool, Handle*) override {
    // The machine's threads never impersonate.
    return kErrorNoToken;
  }

  WinError OpenProcessToken(std::uint32_t access, Handle* token) override {
    *token = core_.Add(std::make_shared<TokenObject>(access));
    return kErrorSuccess;
  }

  WinError GetTokenGroups(Handle token, std::vector<TokenGroup>* groups) override {
    auto t = core_.GetAs<TokenObject>(token, KernelObject::Kind::kToken);
    if (!t) return kErrorInvalidHandle;
    if (!(t->access & kTokenQuery)) return kErrorAccessDenied;
    *groups = Groups();
    return kErrorSuccess;
  }

  WinError LookupPrivilegeValue(const std::u16string& name, Luid* luid) override {
    for (const auto& p : kPrivileges) {
      if (EqualsIgnoreNameCase(name, p.name)) {
        *luid = Luid{p.luid, 0};
        return kErrorSuccess;
      }
    }
    return kErrorNoSuchPrivilege;
  }

  WinError AdjustTokenPrivilege(Handle token, const Luid& luid,
                                std::uint32_t attributes) override {
    auto t = core_.GetAs<TokenObject>(token, KernelObject::Kind::kToken);
    WinError result;
    if (!t) {
      result = kErrorInvalidHandle;
    } else if (!(t->access & kTokenAdjustPrivileges)) {
      result = kErrorAccessDenied;
    } else if (luid.highPart == 0 && luid.lowPart == kShutdownLuid && core_.knobs.shutdownPrivilege) {
      std::lock_guard<std::mutex> guard(core_.tokenMutex);
      core_.shutdownPrivilegeEnabled = (attributes & kSePrivilegeEnabled) != 0;
      result = kErrorSuccess;
    } else if (luid.highPart == 0 && luid.lowPart == kChangeNotifyLuid) {
      result = kErrorSuccess;
    } else {
      // The call succeeds but changes nothing: the token lacks the privilege.
      result = kErrorNotAllAssigned;
    }
    Json record = Json::Object();
    record.set("privilege", Json(ToUtf8(PrivilegeNameOf(luid))));
    record.set("attributes", Json(attributes));
    record.set("result", Json(result));
    record.set("program", Json(ToUtf8(core_.Label())));
    AppendRecord(core_.folder, kEventsFile, "privileges", record);
    return result;
  }

  WinError ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) override {
    bool enabled;
    {
      std::lock_guard<std::mutex> guard(core_.tokenMutex);
      enabled = core_.shutdownPrivilegeEnabled;
    }
    // Logging off needs no privilege; restarting and shutting down do.
    bool needsPrivilege = (flags & (kEwxShutdown | kEwxReboot | kEwxPowerOff)) != 0;
    WinError result = (!needsPrivilege || enabled) ? kErrorSuccess : kErrorPrivilegeNotHeld;
    // ExitWindowsEx ends the interactive user's session: called from a
    // process outside it (a service, SYSTEM before any logon), it answers
    // success and restarts nothing.
    const bool restarts = result == kErrorSuccess && needsPrivilege && core_.interactiveWindowStation;
    Record(u"ExitWindowsEx", flags, reason, result, restarts);
    return result;
  }

  WinError InitiateSystemShutdownEx(const std::u16string&, std::uint32_t, bool,
                                    bool rebootAfterShutdown, std::uint32_t reason) override {
    // The call came with Windows XP.
    if (core_.knobs.majorVersion == 5 && core_.knobs.minorVersion == 0) return kErrorProcNotFound;
    return Initiate(u"InitiateSystemShutdownEx", rebootAfterShutdown, reason);
  }

  WinError InitiateSystemShutdown(const std::u16string&, std::uint32_t, bool,
                                  bool rebootAfterShutdown) override {
    return Initiate(u"InitiateSystemShutdown", rebootAfterShutdown, 0);
  }

  WinError GetWindowStationFlags(std::uint32_t* flags) override {
    *flags = core_.interactiveWindowStation ? kWsfVisible : 0;
    return kErrorSuccess;
  }

 private:
  // The machine-wide shutdown: it needs the privilege, whoever calls.
  WinError Initiate(const std::u16string& call, bool reboot, std::uint32_t reason) {
    bool enabled;
    {
      std::lock_guard<std::mutex> guard(core_.tokenMutex);
      enabled = core_.shutdownPrivilegeEnabled;
    }
    const WinError result = enabled ? kErrorSuccess : kErrorPrivilegeNotHeld;
    Record(call, reboot ? kEwxReboot : kEwxShutdown, reason, result, result == kErrorSuccess);
    return result;
  }

  void Record(const std::u16string& call, std::uint32_t flags, std::uint32_t reason,
              WinError result, bool restarts) {
    Json record = Json::Object();
    record.set("call", Json(ToUtf8(call)));
    record.set("flags", Json(flags));
    record.set("reason", Json(reason));
    record.set("result", Json(result));
    record.set("restarts", Json(restarts));
    record.set("program", Json(ToUtf8(core_.Label())));
    AppendRecord(core_.folder, kEventsFile, "restarts", record);
  }

  std::vector<TokenGroup> Groups() const {
    std::vector<TokenGroup> groups;
    groups.push_back({Sid{kSecurityWorldAuthority, {0}}, kGroupEnabled});
    if (core_.knobs.administrator) {
      // Elevated: the group is enabled and may own objects.
      groups.push_back({BuiltinAdministratorsSid(), kGroupEnabled | 0x8});
    }
    groups.push_back({Sid{kSecurityNtAuthority, {kSecurityBuiltinDomainRid, kDomainAliasRidUsers}},
                      kGroupEnabled});
    groups.push_back({Sid{kSecurityNtAuthority, {11}}, kGroupEnabled});  // Authenticated Users
    return groups;
  }

  Core& core_;
};

}  // namespace

std::unique_ptr<System> MakeSimSystem(Core& core) { return std::make_unique<SimSystem>(core); }

}  // namespace qb::sim
