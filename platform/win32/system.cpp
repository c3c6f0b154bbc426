/*
 * Wraps system calls for versions, power, environment variables, access tokens, privileges and
 * shutdown, and adds the clock and the simple user interface calls. Tokens from OpenThreadToken or
 * OpenProcessToken feed the GetToken methods, which share TokenInformation for the raw data and
 * copy it into plain values. For a shutdown the order is to open a token, look up the privilege,
 * adjust it and then ask Windows. Functions absent from older Windows are looked up once and kept
 * in function-local statics.
 */
#include <ctime>
#include <vector>

#include "ports.h"

namespace qb::win32 {
namespace {

// A PSID built from a Sid value, freed with the object.
class OwnedSid {
 public:
  // Failure does not throw: get() then stays null and error() holds the reason, so callers must
  // test get() before use.
  explicit OwnedSid(const Sid& sid) {
    SID_IDENTIFIER_AUTHORITY authority;
    for (int i = 0; i < 6; ++i) authority.Value[i] = sid.identifierAuthority[i];
    DWORD sub[8] = {};
    // The API takes exactly eight subauthorities as separate arguments plus a count. The cap keeps
    // the copy inside the array, and places past the count stay zero.
    std::size_t count = sid.subAuthorities.size() < 8 ? sid.subAuthorities.size() : 8;
    for (std::size_t i = 0; i < count; ++i) sub[i] = sid.subAuthorities[i];
    if (!::AllocateAndInitializeSid(&authority, static_cast<BYTE>(count), sub[0], sub[1],
                                    sub[2], sub[3], sub[4], sub[5], sub[6], sub[7], &sid_)) {
      error_ = ::GetLastError();
      sid_ = nullptr;
    }
  }
  // A copy would free the same SID twice.
  OwnedSid(const OwnedSid&) = delete;
  OwnedSid& operator=(const OwnedSid&) = delete;
  ~OwnedSid() {
    if (sid_) ::FreeSid(sid_);
  }
  PSID get() const { return sid_; }
  WinError error() const { return error_; }

 private:
  PSID sid_ = nullptr;
  WinError error_ = 0;
};

// Copies everything out, so the result outlives the buffer that raw points into. The raw SID must
// be valid, as its parts are read without a check.
Sid ToSid(PSID raw) {
  Sid sid;
  const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(raw);
  for (int i = 0; i < 6; ++i) sid.identifierAuthority[i] = authority->Value[i];
  UCHAR count = *::GetSidSubAuthorityCount(raw);
  for (UCHAR i = 0; i < count; ++i) sid.subAuthorities.push_back(*::GetSidSubAuthority(raw, i));
  return sid;
}

// GetTokenInformation for a class whose size is not known in advance: the
// first call only asks for it, and must fail with a short buffer.
WinError TokenInformation(Handle token, TOKEN_INFORMATION_CLASS kind, std::vector<std::uint8_t>* out) {
  DWORD needed = 0;
  ::GetTokenInformation(H(token), kind, nullptr, 0, &needed);
  const WinError error = ::GetLastError();
  // The size query is expected to fail. If it succeeds, there is no last error to return, and 0
  // would look like success with nothing in out, so ERROR_INVALID_DATA stands in.
  if (error != ERROR_INSUFFICIENT_BUFFER) return error ? error : ERROR_INVALID_DATA;
  std::vector<std::uint8_t> buffer(needed);
  // The data can outgrow the first answer between the two calls; that comes back as an error and
  // is not retried.
  if (!::GetTokenInformation(H(token), kind, buffer.data(), needed, &needed)) return ::GetLastError();
  *out = std::move(buffer);
  return 0;
}

using GetFirmwareEnvironmentVariableFunction = DWORD(WINAPI*)(LPCWSTR lpName, LPCWSTR lpGuid,
                                                                PVOID pBuffer, DWORD nSize);

// Windows XP added the call; on Windows 2000 kernel32 lacks it, and a
// program that imported it would not load there.
GetFirmwareEnvironmentVariableFunction LookUpGetFirmwareEnvironmentVariable() {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  // The result is null where the export is absent, and the alias must keep the exact signature and
  // calling convention.
  return reinterpret_cast<GetFirmwareEnvironmentVariableFunction>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "GetFirmwareEnvironmentVariableW")));
}

