// The installer's preparation of the boot chain's files (what its patching
// step asks through installer::ImagePreparation), on the disk-layout
// part's volume geometry, cluster maps and contiguity. Failures are
// recorded in the run's error record with the installer's codes; debug runs
// show a box after each completed step.
#include <algorithm>
#include <memory>
#include <vector>

#include "bootchain/patch/patch_header.h"
#include "base/crc32.h"
#include "common/format.h"
#include "common/whole_file.h"
#include "disklayout/boot_disk.h"
#include "disklayout/defrag.h"
#include "disklayout/image_files.h"
#include "installer/image_preparation.h"

namespace qb::installer {
namespace {

class DiskImagePreparation final : public ImagePreparation {
 public:
  explicit DiskImagePreparation(const PreparationContext& context)
      : platform_(context.platform), errors_(context.errors), debug_(context.debug) {}

  bool CheckSystemDisk() override {
    std::uint32_t disk = 0;
    const WinError found = disklayout::GetVolumeDiskNumber(platform_, kSystemDrive, &disk);
    if (found != kErrorSuccess) {
      Refuse(u"The disk that holds C: could not be found (Windows error %u).", found);
      return false;
    }
    if (disk != 0) {
      Refuse(u"C: is on disk %u; the boot programs read only disk 0, the disk the BIOS starts.",
             disk);
      return false;
    }
    std::uint64_t partitionStart = 0;
    const WinError described =
        disklayout::QueryPartitionInfo(platform_, kSystemDrive, &partitionStart);
    if (described != kErrorSuccess) {
      Refuse(u"The partition of C: cannot be described by the MBR partition query (Windows error "
             u"%u), as on a GPT disk; the boot programs need an MBR disk.",
             described);
      return false;
    }
    // The boot programs read C:'s sectors as the disk holds them, which on
    // a volume that BitLocker encrypts (or is still converting either way)
    // is not what its files hold; the volume device would show the
    // decrypted boot sector, so the disk itself is asked.
    const std::uint64_t bootSector = partitionStart / disklayout::kBiosSectorSize;
    std::vector<std::uint8_t> sector;
    const WinError read = disklayout::ReadDiskSectors(platform_, disk, bootSector, bootSector, &sector);
    if (read != kErrorSuccess) {
      Refuse(u"The boot sector of C: could not be read from disk 0 (Windows error %u).", read);
      return false;
    }
    if (disklayout::CarriesBitLockerSignature(sector)) {
      Refuse(u"C: is encrypted with BitLocker, or is being encrypted or decrypted; the boot "
             u"programs read the disk before Windows starts and cannot read an encrypted volume.");
      return false;
    }
    return true;
  }

  bool ReadBack(const std::u16string& file, const std::u16string& bin, ReadBy reader) override {
    if (RangeHoldsFile(file, bin, reader)) return true;
    WideText detail;
    Format(detail, u"FileName = %s", file);
    errors_.SetError(FileInfoError, detail.view());
    return false;
  }

  std::uint16_t GetSystemSectorSize() override {
    const std::uint32_t bytes = disklayout::GetSystemSectorSize(platform_);
    // The emulator's header keeps the sector size in 16 bits.
    return bytes > 0xFFFF ? 0 : static_cast<std::uint16_t>(bytes);
  }

  bool GetImageCRC32(const std::u16string& image, std::uint32_t* checksum) override {
    return Recorded(disklayout::GetImageCRC32(platform_, image, checksum));
  }

  bool Locate(const std::u16string& file, const std::u16string& bin, std::uint64_t* firstSector,
              std::uint64_t* lastSector) override {
    // Decrypting may move a file's clusters, so it comes before anything
    // is located; the loader itself is read through the file system before
    // Windows runs, which cannot decrypt either.
    if (!Decrypted(file) || !Decrypted(bin)) return false;
    if (!disklayout::Decompress(platform_, file)) {
      errors_.SetError(DecompressError);
      return false;
    }
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint32_t fragments = 1;
    if (debug_) {
      DebugBox(u"Decompress OK!!!");
      if (fileInfo_.GetFileInfo(platform_, file, &first, &last, &fragments)) {
        FragmentBox(file, fragments);
      }
    }

    if (!disklayout::MakeContiguous(platform_, file)) {
      WideText detail;
      Format(detail, u"FileName = %s", file);
      errors_.SetError(NotContiguous, detail.view());
      return false;
    }
    DebugBox(u"Contig OK!!!");

    if (!fileInfo_.GetFileInfo(platform_, file, &first, &last, &fragments)) {
      errors_.SetError(FileInfoError);
      return false;
    }
    // The boot programs read first..last as one range: a file in more than
    // one run would give them other files' sectors in between.
    if (fragments != 1) {
      WideText detail;
      Format(detail, u"FileName = %s", file);
      errors_.SetError(NotContiguous, detail.view());
      return false;
    }
    DebugBox(u"GetFileInfo OK!!!");
    FragmentBox(file, fragments);

    *firstSector = first;
    *lastSector = last;
    return true;
  }

