/*
 * Checks the two converters against tables of literal text. Well-formed pairs must convert exactly
 * in both directions, while malformed input goes one way only, since U+FFFD cannot be turned back
 * into the bytes it replaced. Each row's name is traced, so a failure tells which row broke.
 */
#include "common/utf.h"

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
  // The number of U+FFFD matters as much as their presence. E6 97 is a valid start of a three-byte
  // sequence, so together it becomes one; no valid sequence starts with E0 80, so E0 80 AF becomes
  // three.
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
  // A low surrogate before a high one is no pair, so each is replaced by itself.
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(u"x\xD83D", 2)), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qb
