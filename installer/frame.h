// The installer program's frame: command line, start-up checks, report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "installer/log_error.h"
#include "installer/messages.h"
#include "qb/platform.h"

namespace qb::installer {

struct RunFlags {
  bool silent = false;
  bool debug = false;
};

// The argument part of a raw command line, as WinMain's lpCmdLine gives it:
// the program name (quoted or up to the first blank or tab) and the blanks
// and tabs behind it removed, the rest in the ANSI code page.
std::string ArgumentOf(std::u16string_view commandLine, unsigned ansiCodePage);

// Only the argument's first character may introduce a switch ("-" or "/");
// then any "S" in the upper-cased rest means silent, "DEBUGQB" debug.
RunFlags ParseCommandLine(std::string_view argument);

bool TokenHasAdminGroup(System& system, Handles& handles);
bool IsOnACPower(System& system);

// The final error box's text for `code`: string 5, a blank and string 7
// filled with the code; for code 6 a line feed and string 8 follow.
void ErrorReportText(const Messages& messages, std::int32_t code, WideText& out);

// The whole run; the result is the process exit code.
std::uint32_t SetupMain(const std::u16string& commandLine, Platform& platform);

}  // namespace qb::installer
