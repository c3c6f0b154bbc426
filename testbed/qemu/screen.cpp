/*
 * Keeps its own copy of a text screen dump and turns it into strings that tests can compare or
 * search. The cell lookups carry everything else: Row trims one line, Text joins the trimmed rows,
 * and Flat keeps each cell so that Count can match across row ends.
 */
#include "testbed/qemu/screen.h"

#include <stdexcept>

namespace qb::bootharness {

ScreenText::ScreenText(std::span<const std::uint8_t> memory) : cells_(memory.begin(), memory.end()) {
  if (cells_.size() != kBytes) {
    throw std::invalid_argument("ScreenText: expected " + std::to_string(kBytes) + " bytes, got " +
                                std::to_string(cells_.size()));
  }
}

// Two bytes per cell: row 2, column 75 is cell 235, with its character at byte 470 and its
// attribute at 471.
std::uint8_t ScreenText::Character(int row, int column) const {
  return cells_.at(static_cast<std::size_t>((row * kColumns + column) * 2));
}

std::uint8_t ScreenText::Attribute(int row, int column) const {
  return cells_.at(static_cast<std::size_t>((row * kColumns + column) * 2 + 1));
}

std::string ScreenText::Row(int row) const {
  std::string text;
  for (int column = 0; column < kColumns; ++column) {
    text.push_back(static_cast<char>(Character(row, column)));
  }
  // Cleared cells hold a blank or, in never-written memory, a zero.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

std::string ScreenText::Text() const {
  std::string text;
  // On a blank screen this falls to -1, and the result is an empty string.
  int last = kRows - 1;
  while (last >= 0 && Row(last).empty()) {
    --last;
  }
  for (int row = 0; row <= last; ++row) {
    text += Row(row);
    if (row < last) {
      text += '\n';
    }
  }
  return text;
}

std::string ScreenText::Flat() const {
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      text.push_back(static_cast<char>(Character(row, column)));
    }
  }
  return text;
}

int ScreenText::Count(std::string_view needle) const {
  // An empty needle would match without moving on, and the loop below would not end.
  if (needle.empty()) {
    return 0;
  }
  const std::string flat = Flat();
  int count = 0;
  for (std::size_t at = flat.find(needle); at != std::string::npos;
       at = flat.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace qb::bootharness
