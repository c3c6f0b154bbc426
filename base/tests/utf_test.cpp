#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

TEST(Utf, KnownTextBothWays) {
  struct Pair {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
  };
  const Pair pairs[] = {
      {"ASCII", "C:\\KitRoot\\QB", u"C:\\KitRoot\\QB"},
      {"two bytes", "D\xC3\xA9marrage", u"D\u00e9marrage"},
      {"three bytes", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"four bytes, a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"empty", "", u""},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(Utf8ToUtf16(p.utf8), p.utf16);
    EXPECT_EQ(Utf16ToUtf8(p.utf16), p.utf8);
  }
}

TEST(Utf, MalformedInputBecomesReplacementCharacters) {
  struct Bad {
    const char* name;
    std::string_view utf8;
    std::u16string_view expected;
  };
  const Bad bad[] = {
      {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "ok\xE6\x97", u"ok\uFFFD"},
      {"truncated before ASCII", "\xE6\x97x", u"\uFFFDx"},
      {"invalid lead", "\xFF\xFE", u"\uFFFD\uFFFD"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(Utf8ToUtf16(b.utf8), b.expected);
  }
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(u"x\xD83D", 2)), "x\xEF\xBF\xBD");
}

// Text that stands for Windows data keeps an unpaired surrogate through a
// round trip; a pair is still written as its four-byte form, and malformed
// UTF-8 other than a surrogate's own three bytes still becomes U+FFFD.
TEST(Utf, KeptSurrogatesComeBackUnchanged) {
  constexpr auto kKeep = UnpairedSurrogates::kKeep;
  struct Case {
    const char* name;
    std::u16string_view utf16;
    std::string_view utf8;
  };
  const Case cases[] = {
      {"high half alone", std::u16string_view(u"a\xD800" "b", 3), "a\xED\xA0\x80" "b"},
      {"low half alone", u"\xDFFF", "\xED\xBF\xBF"},
      {"halves in the wrong order", u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
      {"high half at the end", std::u16string_view(u"x\xD83D", 2), "x\xED\xA0\xBD"},
      {"a real pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.utf16, kKeep), c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8, kKeep), c.utf16);
  }
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF", kKeep), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0", kKeep), u"\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xF4\x90\x80\x80", kKeep), u"\uFFFD\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace qb
