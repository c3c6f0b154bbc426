#pragma once

#include <cstdint>

namespace qb::bootpatch {

// A field of a boot program's fixed layout: where it starts in the file and
// how many bytes it has. The layouts themselves are generated from the NASM
// includes in bootchain/include.
struct Field {
  std::uint32_t offset;
  std::uint32_t size;

  constexpr std::uint32_t end() const { return offset + size; }
};

}  // namespace qb::bootpatch
