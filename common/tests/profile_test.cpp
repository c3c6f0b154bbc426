/*
 * Checks an INI-style file that is held in memory as bytes, looked up by section and key, edited
 * one line at a time and handed back by Bytes(). The leading byte order mark decides the encoding,
 * and without one the content is 8-bit text. Names and values may be wide or narrow whatever the
 * file holds, and an AnsiCodec converts between the two. Edits are compared as whole files,
 * because bytes outside the edited line must stay as they were. The last test sends pseudo-random
 * bytes down the same path.
 */
#include "common/profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each char as one byte without any conversion, so "\xe9" becomes the byte E9.
Bytes Narrow(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes the low byte first: U+30A2 becomes A2 30. Leaving out the mark makes ProfileFile take the
// same bytes as 8-bit text.
Bytes Utf16Le(std::u16string_view text, bool mark = true) {
  Bytes out;
  if (mark) out = {0xFF, 0xFE};
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// For ASCII only. Where char is signed, a byte such as E9 would widen to FFE9 instead of 00E9.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The installer's configuration as it ships: comments before the first
// section and between sections, a value with blanks after it, lower-case
// section names.
constexpr std::u16string_view kSetupIni =
    u"/* RemoveOld default Yes */\r\n"
    u"/* RemoveNextReboot default Yes */\r\n"
    u"/* Reboot default No */\r\n"
    u"/* ImageFile=ignored.ima before any section */\r\n"
    u"[setup]\r\n"
    u"ImageFile=KD60814.ima\r\n"
    u"VistaImageFile=KD60814v.ima\r\n"
    u"RemoveOld=Yes  \r\n"
    u"RemoveNextReboot=Yes\r\n"
    u"Reboot=No\r\n"
    u"/* Ask is not a valid value in the next section */\r\n"
    u"[silent]\r\n"
    u"RemoveOld=Yes\r\n"
    u"RemoveNextReboot=Yes\r\n"
    u"Reboot=No\r\n"
    u"/* Additional files */\r\n"
    u"[Additional Files]\r\n"
    u"File1=test1.txt\r\n"
    u"File2=test2.txt\r\n"
    u"/* Text at most 15 characters */\r\n"
    u"[English]\r\n"
    u"Text=HD Vaultmark Update\r\n"
    u"[Japanese]\r\n"
    u"Text=HD Vaultmark Update\r\n";

TEST(ProfileFile, ReadsTheShippedConfiguration) {
  const ProfileFile ini(Utf16Le(kSetupIni));
  EXPECT_EQ(ini.encoding(), ProfileFile::Encoding::kUtf16Le);
  struct Lookup {
    std::u16string_view section, key, expected;
  };
  const Lookup lookups[] = {
      {u"Setup", u"ImageFile", u"KD60814.ima"},
      {u"SETUP", u"vistaimagefile", u"KD60814v.ima"},
      {u"Setup", u"RemoveOld", u"Yes"},
      {u"Silent", u"Reboot", u"No"},
      {u"additional files", u"File2", u"test2.txt"},
      {u"Additional Files", u"File3", u"<default>"},
      {u"English", u"Text", u"HD Vaultmark Update"},
      {u"German", u"Text", u"<default>"},
      {u"Setup", u"/* Ask is not a valid value in the next section */", u"<default>"},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(std::string(l.key.begin(), l.key.end()));
    WideText value;
    const std::size_t n = ini.GetString(l.section, l.key, u"<default>", value);
    EXPECT_EQ(value, l.expected);
    // A default counts like a value that was found: "<default>" gives 9.
    EXPECT_EQ(n, l.expected.size());
  }
}

// Each case is one small file; it is read as 8-bit text and as UTF-16LE, and
// both must give the same answer.
TEST(ProfileFile, ReadingRules) {
  struct Rule {
    const char* name;
    std::string_view file;
    std::string_view section, key;
    std::string_view expected;  // "<default>" when the fallback is expected
  };
  // Blanks are trimmed before one enclosing pair of quotes is removed, so quotes are the way to
  // keep outer blanks. The pair must enclose the whole value: with /fastdetect behind it, the
  // quotes stay. An empty value gives the default, just like a missing key. Only the first section
  // of a name is searched, so a key under a later [S] is not found. A header without its closing
  // bracket takes the rest of the line as its name.
  const Rule rules[] = {
      {"case of names", "[SeTuP]\r\nimagefile=a.ima\r\n", "setup", "IMAGEFILE", "a.ima"},
      {"blanks around key and value", "[s]\r\n \tkey \t=  value \t\r\n", "s", "key", "value"},
      {"blanks inside the value stay", "[s]\r\nk=a  b\r\n", "s", "k", "a  b"},
      {"after the first equals sign", "[s]\r\nk = a=b=c\r\n", "s", "k", "a=b=c"},
      {"one pair of quotes", "[s]\r\nk=\" padded \"\r\n", "s", "k", " padded "},
      {"only one pair of quotes", "[s]\r\nk=\"\"x\"\"\r\n", "s", "k", "\"x\""},
      {"quotes that do not enclose", "[s]\r\nk=\"Windows XP\" /fastdetect\r\n", "s", "k",
       "\"Windows XP\" /fastdetect"},
      {"a lone quote", "[s]\r\nk=\"\r\n", "s", "k", "\""},
      {"empty value", "[s]\r\nk=\r\n", "s", "k", "<default>"},
      {"empty quotes", "[s]\r\nk=\"\"\r\n", "s", "k", "<default>"},
      {"missing key", "[s]\r\nother=1\r\n", "s", "k", "<default>"},
      {"missing section", "[t]\r\nk=1\r\n", "s", "k", "<default>"},
      {"before the first section", "k=early\r\n[s]\r\nx=1\r\n", "s", "k", "<default>"},
      {"line without equals", "[s]\r\nk\r\nk=second\r\n", "s", "k", "second"},
      {"first key of a name", "[s]\r\nk=one\r\nK=two\r\n", "s", "k", "one"},
      {"first section of a name", "[s]\r\na=1\r\n[t]\r\n[S]\r\nk=late\r\n", "s", "k", "<default>"},
      {"key of the next section", "[s]\r\n[t]\r\nk=1\r\n", "s", "k", "<default>"},
      {"blanks in the header", "  [ Additional Files ]  \r\nFile1=x\r\n", "Additional Files",
       "File1", "x"},
      {"header without closing bracket", "[s\r\nk=1\r\n", "s", "k", "1"},
      {"text after the header", "[s] trailing\r\nk=1\r\n", "s", "k", "1"},
      {"lone LF", "[s]\nk=lf\n", "s", "k", "lf"},
      {"lone CR", "[s]\rk=cr\r", "s", "k", "cr"},
      {"mixed ends", "[a]\r\nx=1\n[s]\rk=mixed\r\n", "s", "k", "mixed"},
      {"no final line end", "[s]\r\nk=last", "s", "k", "last"},
      {"truncated inside a value", "[s]\r\nk=HD Vaul", "s", "k", "HD Vaul"},
      {"truncated inside a header", "[s]\r\nk=1\r\n[Engl", "Engl", "Text", "<default>"},
      {"empty file", "", "s", "k", "<default>"},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    const ProfileFile narrow(Narrow(r.file));
    // Widen is enough here because the rule files are plain ASCII.
    const ProfileFile wide(Utf16Le(Widen(r.file)));
    NarrowText n;
    WideText w;
    narrow.GetString(r.section, r.key, "<default>", n);
    wide.GetString(Widen(r.section), Widen(r.key), u"<default>", w);
    EXPECT_EQ(n, r.expected);
    EXPECT_EQ(w, Widen(r.expected));
  }
}

TEST(ProfileFile, ValuesAreCutAtTheBuffer) {
  // 255 is the longest value that fits, 256 the first that is cut, and 4000 lies far beyond.
  for (const std::size_t length : {std::size_t{255}, std::size_t{256}, std::size_t{4000}}) {
    SCOPED_TRACE(length);
    const std::u16string value(length, u'v');
    const ProfileFile ini(Utf16Le(u"[English]\r\nText=" + value + u"\r\n"));
    WideText text;
    // The return value is the length after the cut, so 255 alone does not tell whether text was
    // lost.
    EXPECT_EQ(ini.GetString(u"English", u"Text", u"", text), std::min<std::size_t>(length, 255));
    EXPECT_EQ(text.view(), std::u16string_view(value).substr(0, 255));
    EXPECT_EQ(ini.Find(u"English", u"Text"), value);  // the uncut value stays available
  }
}

TEST(ProfileFile, AFileWithoutByteOrderMarkIsEightBitText) {
  // UTF-16 text without its mark reads as 8-bit text full of zero bytes:
  // nothing matches, and every read gives its default.
  const ProfileFile unmarked(Utf16Le(kSetupIni, /*mark=*/false));
  EXPECT_EQ(unmarked.encoding(), ProfileFile::Encoding::kAnsi);
  WideText text;
  EXPECT_EQ(unmarked.GetString(u"English", u"Text", u"", text), 0u);
  // Reading a whole section finds nothing either, because the zero bytes between the letters keep
  // the header from matching.
  EXPECT_TRUE(unmarked.ReadSection(u"setup").empty());

  // The same text as plain 8-bit reads normally.
  const std::string ascii(kSetupIni.begin(), kSetupIni.end());
  const ProfileFile ansi(Narrow(ascii));
  // A wide caller reads the 8-bit file directly, and 19 is the number of characters in the value.
  EXPECT_EQ(ansi.GetString(u"English", u"Text", u"", text), 19u);
  EXPECT_EQ(text, u"HD Vaultmark Update");
}

TEST(ProfileFile, OddByteCountAndBigEndian) {
  Bytes odd = Utf16Le(u"[s]\r\nk=value\r\n[t]\r\nx=cut");
  // Half a UTF-16 unit at the end. It belongs to no line, so x reads as "cut", yet Bytes() must
  // give it back, and an edit must leave it as the last byte.
  odd.push_back(0x41);
  ProfileFile ini(odd);
  EXPECT_EQ(ini.Find(u"s", u"k"), u"value");
  EXPECT_EQ(ini.Find(u"t", u"x"), u"cut");
  EXPECT_EQ(ini.Bytes(), odd);
  ASSERT_TRUE(ini.WriteString(u"s", u"k", u"new"));
  Bytes expected = Utf16Le(u"[s]\r\nk=new\r\n[t]\r\nx=cut");
  expected.push_back(0x41);
  EXPECT_EQ(ini.Bytes(), expected);

  // High byte first: 30 42 is U+3042. The value also ends at the end of the file, without a line
  // end.
  const Bytes big = {0xFE, 0xFF, 0, '[', 0, 's', 0, ']', 0, '\n', 0, 'k', 0, '=', 0x30, 0x42};
  const ProfileFile be(big);
  EXPECT_EQ(be.encoding(), ProfileFile::Encoding::kUtf16Be);
  EXPECT_EQ(be.Find(u"s", u"k"), u"\u3042");
  EXPECT_EQ(be.Bytes(), big);
}

TEST(ProfileFile, ReadSectionGivesEveryLineOfTheFirstSection) {
  const ProfileFile boot(Narrow(
      "[boot loader]\r\n"
      "timeout=30\r\n"
      "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
      "[operating systems]\r\n"
      "  multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS = \"Microsoft Windows XP\" /fastdetect \r\n"
      "\r\n"
      "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\r\n"
      "a line without an equals sign\r\n"));
  // Blanks around the line and around the equals sign are gone, but the quotes stay, unlike in a
  // value read by GetString. The blank line is dropped, while the line without an equals sign is
  // kept.
  const std::vector<std::string> expected = {
      "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP\" /fastdetect",
      "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons",
      "a line without an equals sign",
  };
  EXPECT_EQ(boot.ReadSection("Operating Systems"), expected);
  EXPECT_EQ(boot.ReadSection(u"boot loader").size(), 2u);
  EXPECT_TRUE(boot.ReadSection("missing").empty());
}

TEST(ProfileFile, ReadsUnsignedNumbersLikeTheProfileIntegerRead) {
  const ProfileFile boot(Narrow(
      "[boot loader]\r\n"
      "zero=0\r\nfortyfive= 45 \r\nnegative=-1\r\nword=abc\r\nempty=\r\n"
      "digits=30seconds\r\nquoted=\"12\"\r\nplus=+7\r\n"));
  struct Number {
    const char* key;
    std::uint32_t expected;
  };
  // The default of 99 is used only for a missing or empty value; "abc" has a value without leading
  // digits and gives 0. Reading stops at the first character that is no digit, so "30seconds"
  // gives 30. A minus sign wraps modulo 2^32, which makes -1 into FFFFFFFF.
  const Number numbers[] = {{"zero", 0},        {"fortyfive", 45}, {"negative", 0xFFFFFFFFu},
                            {"word", 0},        {"empty", 99},     {"missing", 99},
                            {"digits", 30},     {"quoted", 12},    {"plus", 7}};
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.key);
    EXPECT_EQ(boot.GetUnsigned("boot loader", n.key, 99), n.expected);
    EXPECT_EQ(boot.GetUnsigned(u"boot loader", Widen(n.key), 99), n.expected);
  }
}

