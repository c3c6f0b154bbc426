#include "qb/codepage.h"

#include <climits>

#include "win32.h"

namespace qb {
namespace {

// Code pages for which Windows accepts no conversion flags.
bool TakesNoFlags(unsigned codePage) {
  return codePage == 42 || (codePage >= 50220 && codePage <= 50229) ||
         (codePage >= 57002 && codePage <= 57011) || codePage == 65000;
}

// Code pages for which WideCharToMultiByte takes no default character.
bool TakesNoDefaultChar(unsigned codePage) {
  return TakesNoFlags(codePage) || codePage == 54936 || codePage == kCodePageUtf8;
}

bool HasUnpairedSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool MultiByteToUtf16(unsigned codePage, std::string_view bytes, std::u16string& out) {
  if (!IsValidCodePage(codePage)) return false;
  if (bytes.empty()) {
    // The call itself refuses an empty input.
    out.clear();
    return true;
  }
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const DWORD flags = TakesNoFlags(codePage) ? 0 : MB_ERR_INVALID_CHARS;
  const int length = static_cast<int>(bytes.size());
  // A first call with no buffer answers the length needed; 0 means the bytes
  // are not valid text in the code page.
  const int needed = MultiByteToWideChar(codePage, flags, bytes.data(), length,
                                         /*lpWideCharStr=*/nullptr, /*cchWideChar=*/0);
  if (needed <= 0) return false;
  std::u16string result(static_cast<std::size_t>(needed), u'\0');
  const int written = MultiByteToWideChar(codePage, flags, bytes.data(), length,
                                          reinterpret_cast<wchar_t*>(result.data()), needed);
  if (written <= 0) return false;
  result.resize(static_cast<std::size_t>(written));
  out = std::move(result);
  return true;
}

bool Utf16ToMultiByte(unsigned codePage, std::u16string_view text, std::string& out,
                      char defaultChar, bool* usedDefault) {
  if (!IsValidCodePage(codePage)) return false;
  if (text.empty()) {
    out.clear();
    if (usedDefault) *usedDefault = false;
    return true;
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const bool plain = TakesNoDefaultChar(codePage);
  // No best-fit look-alikes: what the code page lacks becomes the default.
  const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
  // DBCS code pages read a two-byte default when its first byte is a lead
  // byte, so the character goes in a terminated pair.
  const char defaultPair[2] = {defaultChar, '\0'};
  const char* defaultArg = plain ? nullptr : defaultPair;
  BOOL defaulted = FALSE;
  BOOL* defaultedArg = plain ? nullptr : &defaulted;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(codePage, flags, wide, length, /*lpMultiByteStr=*/nullptr,
                                         /*cbMultiByte=*/0, defaultArg, defaultedArg);
  if (needed <= 0) return false;
  std::string result(static_cast<std::size_t>(needed), '\0');
  const int written = WideCharToMultiByte(codePage, flags, wide, length, result.data(), needed,
                                          defaultArg, defaultedArg);
  if (written <= 0) return false;
  result.resize(static_cast<std::size_t>(written));
  out = std::move(result);
  if (usedDefault) *usedDefault = plain ? HasUnpairedSurrogate(text) : defaulted != FALSE;
  return true;
}

}  // namespace qb
