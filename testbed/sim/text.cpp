/*
 * Matches names against wildcards, resolves Windows paths into a drive and components, and turns
 * bytes into hex and back. WildcardMatch leaves all but the match-all patterns to a recursive
 * matcher. ParseWindowsPath picks a starting folder, then applies the path part by part; it calls
 * itself on the current directory with an empty one, so it never goes more than one level deep.
 * Both parsers write their output only on success.
 */
#include "text.h"

namespace qb::sim {

namespace {

bool Match(const char16_t* p, const char16_t* pe, const char16_t* n, const char16_t* ne) {
  while (p != pe) {
    if (*p == u'*') {
      ++p;
      if (p == pe) return true;
      // Tries the rest of the pattern on every suffix of the name. The empty suffix at ne counts
      // too: "a*." matches "a" only through it.
      for (const char16_t* s = n; s <= ne; ++s) {
        if (Match(p, pe, s, ne)) return true;
      }
      return false;
    }
    if (n == ne) {
      // A trailing ".*" or "." also matches a name that has no dot left.
      if (*p == u'.') {
        // Only stars may follow the dot: "readme.*" matches "readme", while "readme.t*" stops at
        // the t and fails.
        const char16_t* rest = p + 1;
        while (rest != pe && *rest == u'*') ++rest;
        if (rest == pe) return true;
      }
      return false;
    }
    if (*p != u'?' && NameUpper(*p) != NameUpper(*n)) return false;
    ++p;
    ++n;
  }
  return n == ne;
}

}  // namespace

bool WildcardMatch(const std::u16string& pattern, const std::u16string& name) {
  if (pattern == u"*.*" || pattern == u"*") return true;
  return Match(pattern.data(), pattern.data() + pattern.size(), name.data(),
               name.data() + name.size());
}

std::u16string WindowsPath::ToString() const {
  std::u16string s;
  s.push_back(drive);
  s += u":\\";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) s.push_back(u'\\');
    s += components[i];
  }
  return s;
}

bool IsValidName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'<': case u'>': case u':': case u'"': case u'/': case u'\\':
      case u'|': case u'?': case u'*':
        return false;
      default:
        break;
    }
  }
  return true;
}

WinError ParseWindowsPath(const std::u16string& input, const std::u16string& cwd,
                          WindowsPath* out) {
  std::u16string path = input;
  for (auto& c : path) {
    if (c == u'/') c = u'\\';
  }
  if (path.empty()) return kErrorPathNotFound;
  // Tested after the slashes are turned, so "//server" is refused as well.
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') return kErrorPathNotFound;

  WindowsPath result;
  std::u16string rest;
  if (path.size() >= 2 && path[1] == u':') {
    char16_t d = NameUpper(path[0]);
    if (d < u'A' || d > u'Z') return kErrorInvalidName;
    result.drive = d;
    rest = path.substr(2);
    if (rest.empty() || rest[0] != u'\\') {
      // Drive-relative ("C:name"): relative to the current directory when it
      // is on that drive, else to the drive's root.
      WindowsPath base;
      // With C:\A as current directory, "C:b" gives C:\A\b and "D:b" gives D:\b. An unusable
      // current directory is no error here, as the drive is known.
      if (!cwd.empty() && ParseWindowsPath(cwd, u"", &base) == kErrorSuccess &&
          base.drive == d) {
        result.components = base.components;
      }
    }
  } else {
    WindowsPath base;
    // Without a drive letter even "\x" needs the current directory, to supply the drive.
    WinError e = cwd.empty() ? kErrorPathNotFound : ParseWindowsPath(cwd, u"", &base);
    if (e != kErrorSuccess) return e;
    result.drive = base.drive;
    if (path[0] != u'\\') result.components = base.components;
    rest = path;
  }

  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(u'\\', start);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // At the root ".." has no effect, so C:\.. stays C:\.
      if (!result.components.empty()) result.components.pop_back();
      continue;
    }
    // Windows drops trailing blanks and dots of a component.
    while (!part.empty() && (part.back() == u' ' || part.back() == u'.')) part.pop_back();
    // A part of dots and blanks alone vanishes: C:\a\...\b becomes C:\a\b.
    if (part.empty()) continue;
    if (!IsValidName(part)) return kErrorInvalidName;
    result.components.push_back(part);
  }
  *out = std::move(result);
  return kErrorSuccess;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* bytes) {
  // Each byte takes two digits, so an odd length fails, while empty text gives an empty vector.
  if (text.size() % 2) return false;
  std::vector<std::uint8_t> out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The high digit comes first, as HexBytes writes it: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  *bytes = std::move(out);
  return true;
}

}  // namespace qb::sim
