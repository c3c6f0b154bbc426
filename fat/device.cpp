/*
 * Implements the sector devices over memory, a host file and a window of another device. Reads and
 * writes pass through CheckRange before any byte moves, and only then is the sector number turned
 * into a byte offset or, for a window, into a sector of the base device. Failures come back as a
 * Status whose message names the request or the path. FileDevice objects come from Open or Create,
 * which validate the sector size that the later divisions need.
 */
#include "fat/device.h"

#include <algorithm>
#include <cstring>

namespace qb::fat {

const char* ErrcName(Errc code) {
  switch (code) {
    case Errc::ok: return "ok";
    case Errc::io: return "io";
    case Errc::corrupt: return "corrupt";
    case Errc::unsupported: return "unsupported";
    case Errc::invalid_argument: return "invalid_argument";
    case Errc::invalid_name: return "invalid_name";
    case Errc::not_found: return "not_found";
    case Errc::path_not_found: return "path_not_found";
    case Errc::exists: return "exists";
    case Errc::not_a_directory: return "not_a_directory";
    case Errc::is_a_directory: return "is_a_directory";
    case Errc::not_empty: return "not_empty";
    case Errc::no_space: return "no_space";
    case Errc::target_not_free: return "target_not_free";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::string Status::ToString() const {
  if (ok()) return "ok";
  return std::string(ErrcName(code_)) + ": " + message_;
}

Status SectorDevice::CheckRange(uint64_t first, size_t bytes) const {
  const uint32_t size = SectorSize();
  if (bytes % size != 0) {
    return {Errc::io, "request of " + std::to_string(bytes) + " bytes is not whole " +
                          std::to_string(size) + "-byte sectors"};
  }
  const uint64_t count = bytes / size;
  // Comparing with the sectors left avoids first + count, which could wrap past 64 bits. On 100
  // sectors, first 98 with count 3 fails because only 2 remain, while an empty request at 100
  // passes.
  if (first > SectorCount() || count > SectorCount() - first) {
    return {Errc::io, "sectors " + std::to_string(first) + "+" + std::to_string(count) +
                          " lie outside the device of " + std::to_string(SectorCount()) +
                          " sectors"};
  }
  return Status::Ok();
}

MemoryDevice::MemoryDevice(uint64_t sectorCount, uint32_t sectorSize)
    : sectorSize_(sectorSize), bytes_(sectorCount * sectorSize, 0) {}

MemoryDevice::MemoryDevice(std::vector<uint8_t> image, uint32_t sectorSize)
    : sectorSize_(sectorSize), bytes_(std::move(image)) {
  // Drops a trailing partial sector: 1300 bytes at 512 per sector become 1024.
  bytes_.resize(bytes_.size() / sectorSize_ * sectorSize_);
}

Status MemoryDevice::Read(uint64_t first, std::span<uint8_t> out) {
  if (Status s = CheckRange(first, out.size()); !s) return s;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + first * sectorSize_, out.size());
  return Status::Ok();
}

Status MemoryDevice::Write(uint64_t first, std::span<const uint8_t> data) {
  if (Status s = CheckRange(first, data.size()); !s) return s;
  if (!data.empty()) std::memcpy(bytes_.data() + first * sectorSize_, data.data(), data.size());
  return Status::Ok();
}

FileDevice::FileDevice(std::fstream file, std::string path, uint32_t sectorSize,
                       uint64_t sectorCount, bool writable)
    : file_(std::move(file)),
      path_(std::move(path)),
      sectorSize_(sectorSize),
      sectorCount_(sectorCount),
      writable_(writable) {}

Result<std::unique_ptr<FileDevice>> FileDevice::Open(const std::string& path, Access access,
                                                     uint32_t sectorSize) {
  if (sectorSize == 0) return Status(Errc::invalid_argument, "sector size 0");
  const bool writable = access == Access::read_write;
  std::ios::openmode mode = std::ios::in | std::ios::binary;
  if (writable) mode |= std::ios::out;
  std::fstream file(path, mode);
  if (!file.is_open()) return Status(Errc::io, path + ": cannot open");
  file.seekg(0, std::ios::end);
  // tellg answers -1 on failure, so the sign is tested before the cast to unsigned.
  const std::streamoff size = file.tellg();
  if (size < 0) return Status(Errc::io, path + ": cannot find its size");
  // The constructor is private, so make_unique could not call it. The division leaves a partial
  // last sector out of reach.
  return std::unique_ptr<FileDevice>(new FileDevice(
      std::move(file), path, sectorSize, static_cast<uint64_t>(size) / sectorSize, writable));
}

Result<std::unique_ptr<FileDevice>> FileDevice::Create(const std::string& path, uint64_t bytes,
                                                       uint32_t sectorSize) {
  if (sectorSize == 0) return Status(Errc::invalid_argument, "sector size 0");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return Status(Errc::io, path + ": cannot create");
    if (bytes > 0) {
      // Writing only the last byte leaves the rest a hole that reads as zeros.
      out.seekp(static_cast<std::streamoff>(bytes - 1));
      out.put('\0');
    }
    if (!out.good()) return Status(Errc::io, path + ": cannot give it " + std::to_string(bytes) + " bytes");
  }
  return Open(path, Access::read_write, sectorSize);
}

Status FileDevice::Read(uint64_t first, std::span<uint8_t> out) {
  if (Status s = CheckRange(first, out.size()); !s) return s;
  if (out.empty()) return Status::Ok();
  // An error flag left on the stream would make the seek and the read fail at once, so each
  // request starts from a clean state.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(first * sectorSize_));
  file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file_ || static_cast<size_t>(file_.gcount()) != out.size()) {
    file_.clear();
    return {Errc::io, path_ + ": read of sector " + std::to_string(first) + " failed"};
  }
  return Status::Ok();
}

Status FileDevice::Write(uint64_t first, std::span<const uint8_t> data) {
  // Tested before the range, so even an empty write to a read-only device is refused.
  if (!writable_) return {Errc::io, path_ + ": opened read-only"};
  if (Status s = CheckRange(first, data.size()); !s) return s;
  if (data.empty()) return Status::Ok();
  file_.clear();
  file_.seekp(static_cast<std::streamoff>(first * sectorSize_));
  file_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The stream may buffer the data, so a failure to store it can also surface later, in Flush.
  if (!file_) {
    file_.clear();
    return {Errc::io, path_ + ": write of sector " + std::to_string(first) + " failed"};
  }
  return Status::Ok();
}

Status FileDevice::Flush() {
  file_.flush();
  if (!file_) {
    file_.clear();
    return {Errc::io, path_ + ": flush failed"};
  }
  return Status::Ok();
}

// Clamps the window to the base device. On a base of 100 sectors, first 90 with count 20 keeps 10
// sectors, and first 150 gives an empty window at 100.
SliceDevice::SliceDevice(SectorDevice& base, uint64_t first, uint64_t count)
    : base_(base),
      first_(std::min(first, base.SectorCount())),
      count_(std::min(count, base.SectorCount() - std::min(first, base.SectorCount()))) {}

Status SliceDevice::Read(uint64_t first, std::span<uint8_t> out) {
  // Checks against the window's own count; the base would accept a request running past the window
  // into its neighbouring sectors.
  if (Status s = CheckRange(first, out.size()); !s) return s;
  return base_.Read(first_ + first, out);
}

Status SliceDevice::Write(uint64_t first, std::span<const uint8_t> data) {
  if (Status s = CheckRange(first, data.size()); !s) return s;
  return base_.Write(first_ + first, data);
}

}  // namespace qb::fat
