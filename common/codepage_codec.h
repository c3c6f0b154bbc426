// The profile reader's AnsiCodec for a real code page, from the code-page
// port. Header-only, so qb_common itself needs no port: a program that
// includes this links qb_platform, as every program does.
#pragma once

#include <string>
#include <string_view>

#include "common/profile.h"
#include "qb/codepage.h"

namespace qb {

// Text that is not valid in the code page falls back to the ASCII-only
// conversion, so a damaged file still reads.
inline AnsiCodec CodePageCodec(unsigned codePage) {
  const AnsiCodec ascii = AsciiOnlyCodec();
  return {
      [codePage, ascii](std::string_view text) {
        std::u16string wide;
        return MultiByteToUtf16(codePage, text, wide) ? wide : ascii.toWide(text);
      },
      [codePage, ascii](std::u16string_view text) {
        std::string narrow;
        return Utf16ToMultiByte(codePage, text, narrow) ? narrow : ascii.toNarrow(text);
      },
  };
}

}  // namespace qb
