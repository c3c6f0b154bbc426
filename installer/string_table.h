// The installer's message strings as generated from strings/messages.txt, and
// the string resources they are read through.
//
// The Windows build links the same texts as STRINGTABLE resources and reads
// them through the program's own resources; the host build has no resource
// section, so there the generated table is served as string blocks by
// language with the same answers Windows gives (a block missing in one
// language but present in another: kErrorResourceLangNotFound).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qb/platform.h"

namespace qb::installer {

struct MessageTableRow {
  LangId language;
  std::uint16_t id;
  const char16_t* text;
};

// Every row of every language (host build only).
extern const MessageTableRow kMessageTable[];
extern const std::size_t kMessageTableSize;

// The resources the message strings are read from in this build.
Resources& MessageResources(Platform& platform);

}  // namespace qb::installer
