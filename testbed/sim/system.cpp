// Version, language, power, rights, environment and the restart request,
// all from the machine's knobs; restart requests and privilege changes are
// listed in events.json. Each process's token starts as Windows makes it,
// its privileges held disabled; what the process enables or disables lives
// in tokens.json, so a child starts from the defaults again.

#include <unistd.h>

#include "core.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr char kEventsFile[] = "events.json";
// The privileges each process has enabled or disabled, against its token's
// defaults: process key -> {"pid", "program", "changed": {name: enabled}}.
constexpr char kTokensFile[] = "tokens.json";

// A privilege with the local identifier Windows gives it, and whether an
// administrator's token and a standard user's token hold it (disabled,
// unless enabled by default).
struct PrivilegeInfo {
  const char16_t* name;
  std::uint32_t luid;
  bool administrator;
  bool user;
  bool enabledByDefault;
};
constexpr PrivilegeInfo kPrivileges[] = {
    {u"SeSecurityPrivilege", 8, true, false, false},
    {u"SeTakeOwnershipPrivilege", 9, true, false, false},
    {u"SeLoadDriverPrivilege", 10, true, false, false},
    {u"SeSystemtimePrivilege", 12, true, false, false},
    {u"SeBackupPrivilege", 17, true, false, false},
    {u"SeRestorePrivilege", 18, true, false, false},
    {u"SeShutdownPrivilege", 19, true, true, false},
    {u"SeDebugPrivilege", 20, true, false, false},
    {u"SeSystemEnvironmentPrivilege", 22, true, false, false},
    {u"SeChangeNotifyPrivilege", 23, true, true, true},
    {u"SeRemoteShutdownPrivilege", 24, true, false, false},
    {u"SeUndockPrivilege", 25, true, true, false},
    {u"SeManageVolumePrivilege", 28, true, false, false},
    {u"SeImpersonatePrivilege", 29, true, false, true},
    {u"SeCreateGlobalPrivilege", 30, true, false, true},
};
// SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED
constexpr std::uint32_t kGroupEnabled = 0x7;
// SE_GROUP_OWNER: the group may be made the owner of objects.
constexpr std::uint32_t kGroupOwner = 0x8;

// The accounts of the model's tokens: an administrator's own account (the
// built-in one, relative identifier 500) and a user's (kSimAdministratorSid,
// kSimUserSid).
Sid SimAccount(std::uint32_t relativeId) {
  return Sid{kSecurityNtAuthority, {21, 3623811015u, 3361044348u, 30300820u, relativeId}};
}
Sid SimAdministratorAccount() { return SimAccount(500); }
Sid SimUserAccount() { return SimAccount(1013); }

const PrivilegeInfo* PrivilegeOf(const Luid& luid) {
  for (const auto& p : kPrivileges) {
    if (luid.highPart == 0 && luid.lowPart == p.luid) return &p;
  }
  return nullptr;
}

std::u16string PrivilegeNameOf(const Luid& luid) {
  const PrivilegeInfo* p = PrivilegeOf(luid);
  return p ? p->name : u"(unknown)";
}

// Whether the process's token holds the privilege at all.
bool Holds(const Core& core, const PrivilegeInfo& p) {
  const Knobs& k = core.knobs;
  if (!(k.administrator ? p.administrator : p.user)) return false;
  if (EqualsIgnoreNameCase(p.name, kSeShutdownName) && !k.shutdownPrivilege) return false;
  for (const auto& withheld : k.withheldPrivileges) {
    if (EqualsIgnoreNameCase(withheld, p.name)) return false;
  }
  return true;
}

// The privileges this process changed, from the machine folder.
Json ChangedPrivileges(Core& core) {
  return core.folder.Read(kTokensFile).get("processes").get(core.tokenKey).get("changed");
}

bool Enabled(Core& core, const PrivilegeInfo& p) {
  if (!Holds(core, p)) return false;
  const Json changed = ChangedPrivileges(core);
  const std::string name = ToUtf8(p.name);
  return changed.has(name) ? changed.get(name).asBool() : p.enabledByDefault;
}

bool EnabledByName(Core& core, const char16_t* name) {
  for (const auto& p : kPrivileges) {
    if (EqualsIgnoreNameCase(name, p.name)) return Enabled(core, p);
  }
  return false;
}

