// The machine itself: version, language, power, the caller's rights and
// token, environment, code page and the restart request.
//
// Every call returns 0 or the Win32 error code; outputs are untouched on
// failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qb/handles.h"
#include "qb/win_values.h"

namespace qb {

// OSVERSIONINFOW, the fields the programs read.
struct OsVersionInfo {
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::uint32_t platformId = 0;  // kVerPlatformWin32Nt for the NT family
  std::u16string csdVersion;     // "Service Pack 3"
};

// SYSTEM_POWER_STATUS.
struct SystemPowerStatus {
  std::uint8_t acLineStatus = kAcLineUnknown;  // 0 offline, 1 online, 255 unknown
  std::uint8_t batteryFlag = 128;              // 128: no system battery
  std::uint8_t batteryLifePercent = 255;       // 255: unknown
  std::uint32_t batteryLifeTime = 0xFFFFFFFF;
  std::uint32_t batteryFullLifeTime = 0xFFFFFFFF;
};

// A security identifier as a value: S-1-<authority>-<sub>-<sub>...
struct Sid {
  std::array<std::uint8_t, 6> identifierAuthority{};
  std::vector<std::uint32_t> subAuthorities;
  friend bool operator==(const Sid&, const Sid&) = default;
};

constexpr std::array<std::uint8_t, 6> kSecurityWorldAuthority{0, 0, 0, 0, 0, 1};
constexpr std::array<std::uint8_t, 6> kSecurityNtAuthority{0, 0, 0, 0, 0, 5};
constexpr std::uint32_t kSecurityBuiltinDomainRid = 32;
constexpr std::uint32_t kDomainAliasRidAdmins = 544;
constexpr std::uint32_t kDomainAliasRidUsers = 545;

// S-1-5-32-544, the built-in Administrators group.
inline Sid BuiltinAdministratorsSid() {
  return Sid{kSecurityNtAuthority, {kSecurityBuiltinDomainRid, kDomainAliasRidAdmins}};
}

// One entry of a token's group list (SID_AND_ATTRIBUTES).
struct TokenGroup {
  Sid sid;
  std::uint32_t attributes = 0;  // SE_GROUP_ENABLED 4, SE_GROUP_USE_FOR_DENY_ONLY 0x10, ...
};

// The string form ConvertSidToStringSidW gives: "S-1-5-32-544"; an
// authority above 32 bits in hexadecimal ("S-1-0x123456789ABC-...").
inline std::u16string SidString(const Sid& sid) {
  const auto& a = sid.identifierAuthority;
  std::string text = "S-1-";
  if (a[0] == 0 && a[1] == 0) {
    const std::uint32_t value = (std::uint32_t{a[2]} << 24) | (std::uint32_t{a[3]} << 16) |
                                (std::uint32_t{a[4]} << 8) | a[5];
    text += std::to_string(value);
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += "0x";
    for (std::uint8_t byte : a) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
  }
  for (std::uint32_t sub : sid.subAuthorities) text += "-" + std::to_string(sub);
  return std::u16string(text.begin(), text.end());
}

// A locally unique identifier (LUID) of a privilege.
struct Luid {
  std::uint32_t lowPart = 0;
  std::int32_t highPart = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};

// One entry of a token's privilege list (LUID_AND_ATTRIBUTES).
struct TokenPrivilege {
  Luid luid;
  std::uint32_t attributes = 0;  // kSePrivilegeEnabledByDefault 1, kSePrivilegeEnabled 2
};

class System {
 public:
  virtual ~System() = default;

  // GetVersionExW with OSVERSIONINFOW (dwOSVersionInfoSize 276).
  virtual WinError GetVersionEx(OsVersionInfo* info) = 0;
  // GetSystemDefaultLangID (not the user's language).
  virtual LangId GetSystemDefaultLangId() = 0;
  // GetSystemPowerStatus.
  virtual WinError GetSystemPowerStatus(SystemPowerStatus* status) = 0;
  // GetACP: the ANSI code page (1252, 932, ...).
  virtual std::uint32_t GetAnsiCodePage() = 0;

  // GetEnvironmentVariableW; names compare without regard to case.
  // kErrorEnvVarNotFound (203) when it is not set.
  virtual WinError GetEnvironmentVariable(const std::u16string& name,
                                          std::u16string* value) = 0;
  // SetEnvironmentVariableW for this process and the children it starts
  // afterwards; an empty `value` with `remove` deletes the variable.
  virtual WinError SetEnvironmentVariable(const std::u16string& name,
                                          const std::u16string& value,
                                          bool remove) = 0;

