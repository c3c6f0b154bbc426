// The resource table that host programs carry at the end of their
// executable, and the reader of the resource scripts (.rc) it is made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qb/win_values.h"

namespace qb::sim {

struct ResourceTable {
  struct RcData {
    std::uint16_t id = 0;
    LangId language = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct String {
    std::uint16_t id = 0;
    LangId language = 0;
    std::u16string text;
  };
  std::vector<RcData> rcdata;
  std::vector<String> strings;
};

// Reads the table at the end of `path`; a file without one gives an empty
// table (and true). False with a message for a damaged table.
bool ReadResourceTable(const std::string& path, ResourceTable* table, std::string* error);
// Appends `table` to the file (which must not carry one yet).
bool AppendResourceTable(const std::string& path, const ResourceTable& table, std::string* error);

// Reads the parts of a resource script the host build needs: LANGUAGE
// statements, STRINGTABLE blocks and `id RCDATA "file"` lines (file names
// relative to `baseDir`); every other statement and its BEGIN/END block is
// skipped. The script is UTF-8. False with the line number for what it
// cannot read.
bool ParseResourceScript(const std::string& text, const std::string& baseDir,
                         ResourceTable* table, std::string* error);

}  // namespace qb::sim
