// Fixed-capacity text buffers: the 256- and 260-element buffers of the
// Windows-side design (255 or 259 characters of text plus the terminator),
// in UTF-16 and in 8-bit form. They never write past their storage; every
// operation that can cut says so in its result, and the text is always
// zero-terminated so it can go straight to a Windows call.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

// Capacities in elements, terminator included.
inline constexpr std::size_t kTextCapacity = 256;
inline constexpr std::size_t kPathCapacity = 260;

template <typename Char, std::size_t Capacity>
class FixedString {
  static_assert(Capacity >= 1, "room for the terminator is needed");

 public:
  using value_type = Char;
  using View = std::basic_string_view<Char>;

  static constexpr std::size_t kCapacity = Capacity;
  static constexpr std::size_t kMaxLength = Capacity - 1;

  constexpr FixedString() noexcept { chars_[0] = Char(); }

  // Keeps the first kMaxLength code units; use Assign to learn whether
  // anything was cut.
  explicit constexpr FixedString(View text) noexcept { Assign(text); }

  // Returns false when the text was cut to kMaxLength code units.
  constexpr bool Assign(View text) noexcept {
    length_ = 0;
    return Append(text);
  }

  // Appends what fits; returns false when something was left out.
  constexpr bool Append(View text) noexcept {
    const std::size_t room = kMaxLength - length_;
    const std::size_t n = std::min(room, text.size());
    std::copy_n(text.data(), n, chars_.data() + length_);
    length_ += n;
    chars_[length_] = Char();
    return n == text.size();
  }

  constexpr bool Append(Char c) noexcept { return Append(View(&c, 1)); }

  constexpr void Clear() noexcept { SetLength(0); }

  // Shortens the text; a length beyond the current one is ignored.
  constexpr void Truncate(std::size_t length) noexcept {
    if (length < length_) SetLength(length);
  }

  constexpr View view() const noexcept { return View(chars_.data(), length_); }
  constexpr operator View() const noexcept { return view(); }
  constexpr const Char* c_str() const noexcept { return chars_.data(); }
  std::basic_string<Char> str() const { return std::basic_string<Char>(view()); }
  constexpr std::size_t size() const noexcept { return length_; }
  constexpr bool empty() const noexcept { return length_ == 0; }

  // For code that fills the storage itself (a Windows call, the formatter):
  // write at most kCapacity elements to data(), then call SetLength with the
  // number of code units written, or SyncLength when the writer leaves a
  // terminator instead of a count.
  constexpr Char* data() noexcept { return chars_.data(); }

  // Lengths above kMaxLength are clamped.
  constexpr void SetLength(std::size_t length) noexcept {
    length_ = std::min(length, kMaxLength);
    chars_[length_] = Char();
  }

  // Takes the length from the first terminator; without one the text is cut
  // to kMaxLength.
  constexpr void SyncLength() noexcept {
    std::size_t n = 0;
    while (n < kMaxLength && chars_[n] != Char()) ++n;
    SetLength(n);
  }

  friend constexpr bool operator==(const FixedString& a, View b) noexcept {
    return a.view() == b;
  }
  friend constexpr bool operator==(const FixedString& a, const FixedString& b) noexcept {
    return a.view() == b.view();
  }

 private:
  std::array<Char, Capacity> chars_{};
  std::size_t length_ = 0;
};

template <std::size_t Capacity>
using WideString = FixedString<char16_t, Capacity>;
template <std::size_t Capacity>
using NarrowString = FixedString<char, Capacity>;

// The design's buffers: 255 characters of text, 259 characters of path.
using WideText = WideString<kTextCapacity>;
using WidePath = WideString<kPathCapacity>;
using NarrowText = NarrowString<kTextCapacity>;
using NarrowPath = NarrowString<kPathCapacity>;

}  // namespace qb
