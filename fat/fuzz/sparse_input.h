// The fuzz input format: a 32-bit sector count, then records of a 32-bit
// sector number and 512 bytes of that sector. Sectors no record names read
// as zeros, so a large FAT32 volume fits in a few kilobytes of input.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "base/little_endian.h"
#include "fat/device.h"

namespace qb::fat::fuzz {

inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint32_t kMaxSectors = 1u << 22;  // 2 GiB of volume

class SparseDevice : public SectorDevice {
 public:
  SparseDevice(const uint8_t* data, size_t size) {
    if (size < 4) return;
    count_ = Load32(data) % kMaxSectors + 1;
    for (size_t off = 4; off + 4 + kSectorBytes <= size; off += 4 + kSectorBytes) {
      const uint64_t sector = Load32(data + off) % count_;
      sectors_[sector].assign(data + off + 4, data + off + 4 + kSectorBytes);
    }
  }
  uint32_t SectorSize() const override { return kSectorBytes; }
  uint64_t SectorCount() const override { return count_; }
  Status Read(uint64_t first, std::span<uint8_t> out) override {
    if (Status s = CheckRange(first, out.size()); !s) return s;
    for (size_t i = 0; i < out.size() / kSectorBytes; ++i) {
      auto it = sectors_.find(first + i);
      uint8_t* to = out.data() + i * kSectorBytes;
      if (it == sectors_.end()) {
        std::memset(to, 0, kSectorBytes);
      } else {
        std::memcpy(to, it->second.data(), kSectorBytes);
      }
    }
    return Status::Ok();
  }
  Status Write(uint64_t first, std::span<const uint8_t> data) override {
    if (Status s = CheckRange(first, data.size()); !s) return s;
    for (size_t i = 0; i < data.size() / kSectorBytes; ++i) {
      sectors_[first + i].assign(data.data() + i * kSectorBytes, data.data() + (i + 1) * kSectorBytes);
    }
    return Status::Ok();
  }

 private:
  uint64_t count_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> sectors_;
};

// The input that describes a device's non-zero sectors.
inline std::vector<uint8_t> Describe(SectorDevice& device) {
  std::vector<uint8_t> out(4);
  Store32(out.data(), static_cast<uint32_t>(device.SectorCount() - 1));
  std::vector<uint8_t> sector(kSectorBytes);
  for (uint64_t s = 0; s < device.SectorCount(); ++s) {
    if (!device.Read(s, sector).ok()) break;
    bool zero = true;
    for (uint8_t b : sector) zero = zero && b == 0;
    if (zero) continue;
    const size_t at = out.size();
    out.resize(at + 4 + kSectorBytes);
    Store32(&out[at], static_cast<uint32_t>(s));
    std::memcpy(&out[at + 4], sector.data(), kSectorBytes);
  }
  return out;
}

}  // namespace qb::fat::fuzz