constexpr std::string_view kBootIni =
    "[boot loader]\r\n"
    "timeout=0\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n"
    "C:\\KITROO~1\\QB\\HDVAUL~1\\LoadQB.bin=Old entry\r\n"
    "\r\n"
    "; trailing comment\r\n";

TEST(ProfileFile, WritesChangeOnlyTheirOwnLine) {
  struct Edit {
    const char* name;
    std::string_view section, key, value;
    // A piece of kBootIni and its replacement. The first occurrence is the one exchanged, so the
    // piece must be long enough to point at the intended line.
    std::string_view before, after;
  };
  const std::string_view entryKey = "c:\\kitroo~1\\qb\\hdvaul~1\\loadqb.bin";
  // Replacing writes the key as the caller spells it, which is why the first row turns into lower
  // case. A new key goes after the last line of its section that is not blank. In the last section
  // that is the line starting with a semicolon, so D:\x follows it rather than standing above the
  // blank line.
  const Edit edits[] = {
      {"replace, key compared without case", "operating systems", entryKey, "New entry",
       "C:\\KITROO~1\\QB\\HDVAUL~1\\LoadQB.bin=Old entry\r\n",
       "c:\\kitroo~1\\qb\\hdvaul~1\\loadqb.bin=New entry\r\n"},
      {"replace a value", "Boot Loader", "timeout", "30", "timeout=0\r\n", "timeout=30\r\n"},
      {"add after the section's last line", "boot loader", "extra", "1",
       "partition(1)\\WINDOWS\r\n[operating", "partition(1)\\WINDOWS\r\nextra=1\r\n[operating"},
      {"add before trailing blank lines", "operating systems", "D:\\x", "y",
       "; trailing comment\r\n", "; trailing comment\r\nD:\\x=y\r\n"},
      {"add a section at the end", "new", "k", "v", "; trailing comment\r\n",
       "; trailing comment\r\n[new]\r\nk=v\r\n"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    ProfileFile boot(Narrow(kBootIni));
    ASSERT_TRUE(boot.WriteString(e.section, e.key, e.value));
    std::string expected(kBootIni);
    const std::size_t at = expected.find(e.before);
    // Stops at a mistyped table row, since replacing at npos would throw.
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, e.before.size(), e.after);
    EXPECT_EQ(boot.Bytes(), Narrow(expected));
    EXPECT_EQ(boot.Find(e.section, e.key), std::string(e.value));
  }
}

