/*
 * Gives sector-wise access to a raw disk image file, with helpers for whole files. Create and Open
 * fix the sector count that Read and Write check their ranges against. Each call opens the file by
 * its path and closes it again, so no handle is held while an emulator uses the image.
 */
#include "testbed/qemu/disk_image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qb::bootharness {

DiskImage DiskImage::Create(std::filesystem::path path, std::uint64_t sectors) {
  {
    // Truncating first drops an old file's content, so the later growth reads as zeros throughout.
    // The inner block closes the stream before the file is resized.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::runtime_error("cannot create " + path.string());
    }
  }
  // Growing with resize_file leaves a hole, not written zeros.
  std::filesystem::resize_file(path, sectors * kSectorSize);
  return DiskImage(std::move(path), sectors);
}

DiskImage DiskImage::Open(std::filesystem::path path) {
  const std::uintmax_t size = std::filesystem::file_size(path);
  if (size % kSectorSize != 0) {
    throw std::runtime_error(path.string() + " is not a whole number of sectors");
  }
  return DiskImage(std::move(path), size / kSectorSize);
}

SectorRange DiskImage::Write(std::uint64_t first, std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> padded = PadToSectors(bytes);
  const std::uint64_t count = padded.size() / kSectorSize;
  // The subtraction cannot wrap, because first < sectors_ is tested before it, while first + count
  // could overflow. On 100 sectors, 1,000 bytes at sector 98 pad to 2 sectors, fit exactly and
  // return 98 to 99. Empty input is refused, since an inclusive range cannot express it.
  if (count == 0 || first >= sectors_ || count > sectors_ - first) {
    throw std::out_of_range("DiskImage::Write: sectors " + std::to_string(first) + "+" +
                            std::to_string(count) + " do not fit " + path_.string());
  }
  // Opening for both input and output keeps the existing content; output alone would truncate the
  // image.
  std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(first * kSectorSize));
  file.write(reinterpret_cast<const char*>(padded.data()), static_cast<std::streamsize>(padded.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + path_.string());
  }
  return SectorRange{first, first + count - 1};
}

std::vector<std::uint8_t> DiskImage::Read(std::uint64_t first, std::uint64_t count) const {
  if (first >= sectors_ || count > sectors_ - first) {
    throw std::out_of_range("DiskImage::Read: sectors beyond the end of " + path_.string());
  }
  std::vector<std::uint8_t> bytes(count * kSectorSize);
  std::ifstream file(path_, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(first * kSectorSize));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A short read also sets the fail state, so a file that has shrunk throws instead of yielding
  // zeros for the missing part.
  if (!file) {
    throw std::runtime_error("cannot read " + path_.string());
  }
  return bytes;
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path.string());
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::vector<std::uint8_t> PadToSectors(std::span<const std::uint8_t> bytes, std::uint32_t sector_size) {
  std::vector<std::uint8_t> padded(bytes.begin(), bytes.end());
  // Rounds up: with 512-byte sectors, 513 bytes become 1,024, while 512 and 0 stay as they are.
  // sector_size must not be 0.
  padded.resize((padded.size() + sector_size - 1) / sector_size * sector_size, 0);
  return padded;
}

}  // namespace qb::bootharness
