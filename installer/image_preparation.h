// What the boot-program patching asks of the disk-layout side: the volume's
// sector size, the two checksums, the padding of the emulator to whole
// clusters, and the step that makes a file uncompressed and contiguous and
// writes its first and last absolute sector into a boot program's header.
//
// An implementation records its own failures in the run's CLogError with
// the codes below and shows its own debug boxes (caption "Debug", OK only)
// when the run's debug flag is set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "installer/log_error.h"
#include "qb/platform.h"

namespace qb::installer {

// What every preparation step works with.
struct PreparationContext {
  Platform& platform;
  CLogError& errors;
  bool debug = false;
};

class ImagePreparation {
 public:
  // Which boot program reads a file's recorded range at boot, and so what
  // it checks it with: the emulator reads the image and checks the CRC-32
  // of its boot record (ImageChecksum), the loader reads the emulator and
  // checks the sector chain of all of it (StageChecksum).
  enum class ReadBy { kEmulator, kLoader };

  virtual ~ImagePreparation() = default;

  // Before anything is written: whether the boot programs can find their
  // files where C: lies. C: must be on physical disk 0, the disk the BIOS
  // starts (they read BIOS disk 80h), and its partition must answer the
  // partition query the disk positions are computed from, which a GPT
  // disk's partitions do not, and the boot sector of C: read from the disk
  // must not carry the BitLocker signature (the volume is encrypted, or is
  // being encrypted or decrypted). Each failure: code 9 (FileInfoError)
  // with a detail text of its own.
  virtual bool CheckSystemDisk() = 0;

  // Bytes per sector of "C:\"; 0 when the volume cannot be asked.
  // Records nothing.
  virtual std::uint16_t GetSystemSectorSize() = 0;

  // CRC-32 of the image's boot record: the leading 512-byte blocks up to and
  // including the first that ends in 55h AAh. No such block: code 7
  // (InvalidImage). No memory for it: code 2 (OutOfMemory). An image that
  // cannot be opened or is shorter than its boot record: false, nothing
  // recorded.
  virtual bool GetImageCRC32(const std::u16string& image, std::uint32_t* checksum) = 0;

  // Makes `file` and `bin` stored unencrypted (else code 9 with a detail
  // text of its own), `file` uncompressed (else code 8) and contiguous (else
  // code 6 with the detail "FileName = <file>") and finds its first and
  // last absolute sector (else code 9), for the installer to record in the
  // boot program `bin` that reads the file; *first and *last are untouched
  // on failure. Debug boxes: "Decompress OK!!!", the fragment count, "Contig
  // OK!!!", "GetFileInfo OK!!!", the fragment count.
  virtual bool Locate(const std::u16string& file, const std::u16string& bin, std::uint64_t* first,
                      std::uint64_t* last) = 0;

  // After patching: reads the range recorded in the header of `bin` for
  // `file` from the physical disk that holds C:, as the BIOS will read it,
  // and compares it with the file as it now stands. It must cover exactly
  // the file's clusters, hold the file's bytes, and give the checksum that
  // `bin` holds for it (`reader` says which). A difference or a failed
  // read: code 9 with the detail "FileName = <file>".
  virtual bool ReadBack(const std::u16string& file, const std::u16string& bin, ReadBy reader) = 0;

  // Appends zeros up to a whole number of clusters of the file's volume.
  // Records nothing.
  virtual bool PadToCluster(const std::u16string& path) = 0;

  // The sector-chained CRC (SectorChainCrc) of the file in sectors of
  // `sectorSize` bytes; a trailing partial sector is not folded in. No
  // memory: code 2. A file that cannot be opened: false, nothing recorded.
  virtual bool GetCRC32(const std::u16string& path, std::uint16_t sectorSize,
                        std::uint32_t* checksum) = 0;
};

// The implementation linked into this program.
std::unique_ptr<ImagePreparation> CreateImagePreparation(const PreparationContext& context);

}  // namespace qb::installer