// The largest firmware variable read: the programs only probe for the
// firmware's presence.
constexpr DWORD kFirmwareValueLimit = 4096;

}  // namespace

WinError Win32System::GetFirmwareEnvironmentVariable(const std::u16string& name,
                                                     const std::u16string& guid,
                                                     std::vector<std::uint8_t>* value) {
  static const GetFirmwareEnvironmentVariableFunction call =
      LookUpGetFirmwareEnvironmentVariable();
  // This code tells the caller that Windows lacks the function, as distinct from a firmware that
  // lacks the variable.
  if (call == nullptr) return ERROR_PROC_NOT_FOUND;
  std::vector<std::uint8_t> buffer(kFirmwareValueLimit);
  ::SetLastError(0);
  const DWORD size = call(W(name), W(guid), buffer.data(), static_cast<DWORD>(buffer.size()));
  // Zero bytes with an error left behind is a failure; an empty variable
  // leaves none.
  if (size == 0 && ::GetLastError() != 0) return ::GetLastError();
  // Shrinks the buffer to the bytes read. A variable over the limit does not get here, since the
  // call returns 0 with an error.
  buffer.resize(size);
  *value = std::move(buffer);
  return 0;
}

// From Windows 8.1 on, the answer depends on the program's manifest: without an entry for the
// newer system, Windows 8 (6.2) is reported.
WinError Win32System::GetVersionEx(OsVersionInfo* info) {
  OSVERSIONINFOW raw{};
  // Windows uses the size to recognise the structure, so it must be set before the call.
  raw.dwOSVersionInfoSize = sizeof(raw);
  if (!::GetVersionExW(&raw)) return ::GetLastError();
  info->majorVersion = raw.dwMajorVersion;
  info->minorVersion = raw.dwMinorVersion;
  info->buildNumber = raw.dwBuildNumber;
  info->platformId = raw.dwPlatformId;
  info->csdVersion = U(raw.szCSDVersion);
  return 0;
}

LangId Win32System::GetSystemDefaultLangId() { return ::GetSystemDefaultLangID(); }

// Values pass through unchanged, including those for unknown: 255 for the line status, flag and
// percentage, and FFFFFFFFh for the two times in seconds.
WinError Win32System::GetSystemPowerStatus(SystemPowerStatus* status) {
  SYSTEM_POWER_STATUS raw{};
  if (!::GetSystemPowerStatus(&raw)) return ::GetLastError();
  status->acLineStatus = raw.ACLineStatus;
  status->batteryFlag = raw.BatteryFlag;
  status->batteryLifePercent = raw.BatteryLifePercent;
  status->batteryLifeTime = raw.BatteryLifeTime;
  status->batteryFullLifeTime = raw.BatteryFullLifeTime;
  return 0;
}

std::uint32_t Win32System::GetAnsiCodePage() { return ::GetACP(); }

WinError Win32System::GetEnvironmentVariable(const std::u16string& name,
                                             std::u16string* value) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(0);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, terminator included. Hence a length below the buffer size means that the value
    // fitted.
    DWORD length = ::GetEnvironmentVariableW(W(name), buffer.data(),
                                             static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // An empty variable also answers 0, but leaves no error behind.
      WinError error = ::GetLastError();
      if (error != 0) return error;
      value->clear();
      return 0;
    }
    if (length < buffer.size()) {
      *value = U(buffer.data(), length);
      return 0;
    }
    // A value of 300 characters first answers 301, the buffer grows to 302, and the next call
    // returns 300. Looping also covers a variable that grows between calls.
    buffer.resize(length + 1);
  }
}

// With remove set, value is ignored and the variable disappears; an empty value without remove is
// still a set.
WinError Win32System::SetEnvironmentVariable(const std::u16string& name,
                                             const std::u16string& value, bool remove) {
  return LastErrorUnless(::SetEnvironmentVariableW(W(name), remove ? nullptr : W(value)));
}

WinError Win32System::CheckTokenMembership(const Sid& sid, bool* isMember) {
  OwnedSid raw(sid);
  if (!raw.get()) return raw.error();
  BOOL member = FALSE;
  // A null token means the calling thread's impersonation token, or else the process's. Only an
  // enabled group counts, so one present for denial only gives false.
  if (!::CheckTokenMembership(/*TokenHandle=*/nullptr, raw.get(), &member)) {
    return ::GetLastError();
  }
  *isMember = member != FALSE;
  return 0;
}

