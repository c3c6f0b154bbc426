// Case-insensitive comparison of UTF-16 text (and of 8-bit ASCII text), in
// the three foldings the programs and the simulated machine rely on. They
// differ on purpose; pick the one whose partner the text is compared with:
//   Ascii   a-z only: command-line switches, boot.ini keys, BCD identifiers,
//           the installer's own file names.
//   Latin1  a-z and the Latin-1 small letters whose capitals are Latin-1 too
//           (U+00E0-U+00FE but the division sign): text read back through an
//           ANSI code page, compared with text of our own.
//   Name    Latin1, and y with diaeresis to U+0178: how Windows upcases file
//           and registry names for comparison (FAT names, registry keys).
#pragma once

#include <string>
#include <string_view>

namespace qb {

constexpr char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}
constexpr char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

constexpr char16_t Latin1Upper(char16_t c) {
  // U+00F7 is the division sign; U+00FF's capital lies outside Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return AsciiUpper(c);
}

constexpr char16_t NameUpper(char16_t c) { return c == 0xFF ? char16_t{0x178} : Latin1Upper(c); }

std::u16string ToAsciiUpper(std::u16string_view text);
std::string ToAsciiUpper(std::string_view text);
std::u16string ToAsciiLower(std::u16string_view text);
std::u16string ToNameUpper(std::u16string_view text);

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool EqualsIgnoreLatin1Case(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreNameCase(std::u16string_view a, std::u16string_view b);

// True when `text` begins with `prefix`, a-z folded.
bool StartsWithIgnoreAsciiCase(std::u16string_view text, std::u16string_view prefix);

}  // namespace qb
