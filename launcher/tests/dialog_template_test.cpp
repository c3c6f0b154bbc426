// The dialog the Windows build compiles from the resource script and the
// description the headless view is built from must be the same dialog.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "launcher/main_dialog.h"
#include "testbed/sim/sim.h"

namespace qb::launcher {
namespace {

// Reads the resource script as text and compares the dialog found there with the one
// MainDialogTemplate describes. ResourceNames turns the header's defines into numbers, ParseDialog
// uses them to build a ScriptDialog, and the test then sets statements, size and controls side by
// side. The parser understands only the layout this script uses: one statement or control on each
// line. A file that cannot be opened reads as empty text, which leaves the parsed dialog empty and
// makes the test fail.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blanks inside the text stay. For "  ab " first is 2 and last is 3, so two characters are kept.
// Text of blanks alone has no first position and gives an empty string. The carriage return is in
// the set so that CRLF line ends do not upset the comparisons.
std::string Trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  const auto last = s.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// Splits a control line's operands at commas outside quotes.
std::vector<std::string> Operands(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    // The quote flips the state and is still kept in the operand, so "Yes, go",5 gives two
    // operands, the first with its quotes and its comma.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.push_back(Trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // No comma follows the last operand, so it is added here.
  out.push_back(Trim(current));
  return out;
}

// What the script says, with the header statements kept as raw text. The controls stay in script
// order, because the test pairs them with the description by index.
struct ScriptDialog {
  std::map<std::string, std::string> statements;  // STYLE, EXSTYLE, CAPTION, FONT
  int width = 0, height = 0;
  std::vector<DialogControl> controls;
};

// Moves through three states: looking for the dialog, reading header statements up to BEGIN, then
// reading controls up to END. If the dialog is not found, the result keeps its zero size and empty
// lists.
ScriptDialog ParseDialog(const std::string& script, const std::map<std::string, int>& names) {
  ScriptDialog dialog;
  std::istringstream lines(script);
  std::string line;
  bool inDialog = false, inBody = false;
  const auto number = [&names](const std::string& token) {
    const auto found = names.find(token);
    // A symbol is looked up first; anything else must be a number, and std::stoi throws on an
    // unknown name.
    return found != names.end() ? found->second : std::stoi(token);
  };
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (!inDialog) {
      std::smatch m;
      // The whole line must match, with the origin at 0, 0. Only then is the name resolved, so
      // unrelated lines never reach number(). A dialog with another id is passed over.
      if (std::regex_match(line, m, std::regex(R"((\w+)\s+DIALOGEX\s+0,\s*0,\s*(\d+),\s*(\d+))")) &&
          number(m[1]) == 101) {
        inDialog = true;
        dialog.width = std::stoi(m[2]);
        dialog.height = std::stoi(m[3]);
      }
      continue;
    }
    if (!inBody) {
      if (line == "BEGIN") {
        inBody = true;
        continue;
      }
      const auto blank = line.find(' ');
      // The first word is the key and the rest its value, so "CAPTION "x"" is stored under CAPTION
      // with its quotes.
      dialog.statements[line.substr(0, blank)] = Trim(line.substr(blank + 1));
      continue;
    }
    if (line == "END") break;
    const auto blank = line.find(' ');
    const std::string kind = line.substr(0, blank);
    const std::vector<std::string> ops = Operands(line.substr(blank + 1));
    DialogControl c;
    if (kind == "ICON") {
      c.kind = DialogControl::Kind::kIcon;
      c.iconId = static_cast<std::uint16_t>(number(ops[0]));
    } else {
      // An unfamiliar control type throws instead of being skipped, which would shift the later
      // controls against the description.
      c.kind = kind == "LTEXT"        ? DialogControl::Kind::kText
               : kind == "RTEXT"      ? DialogControl::Kind::kTextRight
               : kind == "PUSHBUTTON" ? DialogControl::Kind::kPushButton
                                      : throw std::runtime_error("unknown control " + kind);
      // Drops the surrounding quotes: "OK" has four characters with them, and two are taken from
      // position 1.
      c.text = sim::FromUtf8(ops[0].substr(1, ops[0].size() - 2));
    }
    c.id = number(ops[1]);
    c.x = std::stoi(ops[2]);
    c.y = std::stoi(ops[3]);
    c.width = std::stoi(ops[4]);
    c.height = std::stoi(ops[5]);
    // The style is an optional seventh operand; without it a control counts as visible and
    // enabled.
    const std::string style = ops.size() > 6 ? ops[6] : "";
    c.visible = style.find("NOT WS_VISIBLE") == std::string::npos;
    c.enabled = style.find("WS_DISABLED") == std::string::npos;
    // Push buttons are tab stops by default.
    c.tabStop = c.kind == DialogControl::Kind::kPushButton;
    dialog.controls.push_back(c);
  }
  return dialog;
}

std::map<std::string, int> ResourceNames() {
  // The script uses these two names, but they belong to the Windows headers, so they are supplied
  // here with their standard values.
  std::map<std::string, int> names = {{"IDOK", 1}, {"IDC_STATIC", -1}};
  std::istringstream lines(ReadText(QB_SOURCE_DIR "/launcher/resource.h"));
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    // Takes only defines with a plain decimal value; include guards and other lines are passed
    // over.
    if (std::regex_match(line, m, std::regex(R"(#define\s+(\w+)\s+(-?\d+)\s*)"))) {
      names[m[1]] = std::stoi(m[2]);
    }
  }
  return names;
}

