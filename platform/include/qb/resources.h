// The running program's own resources: raw-data (RT_RCDATA) resources by
// number and string tables by language.
//
// Every call returns 0 or the Win32 error code; outputs are untouched on
// failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "qb/win_values.h"

namespace qb {

// A found resource (HRSRC): what FindResource located, before loading.
struct ResourceInfo {
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  LangId language = 0;
  std::uint32_t size = 0;  // SizeofResource
};

// Loaded resource bytes (LoadResource + LockResource). They stay valid for
// the life of the process and must not be written.
struct ResourceBytes {
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
};

// One string-table block (RT_STRING resource number id / 16 + 1): sixteen
// entries, id % 16 indexes it; an entry without text is empty.
using StringBlock = std::array<std::u16string, 16>;

class Resources {
 public:
  virtual ~Resources() = default;

  // FindResourceW(own module, MAKEINTRESOURCE(id), MAKEINTRESOURCE(type)),
  // any language. kErrorResourceTypeNotFound (1813) or
  // kErrorResourceNameNotFound (1814) when missing.
  virtual WinError FindResource(std::uint16_t id, std::uint16_t type,
                                ResourceInfo* info) = 0;
  // LoadResource + LockResource + SizeofResource of a found resource.
  virtual WinError LoadResource(const ResourceInfo& info,
                                ResourceBytes* bytes) = 0;
  // FindResourceExW(own module, RT_STRING, block, language) and the parse of
  // the block. kErrorResourceLangNotFound (1815) when the block exists only
  // in other languages, kErrorResourceNameNotFound (1814) when it does not
  // exist at all, kErrorResourceTypeNotFound when the program has no string
  // table.
  virtual WinError FindStringBlock(std::uint16_t blockId, LangId language,
                                   StringBlock* block) = 0;
};

}  // namespace qb
