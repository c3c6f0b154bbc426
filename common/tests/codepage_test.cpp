/*
 * Converts between code-page bytes and UTF-16 in both directions and compares the results with
 * tables of known pairs, then feeds in broken and unmappable input. MultiByteToUtf16 and
 * Utf16ToMultiByte return false when they cannot convert, while characters replaced by a default
 * still count as success and show only in a separate flag. The last test puts the conversion under
 * a ProfileFile through CodePageCodec, so UTF-16 names and values reach a file stored in code page
 * 932.
 */
#include "qb/codepage.h"

#include "common/codepage_codec.h"
#include "common/profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qb {
namespace {

// Bytes from the code pages' published tables.
TEST(CodePage, KnownCharactersBothWays) {
  struct Known {
    const char* name;
    unsigned codePage;
    std::u16string_view text;
    std::string_view bytes;
  };
  const Known known[] = {
      {"1252 e acute", kCodePageWestern, u"Caf\u00e9", "Caf\xE9"},
      {"1252 euro", kCodePageWestern, u"\u20AC", "\x80"},
      {"1252 undefined bytes are C1 controls", kCodePageWestern, u"\u0081\u008D\u008F\u0090\u009D",
       "\x81\x8D\x8F\x90\x9D"},
      {"437 e acute", kCodePageUsOem, u"\u00e9", "\x82"},
      {"437 C cedilla and shade", kCodePageUsOem, u"\u00C7\u2591\u00A0", "\x80\xB0\xFF"},
      {"932 Japanese", kCodePageJapanese, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
      {"932 half-width katakana", kCodePageJapanese, u"\uFF71", "\xB1"},
      {"932 backslash stays a backslash", kCodePageJapanese, u"C:\\KitRoot", "C:\\KitRoot"},
      {"936 Chinese", kCodePageSimplifiedChinese, u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
      {"936 euro", kCodePageSimplifiedChinese, u"\u20AC", "\x80"},
      {"949 Korean", kCodePageKorean, u"\uD55C\uAE00", "\xC7\xD1\xB1\xDB"},
      {"950 Chinese", kCodePageTraditionalChinese, u"\u4E2D\u6587", "\xA4\xA4\xA4\xE5"},
      {"UTF-8", kCodePageUtf8, u"\u00e9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"empty", kCodePageJapanese, u"", ""},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.name);
    // The old text must be gone afterwards. In the empty row this is what proves that a successful
    // call clears the output.
    std::u16string wide = u"stale";
    ASSERT_TRUE(MultiByteToUtf16(k.codePage, k.bytes, wide));
    EXPECT_EQ(wide, k.text);
    std::string narrow = "stale";
    // Starts as true so that the check below proves the call resets the flag when nothing was
    // replaced.
    bool defaulted = true;
    ASSERT_TRUE(Utf16ToMultiByte(k.codePage, k.text, narrow, '?', &defaulted));
    EXPECT_EQ(narrow, k.bytes);
    EXPECT_FALSE(defaulted);
  }
}

// Comparing the bytes after both conversions also shows that no two bytes share a character, since
// one of them would then come back changed.
TEST(CodePage, EverySingleByteRoundTrips) {
  for (const unsigned codePage : {kCodePageWestern, kCodePageUsOem}) {
    SCOPED_TRACE(codePage);
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end. Byte 0 is included, so a conversion that stopped at a zero would fail the size
    // check.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string wide;
    ASSERT_TRUE(MultiByteToUtf16(codePage, all, wide));
    EXPECT_EQ(wide.size(), 256u);
    std::string back;
    ASSERT_TRUE(Utf16ToMultiByte(codePage, wide, back));
    EXPECT_EQ(back, all);
  }
}

TEST(CodePage, InvalidBytesAndUnknownCodePagesFailAndLeaveTheOutputAlone) {
  struct Bad {
    const char* name;
    unsigned codePage;
    std::string_view bytes;
  };
  // In the first row the leading "ab" is valid, yet none of it may reach the output. An unknown
  // code page fails even for empty text, whereas empty text under 932 succeeds in the first test.
  const Bad bad[] = {
      {"932 lead byte at the end", kCodePageJapanese, "ab\x93"},
      {"949 lead byte at the end", kCodePageKorean, "\xC7"},
      {"UTF-8 stray continuation", kCodePageUtf8, "a\x80"},
      {"unknown code page", 12345, "abc"},
      {"unknown code page, empty text", 12345, ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::u16string wide = u"untouched";
    EXPECT_FALSE(MultiByteToUtf16(b.codePage, b.bytes, wide));
    EXPECT_EQ(wide, u"untouched");
  }
  std::string narrow = "untouched";
  bool defaulted = false;
  EXPECT_FALSE(Utf16ToMultiByte(12345, u"abc", narrow, '?', &defaulted));
  EXPECT_EQ(narrow, "untouched");
  EXPECT_FALSE(defaulted);
}

TEST(CodePage, UnmappableCharactersBecomeTheDefaultCharacter) {
  struct Unmappable {
    const char* name;
    unsigned codePage;
    std::u16string_view text;
    // The UTF-8 row passes '?' but expects EF BF BD, the encoding of U+FFFD, and the flag is still
    // set.
    char defaultChar;
    std::string_view expected;
  };
  const Unmappable cases[] = {
      {"Japanese in 1252", kCodePageWestern, u"a\u65E5b", '?', "a?b"},
      {"no best-fit look-alike", kCodePageWestern, u"A\u0100\u2215B", '?', "A??B"},
      {"a chosen default", kCodePageUsOem, u"x\u20ACy", '_', "x_y"},
      {"unpaired surrogate", kCodePageWestern, u"p\xD800q", '?', "p?q"},
      {"Korean in 932", kCodePageJapanese, u"\u65E5\uD55C", '?', "\x93\xFA?"},
      {"unpaired surrogate in UTF-8", kCodePageUtf8, u"a\xDC00", '?', "a\xEF\xBF\xBD"},
  };
  for (const Unmappable& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    bool defaulted = false;
    ASSERT_TRUE(Utf16ToMultiByte(c.codePage, c.text, out, c.defaultChar, &defaulted));
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(defaulted);
  }
}

// An 8-bit profile file in the system's ANSI code page, read and written with
// wide names and values, as the installer does on a Japanese system.
TEST(CodePage, ProfileCodecForAnAnsiFile) {
  const std::string_view file = "[Japanese]\r\nText=\x93\xFA\x96\x7B\r\n";
  ProfileFile ini(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()),
                  CodePageCodec(kCodePageJapanese));
  WideText text;
  // The count is in UTF-16 units: four bytes in the file give 2.
  EXPECT_EQ(ini.GetString(u"japanese", u"Text", u"", text), 2u);
  EXPECT_EQ(text, u"\u65E5\u672C");
  ASSERT_TRUE(ini.WriteString(u"Japanese", u"Text", u"\uFF71"));
  // U+FF71 takes the single byte B1, so the line becomes three bytes shorter than the one it
  // replaces.
  const std::vector<std::uint8_t> expected = {'[', 'J', 'a', 'p', 'a', 'n', 'e', 's', 'e', ']',
                                              '\r', '\n', 'T', 'e', 'x', 't', '=', 0xB1, '\r', '\n'};
  EXPECT_EQ(ini.Bytes(), expected);

  // A damaged value still reads, its ASCII intact.
  const std::string_view damaged = "[Japanese]\r\nText=ab\x93\r\n";
  // The strict conversion refuses "ab\x93" in the test above. The codec instead keeps the ASCII
  // and puts U+FFFD in place of the lead byte that has no partner.
  const ProfileFile bad(
      std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()),
      CodePageCodec(kCodePageJapanese));
  EXPECT_EQ(bad.Find(u"Japanese", u"Text"), u"ab\uFFFD");
}

}  // namespace
}  // namespace qb