TEST(DialogTemplateTest, ResourceScriptAndDescriptionAgree) {
  const ScriptDialog script =
      ParseDialog(ReadText(QB_SOURCE_DIR "/launcher/res/launcher.rc"), ResourceNames());
  const DialogTemplate t = MainDialogTemplate();

  EXPECT_EQ(t.resourceId, 101);
  EXPECT_EQ(script.width, t.width);
  EXPECT_EQ(script.height, t.height);
  EXPECT_EQ(script.statements.at("CAPTION"), "\"" + sim::ToUtf8(t.title) + "\"");
  // The value is compared as text, so spacing and the trailing weight, italic and character set
  // fields must match exactly.
  EXPECT_EQ(script.statements.at("FONT"),
            std::to_string(t.fontPoints) + ", \"" + sim::ToUtf8(t.fontName) + "\", 0, 0, 0x1");
  const std::string style = script.statements.at("STYLE");
  // These styles are required outright; the ones tested below must instead follow a flag in the
  // description, in both directions.
  for (const char* bit : {"WS_POPUP", "WS_CAPTION", "DS_MODALFRAME", "DS_SETFONT", "DS_FIXEDSYS"}) {
    EXPECT_NE(style.find(bit), std::string::npos) << bit;
  }
  EXPECT_EQ(style.find("WS_VISIBLE") != std::string::npos, t.visible);
  EXPECT_EQ(style.find("WS_SYSMENU") != std::string::npos, t.systemMenu);
  EXPECT_EQ(script.statements.at("EXSTYLE").find("WS_EX_APPWINDOW") != std::string::npos,
            t.appWindow);

  // An assertion that ends the test, because the loop indexes both lists by the same i.
  ASSERT_EQ(script.controls.size(), t.controls.size());
  for (std::size_t i = 0; i < t.controls.size(); ++i) {
    const DialogControl& a = script.controls[i];
    const DialogControl& b = t.controls[i];
    SCOPED_TRACE("control " + std::to_string(b.id));
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.iconId, b.iconId);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ((std::vector<int>{a.x, a.y, a.width, a.height}),
              (std::vector<int>{b.x, b.y, b.width, b.height}));
    EXPECT_EQ(a.visible, b.visible);
    EXPECT_EQ(a.enabled, b.enabled);
    EXPECT_EQ(a.tabStop, b.tabStop);
  }
}

}  // namespace
}  // namespace qb::launcher
