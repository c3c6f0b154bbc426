#include "text.h"

namespace qb::sim {

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    int extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else { out.push_back(0xFFFD); ++i; continue; }
    bool bad = false;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        bad = true;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (bad) { out.push_back(0xFFFD); ++i; continue; }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

char16_t UpperChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  return c;
}

std::u16string Upper(const std::u16string& text) {
  std::u16string out = text;
  for (auto& c : out) c = UpperChar(c);
  return out;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  }
  return true;
}

namespace {

bool Match(const char16_t* p, const char16_t* pe, const char16_t* n, const char16_t* ne) {
  while (p != pe) {
    if (*p == u'*') {
      ++p;
      if (p == pe) return true;
      for (const char16_t* s = n; s <= ne; ++s) {
        if (Match(p, pe, s, ne)) return true;
      }
      return false;
    }
    if (n == ne) {
      // A trailing ".*" or "." also matches a name that has no dot left.
      if (*p == u'.') {
        const char16_t* rest = p + 1;
        while (rest != pe && *rest == u'*') ++rest;
        if (rest == pe) return true;
      }
      return false;
    }
    if (*p != u'?' && UpperChar(*p) != UpperChar(*n)) return false;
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
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') return kErrorPathNotFound;

  WindowsPath result;
  std::u16string rest;
  if (path.size() >= 2 && path[1] == u':') {
    char16_t d = UpperChar(path[0]);
    if (d < u'A' || d > u'Z') return kErrorInvalidName;
    result.drive = d;
    rest = path.substr(2);
    if (rest.empty() || rest[0] != u'\\') {
      // Drive-relative ("C:name"): relative to the current directory when it
      // is on that drive, else to the drive's root.
      WindowsPath base;
      if (!cwd.empty() && ParseWindowsPath(cwd, u"", &base) == kErrorSuccess &&
          base.drive == d) {
        result.components = base.components;
      }
    }
  } else {
    WindowsPath base;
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
      if (!result.components.empty()) result.components.pop_back();
      continue;
    }
    // Windows drops trailing blanks and dots of a component.
    while (!part.empty() && (part.back() == u' ' || part.back() == u'.')) part.pop_back();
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
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  *bytes = std::move(out);
  return true;
}

}  // namespace qb::sim
