// The installer's preparation of the boot chain's files (what its patching
// step asks through installer::ImagePreparation), on the real volume
// geometry, cluster maps and contiguity of this folder. Failures are
// recorded in the run's error record with the installer's codes; debug runs
// show a box after each completed step.
#include <memory>

#include "bootchain/patch/patch_header.h"
#include "common/format.h"
#include "disklayout/defrag.h"
#include "disklayout/image_files.h"
#include "installer/image_preparation.h"

namespace qb::installer {
namespace {

class DiskImagePreparation final : public ImagePreparation {
 public:
  explicit DiskImagePreparation(const PreparationContext& context)
      : platform_(context.platform), errors_(context.errors), debug_(context.debug) {}

  std::uint16_t GetSystemSectorSize() override {
    const std::uint32_t bytes = disklayout::GetSystemSectorSize(platform_);
    // The emulator's header keeps the sector size in 16 bits.
    return bytes > 0xFFFF ? 0 : static_cast<std::uint16_t>(bytes);
  }

  bool GetImageCRC32(const std::u16string& image, std::uint32_t* checksum) override {
    return Recorded(disklayout::GetImageCRC32(platform_, image, checksum));
  }

  bool LocateAndRecord(const std::u16string& file, const std::u16string& bin) override {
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
    DebugBox(u"GetFileInfo OK!!!");
    FragmentBox(file, fragments);

    const bootpatch::FieldWrite firstWrite = bootpatch::FirstSectorWrite(first);
    const bootpatch::FieldWrite lastWrite = bootpatch::LastSectorWrite(last);
    if (!disklayout::WriteAt(platform_, bin, firstWrite.offset, firstWrite.bytes) ||
        !disklayout::WriteAt(platform_, bin, lastWrite.offset, lastWrite.bytes)) {
      errors_.SetError(PatchError);
      return false;
    }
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