// A thread that is not impersonating has no token of its own and gets ERROR_NO_TOKEN;
// OpenProcessToken then gives the one in force. With openAsSelf the access check uses the
// process's identity instead of the thread's.
WinError Win32System::OpenThreadToken(std::uint32_t access, bool openAsSelf, Handle* token) {
  HANDLE handle = nullptr;
  // GetCurrentThread returns a pseudo handle that needs no closing; the token handle does, and
  // passes to the caller.
  if (!::OpenThreadToken(::GetCurrentThread(), access, openAsSelf ? TRUE : FALSE, &handle)) {
    return ::GetLastError();
  }
  *token = FromH(handle);
  return 0;
}

WinError Win32System::OpenProcessToken(std::uint32_t access, Handle* token) {
  HANDLE handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), access, &handle)) return ::GetLastError();
  *token = FromH(handle);
  return 0;
}

// The token must have been opened with TOKEN_QUERY, as for the user and the privileges.
WinError Win32System::GetTokenGroups(Handle token, std::vector<TokenGroup>* groups) {
  std::vector<std::uint8_t> buffer;
  const WinError error = TokenInformation(token, TokenGroups, &buffer);
  if (error) return error;
  const auto* raw = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<TokenGroup> result;
  for (DWORD i = 0; i < raw->GroupCount; ++i) {
    // Each raw SID pointer leads back into buffer, which goes away on return, so the SID is copied
    // and the attributes are kept beside it.
    result.push_back(TokenGroup{ToSid(raw->Groups[i].Sid), raw->Groups[i].Attributes});
  }
  *groups = std::move(result);
  return 0;
}

WinError Win32System::GetTokenUser(Handle token, Sid* user) {
  std::vector<std::uint8_t> buffer;
  const WinError error = TokenInformation(token, TokenUser, &buffer);
  if (error) return error;
  *user = ToSid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  return 0;
}

// Lists disabled privileges as well; the attributes show which are enabled.
WinError Win32System::GetTokenPrivileges(Handle token, std::vector<TokenPrivilege>* privileges) {
  std::vector<std::uint8_t> buffer;
  const WinError error = TokenInformation(token, TokenPrivileges, &buffer);
  if (error) return error;
  const auto* raw = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  std::vector<TokenPrivilege> result;
  for (DWORD i = 0; i < raw->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = raw->Privileges[i];
    result.push_back(TokenPrivilege{Luid{entry.Luid.LowPart, entry.Luid.HighPart}, entry.Attributes});
  }
  *privileges = std::move(result);
  return 0;
}

// The number for a privilege name holds only on this machine until it restarts, so it should be
// looked up anew and not stored.
WinError Win32System::LookupPrivilegeValue(const std::u16string& name, Luid* luid) {
  LUID raw{};
  if (!::LookupPrivilegeValueW(/*lpSystemName=*/nullptr, W(name), &raw)) {
    return ::GetLastError();
  }
  luid->lowPart = raw.LowPart;
  luid->highPart = raw.HighPart;
  return 0;
}

// SE_PRIVILEGE_ENABLED switches the privilege on and 0 switches it off. This cannot add a
// privilege that the token was not given.
WinError Win32System::AdjustTokenPrivilege(Handle token, const Luid& luid,
                                           std::uint32_t attributes) {
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid.LowPart = luid.lowPart;
  privileges.Privileges[0].Luid.HighPart = luid.highPart;
  privileges.Privileges[0].Attributes = attributes;
  // AdjustTokenPrivileges succeeds even when the token lacks the privilege;
  // only the last error tells (ERROR_NOT_ALL_ASSIGNED), so it is read in
  // either case.
  ::SetLastError(0);
  BOOL ok = ::AdjustTokenPrivileges(H(token), /*DisableAllPrivileges=*/FALSE, &privileges,
                                    /*BufferLength=*/0, /*PreviousState=*/nullptr,
                                    /*ReturnLength=*/nullptr);
  WinError error = ::GetLastError();
  // Keeps a failed call from being returned as 0 if it left no error.
  if (!ok && error == 0) error = ERROR_INVALID_FUNCTION;
  return error;
}

