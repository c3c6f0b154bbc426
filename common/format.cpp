/*
 * Expands printf-style patterns from typed arguments into a caller's buffer or a growing string.
 * An entry point wraps the destination in an Out and hands it to a Formatter, which copies plain
 * text, has each '%' sequence parsed into a Field, and converts the next argument by that Field.
 * Every code unit leaves through Out::Put, so the capacity limit and the record of a cut sit in
 * one place. Conversion relies on the kind stored in the argument, not on the letter in the
 * pattern, so a wrong pattern sets `mismatch` instead of misreading memory.
 */
#include "common/format.h"

#include <algorithm>
#include <cstring>

namespace qb {

// A null pointer prints as "(null)"; the check must come first because a string_view cannot be
// built from null.
FormatArg::FormatArg(const char* text) noexcept
    : FormatArg(text ? std::string_view(text) : std::string_view("(null)")) {}

FormatArg::FormatArg(const char16_t* text) noexcept
    : FormatArg(text ? std::u16string_view(text) : std::u16string_view(u"(null)")) {}

namespace {

// Widths and precisions come from our own patterns and string tables; the
// clamp only keeps a mistyped one from asking for megabytes of blanks.
constexpr int kMaxFieldWidth = 4096;

// Where the text goes: a caller's buffer, cut at its capacity, or a string
// that grows. One class for both, so that the formatter below is compiled
// once for each character width and not once more for each destination.
template <typename Char>
class Out {
 public:
  // `capacity` must be at least 1, or `capacity - 1` wraps round; Bounded checks this. The last
  // element is kept for the terminator. `length` is the caller's own counter and advances as text
  // is put, so the caller sees the final length without a return value.
  Out(Char* buffer, std::size_t capacity, std::size_t& length)
      : buffer_(buffer), limit_(capacity - 1), length_(&length) {
    *length_ = std::min(*length_, limit_);
  }
  explicit Out(std::basic_string<Char>& string) : string_(&string) {}
  // The terminator is written once, at the end of the Out's life, so the buffer counts as
  // terminated only after that.
  ~Out() {
    if (buffer_) buffer_[*length_] = Char();
  }
  // A copy would share the length but keep its own `cut_`, so a cut seen by one would be missed by
  // the other.
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // `cut_` is set only by a unit that finds no room, so text that fills the buffer exactly is not
  // reported as truncated. A string destination never becomes full.
  void Put(Char c) {
    if (string_) {
      string_->push_back(c);
    } else if (*length_ < limit_) {
      buffer_[(*length_)++] = c;
    } else {
      cut_ = true;
    }
  }
  bool full() const { return cut_; }

 private:
  std::basic_string<Char>* string_ = nullptr;
  Char* buffer_ = nullptr;
  std::size_t limit_ = 0;
  std::size_t* length_ = nullptr;
  bool cut_ = false;
};

struct Field {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alternate = false;
  int width = 0;
  // -1 means that no precision was given, which differs from 0: "%.0s" prints nothing, "%s" prints
  // the whole text.
  int precision = -1;
  int bits = 32;
  char conversion = 0;
};

template <typename Char>
bool IsDigit(Char c) {
  return c >= Char('0') && c <= Char('9');
}

// Parses the conversion after a '%' at pattern[pos]; pos ends after it.
// Returns false for a conversion this formatter does not know.
template <typename Char>
bool ParseField(std::basic_string_view<Char> pattern, std::size_t& pos, Field& field) {
  // Reads past the end give a zero unit, which matches no flag, digit or prefix, so the lookahead
  // below needs no bounds checks.
  const auto at = [&](std::size_t i) -> Char { return i < pattern.size() ? pattern[i] : Char(); };
  for (;; ++pos) {
    const Char c = at(pos);
    if (c == Char('-')) field.left = true;
    else if (c == Char('+')) field.plus = true;
    else if (c == Char(' ')) field.space = true;
    else if (c == Char('0')) field.zero = true;
    else if (c == Char('#')) field.alternate = true;
    else break;
  }
  while (IsDigit(at(pos))) {
    // Clamping at every digit also keeps the multiplication in range: "99999" goes 9, 99, 999,
    // 4096, 4096, and the product never exceeds 40969.
    field.width = std::min(kMaxFieldWidth, field.width * 10 + int(at(pos) - Char('0')));
    ++pos;
  }
  if (at(pos) == Char('.')) {
    ++pos;
    field.precision = 0;
    while (IsDigit(at(pos))) {
      field.precision = std::min(kMaxFieldWidth, field.precision * 10 + int(at(pos) - Char('0')));
      ++pos;
    }
  }
  const Char first = at(pos);
  if (first == Char('h')) {
    ++pos;
    field.bits = 16;
    if (at(pos) == Char('h')) {
      ++pos;
      field.bits = 8;
    }
  } else if (first == Char('l')) {
    // A single 'l' leaves 32 bits, since long has that width on Windows; only "ll" selects 64.
    ++pos;
    if (at(pos) == Char('l')) {
      ++pos;
      field.bits = 64;
    }
  } else if (first == Char('w')) {
    ++pos;
  } else if (first == Char('I')) {
    if (at(pos + 1) == Char('6') && at(pos + 2) == Char('4')) {
      field.bits = 64;
    } else if (!(at(pos + 1) == Char('3') && at(pos + 2) == Char('2'))) {
      return false;
    }
    pos += 3;
  }
  const Char c = at(pos);
  if (pos >= pattern.size()) return false;
  switch (c) {
    case Char('d'): case Char('i'): case Char('u'): case Char('x'): case Char('X'):
    case Char('o'): case Char('c'): case Char('C'): case Char('s'): case Char('S'):
      field.conversion = static_cast<char>(c);
      ++pos;
      return true;
    default:
      return false;
  }
}

template <typename Char>
class Formatter {
 public:
  explicit Formatter(Out<Char>& out) : out_(out) {}

