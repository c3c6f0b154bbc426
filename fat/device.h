// The sector devices the FAT code sits on: a tiny interface and its three
// implementations (memory, host file, window of another device).
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fat/status.h"

namespace qb::fat {

class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual uint32_t SectorSize() const = 0;
  virtual uint64_t SectorCount() const = 0;
  // Reads out.size() / SectorSize() whole sectors from `first` on. A request
  // that is not whole sectors or reaches past the end fails with io and
  // touches nothing.
  virtual Status Read(uint64_t first, std::span<uint8_t> out) = 0;
  virtual Status Write(uint64_t first, std::span<const uint8_t> data) = 0;
  // Makes earlier writes visible to other users of the same backing store.
  virtual Status Flush() { return Status::Ok(); }

 protected:
  // io unless [first, first + bytes / SectorSize()) lies inside the device.
  Status CheckRange(uint64_t first, size_t bytes) const;
};

class MemoryDevice : public SectorDevice {
 public:
  explicit MemoryDevice(uint64_t sectorCount, uint32_t sectorSize = 512);
  // The image's length is cut down to whole sectors.
  explicit MemoryDevice(std::vector<uint8_t> image, uint32_t sectorSize = 512);

  uint32_t SectorSize() const override { return sectorSize_; }
  uint64_t SectorCount() const override { return bytes_.size() / sectorSize_; }
  Status Read(uint64_t first, std::span<uint8_t> out) override;
  Status Write(uint64_t first, std::span<const uint8_t> data) override;

  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  uint32_t sectorSize_;
  std::vector<uint8_t> bytes_;
};

// A file on the host. Writes go straight to the file (no cache of our own),
// so another process that opens the same file after Flush sees them.
class FileDevice : public SectorDevice {
 public:
  enum class Access { read_only, read_write };
  static Result<std::unique_ptr<FileDevice>> Open(const std::string& path, Access access,
                                                  uint32_t sectorSize = 512);
  // Creates (or empties) the file and gives it `bytes` bytes of zeros; on
  // file systems that allow it the file stays sparse.
  static Result<std::unique_ptr<FileDevice>> Create(const std::string& path, uint64_t bytes,
                                                    uint32_t sectorSize = 512);

  uint32_t SectorSize() const override { return sectorSize_; }
  uint64_t SectorCount() const override { return sectorCount_; }
  Status Read(uint64_t first, std::span<uint8_t> out) override;
  Status Write(uint64_t first, std::span<const uint8_t> data) override;
  Status Flush() override;

 private:
  FileDevice(std::fstream file, std::string path, uint32_t sectorSize, uint64_t sectorCount,
             bool writable);
  std::fstream file_;
  std::string path_;
  uint32_t sectorSize_;
  uint64_t sectorCount_;
  bool writable_;
};

// Sectors [first, first + count) of another device, e.g. one partition of a
// disk image. The base device must outlive the window.
class SliceDevice : public SectorDevice {
 public:
  SliceDevice(SectorDevice& base, uint64_t first, uint64_t count);

  uint32_t SectorSize() const override { return base_.SectorSize(); }
  uint64_t SectorCount() const override { return count_; }
  uint64_t FirstSector() const { return first_; }
  Status Read(uint64_t first, std::span<uint8_t> out) override;
  Status Write(uint64_t first, std::span<const uint8_t> data) override;
  Status Flush() override { return base_.Flush(); }

 private:
  SectorDevice& base_;
  uint64_t first_;
  uint64_t count_;
};

}  // namespace qb::fat