// Success means that the shutdown has begun, not finished. Shutting down or restarting needs
// SeShutdownPrivilege enabled first, which AdjustTokenPrivilege can do.
WinError Win32System::ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) {
  return LastErrorUnless(::ExitWindowsEx(flags, reason));
}

namespace {

using InitiateSystemShutdownExFunction = BOOL(WINAPI*)(LPWSTR lpMachineName, LPWSTR lpMessage,
                                                       DWORD dwTimeout, BOOL bForceAppsClosed,
                                                       BOOL bRebootAfterShutdown, DWORD dwReason);

// Windows XP added the call; Windows 2000's advapi32 lacks it.
InitiateSystemShutdownExFunction LookUpInitiateSystemShutdownEx() {
  HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll");
  if (advapi == nullptr) return nullptr;
  return reinterpret_cast<InitiateSystemShutdownExFunction>(
      reinterpret_cast<void*>(::GetProcAddress(advapi, "InitiateSystemShutdownExW")));
}

}  // namespace

WinError Win32System::InitiateSystemShutdownEx(const std::u16string& message,
                                               std::uint32_t timeoutSeconds, bool forceAppsClosed,
                                               bool rebootAfterShutdown, std::uint32_t reason) {
  static const InitiateSystemShutdownExFunction initiate = LookUpInitiateSystemShutdownEx();
  // Lets the caller tell a missing function from a refused shutdown and turn to
  // InitiateSystemShutdown, which takes no reason.
  if (initiate == nullptr) return ERROR_PROC_NOT_FOUND;
  // The parameter is a non-const string, so the call gets a writable copy. An empty message
  // becomes null, meaning no message.
  std::u16string text = message;
  return LastErrorUnless(initiate(/*lpMachineName=*/nullptr,
                                  text.empty() ? nullptr : reinterpret_cast<LPWSTR>(text.data()),
                                  timeoutSeconds, forceAppsClosed ? TRUE : FALSE,
                                  rebootAfterShutdown ? TRUE : FALSE, reason));
}

// The older call, imported directly. A timeout above 0 shows a countdown, while 0 shuts down
// without one.
WinError Win32System::InitiateSystemShutdown(const std::u16string& message,
                                             std::uint32_t timeoutSeconds, bool forceAppsClosed,
                                             bool rebootAfterShutdown) {
  std::u16string text = message;
  return LastErrorUnless(::InitiateSystemShutdownW(
      /*lpMachineName=*/nullptr, text.empty() ? nullptr : reinterpret_cast<LPWSTR>(text.data()),
      timeoutSeconds, forceAppsClosed ? TRUE : FALSE, rebootAfterShutdown ? TRUE : FALSE));
}

// The flags include WSF_VISIBLE, which is set when the window station can show a user interface; a
// service normally runs in one without it.
WinError Win32System::GetWindowStationFlags(std::uint32_t* flags) {
  // The process's window station handle is not to be closed.
  HWINSTA station = ::GetProcessWindowStation();
  if (station == nullptr) return ::GetLastError();
  USEROBJECTFLAGS objectFlags{};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(station, UOI_FLAGS, &objectFlags, sizeof objectFlags,
                                   &needed)) {
    return ::GetLastError();
  }
  *flags = objectFlags.dwFlags;
  return 0;
}

// Zero only gives up the rest of the time slice, and FFFFFFFFh sleeps without end.
void Win32Clock::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

// Wraps to 0 after about 49.7 days, so compare times by unsigned subtraction: from FFFFFFF0h to
// 10h is 20h, or 32 ms.
std::uint32_t Win32Clock::GetTickCount() { return ::GetTickCount(); }

// Wall-clock time in seconds, which can jump when the clock is set; GetTickCount suits intervals
// better.
std::int64_t Win32Clock::GetUnixTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Blocks until the user answers and returns the button's id, or 0 if the box could not be shown.
int Win32Ui::MessageBox(const std::u16string& text, const std::u16string& caption,
                        std::uint32_t style) {
  return ::MessageBoxW(/*hWnd=*/nullptr, W(text), W(caption), style);
}

// A process has at most one console, so this fails if one is already attached.
WinError Win32Ui::AllocConsole() { return LastErrorUnless(::AllocConsole()); }

WinError Win32Ui::FreeConsole() { return LastErrorUnless(::FreeConsole()); }

}  // namespace qb::win32
