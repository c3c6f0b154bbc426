// Whether a file or a folder is there, over the Files port; the installer's
// whole-file reads and writes are those of common/whole_file.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/whole_file.h"
#include "qb/platform.h"

namespace qb::installer {

// True when `path` exists as a file (not a folder).
bool FileExists(Files& files, const std::u16string& path);
// True when `path` exists as a folder.
bool FolderExists(Files& files, const std::u16string& path);

}  // namespace qb::installer