void RecordChange(Core& core, const PrivilegeInfo& p, bool enabled) {
  core.folder.Update(kTokensFile, [&](Json& state) {
    if (!state.isObject()) state = Json::Object();
    Json& processes = state["processes"];
    if (!processes.isObject()) processes = Json::Object();
    // The tokens of processes that have ended went with them.
    std::vector<std::string> ended;
    for (const auto& [key, entry] : processes.members()) {
      if (key != core.tokenKey && !HostProcessAlive(entry.get("pid").asInt())) ended.push_back(key);
    }
    for (const auto& key : ended) processes.erase(key);
    Json& entry = processes[core.tokenKey];
    if (!entry.isObject()) {
      entry = Json::Object();
      entry.set("pid", Json(static_cast<std::int64_t>(::getpid())));
      entry.set("program", Json(ToUtf8(core.Label())));
      entry.set("changed", Json::Object());
    }
    entry["changed"].set(ToUtf8(p.name), Json(enabled));
  });
  core.tokenWritten = true;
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

  WinError GetFirmwareEnvironmentVariable(const std::u16string&, const std::u16string& guid,
                                          std::vector<std::uint8_t>*) override {
    const Knobs& k = core_.knobs;
    // kernel32 of Windows 2000 has no such export.
    if (k.majorVersion < 5 || (k.majorVersion == 5 && k.minorVersion == 0)) return kErrorProcNotFound;
    // The kernel looks at the caller's privilege before it asks the
    // firmware anything.
    if (!EnabledByName(core_, kSeSystemEnvironmentName)) return kErrorPrivilegeNotHeld;
    // A BIOS start has no firmware variables at all.
    if (!k.uefi) return kErrorInvalidFunction;
    // This firmware keeps no variables the programs ask for; a namespace it
    // does not know at all (the zero one) is an access failure.
    return guid == u"{00000000-0000-0000-0000-000000000000}" ? kErrorNoAccess : kErrorEnvVarNotFound;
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

  WinError GetTokenUser(Handle token, Sid* user) override {
    auto t = core_.GetAs<TokenObject>(token, KernelObject::Kind::kToken);
    if (!t) return kErrorInvalidHandle;
    if (!(t->access & kTokenQuery)) return kErrorAccessDenied;
    *user = core_.knobs.administrator ? SimAdministratorAccount() : SimUserAccount();
    return kErrorSuccess;
  }

  WinError GetTokenPrivileges(Handle token, std::vector<TokenPrivilege>* privileges) override {
    auto t = core_.GetAs<TokenObject>(token, KernelObject::Kind::kToken);
    if (!t) return kErrorInvalidHandle;
    if (!(t->access & kTokenQuery)) return kErrorAccessDenied;
    std::vector<TokenPrivilege> held;
    for (const auto& p : kPrivileges) {
      if (!Holds(core_, p)) continue;
      std::uint32_t attributes = p.enabledByDefault ? kSePrivilegeEnabledByDefault : 0;
      if (Enabled(core_, p)) attributes |= kSePrivilegeEnabled;
      held.push_back(TokenPrivilege{Luid{p.luid, 0}, attributes});
    }
    *privileges = std::move(held);
    return kErrorSuccess;
  }

  WinError AdjustTokenPrivilege(Handle token, const Luid& luid,
                                std::uint32_t attributes) override {
    auto t = core_.GetAs<TokenObject>(token, KernelObject::Kind::kToken);
    const PrivilegeInfo* privilege = PrivilegeOf(luid);
    WinError result;
    if (!t) {
      result = kErrorInvalidHandle;
    } else if (!(t->access & kTokenAdjustPrivileges)) {
      result = kErrorAccessDenied;
    } else if (privilege && Holds(core_, *privilege)) {
      RecordChange(core_, *privilege, (attributes & kSePrivilegeEnabled) != 0);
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
    const bool enabled = EnabledByName(core_, kSeShutdownName);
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
    const WinError result =
        EnabledByName(core_, kSeShutdownName) ? kErrorSuccess : kErrorPrivilegeNotHeld;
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
      groups.push_back({BuiltinAdministratorsSid(), kGroupEnabled | kGroupOwner});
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

void ForgetToken(Core& core) {
  if (!core.tokenWritten) return;
  core.folder.Update(kTokensFile, [&](Json& state) {
    if (state.isObject() && state["processes"].isObject()) state["processes"].erase(core.tokenKey);
  });
}

}  // namespace qb::sim
