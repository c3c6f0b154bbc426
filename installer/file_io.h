// Small whole-file and in-place helpers over the Files port, shared by the
// installer's steps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qb/platform.h"

namespace qb::installer {

// The whole file; false when it cannot be opened or read.
bool ReadWholeFile(Platform& platform, const std::u16string& path, std::vector<std::uint8_t>* bytes);

// Replaces the file's contents ("wb"); false unless every byte was written.
bool WriteWholeFile(Platform& platform, const std::u16string& path,
                    std::span<const std::uint8_t> bytes);

// Writes `bytes` at `offset` of an existing file without truncating it
// ("r+b"); true only when every byte was written.
bool WriteAt(Platform& platform, const std::u16string& path, std::uint64_t offset,
             std::span<const std::uint8_t> bytes);

// True when `path` exists as a file (not a folder).
bool FileExists(Files& files, const std::u16string& path);
// True when `path` exists as a folder.
bool FolderExists(Files& files, const std::u16string& path);

}  // namespace qb::installer
