// Code pages on the host through the C library's iconv tables ("CP1252",
// "CP932", "CP936", "CP949", "CP950", "CP437"; 65001 is "UTF-8").
#include "qb/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace qb {
namespace {

// Windows' table for 1252 gives the five bytes that the code page leaves
// undefined the C1 control characters of the same value; iconv refuses them.
bool IsWindows1252Control(unsigned codePage, unsigned value) {
  return codePage == kCodePageWestern &&
         (value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D);
}

std::string IconvName(unsigned codePage) {
  if (codePage == kCodePageUtf8) return "UTF-8";
  return "CP" + std::to_string(codePage);
}

class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  enum class Stop { kDone, kInvalid, kIncomplete };

  // Converts as much of in[pos...] as it can, appending to out; pos ends at
  // the first byte it could not convert.
  Stop Run(const std::string& in, std::size_t& pos, std::string& out) {
    char buffer[1024];
    for (;;) {
      char* src = const_cast<char*>(in.data() + pos);
      std::size_t srcLeft = in.size() - pos;
      char* dst = buffer;
      std::size_t dstLeft = sizeof buffer;
      const std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      const int error = errno;
      pos = in.size() - srcLeft;
      out.append(buffer, sizeof buffer - dstLeft);
      if (r != static_cast<std::size_t>(-1)) {
        // Flush any shift state, then reset for the next run.
        dst = buffer;
        dstLeft = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        out.append(buffer, sizeof buffer - dstLeft);
        return Stop::kDone;
      }
      if (error == E2BIG) continue;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      return error == EINVAL ? Stop::kIncomplete : Stop::kInvalid;
    }
  }

 private:
  iconv_t cd_;
};

std::string ToLittleEndianBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

void AppendLittleEndianUnits(const std::string& bytes, std::u16string& out) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                        (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
}

}  // namespace

bool MultiByteToUtf16(unsigned codePage, std::string_view bytes, std::u16string& out) {
  Converter converter("UTF-16LE", IconvName(codePage));
  if (!converter.ok()) return false;
  std::u16string result;
  std::string run;
  const auto flush = [&]() {
    std::size_t pos = 0;
    std::string units;
    const bool done = converter.Run(run, pos, units) == Converter::Stop::kDone;
    AppendLittleEndianUnits(units, result);
    run.clear();
    return done;
  };
  for (const char c : bytes) {
    const auto value = static_cast<std::uint8_t>(c);
    if (IsWindows1252Control(codePage, value)) {
      if (!flush()) return false;
      result.push_back(static_cast<char16_t>(value));
    } else {
      run.push_back(c);
    }
  }
  if (!flush()) return false;
  out = std::move(result);
  return true;
}

bool Utf16ToMultiByte(unsigned codePage, std::u16string_view text, std::string& out,
                      char defaultChar, bool* usedDefault) {
  Converter converter(IconvName(codePage), "UTF-16LE");
  if (!converter.ok()) return false;
  const std::string replacement =
      codePage == kCodePageUtf8 ? std::string("\xEF\xBF\xBD") : std::string(1, defaultChar);
  std::string result;
  bool replaced = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // The next piece iconv may see: up to the next character that only this
    // adapter maps.
    std::size_t end = i;
    while (end < text.size() && !IsWindows1252Control(codePage, text[end])) ++end;
    const std::string bytes = ToLittleEndianBytes(text.substr(i, end - i));
    std::size_t pos = 0;
    while (converter.Run(bytes, pos, result) != Converter::Stop::kDone) {
      // pos is at the character iconv could not write: a whole surrogate
      // pair, or one code unit.
      const std::size_t unit = pos / 2;
      const std::u16string_view piece = text.substr(i);
      const bool pair = unit + 1 < end - i && piece[unit] >= 0xD800 && piece[unit] <= 0xDBFF &&
                        piece[unit + 1] >= 0xDC00 && piece[unit + 1] <= 0xDFFF;
      result += replacement;
      replaced = true;
      pos += pair ? 4 : 2;
      if (pos >= bytes.size()) break;
    }
    i = end;
    if (i < text.size()) {
      result.push_back(static_cast<char>(text[i]));
      ++i;
    }
  }
  out = std::move(result);
  if (usedDefault) *usedDefault = replaced;
  return true;
}

}  // namespace qb