  // CheckTokenMembership(NULL, sid): whether the calling thread's effective
  // token holds an enabled group `sid`.
  virtual WinError CheckTokenMembership(const Sid& sid, bool* isMember) = 0;
  // OpenThreadToken(GetCurrentThread(), access, openAsSelf). A thread that
  // does not impersonate has none: kErrorNoToken (1008).
  virtual WinError OpenThreadToken(std::uint32_t access, bool openAsSelf,
                                   Handle* token) = 0;
  // OpenProcessToken(GetCurrentProcess(), access).
  virtual WinError OpenProcessToken(std::uint32_t access, Handle* token) = 0;
  // GetTokenInformation(TokenGroups): the adapter does the size query and
  // the second call; needs kTokenQuery on the token.
  virtual WinError GetTokenGroups(Handle token,
                                  std::vector<TokenGroup>* groups) = 0;
  // GetTokenInformation(TokenUser): the account the token acts for (a
  // user's "S-1-5-21-...", or SYSTEM's S-1-5-18); needs kTokenQuery.
  virtual WinError GetTokenUser(Handle token, Sid* user) = 0;
  // GetTokenInformation(TokenPrivileges): every privilege the token holds,
  // enabled or not; one it does not hold is not listed at all. An
  // administrator's token holds most of its privileges disabled
  // (SeBackupPrivilege, SeRestorePrivilege, SeSystemEnvironmentPrivilege,
  // SeShutdownPrivilege) until the program enables them. Needs kTokenQuery.
  virtual WinError GetTokenPrivileges(Handle token, std::vector<TokenPrivilege>* privileges) = 0;
  // LookupPrivilegeValueW(NULL, name): kErrorNoSuchPrivilege for an unknown
  // name.
  virtual WinError LookupPrivilegeValue(const std::u16string& name,
                                        Luid* luid) = 0;
  // AdjustTokenPrivileges with one entry (`attributes` kSePrivilegeEnabled
  // or 0) and no previous state. The answer is the thread's last error after
  // the call, which the callers test: 0 when the change was made,
  // kErrorNotAllAssigned (1300) when the call succeeded but the token does
  // not hold the privilege, or the failure's code (kErrorAccessDenied without
  // kTokenAdjustPrivileges on the token).
  virtual WinError AdjustTokenPrivilege(Handle token, const Luid& luid,
                                        std::uint32_t attributes) = 0;

  // GetFirmwareEnvironmentVariableW(name, guid, buffer, size): the value of
  // a firmware variable, `guid` in the form "{xxxxxxxx-xxxx-...}". The
  // caller needs SeSystemEnvironmentPrivilege enabled in its token, else
  // kErrorPrivilegeNotHeld whatever the firmware. With it, a machine
  // started through a legacy BIOS has no variables: kErrorInvalidFunction,
  // whatever the name; on a UEFI start an unknown variable fails with an
  // error of the firmware's (kErrorNoAccess for a namespace that does not
  // exist, kErrorEnvVarNotFound). The call exists from Windows XP on and is
  // looked up at run time: kErrorProcNotFound where it is missing (Windows
  // 2000).
  // Left out under Wine (SystemContract.TheFirmwareQueryNeedsItsPrivilegeEnabled):
  //   Wine answers ERROR_INVALID_FUNCTION without looking at the token's
  //   privileges.
  virtual WinError GetFirmwareEnvironmentVariable(const std::u16string& name,
                                                  const std::u16string& guid,
                                                  std::vector<std::uint8_t>* value) = 0;

  // ExitWindowsEx(flags, reason). Without the shutdown privilege enabled in
  // the process token: kErrorPrivilegeNotHeld (1314). A success only means
  // the request was accepted; the restart follows later.
  // Left out under Wine (SystemContract.ARestartNeedsTheShutdownPrivilegeEnabled):
  //   Wine accepts the request without the privilege.
  virtual WinError ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) = 0;
  // InitiateSystemShutdownExW(NULL, message, timeout, force, reboot,
  // reason): the local machine's restart (or shutdown), for any caller,
  // interactive or not; the message may be empty. Needs the shutdown
  // privilege enabled (kErrorPrivilegeNotHeld); a shutdown already under
  // way answers kErrorShutdownInProgress. The call exists from Windows XP
  // on and is looked up at run time: kErrorProcNotFound where it is
  // missing (Windows 2000).
  // Left out under Wine (SystemContract.AMachineWideRestartNeedsTheShutdownPrivilegeToo):
  //   Wine does not hold the call to the privilege; the case would ask its
  //   session to end.
  virtual WinError InitiateSystemShutdownEx(const std::u16string& message,
                                            std::uint32_t timeoutSeconds, bool forceAppsClosed,
                                            bool rebootAfterShutdown, std::uint32_t reason) = 0;
  // InitiateSystemShutdownW: the same without a reason (Windows 2000).
  virtual WinError InitiateSystemShutdown(const std::u16string& message,
                                          std::uint32_t timeoutSeconds, bool forceAppsClosed,
                                          bool rebootAfterShutdown) = 0;

  // GetProcessWindowStation, then GetUserObjectInformationW(UOI_FLAGS) on
  // it: USEROBJECTFLAGS.dwFlags of the process's window station.
  // kWsfVisible is set only where a user can see the process's windows; a
  // service's window station, and SYSTEM's outside the console, lack it.
  virtual WinError GetWindowStationFlags(std::uint32_t* flags) = 0;
};

}  // namespace qb
