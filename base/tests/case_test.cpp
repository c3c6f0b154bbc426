#include "base/case.h"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

// The three foldings part on the letters beyond ASCII: a table of pairs and
// what each folding makes of them.
TEST(Case, TheThreeFoldingsPartBeyondAscii) {
  struct Case {
    const char* name;
    std::u16string_view a, b;
    bool ascii, latin1, windowsName;
  };
  const Case cases[] = {
      {"ASCII letters", u"Setup.EXE", u"SETUP.exe", true, true, true},
      {"digits and signs stay", u"unins000.exe", u"UNINS000.EXE", true, true, true},
      {"different letters", u"a", u"b", false, false, false},
      {"different lengths", u"boot", u"boot.ini", false, false, false},
      {"e acute", u"C\u00e9dille.TXT", u"c\u00c9DILLE.txt", false, true, true},
      {"y with diaeresis", u"\u00ff", u"\u0178", false, false, true},
      {"division and multiplication signs are no case pair", u"\u00f7", u"\u00d7", false, false, false},
      {"letters above Latin-1 stay", u"\u0101", u"\u0100", false, false, false},
      {"empty", u"", u"", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.ascii);
    EXPECT_EQ(EqualsIgnoreLatin1Case(c.a, c.b), c.latin1);
    EXPECT_EQ(EqualsIgnoreNameCase(c.a, c.b), c.windowsName);
  }
}

TEST(Case, FoldingWholeTexts) {
  EXPECT_EQ(ToAsciiUpper(std::u16string_view(u"boot.ini \u00e9")), u"BOOT.INI \u00e9");
  EXPECT_EQ(ToAsciiUpper(std::string_view("/debugQB")), "/DEBUGQB");
  EXPECT_EQ(ToAsciiLower(u"{BootMGR} \u00c9"), u"{bootmgr} \u00c9");
  EXPECT_EQ(ToNameUpper(u"c\u00e9\u00ff\u00f7z"), u"C\u00c9\u0178\u00f7Z");
  EXPECT_EQ(NameUpper(u'\u00fe'), u'\u00de');
  EXPECT_EQ(Latin1Upper(u'\u00ff'), u'\u00ff');
  EXPECT_TRUE(EqualsIgnoreAsciiCase(std::string_view("-Silent"), std::string_view("-SILENT")));
  EXPECT_FALSE(EqualsIgnoreAsciiCase(std::string_view("\xe9"), std::string_view("\xc9")));
}

TEST(Case, StartsWithIgnoringAsciiCase) {
  EXPECT_TRUE(StartsWithIgnoreAsciiCase(u"C:\\QB\\Unins.exe", u"c:\\qb\\"));
  EXPECT_TRUE(StartsWithIgnoreAsciiCase(u"abc", u""));
  EXPECT_TRUE(StartsWithIgnoreAsciiCase(u"abc", u"ABC"));
  EXPECT_FALSE(StartsWithIgnoreAsciiCase(u"ab", u"abc"));
  EXPECT_FALSE(StartsWithIgnoreAsciiCase(u"\u00e9t\u00e9", u"\u00c9"));
}

}  // namespace
}  // namespace qb
