/*
 * Checks how long names turn into 8.3 aliases, and which long names are accepted or count as
 * equal. ChooseShortName gets a name and a callback that says whether an alias is taken; where
 * collisions matter, the callback looks in a set, so an alias added there changes the next choice.
 * Results are compared with fixed values, without any volume.
 */
#include "fat/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qb::fat {
namespace {

// Keeps only the low byte of each character, so just ASCII text comes through unchanged.
std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Aliases as Windows NT gives them, each in an empty directory.
TEST(ShortNames, AliasOfANameAlone) {
  struct Case {
    const char16_t* longName;
    const char* alias;
    bool needsLongName;
    // 0x08 marks a lower-case base name and 0x10 a lower-case extension; 0x18 is both.
    uint8_t ntCase;
  } cases[] = {
      {u"HD Vaultmark Update", "HDVAUL~1", true, 0},
      {u"KitRoot", "KITROOT", true, 0},          // mixed case: long name kept, no tail
      {u"README.TXT", "README.TXT", false, 0},
      {u"readme.txt", "README.TXT", false, 0x18},  // lower case lives in the case flags
      {u"README.txt", "README.TXT", false, 0x10},
      {u"Program Files", "PROGRA~1", true, 0},
      {u"a.testing.file.bat", "ATESTI~1.BAT", true, 0},
      {u"SomeStuff.aspx", "SOMEST~1.ASP", true, 0},
      {u"1+2+3 Hello World.exe", "1_2_3H~1.EXE", true, 0},
      {u".bashrc", "BASHRC~1", true, 0},
      {u"caf\u00e9.txt", "CAF_~1.TXT", true, 0},
      {u"Application Data", "APPLIC~1", true, 0},
      {u"KD60814v.ima", "KD60814V.IMA", true, 0},
  };
  // An alias drops blanks and all dots but the last, turns + into _ and cuts the base to six
  // characters before ~1: "1+2+3 Hello World.exe" gives 1_2_3H~1.EXE.
  for (const Case& c : cases) {
    SCOPED_TRACE(Ascii(c.longName));
    Result<ShortNameChoice> choice = ChooseShortName(c.longName, [](const ShortName&) { return false; });
    ASSERT_TRUE(choice.ok()) << choice.status().ToString();
    EXPECT_EQ(Ascii(ShortNameText(choice->name)), c.alias);
    EXPECT_EQ(choice->needsLongName, c.needsLongName);
    EXPECT_EQ(choice->ntCase, c.ntCase);
  }
}

TEST(ShortNames, CollisionsCountUpTheTail) {
  std::set<ShortName> taken;
  // The set is captured by reference, so each insert below is seen by the next search.
  auto isTaken = [&](const ShortName& n) { return taken.count(n) != 0; };
  const char* expected[] = {"HDVAUL~1", "HDVAUL~2", "HDVAUL~3", "HDVAUL~4", "HDVAUL~5"};
  for (const char* want : expected) {
    Result<ShortNameChoice> choice = ChooseShortName(u"HD Vaultmark Update", isTaken);
    ASSERT_TRUE(choice.ok());
    EXPECT_EQ(Ascii(ShortNameText(choice->name)), want);
    taken.insert(choice->name);
  }
  // A two-digit tail takes one more character off the name.
  for (int i = 6; i <= 9; ++i) taken.insert(ChooseShortName(u"HD Vaultmark Update", isTaken)->name);
  EXPECT_EQ(Ascii(ShortNameText(ChooseShortName(u"HD Vaultmark Update", isTaken)->name)), "HDVAU~10");
  // A taken 8.3 name gets a tail too.
  std::set<ShortName> one;
  // A ShortName is 11 characters without a dot: the base padded with blanks to eight, the
  // extension to three.
  ShortName readme;
  std::copy_n("README  TXT", 11, readme.begin());
  one.insert(readme);
  Result<ShortNameChoice> again = ChooseShortName(u"ReadMe.txt", [&](const ShortName& n) { return one.count(n) != 0; });
  EXPECT_EQ(Ascii(ShortNameText(again->name)), "README~1.TXT");
}

TEST(LongNames, NormalizeAndCase) {
  EXPECT_EQ(*NormalizeLongName(u"name. . "), u"name");
  // "..." is refused because nothing is left once the trailing dots are stripped.
  for (const char16_t* bad : {u"", u"...", u"a:b", u"a*b", u"a?b", u"a|b", u"a<b", u"a\"b", u"a\x01"}) {
    SCOPED_TRACE(Ascii(bad));
    EXPECT_EQ(NormalizeLongName(bad).status().code(), Errc::invalid_name);
  }
  EXPECT_EQ(NormalizeLongName(std::u16string(256, u'a')).status().code(), Errc::invalid_name);
  EXPECT_TRUE(NormalizeLongName(std::u16string(255, u'a')).ok());
  EXPECT_TRUE(EqualsIgnoreNameCase(u"C\u00e9dille.TXT", u"c\u00c9DILLE.txt"));
  // Other Latin-1 letter pairs lie 0x20 apart; this one doesn't, so a plain offset would miss it.
  EXPECT_TRUE(EqualsIgnoreNameCase(u"\u00ff", u"\u0178"));
  EXPECT_FALSE(EqualsIgnoreNameCase(u"a", u"b"));
  EXPECT_FALSE(EqualsIgnoreNameCase(u"\u00f7", u"\u00d7"));  // division and multiplication signs are no case pair
}

}  // namespace
}  // namespace qb::fat
