#pragma once

// A raw disk image file for QEMU, sparse: only the sectors written take
// space, so a disk larger than 2 TiB costs a few kilobytes.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace qb::bootharness {

inline constexpr std::uint32_t kSectorSize = 512;

// An inclusive range of sectors, as the patch headers store it.
struct SectorRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  std::uint64_t count() const { return last - first + 1; }
};

class DiskImage {
 public:
  // Creates the file (replacing one that exists) with `sectors` sectors of
  // zeros, none of them allocated.
  static DiskImage Create(std::filesystem::path path, std::uint64_t sectors);
  // An existing image, for instance after QEMU wrote to it.
  static DiskImage Open(std::filesystem::path path);
  // A 1.44 MB floppy image's size.
  static constexpr std::uint64_t kFloppySectors = 2880;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t sectors() const { return sectors_; }

  // Writes bytes from the start of sector `first`; a partial last sector is
  // completed with zeros. Returns the sectors written. Throws
  // std::out_of_range when they would not fit on the disk.
  SectorRange Write(std::uint64_t first, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> Read(std::uint64_t first, std::uint64_t count) const;

 private:
  DiskImage(std::filesystem::path path, std::uint64_t sectors)
      : path_(std::move(path)), sectors_(sectors) {}

  std::filesystem::path path_;
  std::uint64_t sectors_;
};

// Whole-file helpers for guest binaries and images.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The bytes completed with zeros to a whole number of sectors.
std::vector<std::uint8_t> PadToSectors(std::span<const std::uint8_t> bytes,
                                       std::uint32_t sector_size = kSectorSize);

}  // namespace qb::bootharness
