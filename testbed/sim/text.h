// Text helpers of the simulated machine: UTF-8 (host side, state files) and
// UTF-16 (Windows side), and Windows path parsing. Names compare as Windows
// compares them (base/case.h: EqualsIgnoreNameCase, NameUpper).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/case.h"
#include "base/utf.h"
#include "qb/win_values.h"

namespace qb::sim {

// The machine's state files hold Windows names and values, which may carry
// an unpaired surrogate: it is kept, so what a program stored comes back
// unchanged.
inline std::string ToUtf8(const std::u16string& text) {
  return Utf16ToUtf8(text, UnpairedSurrogates::kKeep);
}
inline std::u16string FromUtf8(const std::string& text) {
  return Utf8ToUtf16(text, UnpairedSurrogates::kKeep);
}

// Windows wildcard match ("*", "?"), without regard to case. A pattern of
// "*.*" matches every name, and a trailing ".*" also matches a name without
// a dot, as Windows does.
bool WildcardMatch(const std::u16string& pattern, const std::u16string& name);

// An absolute Windows path split into its drive letter (upper case) and its
// components below the root.
struct WindowsPath {
  char16_t drive = 0;
  std::vector<std::u16string> components;
  std::u16string ToString() const;  // "C:\A\B", "C:\" for the root
};

// Resolves `path` (absolute, drive-relative "\x", or relative) against the
// current directory `cwd`, accepting "/" as a separator and removing "."
// and ".." components. kErrorInvalidName for names with characters Windows
// forbids, kErrorPathNotFound for UNC and device paths we do not model.
WinError ParseWindowsPath(const std::u16string& path, const std::u16string& cwd,
                          WindowsPath* out);

// A name Windows accepts for a file or folder (no <>:"/\|?* or control
// characters, not empty, not "." or "..").
bool IsValidName(const std::u16string& name);

std::string HexBytes(const std::vector<std::uint8_t>& bytes);
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* bytes);

}  // namespace qb::sim
