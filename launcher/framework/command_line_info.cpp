/*
 * Turns one raw command line into arguments and feeds them, one virtual call each, to a
 * CommandLineInfo. ParseCommandLine has SplitCommandLine cut the text in a single forward pass,
 * then skips the first element and strips one switch mark from each of the rest.
 */
#include "launcher/framework/command_line_info.h"

namespace qb::framework {

void CommandLineInfo::ParseParam(std::u16string_view, bool, bool) {}

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;

  // The program's name knows no escapes: a quoted name ends at the next
  // quote, an unquoted one at the first blank.
  std::u16string name;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') name.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !IsBlank(line[i])) name.push_back(line[i++]);
  }
  args.push_back(name);

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    // A quote that is never closed makes the argument run to the end of the line.
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      // The run is counted whole because its meaning depends on what follows. Three backslashes
      // before a quote give one and a literal quote; four give two and leave the quote to group.
      if (line[i] == u'\\') {
        std::size_t slashes = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote for the grouping below.
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i++]);
    }
    // Pushed even when empty, so a bare "" still counts as an argument.
    args.push_back(arg);
  }
  return args;
}

void ParseCommandLine(std::u16string_view commandLine, CommandLineInfo& info) {
  const std::vector<std::u16string> args = SplitCommandLine(commandLine);
  for (std::size_t n = 1; n < args.size(); ++n) {
    std::u16string_view param = args[n];
    bool flag = false;
    // "--r" arrives as "-r", and a lone "-" as an empty param with the flag set.
    if (!param.empty() && (param[0] == u'-' || param[0] == u'/')) {
      flag = true;
      param.remove_prefix(1);
    }
    info.ParseParam(param, flag, n + 1 == args.size());
  }
}

}  // namespace qb::framework
