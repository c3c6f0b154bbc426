// Long names, their 8.3 aliases and the case rules of look-up.
//
// Case is folded for ASCII and Latin-1 only (U+0000..U+00FF, plus ÿ to
// U+0178); other characters compare exactly. Windows folds through its
// full upcase table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/case.h"
#include "fat/status.h"

namespace qb::fat {

// The 11 bytes of a directory entry's name field: 8 of name, 3 of
// extension, blank-padded.
using ShortName = std::array<uint8_t, 11>;

inline constexpr size_t kMaxLongNameChars = 255;

// Names compare as Windows compares them: qb::EqualsIgnoreNameCase.

// The name as it is stored: trailing dots and blanks are dropped, as the
// Win32 layer drops them; empty, "." and "..", names over 255 characters and
// names with control characters or any of " * / : < > ? \ | are refused.
Result<std::u16string> NormalizeLongName(std::u16string_view name);

// True when `name` is a legal 8.3 name as written, ignoring case: 1 to 8
// name characters, an optional dot and 1 to 3 extension characters, all of
// them legal in short names.
bool IsShortNameForm(std::u16string_view name);

struct ShortNameChoice {
  ShortName name{};
  uint8_t ntCase = 0;         // the lower-case flags of the short entry
  bool needsLongName = true;  // false: the short entry alone holds the name
};

// The alias Windows gives `longName` (already normalized): the name itself
// when it is an 8.3 name, else the basis (upper case, blanks and all dots
// but the last dropped, illegal characters as "_", name cut to 8 and
// extension to 3) with the first tail ~1, ~2, ... whose result `taken` does
// not report. The fifth and later collisions keep counting (~5, ~6...);
// Windows NT switches to a hash-based form there.
// Characters outside ASCII become "_"; Windows maps them through the OEM
// code page where it can.
Result<ShortNameChoice> ChooseShortName(std::u16string_view longName,
                                        const std::function<bool(const ShortName&)>& taken);

// "HDVAUL~1", "README.TXT"; with the lower-case flags applied when given.
// Bytes above 7Fh are shown as the Latin-1 characters of the same value;
// DOS reads them in its OEM code page.
std::u16string ShortNameText(const ShortName& name, uint8_t ntCase = 0);

// The checksum every long-name part carries of its short entry's name.
uint8_t ShortNameChecksum(const ShortName& name);

}  // namespace qb::fat