  bool PadToCluster(const std::u16string& path) override {
    return disklayout::PadToCluster(platform_, path);
  }

  bool GetCRC32(const std::u16string& path, std::uint16_t sectorSize,
                std::uint32_t* checksum) override {
    return Recorded(disklayout::GetCRC32(platform_, path, sectorSize, checksum));
  }

 private:
  static constexpr std::u16string_view kSystemDrive = u"C:";

  template <typename... Args>
  void Refuse(std::u16string_view pattern, const Args&... args) {
    WideText detail;
    Format(detail, pattern, args...);
    errors_.SetError(FileInfoError, detail.view());
  }

  bool Decrypted(const std::u16string& file) {
    const WinError error = disklayout::Decrypt(platform_, file);
    if (error == kErrorSuccess) return true;
    Refuse(u"%s is encrypted and could not be decrypted (Windows error %u); the boot programs "
           u"read it before Windows starts and cannot read an encrypted file.",
           file, error);
    return false;
  }

  // Whether the sectors recorded in `bin` are the file: read from the disk
  // as the BIOS reads them, after the volume's cached writes went out.
  bool RangeHoldsFile(const std::u16string& file, const std::u16string& bin, ReadBy reader) {
    std::vector<std::uint8_t> program;
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(platform_, bin, &program) ||
        !ReadWholeFile(platform_, file, &bytes) || bytes.empty()) {
      return false;
    }
    const bootpatch::HeaderReader header(program);
    const auto first = header.FirstSector();
    const auto last = header.LastSector();
    const auto checksum = reader == ReadBy::kEmulator ? header.ImageChecksum() : header.StageChecksum();
    if (!first || !last || !checksum) return false;

    DiskFreeSpace space;
    if (platform_.files().GetDiskFreeSpace(file.substr(0, 3), &space) != kErrorSuccess) return false;
    const std::uint64_t clusterBytes =
        static_cast<std::uint64_t>(space.sectorsPerCluster) * space.bytesPerSector;
    std::uint32_t disk = 0;
    std::vector<std::uint8_t> range;
    if (clusterBytes == 0 ||
        disklayout::GetVolumeDiskNumber(platform_, file.substr(0, 2), &disk) != kErrorSuccess ||
        disklayout::FlushVolume(platform_, file.substr(0, 2)) != kErrorSuccess ||
        disklayout::ReadDiskSectors(platform_, disk, *first, *last, &range) != kErrorSuccess) {
      return false;
    }
    // The range is the file's clusters: its bytes, then no more than the
    // rest of its last cluster.
    if (range.size() < bytes.size() || range.size() - bytes.size() >= clusterBytes ||
        !std::equal(bytes.begin(), bytes.end(), range.begin())) {
      return false;
    }
    // What the reading program computes from these sectors must be what it
    // was told to expect.
    if (reader == ReadBy::kEmulator) {
      const std::uint32_t size = disklayout::BootRecordSize(range);
      return size != 0 && Crc32(std::span<const std::uint8_t>(range.data(), size)) == *checksum;
    }
    const std::uint32_t sectorSize = disklayout::GetSystemSectorSize(platform_);
    if (sectorSize == 0) return false;
    const std::size_t whole = range.size() - range.size() % sectorSize;
    return SectorChainCrc(std::span<const std::uint8_t>(range.data(), whole), sectorSize) == *checksum;
  }

  // Records the codes the checksum steps own; a file that cannot be read
  // is left to the caller, which knows the step.
  bool Recorded(disklayout::ChecksumResult result) {
    switch (result) {
      case disklayout::ChecksumResult::kOk:
        return true;
      case disklayout::ChecksumResult::kNoBootRecord:
        errors_.SetError(InvalidImage);
        return false;
      case disklayout::ChecksumResult::kOutOfMemory:
        errors_.SetError(OutOfMemory);
        return false;
      case disklayout::ChecksumResult::kUnreadable:
        return false;
    }
    return false;
  }

  void DebugBox(std::u16string_view text) {
    if (debug_) platform_.ui().MessageBox(std::u16string(text), u"Debug", kMbOk);
  }

  void FragmentBox(const std::u16string& file, std::uint32_t fragments) {
    if (!debug_) return;
    WideText text;
    Format(text, u"\"%s\" file has %u fragment(s).\n", file, fragments);
    DebugBox(text.view());
  }

  Platform& platform_;
  CLogError& errors_;
  bool debug_;
  disklayout::FileInfo fileInfo_;
};

}  // namespace

std::unique_ptr<ImagePreparation> CreateImagePreparation(const PreparationContext& context) {
  return std::make_unique<DiskImagePreparation>(context);
}

}  // namespace qb::installer