  FormatResult Run(std::basic_string_view<Char> pattern, std::span<const FormatArg> args) {
    std::size_t next = 0;
    std::size_t pos = 0;
    // Stops at the first unit that did not fit, as nothing later could be stored.
    while (pos < pattern.size() && !out_.full()) {
      const Char c = pattern[pos];
      if (c != Char('%')) {
        out_.Put(c);
        ++pos;
        continue;
      }
      const std::size_t start = pos++;
      if (pos < pattern.size() && pattern[pos] == Char('%')) {
        out_.Put(Char('%'));
        ++pos;
        continue;
      }
      Field field;
      if (!ParseField(pattern, pos, field)) {
        // Unknown: copy the '%' and carry on with what follows it.
        result_.mismatch = true;
        out_.Put(Char('%'));
        // Steps back to just after the '%', so the flags and digits already parsed come out as
        // plain text: "%5q" prints "%5q" and uses up no argument.
        pos = start + 1;
        continue;
      }
      if (next >= args.size()) {
        result_.mismatch = true;
        for (std::size_t i = start; i < pos; ++i) out_.Put(pattern[i]);
        continue;
      }
      Convert(field, args[next++]);
    }
    result_.truncated = out_.full();
    return result_;
  }

 private:
  static bool IsText(const FormatArg& arg) {
    return arg.kind() == FormatArg::Kind::kNarrowText || arg.kind() == FormatArg::Kind::kWideText;
  }

  void Convert(const Field& field, const FormatArg& arg) {
    switch (field.conversion) {
      case 's': case 'S':
        if (IsText(arg)) {
          Text(field, arg);
        } else {
          result_.mismatch = true;
          // A fresh Field drops the pattern's width and precision, and 64 bits keep a large value
          // whole: 5000000000 would lose its upper half at the default 32.
          Field decimal;
          decimal.bits = 64;
          decimal.conversion = arg.kind() == FormatArg::Kind::kSigned ? 'd' : 'u';
          Integer(decimal, arg);
        }
        return;
      case 'c': case 'C':
        if (IsText(arg)) {
          result_.mismatch = true;
          Text(Field{}, arg);
        } else {
          Character(field, arg);
        }
        return;
      default:
        if (IsText(arg)) {
          result_.mismatch = true;
          Text(Field{}, arg);
        } else {
          Integer(field, arg);
        }
        return;
    }
  }

  void Pad(int count, Char fill) {
    for (int i = 0; i < count; ++i) out_.Put(fill);
  }

  // Text of the other width keeps its ASCII; the rest has no meaning
  // without a code page, so it becomes '?'.
  static Char Carry(char c) {
    // char may be signed, and a negative byte would then pass the test below 0x80.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 ? Char(u) : Char('?');
  }
  static Char Carry(char16_t c) { return c < 0x80 ? Char(c) : Char('?'); }

  // Precision cuts the text before the width pads it, both counted in code units: "%6.3s" with
  // "abcdef" gives three blanks and "abc". The '0' flag has no effect here; text is padded with
  // blanks.
  template <typename From>
  void Units(const Field& field, std::basic_string_view<From> text) {
    std::size_t n = text.size();
    if (field.precision >= 0) n = std::min(n, static_cast<std::size_t>(field.precision));
    const int padding = field.width > static_cast<int>(n) ? field.width - static_cast<int>(n) : 0;
    if (!field.left) Pad(padding, Char(' '));
    for (std::size_t i = 0; i < n; ++i) {
      if constexpr (std::is_same_v<From, Char>) {
        out_.Put(text[i]);
      } else {
        out_.Put(Carry(text[i]));
      }
    }
    if (field.left) Pad(padding, Char(' '));
  }

  void Text(const Field& field, const FormatArg& arg) {
    if (arg.kind() == FormatArg::Kind::kNarrowText) {
      Units(field, arg.narrow_text());
    } else {
      Units(field, arg.wide_text());
    }
  }

  void Character(const Field& field, const FormatArg& arg) {
    const std::uint64_t raw = arg.kind() == FormatArg::Kind::kSigned
                                  ? static_cast<std::uint64_t>(arg.signed_value())
                                  : arg.unsigned_value();
    const Char c = static_cast<Char>(raw);
    Field text = field;
    // A precision has no meaning for one character, and ".0" would otherwise make Units drop it.
    text.precision = -1;
    Units(text, std::basic_string_view<Char>(&c, 1));
  }