TEST(ProfileFile, DeleteRemovesOneLineAndReportsAMissingKey) {
  ProfileFile boot(Narrow(kBootIni));
  // The key differs from the file only in case and must still match.
  EXPECT_TRUE(boot.DeleteKey("operating systems", "C:\\kitroo~1\\QB\\HDVAUL~1\\LOADQB.BIN"));
  std::string expected(kBootIni);
  const std::string_view line = "C:\\KITROO~1\\QB\\HDVAUL~1\\LoadQB.bin=Old entry\r\n";
  expected.erase(expected.find(line), line.size());
  EXPECT_EQ(boot.Bytes(), Narrow(expected));

  // The line is already gone, so deleting it a second time reports false.
  EXPECT_FALSE(boot.DeleteKey("operating systems", "C:\\KITROO~1\\QB\\HDVAUL~1\\LoadQB.bin"));
  EXPECT_FALSE(boot.DeleteKey("no such section", "timeout"));
  // A line without an equals sign is not a key, even when its whole text is given as the name.
  EXPECT_FALSE(boot.DeleteKey("operating systems", "; trailing comment"));
  EXPECT_EQ(boot.Bytes(), Narrow(expected));

  // The last line of a file without a final line end.
  ProfileFile tail(Narrow("[s]\nk=1\nlast=2"));
  // Only the deleted line goes. The LF before it belongs to k=1 and stays, so the file now ends
  // with a line end.
  EXPECT_TRUE(tail.DeleteKey("s", "last"));
  EXPECT_EQ(tail.Bytes(), Narrow("[s]\nk=1\n"));
}

