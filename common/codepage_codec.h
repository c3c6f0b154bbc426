// The profile reader's AnsiCodec for a real code page, from the code-page
// port (qb_common links the ports). Header-only: the conversion itself comes
// from the adapter the program links, so qb_common's own objects need none.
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
