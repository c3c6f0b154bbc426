// The command-line parser of the framework: the raw command line is split
// into arguments by the rules of the Windows C runtime, and every argument
// after the program's name is handed to ParseParam, with one leading "-" or
// "/" removed and reported as the flag mark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::framework {

class CommandLineInfo {
 public:
  virtual ~CommandLineInfo() = default;

  // One argument. `param` is the argument without its leading "-" or "/";
  // `flag` says whether one was removed; `last` marks the final argument.
  // The framework itself knows no switches, so the base does nothing.
  virtual void ParseParam(std::u16string_view param, bool flag, bool last);
};

// Splits a command line as the C runtime does for argv: the program's name
// runs to the first blank, or between quotes when it starts with one;
// then arguments are separated by blanks and tabs, double quotes group,
// 2n backslashes before a quote give n backslashes and the quote groups,
// 2n+1 give n backslashes and a literal quote, and "" inside a quoted
// part is a literal quote. The first element is the program's name.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// Hands every argument after the program's name to `info`.
void ParseCommandLine(std::u16string_view commandLine, CommandLineInfo& info);

}  // namespace qb::framework
