#include "base/case.h"

namespace qb {
namespace {

template <typename Char, typename Fold>
std::basic_string<Char> Mapped(std::basic_string_view<Char> text, Fold fold) {
  std::basic_string<Char> out(text);
  for (Char& c : out) c = fold(c);
  return out;
}

template <typename Char, typename Fold>
bool EqualFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b, Fold fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

constexpr char16_t (*kAsciiUpper16)(char16_t) = AsciiUpper;
constexpr char (*kAsciiUpper8)(char) = AsciiUpper;

}  // namespace

std::u16string ToAsciiUpper(std::u16string_view text) { return Mapped(text, kAsciiUpper16); }
std::string ToAsciiUpper(std::string_view text) { return Mapped(text, kAsciiUpper8); }
std::u16string ToAsciiLower(std::u16string_view text) { return Mapped(text, AsciiLower); }
std::u16string ToNameUpper(std::u16string_view text) { return Mapped(text, NameUpper); }

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
  return EqualFolded(a, b, kAsciiUpper16);
}
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return EqualFolded(a, b, kAsciiUpper8);
}
bool EqualsIgnoreLatin1Case(std::u16string_view a, std::u16string_view b) {
  return EqualFolded(a, b, Latin1Upper);
}
bool EqualsIgnoreNameCase(std::u16string_view a, std::u16string_view b) {
  return EqualFolded(a, b, NameUpper);
}

bool StartsWithIgnoreAsciiCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace qb
