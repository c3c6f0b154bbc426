// Conversion between UTF-16 and Windows code pages: the ANSI code pages the
// programs meet (1252, 932, 936, 949, 950) and 437, the BIOS text console's.
// Shaped like MultiByteToWideChar and WideCharToMultiByte; the Win32 build
// passes any code page on to Windows, the host build converts with the C
// library's tables.
#pragma once

#include <string>
#include <string_view>

namespace qb {

inline constexpr unsigned kCodePageUsOem = 437;
inline constexpr unsigned kCodePageJapanese = 932;
inline constexpr unsigned kCodePageSimplifiedChinese = 936;
inline constexpr unsigned kCodePageKorean = 949;
inline constexpr unsigned kCodePageTraditionalChinese = 950;
inline constexpr unsigned kCodePageWestern = 1252;
inline constexpr unsigned kCodePageUtf8 = 65001;

// 8-bit text in codePage to UTF-16. Returns false, leaving out untouched,
// when the code page is unavailable or the bytes are not text in it (an
// undefined byte, a lead byte without its trail byte), as the Windows call
// does when asked to refuse invalid characters.
bool MultiByteToUtf16(unsigned codePage, std::string_view bytes, std::u16string& out);

// UTF-16 to codePage. A character the code page lacks, and an unpaired
// surrogate, becomes defaultChar (never a look-alike "best fit" character:
// a look-alike of "\" or ":" would change what a path means), and
// usedDefault, when given, says whether that happened. For UTF-8 such a
// surrogate becomes U+FFFD instead, as Windows writes it. Returns false,
// leaving out and usedDefault untouched, when the code page is unavailable.
bool Utf16ToMultiByte(unsigned codePage, std::u16string_view text, std::string& out,
                      char defaultChar = '?', bool* usedDefault = nullptr);

}  // namespace qb
