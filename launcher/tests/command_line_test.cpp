// The command line: how it is split into arguments and which of them are
// the launcher's two switches.

#include <gtest/gtest.h>

#include "launcher/framework/command_line_info.h"
#include "launcher/main_dialog.h"
#include "testbed/sim/sim.h"

namespace qb::launcher {
namespace {

// Checks the launcher's command line handling in three tables and recordings: which arguments set
// the silent and restart switches, what the parser hands to ParseParam, and how raw text is split
// into arguments. The switch test runs the whole path from text to flags, the Recorder test stops
// at the calls in between, and the split test looks at SplitCommandLine alone. A failure in the
// last can therefore explain failures in the other two.
struct SwitchCase {
  const char* name;
  std::u16string commandLine;
  bool silent;
  bool restart;
};

// One leading dash or slash is dropped and the rest must equal "s" or "r" in lower case. So "--s"
// leaves "-s" and "/s/r" leaves "s/r", and neither matches. The program name is not examined,
// which is why a command line of just "s" sets nothing.
TEST(CommandLineTest, SwitchesAreExactAfterOneDashOrSlash) {
  const SwitchCase cases[] = {
      {"bare s", u"StellixHDUpdate.exe s", true, false},
      {"slash s", u"StellixHDUpdate.exe /s", true, false},
      {"dash s", u"StellixHDUpdate.exe -s", true, false},
      {"upper case S", u"StellixHDUpdate.exe /S", false, false},
      {"longer word", u"StellixHDUpdate.exe /silent", false, false},
      {"doubled dash s", u"StellixHDUpdate.exe --s", false, false},
      {"doubled slash s", u"StellixHDUpdate.exe //s", false, false},
      {"bare r", u"StellixHDUpdate.exe r", false, true},
      {"slash r", u"StellixHDUpdate.exe /r", false, true},
      {"dash r", u"StellixHDUpdate.exe -r", false, true},
      {"upper case R", u"StellixHDUpdate.exe /R", false, false},
      {"longer word restart", u"StellixHDUpdate.exe /restart", false, false},
      {"doubled dash r", u"StellixHDUpdate.exe --r", false, false},
      {"both, any order, repeated", u"StellixHDUpdate.exe -r /s r s -s", true, true},
      {"restart first", u"StellixHDUpdate.exe /r /s", true, true},
      {"other arguments are ignored", u"StellixHDUpdate.exe /x foo -q /s bar", true, false},
      {"quoted switch", u"StellixHDUpdate.exe \"/s\"", true, false},
      {"switch glued to another", u"StellixHDUpdate.exe /s/r", false, false},
      {"program name alone", u"StellixHDUpdate.exe", false, false},
      {"program name holds an s", u"s", false, false},
      {"quoted program path with blanks",
       u"\"C:\\Program Files\\Stellix\\StellixHDUpdate.exe\" -r", false, true},
      {"empty command line", u"", false, false},
  };
  for (const SwitchCase& c : cases) {
    // Names the table row in a failure message; the loop would otherwise report only the differing
    // values.
    SCOPED_TRACE(c.name);
    // A new object for each row, so a switch set by one case cannot leak into the next.
    CommandLine commandLine;
    framework::ParseCommandLine(c.commandLine, commandLine);
    EXPECT_EQ(commandLine.silentSwitch, c.silent);
    EXPECT_EQ(commandLine.restartSwitch, c.restart);
  }
}

// What ParseParam receives: the argument without one "-" or "/", the flag
// mark, and the last-argument mark.
class Recorder : public framework::CommandLineInfo {
 public:
  struct Call {
    std::u16string param;
    bool flag;
    bool last;
    // Needed for EXPECT_EQ on the two vectors, which compares them element by element.
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls;
  void ParseParam(std::u16string_view param, bool flag, bool last) override {
    // The text is copied into a string because the view need not outlive the call, while the
    // record is read after parsing.
    calls.push_back({std::u16string(param), flag, last});
  }
};

TEST(CommandLineTest, ArgumentsReachTheParserWithoutTheirFlagMark) {
  Recorder recorder;
  framework::ParseCommandLine(u"a.exe /s -x --y plain", recorder);
  // "a.exe" yields no call. "--y" loses one dash and arrives as "-y", still marked as a flag;
  // "plain" has no mark and is the only one flagged as last.
  const std::vector<Recorder::Call> expected = {
      {u"s", true, false}, {u"x", true, false}, {u"-y", true, false}, {u"plain", false, true}};
  EXPECT_EQ(recorder.calls, expected);
}

struct SplitCase {
  const char* name;
  std::u16string line;
  std::vector<std::u16string> args;
};

TEST(CommandLineTest, SplitsAsTheWindowsRuntimeDoes) {
  const SplitCase cases[] = {
      {"blanks and tabs separate", u"p.exe a  b\tc", {u"p.exe", u"a", u"b", u"c"}},
      {"quotes group", u"p.exe \"a b\" c", {u"p.exe", u"a b", u"c"}},
      {"quotes inside a word", u"p.exe a\"b c\"d", {u"p.exe", u"ab cd"}},
      {"backslashes without a quote stay", u"p.exe C:\\a\\b\\", {u"p.exe", u"C:\\a\\b\\"}},
      {"2n backslashes and a quote", u"p.exe \"a\\\\\" b", {u"p.exe", u"a\\", u"b"}},
      {"2n+1 backslashes and a quote", u"p.exe a\\\"b", {u"p.exe", u"a\"b"}},
      {"doubled quote inside quotes", u"p.exe \"a\"\"b\"", {u"p.exe", u"a\"b"}},
      {"empty quoted argument", u"p.exe \"\" x", {u"p.exe", u"", u"x"}},
      {"quoted program name keeps backslashes",
       u"\"C:\\Program Files\\p.exe\" /s", {u"C:\\Program Files\\p.exe", u"/s"}},
      {"trailing blanks", u"p.exe a   ", {u"p.exe", u"a"}},
      {"unclosed quote runs to the end", u"p.exe \"a b", {u"p.exe", u"a b"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so a lost empty argument or an extra one from trailing blanks fails
    // as surely as a wrong text.
    EXPECT_EQ(framework::SplitCommandLine(c.line), c.args);
  }
}

}  // namespace
}  // namespace qb::launcher
