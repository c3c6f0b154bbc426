// UTF-8 <-> UTF-16 conversion, for diagnostics, the host terminal and
// profile files that carry a UTF-8 byte-order mark. Never fails: malformed
// input (a bad UTF-8 sequence, an unpaired surrogate) becomes U+FFFD, one
// replacement for each maximal ill-formed piece, as Unicode recommends.
#pragma once

#include <string>
#include <string_view>

namespace qb {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace qb
