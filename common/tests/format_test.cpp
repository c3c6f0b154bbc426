/*
 * Checks a printf-style formatter that fills fixed-capacity strings, appends to them, or returns a
 * string without that limit. A FormatResult keeps two problems apart: truncated means the output
 * was cut, mismatch that the pattern and its arguments do not agree, and ok() is false for either.
 * The table tests format through Wide while their case arrays are built, and RunCases then
 * compares text and result. Cut output, narrow output and FormatString have tests of their own.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace qb {
namespace {

struct Formatted {
  std::u16string text;
  FormatResult result;
};

// Passes the arguments on with their own types, because how a type meets a conversion is what the
// tables examine.
template <typename... Args>
Formatted Wide(std::u16string_view pattern, const Args&... args) {
  WideText out;
  const FormatResult r = Format(out, pattern, args...);
  return {out.str(), r};
}

struct Case {
  const char* name;
  Formatted got;
  std::u16string_view expected;
  bool ok;
};

void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.text, c.expected);
    EXPECT_EQ(c.got.result.ok(), c.ok);
    // The table rows stay below the capacity, so a false ok() in them stands for a mismatch and
    // not for a cut.
    EXPECT_FALSE(c.got.result.truncated);
  }
}

// An argument's text is copied without being scanned again: a "%s" passed as a value comes out as
// "%s", ready for a second formatting step.
TEST(Format, TheDesignsPatterns) {
  const std::u16string folder = u"C:\\KitRoot\\QB\\HD Vaultmark Update";
  // A precision sets the least number of digits, so %.2d turns 1 into 01. A width counts the sign,
  // so %03d turns -5 into -05. The h and hh prefixes cut the value first: 70000 - 65536 = 4464 and
  // 257 - 256 = 1. With %#x, zero gets no 0x prefix.
  const Case cases[] = {
      {"three digits", Wide(u"%s\\unins%03d.exe", folder, 7),
       u"C:\\KitRoot\\QB\\HD Vaultmark Update\\unins007.exe", true},
      {"three digits, largest", Wide(u"unins%03d.exe", 999), u"unins999.exe", true},
      {"countdown 15", Wide(u"Restarting Windows in %.2d seconds...", 15),
       u"Restarting Windows in 15 seconds...", true},
      {"countdown 1", Wide(u"Restarting Windows in %.2d seconds...", 1),
       u"Restarting Windows in 01 seconds...", true},
      {"version", Wide(u"Current Windows version = %u.%u", 6u, 1u),
       u"Current Windows version = 6.1", true},
      {"windows error", Wide(u"Error = %u", std::uint32_t{258}), u"Error = 258", true},
      {"hex error", Wide(u"Redirect console error: %x\r\n", 0x57u),
       u"Redirect console error: 57\r\n", true},
      {"hex upper", Wide(u"%X/%x", 0xC0000008u, 0xABCu), u"C0000008/abc", true},
      {"volume", Wide(u"Volume %c: is FAT%d\n", 'C', 32), u"Volume C: is FAT32\n", true},
      {"long", Wide(u"Total sectors = %lu (%lu MB)\n", 4194304ul, 2048ul),
       u"Total sectors = 4194304 (2048 MB)\n", true},
      {"64-bit", Wide(u"%I64u-%I64u", std::uint64_t{0x123456789A}, std::uint64_t{0x123456789B}),
       u"78187493530-78187493531", true},
      {"64-bit signed", Wide(u"The file is %I64d bytes long.\n", std::int64_t{-5}),
       u"The file is -5 bytes long.\n", true},
      {"64-bit minimum", Wide(u"%I64d", INT64_MIN), u"-9223372036854775808", true},
      {"32-bit minimum", Wide(u"%d", INT_MIN), u"-2147483648", true},
      {"unused count", Wide(u"%ld unused", -1L), u"-1 unused", true},
      {"wide and narrow text", Wide(u"%s\\%s", folder, "LoadQB.bin"),
       u"C:\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin", true},
      {"capital S", Wide(u"%S", u"x"), u"x", true},
      {"KB with empty text", Wide(u"Cluster size: %u (%u%s KB)\n", 512u, 0u, ".5"),
       u"Cluster size: 512 (0.5 KB)\n", true},
      {"percent", Wide(u"100%% done"), u"100% done", true},
      {"zero padded", Wide(u"[%02d][%03d][%5d][%-4d][%+d]", 5, -5, 42, 7, 3),
       u"[05][-05][   42][7   ][+3]", true},
      {"text width and precision", Wide(u"[%5s][%-5s][%.3s]", "ab", u"cd", "abcdef"),
       u"[   ab][cd   ][abc]", true},
      {"alternate hex", Wide(u"%#x %#X %#x", 255u, 255u, 0u), u"0xff 0XFF 0", true},
      {"short and char widths", Wide(u"%hd %hhu", 70000, 257), u"4464 1", true},
      {"literal %s kept for the next stage",
       Wide(u"%s failed to start. Error code: %s", u"HD Vaultmark Update", u"%s"),
       u"HD Vaultmark Update failed to start. Error code: %s", true},
      {"extra arguments are ignored", Wide(u"Starting %s", u"Product", u"%s"),
       u"Starting Product", true},
  };
  RunCases(cases);
}

TEST(Format, IntegersTakeTheWidthOfTheConversion) {
  // The conversion decides how many bits count. For %u, 0x100000005 keeps its low 32 bits and
  // prints 5. For %I64u, the int -1 is sign-extended to 64 bits first and prints 2^64 - 1, not
  // 2^32 - 1.
  const Case cases[] = {
      {"minus one as unsigned", Wide(u"%u", -1), u"4294967295", true},
      {"64-bit value cut to 32 bits", Wide(u"%u", std::uint64_t{0x100000005}), u"5", true},
      {"64-bit conversion of a negative int", Wide(u"%I64u", -1),
       u"18446744073709551615", true},
      {"unsigned read as signed", Wide(u"%d", 0xFFFFFFFFu), u"-1", true},
      {"size_t", Wide(u"File%u", std::size_t{3}), u"File3", true},
      {"wide char", Wide(u"%c%c", u'\u00e9', 0x41), u"\u00e9A", true},
      {"precision zero, value zero", Wide(u"[%.0d]", 0), u"[]", true},
  };
  RunCases(cases);
}

TEST(Format, BadArgumentsRenderSafelyAndAreReported) {
  // A value of the wrong kind is still written according to its own type, and a conversion without
  // an argument is copied as it stands, flags included. An unknown conversion uses up no argument:
  // in "%q%d" the 1 still goes to %d. A null text pointer prints (null) and does not count as a
  // mismatch.
  const Case cases[] = {
      {"missing", Wide(u"%s and %d", u"one"), u"one and %d", false},
      {"missing with flags", Wide(u"[%-03.2I64u]"), u"[%-03.2I64u]", false},
      {"number for text", Wide(u"Model = %s", 42), u"Model = 42", false},
      {"text for number", Wide(u"Error code: %d.", "x"), u"Error code: x.", false},
      {"text for char", Wide(u"%c", u"abc"), u"abc", false},
      {"unknown conversion", Wide(u"%q%d", 1), u"%q1", false},
      {"incomplete 64-bit prefix", Wide(u"%I6d", 1), u"%I6d", false},
      {"star width", Wide(u"%*d", 3, 4), u"%*d", false},
      {"trailing percent", Wide(u"50%"), u"50%", false},
      {"null text", Wide(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)", true},
  };
  RunCases(cases);
}

TEST(Format, OutputStopsAtTheCapacityAndSaysSo) {
  struct Cut {
    const char* name;
    std::size_t input;
    std::size_t kept;
    bool truncated;
  };
  const Cut cuts[] = {
      {"255 fits", 255, 255, false}, {"256 is cut", 256, 255, true}, {"600 is cut", 600, 255, true}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    WideText text;
    const FormatResult r = Format(text, u"%s", std::u16string(c.input, u'a'));
    EXPECT_EQ(text.size(), c.kept);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_FALSE(r.mismatch);
  }

  WidePath path;
  // 250 + 1 + 10 characters make 261, two more than the path holds, so "in" is lost from the file
  // name. With a folder of 248 the total is exactly 259 and fits.
  const std::u16string folder(250, u'f');
  EXPECT_FALSE(Format(path, u"%s\\%s", folder, u"LoadQB.bin").ok());
  EXPECT_EQ(path.size(), 259u);
  EXPECT_EQ(path.view().substr(250), u"\\LoadQB.b");
  EXPECT_TRUE(Format(path, u"%s\\%s", std::u16string(248, u'f'), u"LoadQB.bin").ok());
  EXPECT_EQ(path.size(), 259u);

  // Cut in the middle of a padded number, and pattern text after the cut.
  WideString<6> small;
  // Five characters fit: "ab" and the first three of "00042". The pattern text behind the number
  // must not slip in after the cut.
  FormatResult r = Format(small, u"ab%05dxyz", 42);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(small, u"ab000");

  WideString<6> appended(u"abc");
  r = AppendFormat(appended, u"%d", 12);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(appended, u"abc12");
  // The buffer is exactly full after "12", so this append adds nothing and must still report the
  // cut.
  r = AppendFormat(appended, u"%d", 3);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(appended, u"abc12");
}

TEST(Format, NarrowOutput) {
  NarrowText log;
  EXPECT_TRUE(Format(log, "ErrorCode: %d\n", 6).ok());
  EXPECT_EQ(log, "ErrorCode: 6\n");
  EXPECT_TRUE(AppendFormat(log, "%s", "File could not be defragmented.").ok());
  EXPECT_EQ(log, "ErrorCode: 6\nFile could not be defragmented.");

  // Wide text keeps its ASCII; what needs a code page is marked.
  EXPECT_TRUE(Format(log, "Setting boot sequence for ID: %s\n", u"{1a2b}").ok());
  EXPECT_EQ(log, "Setting boot sequence for ID: {1a2b}\n");
  // Wide characters outside ASCII turn into '?', but a byte from a narrow argument is copied
  // unchanged, even E9.
  Format(log, "%s|%s", u"D\u00e9j\u00e0", "\xe9");
  EXPECT_EQ(log, "D?j?|\xe9");
  Format(log, "%c", u'\u0141');
  EXPECT_EQ(log, "A");  // the low byte, as a narrow %c gives

  NarrowString<5> tiny;
  // Five places leave room for four digits and the terminator.
  EXPECT_TRUE(Format(tiny, "%I64u", std::uint64_t{123456}).truncated);
  EXPECT_EQ(tiny, "1234");
}

TEST(Format, UnlimitedStrings) {
  const std::string runs = FormatString("%I64u-%I64u; %ld unused.\n", std::uint64_t{100},
                                        std::uint64_t{163}, 12L);
  EXPECT_EQ(runs, "100-163; 12 unused.\n");
  const std::u16string longText(5000, u'w');
  // 5000 characters and two brackets give 5002. The limit on widths applies to padding, not to the
  // length of copied text.
  EXPECT_EQ(FormatString(u"<%s>", longText).size(), 5002u);
  EXPECT_EQ(FormatString(u"%5000d", 1).size(), 4096u);  // widths are clamped
}

}  // namespace
}  // namespace qb
