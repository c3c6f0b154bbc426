/*
 * Takes one installer run from the raw command line to the process exit code. SetupMain reads the
 * flags, then checks the Windows platform, administrator membership and power supply in that
 * order; the first refusal skips the rest, so InstallSequence starts only after all three pass.
 * The outcome is collected in one CLogError, which decides the closing box and the exit code.
 */
#include "installer/frame.h"

#include <vector>

#include "base/case.h"
#include "common/format.h"
#include "installer/install.h"
#include "qb/codepage.h"
#include "updateresult/record.h"

namespace qb::installer {

std::string ArgumentOf(std::u16string_view commandLine, unsigned ansiCodePage) {
  std::size_t i = 0;
  if (!commandLine.empty() && commandLine[0] == u'"') {
    const std::size_t close = commandLine.find(u'"', 1);
    // Without a closing quote the whole line counts as the program name, and the argument comes
    // out empty.
    i = close == std::u16string_view::npos ? commandLine.size() : close + 1;
  } else {
    while (i < commandLine.size() && commandLine[i] != u' ' && commandLine[i] != u'\t') ++i;
  }
  while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
  std::string argument;
  Utf16ToMultiByte(ansiCodePage, commandLine.substr(i), argument);
  return argument;
}

RunFlags ParseCommandLine(std::string_view argument) {
  RunFlags flags;
  if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return flags;
  const std::string upper = ToAsciiUpper(argument.substr(1));
  // "SILENT" holds an "S", so the letter alone decides.
  flags.silent = upper.find('S') != std::string::npos;
  // Both searches run over the same text: "-s debugqb" sets both flags, while "/debugqb" sets only
  // this one because it holds no "S".
  flags.debug = upper.find("DEBUGQB") != std::string::npos;
  return flags;
}

bool TokenHasAdminGroup(System& system, Handles& handles) {
  Handle token;
  // An impersonating thread has a token of its own, which takes precedence. Only the "no token"
  // answer leads on to the process token; any other error counts as not being an administrator.
  const WinError threadToken = system.OpenThreadToken(kTokenQuery, /*openAsSelf=*/true, &token);
  if (threadToken == kErrorNoToken) {
    if (system.OpenProcessToken(kTokenQuery, &token) != kErrorSuccess) return false;
  } else if (threadToken != kErrorSuccess) {
    return false;
  }
  std::vector<TokenGroup> groups;
  // The result is kept rather than returned at once, so that the handle is closed on failure too.
  const bool read = system.GetTokenGroups(token, &groups) == kErrorSuccess;
  handles.CloseHandle(token);
  if (!read) return false;
  // Membership alone counts: a deny-only or disabled entry still makes the
  // user an administrator who may elevate.
  const Sid administrators = BuiltinAdministratorsSid();
  for (const TokenGroup& group : groups) {
    if (group.sid == administrators) return true;
  }
  return false;
}

bool IsOnACPower(System& system) {
  SystemPowerStatus status;
  // A power status that cannot be read does not block the installation; neither does an unknown
  // line state, since only an explicit "offline" is refused below.
  if (system.GetSystemPowerStatus(&status) != kErrorSuccess) return true;
  return status.acLineStatus != kAcLineOffline;
}

void ErrorReportText(const Messages& messages, std::int32_t code, WideText& out) {
  WideText critical;
  WideText codeLine;
  messages.LoadLocalString(kMsgCriticalError, critical);
  messages.LoadLocalString(kMsgErrorCode, codeLine);
  WideText pattern;
  // The joined text becomes the pattern of the second Format, so the number's placeholder has to
  // survive this pass: "Error" and "Code %d" give "Error Code %d", then "Error Code 6".
  Format(pattern, u"%s %s", critical, codeLine);
  Format(out, pattern.view(), code);
  if (code == NotContiguous) {
    WideText hint;
    messages.LoadLocalString(kMsgDefragHint, hint);
    out.Append(u'\n');
    out.Append(hint.view());
  }
}

std::uint32_t SetupMain(const std::u16string& commandLine, Platform& platform) {
  CLogError errors(platform);
  updateresult::Installation installation;
  // Stays false when a start-up check refuses, so no result record is written for such a run.
  bool armed = false;
  System& system = platform.system();
  const RunFlags flags = ParseCommandLine(ArgumentOf(commandLine, system.GetAnsiCodePage()));
  const Messages messages(platform);

  auto errorBox = [&](std::uint16_t id) {
    if (flags.silent) return;
    WideText text;
    WideText caption;
    messages.LoadLocalString(id, text);
    errors.GetCaption(caption);
    platform.ui().MessageBox(text.str(), caption.str(), kMbOk | kMbIconError);
  };

  OsVersionInfo version;
  if (system.GetVersionEx(&version) != kErrorSuccess ||
      version.platformId != kVerPlatformWin32Nt) {
    // No box here; the closing report shows this code.
    errors.SetError(PlatformNotSupported);
  } else if (!TokenHasAdminGroup(system, platform.handles())) {
    errors.SetError(NotAdministrator);
    errorBox(kMsgNotAdministrator);
  } else if (!IsOnACPower(system)) {
    errors.SetError(NotOnACPower);
    errorBox(kMsgNotOnACPower);
  } else {
    std::u16string current;
    WideText sourceFolder;
    // A folder longer than the buffer would be another folder once cut.
    if (platform.files().GetCurrentDirectory(&current) != kErrorSuccess ||
        !sourceFolder.Assign(current)) {
      errors.SetError(GeneralError);
    } else {
      std::u16string architecture;
      // Windows sets this variable for a 32-bit process on 64-bit Windows; when it is missing, the
      // result is false.
      const bool is64Bit =
          system.GetEnvironmentVariable(u"PROCESSOR_ARCHITEW6432", &architecture) ==
              kErrorSuccess &&
          architecture == u"AMD64";
      armed = InstallSequence(platform, sourceFolder, errors, flags.silent, flags.debug,
                              version.majorVersion, version.minorVersion, is64Bit, &installation);
    }
  }

  // Read once, before the log and the record are written, so nothing they do alters the exit code.
  const std::int32_t code = errors.GetError();
  if (flags.silent) errors.WriteLogFile();
  // After qb.log, which the record copies: Windows deletes it at the restart.
  if (armed) updateresult::RecordInstallation(platform, installation);
  // The administrator refusal has already had its own box above, so it is left out here.
  if (!flags.silent && code != Success && code != NotAdministrator) {
    WideText text;
    WideText caption;
    ErrorReportText(messages, code, text);
    errors.GetCaption(caption);
    platform.ui().MessageBox(text.str(), caption.str(), kMbOk | kMbIconError);
  }
  return static_cast<std::uint32_t>(code);
}

}  // namespace qb::installer
