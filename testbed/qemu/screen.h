#pragma once

// The 80 x 25 text screen as the guest left it in video memory at B8000h:
// one character byte and one attribute byte per cell, row after row.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::bootharness {

class ScreenText {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  static constexpr std::uint32_t kAddress = 0xB8000;
  static constexpr std::uint32_t kBytes = kColumns * kRows * 2;

  // `memory` holds kBytes bytes read from kAddress.
  explicit ScreenText(std::span<const std::uint8_t> memory);

  // One row's characters with trailing blanks removed.
  std::string Row(int row) const;
  // The rows with trailing blanks removed, joined by '\n', without the empty
  // rows at the bottom.
  std::string Text() const;
  // All 2,000 characters row after row, so that a message the teletype
  // wrapped onto the next row is found in one piece.
  std::string Flat() const;
  // Occurrences of `text` in Flat().
  int Count(std::string_view text) const;
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  std::uint8_t Character(int row, int column) const;
  std::uint8_t Attribute(int row, int column) const;

 private:
  std::vector<std::uint8_t> cells_;
};

}  // namespace qb::bootharness
