// Windows build: the strings are the program's STRINGTABLE resources.
#include "installer/string_table.h"

namespace qb::installer {

Resources& MessageResources(Platform& platform) { return platform.resources(); }

}  // namespace qb::installer
