/*
 * Both tests read the path's attributes and differ only in the directory bit; a failed query makes
 * both false, whatever the reason for the failure.
 */
#include "installer/file_io.h"

namespace qb::installer {

bool FileExists(Files& files, const std::u16string& path) {
  std::uint32_t attributes = 0;
  return files.GetFileAttributes(path, &attributes) == kErrorSuccess &&
         (attributes & kFileAttributeDirectory) == 0;
}

bool FolderExists(Files& files, const std::u16string& path) {
  std::uint32_t attributes = 0;
  return files.GetFileAttributes(path, &attributes) == kErrorSuccess &&
         (attributes & kFileAttributeDirectory) != 0;
}

}  // namespace qb::installer