  void Integer(const Field& field, const FormatArg& arg) {
    const std::uint64_t raw = arg.kind() == FormatArg::Kind::kSigned
                                  ? static_cast<std::uint64_t>(arg.signed_value())
                                  : arg.unsigned_value();
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. The mask cuts the
    // argument to the conversion's width before its sign is judged: "%hhd" with 200 keeps 0xC8,
    // finds bit 7 set and prints -56.
    const std::uint64_t mask = field.bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << field.bits) - 1;
    std::uint64_t magnitude = raw & mask;
    const bool isSigned = field.conversion == 'd' || field.conversion == 'i';
    char sign = 0;
    if (isSigned) {
      const std::uint64_t signBit = std::uint64_t{1} << (field.bits - 1);
      if (magnitude & signBit) {
        sign = '-';
        magnitude = ((~magnitude) & mask) + 1;  // two's complement, exact for the minimum too
      } else if (field.plus) {
        sign = '+';
      } else if (field.space) {
        sign = ' ';
      }
    }
    unsigned base = 10;
    const char* digitSet = "0123456789abcdef";
    if (field.conversion == 'x' || field.conversion == 'X') base = 16;
    if (field.conversion == 'X') digitSet = "0123456789ABCDEF";
    if (field.conversion == 'o') base = 8;

    char digits[64];
    int count = 0;
    // Digits are collected lowest first and printed backwards below. Zero yields none here; its
    // single '0' comes from the default minimum of 1. The longest case, 64 bits in octal, takes 22
    // digits.
    for (std::uint64_t v = magnitude; v != 0; v /= base) digits[count++] = digitSet[v % base];
    // The C rule: precision 0 and value 0 give no digits at all.
    const int minimum = field.precision >= 0 ? field.precision : 1;
    const int zeros = minimum > count ? minimum - count : 0;

    char prefix[3];
    int prefixLength = 0;
    if (sign) prefix[prefixLength++] = sign;
    if (field.alternate && magnitude != 0 && base == 16) {
      prefix[prefixLength++] = '0';
      prefix[prefixLength++] = field.conversion;
    }
    int leadingZeros = zeros;
    // Octal's '#' asks for a leading zero, not a prefix, so one is added only where precision has
    // not supplied it: 8 gives "010", while 0 stays "0".
    if (field.alternate && base == 8 && leadingZeros == 0) leadingZeros = 1;

    const int body = prefixLength + leadingZeros + count;
    int padding = field.width > body ? field.width - body : 0;
    // Zero padding is turned into leading zeros so that it lands between sign and digits: "%06d"
    // with -42 gives "-00042". A '-' flag or a precision cancels it, so "%06.3d" with 42 gives
    // three blanks and "042".
    if (field.zero && !field.left && field.precision < 0) {
      leadingZeros += padding;
      padding = 0;
    }
    if (!field.left) Pad(padding, Char(' '));
    for (int i = 0; i < prefixLength; ++i) out_.Put(Char(prefix[i]));
    Pad(leadingZeros, Char('0'));
    for (int i = count - 1; i >= 0; --i) out_.Put(Char(digits[i]));
    if (field.left) Pad(padding, Char(' '));
  }

  Out<Char>& out_;
  FormatResult result_;
};

template <typename Char>
FormatResult Bounded(Char* buffer, std::size_t capacity, std::size_t& length,
                     std::basic_string_view<Char> pattern, std::span<const FormatArg> args) {
  // With no element even for the terminator, nothing is written and `length` stays as it was; any
  // non-empty pattern counts as truncated.
  if (capacity == 0) return FormatResult{!pattern.empty(), false};
  Out<Char> out(buffer, capacity, length);
  return Formatter<Char>(out).Run(pattern, args);
}

// Appends to what the string already holds. The pattern and text arguments must not point into
// that string, because growth can move its storage while they are still being read.
template <typename Char>
FormatResult Unbounded(std::basic_string<Char>& string, std::basic_string_view<Char> pattern,
                       std::span<const FormatArg> args) {
  Out<Char> out(string);
  return Formatter<Char>(out).Run(pattern, args);
}

}  // namespace

namespace format_detail {

FormatResult FormatInto(char16_t* buffer, std::size_t capacity, std::size_t& length,
                        std::u16string_view pattern, std::span<const FormatArg> args) {
  return Bounded(buffer, capacity, length, pattern, args);
}

FormatResult FormatInto(char* buffer, std::size_t capacity, std::size_t& length,
                        std::string_view pattern, std::span<const FormatArg> args) {
  return Bounded(buffer, capacity, length, pattern, args);
}

FormatResult FormatInto(std::u16string& out, std::u16string_view pattern,
                        std::span<const FormatArg> args) {
  return Unbounded(out, pattern, args);
}

FormatResult FormatInto(std::string& out, std::string_view pattern,
                        std::span<const FormatArg> args) {
  return Unbounded(out, pattern, args);
}

}  // namespace format_detail
}  // namespace qb