TEST(ProfileFile, NewLinesFollowTheFilesLineEnds) {
  struct Ending {
    const char* name;
    std::string_view file, expected;
  };
  // A new line takes the line end the file already uses, and CRLF where there is none to copy. If
  // the last line has no end, one is added before the new line and the new line is left without
  // one: "k=1" becomes "k=1", LF, "n=2". An empty file gets both lines complete.
  const Ending endings[] = {
      {"LF", "[s]\nk=1\n", "[s]\nk=1\nn=2\n"},
      {"CR", "[s]\rk=1\r", "[s]\rk=1\rn=2\r"},
      {"no final end", "[s]\nk=1", "[s]\nk=1\nn=2"},
      {"header only", "[s]", "[s]\r\nn=2"},
      {"empty file", "", "[s]\r\nn=2\r\n"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    ProfileFile ini(Narrow(e.file));
    ASSERT_TRUE(ini.WriteString("s", "n", "2"));
    EXPECT_EQ(ini.Bytes(), Narrow(e.expected));
  }
  ProfileFile tail(Narrow("[t]\nk=1"));
  ASSERT_TRUE(tail.WriteString("s", "n", "2"));
  // Adding a whole section differs from adding a key: the open last line is closed with the file's
  // LF, and the new lines are both ended too.
  EXPECT_EQ(tail.Bytes(), Narrow("[t]\nk=1\n[s]\nn=2\n"));
}

TEST(ProfileFile, WritesThatWouldNotReadBackAreRefused) {
  struct Refusal {
    const char* name;
    std::u16string_view section, key, value;
  };
  // Each row would change the file's structure or could not be found again. The line break would
  // start a section [evil], "a=b" would read back as key a with value "b=1", and "[t]" would
  // become a header. The bracket in "s]x" would end the name after s, and a key of blanks is empty
  // once trimmed.
  const Refusal refusals[] = {
      {"line break in value", u"s", u"k", u"a\r\n[evil]\r\nx=1"},
      {"lone LF in key", u"s", u"k\nx", u"1"},
      {"equals in key", u"s", u"a=b", u"1"},
      {"bracket starts key", u"s", u"[t]", u"1"},
      {"bracket in section", u"s]x", u"k", u"1"},
      {"empty key", u"s", u"  ", u"1"},
      {"empty section", u"", u"k", u"1"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const Bytes original = Utf16Le(u"[s]\r\nk=0\r\n");
    ProfileFile ini(original);
    EXPECT_FALSE(ini.WriteString(r.section, r.key, r.value));
    // A refused write must leave no trace, neither a half-written line nor a new section. The same
    // is checked below for an 8-bit file given wide arguments.
    EXPECT_EQ(ini.Bytes(), original);
    ProfileFile ansi(Narrow("[s]\r\nk=0\r\n"));
    EXPECT_FALSE(ansi.WriteString(r.section, r.key, r.value));
    EXPECT_EQ(ansi.Bytes(), Narrow("[s]\r\nk=0\r\n"));
  }
}

TEST(ProfileFile, UnicodeFileEditsKeepEveryOtherByte) {
  const std::u16string before =
      u"[Japanese]\r\nText=\u30A2\u30C3\u30D7\u30C7\u30FC\u30C8\r\n"
      u"[Korean]\r\nText=\uC5C5\uB370\uC774\uD2B8\r\n";
  ProfileFile ini(Utf16Le(before));
  // The key line takes the caller's spelling TEXT, but the header [Korean] is not rewritten
  // although the section was named in lower case.
  ASSERT_TRUE(ini.WriteString(u"korean", u"TEXT", u"\uD55C\uAD6D\uC5B4"));
  // The new line goes to the end of [Japanese], in front of [Korean], so the bytes behind it move
  // without changing.
  ASSERT_TRUE(ini.WriteString(u"Japanese", u"Other", u"\u65E5\u672C"));
  const std::u16string after =
      u"[Japanese]\r\nText=\u30A2\u30C3\u30D7\u30C7\u30FC\u30C8\r\nOther=\u65E5\u672C\r\n"
      u"[Korean]\r\nTEXT=\uD55C\uAD6D\uC5B4\r\n";
  EXPECT_EQ(ini.Bytes(), Utf16Le(after));
  EXPECT_EQ(ini.Find(u"Japanese", u"Text"), u"\u30A2\u30C3\u30D7\u30C7\u30FC\u30C8");

  // A new file already carries the FF FE mark, and its first section starts right behind it
  // without a blank line.
  ProfileFile fresh = ProfileFile::NewUtf16();
  ASSERT_TRUE(fresh.WriteString(u"English", u"Text", u"HD Vaultmark Update"));
  EXPECT_EQ(fresh.Bytes(), Utf16Le(u"[English]\r\nText=HD Vaultmark Update\r\n"));
}

TEST(ProfileFile, TextOfTheOtherWidthGoesThroughTheCodec) {
  // A Latin-1 stand-in for the ANSI code page conversion.
  const AnsiCodec latin1{
      [](std::string_view s) {
        std::u16string w;
        // The cast to unsigned char comes first, or E9 would widen to FFE9 where char is signed.
        for (const char c : s) w.push_back(static_cast<unsigned char>(c));
        return w;
      },
      [](std::u16string_view w) {
        std::string s;
        // Latin-1 covers 0 to FF with the same numbers as UTF-16, so the low byte is the
        // character; larger values have no place in it and become '?'.
        for (const char16_t c : w) s.push_back(c < 0x100 ? static_cast<char>(c) : '?');
        return s;
      },
  };
  ProfileFile ansi(Narrow("[French]\r\nText=D\xe9marrage\r\n"), latin1);
  EXPECT_EQ(ansi.Find(u"french", u"text"), u"D\u00e9marrage");
  ASSERT_TRUE(ansi.WriteString(u"French", u"Other", u"\u00e0 bient\u00f4t"));
  // The new value is stored as the single bytes E0 and F4, and the E9 already in the file is not
  // converted again.
  EXPECT_EQ(ansi.Bytes(), Narrow("[French]\r\nText=D\xe9marrage\r\nOther=\xe0 bient\xf4t\r\n"));

  // Without a codec only ASCII crosses over.
  const ProfileFile plain(Narrow("[French]\r\nText=D\xe9marrage\r\n"));
  // One byte that cannot be converted gives one U+FFFD, and the ASCII around it stays readable.
  EXPECT_EQ(plain.Find(u"French", u"Text"), u"D\uFFFDmarrage");

  // The opposite direction: a narrow caller on a UTF-16 file. Find needs the codec's narrowing
  // function and WriteString its widening one, so this uses both.
  ProfileFile unicode(Utf16Le(u"[s]\r\nk=caf\u00e9\r\n"), latin1);
  EXPECT_EQ(unicode.Find("s", "k"), "caf\xe9");
  ASSERT_TRUE(unicode.WriteString("s", "k", "th\xe9"));
  EXPECT_EQ(unicode.Bytes(), Utf16Le(u"[s]\r\nk=th\u00e9\r\n"));

  // The literal is split before the "e" because a hex escape takes in as many hex digits as
  // follow, and \x9Fe would be read as one character.
  const Bytes utf8 = Narrow("\xEF\xBB\xBF[German]\r\nText=Gr\xC3\xBC\xC3\x9F" "e\r\n");
  // No codec is passed: the UTF-8 mark alone is enough for the two-byte characters to be decoded.
  ProfileFile withMark(utf8);
  EXPECT_EQ(withMark.encoding(), ProfileFile::Encoding::kUtf8);
  EXPECT_EQ(withMark.Find(u"German", u"Text"), u"Gr\u00FC\u00DFe");
  EXPECT_EQ(withMark.Bytes(), utf8);
}

// Whatever the bytes, reading never fails, an untouched file comes back
// byte for byte, and a value that was written reads back as written.
TEST(ProfileFile, ArbitraryBytes) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so the round number
  // in the trace is enough to repeat a failure. Taking remainders avoids the library's
  // distributions, whose results differ between implementations.
  std::mt19937 random(20261218);
  // Weighted towards the characters that steer the parser and the names s and k, so that sections
  // and keys really turn up. The zero is listed as an element of its own, so sizeof counts exactly
  // the characters to choose from.
  const char alphabet[] = {'[', ']', '=', '\r', '\n', ' ', '\t', '"', 's', 'k', 'S', 'K', 'x', '\0'};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Lengths run from 0 to 199, which brings in empty files and, behind a UTF-16 mark, odd byte
    // counts.
    Bytes bytes(random() % 200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(alphabet[random() % sizeof alphabet]);
    // The remainder by four picks the kind of file: 0 has no mark added, 1 gets a little-endian
    // mark, 2 a big-endian one, and 3 an extra last byte that may lie outside the alphabet. The
    // size check keeps the two assignments within the vector.
    if (round % 4 == 1 && bytes.size() >= 2) bytes[0] = 0xFF, bytes[1] = 0xFE;
    if (round % 4 == 2 && bytes.size() >= 2) bytes[0] = 0xFE, bytes[1] = 0xFF;
    if (round % 4 == 3) bytes.push_back(static_cast<std::uint8_t>(random()));

    ProfileFile ini(bytes);
    // Compared before the first edit, so parsing alone must keep what it cannot interpret.
    EXPECT_EQ(ini.Bytes(), bytes);
    (void)ini.ReadSection(u"s");
    // The results of both reads are dropped, since random content gives nothing to compare; the
    // calls only have to return.
    WideText text;
    (void)ini.GetString(u"s", u"k", u"", text);

    // Must succeed whether or not s and k already exist, so it covers both replacing and adding.
    ASSERT_TRUE(ini.WriteString(u"s", u"k", u"written"));
    EXPECT_EQ(ini.Find(u"S", u"K"), u"written");
    // Parses the edited bytes afresh. This shows that the value is really in the file, in its
    // encoding and line structure, and not just in the state of the object that wrote it.
    const ProfileFile reread(ini.Bytes());
    EXPECT_EQ(reread.Find(u"s", u"k"), u"written");
    // The key was just written, so there must be a line to delete. A second k may stand further
    // down in the section, which is why nothing is expected of a lookup after this.
    EXPECT_TRUE(ini.DeleteKey(u"s", u"k"));
  }
}

}  // namespace
}  // namespace qb
