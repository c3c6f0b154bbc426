// Whole files, and a few bytes in place, over the Files port: the one way
// every program and subsystem reads and writes a file's contents.
//
// A whole file is bounded (kWholeFileLimit, or the caller's smaller limit),
// read in one go while nobody else may write it, and never left looking
// written when a write fell short. Outputs are untouched on failure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qb/platform.h"

namespace qb {

// The largest file read whole: what a 32-bit program can hold in one block.
inline constexpr std::uint64_t kWholeFileLimit = 0x7FFFFFFF;

// The file's bytes into *bytes. Opened for reading with others allowed to
// read only. False when it cannot be opened, its size cannot be had or is
// over `limit`, the buffer cannot be allocated, or a read fails. A file
// that ends before its size (shrunk meanwhile) gives the bytes it has.
bool ReadWholeFile(Platform& platform, std::u16string_view path, std::vector<std::uint8_t>* bytes,
                   std::uint64_t limit = kWholeFileLimit);

// Makes `bytes` the file's whole contents, opened with nobody else sharing
// it. `disposition` kCreateAlways makes or replaces the file ("wb");
// kOpenExisting rewrites an existing file in place, keeping the file
// itself, and cuts it at the new end. True only when every byte was
// written and the end set.
bool WriteWholeFile(Platform& platform, std::u16string_view path, std::span<const std::uint8_t> bytes,
                    std::uint32_t disposition = kCreateAlways);

// Writes `bytes` at `offset` of an existing file without truncating it
// ("r+b": read and write access, others may read and write). True only
// when every byte was written.
bool WriteAt(Platform& platform, std::u16string_view path, std::uint64_t offset,
             std::span<const std::uint8_t> bytes);

}  // namespace qb
