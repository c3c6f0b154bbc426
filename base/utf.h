// UTF-8 <-> UTF-16 conversion, the one pair every folder uses: diagnostics,
// the host terminal, profile files that carry a UTF-8 byte-order mark, and
// the simulated machine's state files. Never fails: malformed input (a bad
// UTF-8 sequence, and by default an unpaired surrogate) becomes U+FFFD, one
// replacement for each maximal ill-formed piece, as Unicode recommends.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// What becomes of a UTF-16 unit that is half of a surrogate pair without
// its other half. Windows takes such names and values as they are, so text
// that stands for Windows data and must come back unchanged keeps them:
// each is written as the three bytes its code point would take (EDh A0h-BFh
// xx, the form generalised UTF-8 uses) and those three bytes read back as
// the same unit. Everything else replaces them, as Unicode requires.
enum class UnpairedSurrogates { kReplace, kKeep };

std::u16string Utf8ToUtf16(std::string_view text,
                           UnpairedSurrogates surrogates = UnpairedSurrogates::kReplace);
std::string Utf16ToUtf8(std::u16string_view text,
                        UnpairedSurrogates surrogates = UnpairedSurrogates::kReplace);

}  // namespace qb
