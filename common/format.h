// printf-style formatting into UTF-16 or 8-bit text, with typed arguments.
//
//   qb::WidePath path;
//   qb::Format(path, u"%s\\unins%03d.exe", folder, n);
//
// Conversions: %d %i %u %x %X %o %c %C %s %S %%, with the flags "-+ 0#", a
// width, a precision (".2d" gives at least two digits, ".5s" at most five
// characters) and the length prefixes h, hh, l, ll, I32, I64 and w. Integers
// are formatted at the width the conversion names, as the Windows runtime
// would read them: 32 bits for %d, %u, %x, %ld and %lu, 64 bits for %I64d,
// %I64u and %lld, so %u with -1 gives 4294967295.
//
// %s (and %S) takes the argument's own width: narrow text (const char*,
// std::string, a NarrowString) or wide text (const char16_t*,
// std::u16string, a WideString). Text of the other width is carried over
// for ASCII only; any other code unit becomes '?'. Convert explicitly
// (qb/codepage.h, base/utf.h) when the text may hold more than ASCII.
//
// Arguments that do not fit their conversion never crash: a missing one is
// shown as the conversion itself ("%s"), a number for %s is shown in
// decimal, text for %d is shown as text, and an unknown conversion is copied
// as it stands; each of these sets `mismatch`. Arguments beyond those the
// pattern uses are ignored, as printf does.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/fixed_string.h"

namespace qb {

class FormatArg {
 public:
  enum class Kind : std::uint8_t { kSigned, kUnsigned, kNarrowText, kWideText };

  template <std::integral T>
  constexpr FormatArg(T value) noexcept {  // NOLINT: implicit by design
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = static_cast<std::int64_t>(value);
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = static_cast<std::uint64_t>(value);
    }
  }
  FormatArg(const char* text) noexcept;
  FormatArg(const char16_t* text) noexcept;
  constexpr FormatArg(std::string_view text) noexcept
      : kind_(Kind::kNarrowText), text_(text.data()), length_(text.size()) {}
  constexpr FormatArg(std::u16string_view text) noexcept
      : kind_(Kind::kWideText), text_(text.data()), length_(text.size()) {}
  FormatArg(const std::string& text) noexcept : FormatArg(std::string_view(text)) {}
  FormatArg(const std::u16string& text) noexcept : FormatArg(std::u16string_view(text)) {}
  template <typename Char, std::size_t N>
  constexpr FormatArg(const FixedString<Char, N>& text) noexcept : FormatArg(text.view()) {}

  // Pointers other than to text are refused at compile time.
  template <typename T>
    requires(!std::same_as<std::remove_cv_t<T>, char> &&
             !std::same_as<std::remove_cv_t<T>, char16_t>)
  FormatArg(T*) = delete;
  FormatArg(char* text) noexcept : FormatArg(static_cast<const char*>(text)) {}
  FormatArg(char16_t* text) noexcept : FormatArg(static_cast<const char16_t*>(text)) {}

  Kind kind() const noexcept { return kind_; }
  std::int64_t signed_value() const noexcept { return signed_; }
  std::uint64_t unsigned_value() const noexcept { return unsigned_; }
  std::string_view narrow_text() const noexcept {
    return {static_cast<const char*>(text_), length_};
  }
  std::u16string_view wide_text() const noexcept {
    return {static_cast<const char16_t*>(text_), length_};
  }

 private:
  Kind kind_ = Kind::kSigned;
  union {
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_;
  };
  const void* text_ = nullptr;
  std::size_t length_ = 0;
};

struct FormatResult {
  bool truncated = false;  // the output was cut at the destination's limit
  bool mismatch = false;   // an argument was missing or did not fit its conversion
  bool ok() const noexcept { return !truncated && !mismatch; }
};

namespace format_detail {
// Appends to buffer[length...], never beyond capacity - 1 code units, and
// keeps the text terminated.
FormatResult FormatInto(char16_t* buffer, std::size_t capacity, std::size_t& length,
                        std::u16string_view pattern, std::span<const FormatArg> args);
FormatResult FormatInto(char* buffer, std::size_t capacity, std::size_t& length,
                        std::string_view pattern, std::span<const FormatArg> args);
FormatResult FormatInto(std::u16string& out, std::u16string_view pattern,
                        std::span<const FormatArg> args);
FormatResult FormatInto(std::string& out, std::string_view pattern,
                        std::span<const FormatArg> args);

template <typename Char, std::size_t N, typename... Args>
FormatResult AppendTo(FixedString<Char, N>& out, std::basic_string_view<Char> pattern,
                      const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::size_t length = out.size();
  const FormatResult result = FormatInto(out.data(), N, length, pattern, list);
  out.SetLength(length);
  return result;
}
}  // namespace format_detail

// Replaces the buffer's text with the formatted text, cut at its capacity.
template <std::size_t N, typename... Args>
FormatResult Format(WideString<N>& out, std::u16string_view pattern, const Args&... args) {
  out.Clear();
  return format_detail::AppendTo<char16_t>(out, pattern, args...);
}
template <std::size_t N, typename... Args>
FormatResult Format(NarrowString<N>& out, std::string_view pattern, const Args&... args) {
  out.Clear();
  return format_detail::AppendTo<char>(out, pattern, args...);
}

// Adds the formatted text after the buffer's text, cut at its capacity.
template <std::size_t N, typename... Args>
FormatResult AppendFormat(WideString<N>& out, std::u16string_view pattern,
                          const Args&... args) {
  return format_detail::AppendTo<char16_t>(out, pattern, args...);
}
template <std::size_t N, typename... Args>
FormatResult AppendFormat(NarrowString<N>& out, std::string_view pattern,
                          const Args&... args) {
  return format_detail::AppendTo<char>(out, pattern, args...);
}

// Unlimited forms, for diagnostics whose length the design does not fix.
template <typename... Args>
std::u16string FormatString(std::u16string_view pattern, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::u16string out;
  format_detail::FormatInto(out, pattern, list);
  return out;
}
template <typename... Args>
std::string FormatString(std::string_view pattern, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::string out;
  format_detail::FormatInto(out, pattern, list);
  return out;
}

}  // namespace qb
