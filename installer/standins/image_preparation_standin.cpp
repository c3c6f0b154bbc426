// Stand-in for the disk-layout side of the boot-program patching, linked
// into the installer until the real volume-geometry, cluster-map and
// contiguity code is part of the build.
//
// Sector size, padding, both checksums and the header writes work on the
// machine's real files exactly as the real code does. What a volume without
// cluster maps cannot answer, where a file lies on the disk and whether it
// can be made contiguous, comes from the layout file "C:\StandInLayout.ini":
//
//   [<file name>]          one section per file, by its name
//   FirstSector=<n>        first absolute sector of the file
//   Fragments=<n>          fragments before the contiguity step (default 1)
//   Movable=No             the file cannot be made contiguous (code 6)
//   Compressed=Yes         the file is compressed and stays so (code 8)
//
// The last sector is derived from the file's real size and the volume's
// real cluster size. A file without a section cannot be located (code 9).
#include <vector>

#include "base/crc32.h"
#include "common/format.h"
#include "common/profile.h"
#include "installer/file_io.h"
#include "installer/image_preparation.h"
#include "bootchain/patch/patch_header.h"

namespace qb::installer {
namespace {

constexpr std::u16string_view kLayoutFile = u"C:\\StandInLayout.ini";

std::u16string RootOf(const std::u16string& path) { return path.substr(0, 3); }

std::u16string NameOf(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

class StandInImagePreparation final : public ImagePreparation {
 public:
  explicit StandInImagePreparation(const PreparationContext& context)
      : platform_(context.platform), errors_(context.errors), debug_(context.debug) {}

  // The prepared layout is the whole disk as far as this stand-in knows:
  // a disk 0 with an MBR, whose recorded sectors are the layout's own.
  bool CheckSystemDisk() override { return true; }
  bool ReadBack(const std::u16string& file, const std::u16string& bin, ReadBy) override {
    // What can be checked without a disk: the header holds the layout's
    // range for the file.
    std::vector<std::uint8_t> program;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (ReadWholeFile(platform_, bin, &program) && Locate(file, Lookup(file), &first, &last)) {
      const bootpatch::HeaderReader header(program);
      if (header.FirstSector() == first && header.LastSector() == last) return true;
    }
    WideText detail;
    Format(detail, u"FileName = %s", file);
    errors_.SetError(FileInfoError, detail.view());
    return false;
  }

  std::uint16_t GetSystemSectorSize() override {
    DiskFreeSpace space;
    if (platform_.files().GetDiskFreeSpace(u"C:\\", &space) != kErrorSuccess ||
        space.bytesPerSector > 0xFFFF) {
      return 0;
    }
    return static_cast<std::uint16_t>(space.bytesPerSector);
  }

  bool GetImageCRC32(const std::u16string& image, std::uint32_t* checksum) override {
    std::vector<std::uint8_t> bytes;
    const bool read = ReadWholeFile(platform_, image, &bytes);
    std::size_t size = 0;
    for (std::size_t block = 0; read && (block + 1) * 512 <= bytes.size(); ++block) {
      if (bytes[block * 512 + 510] == 0x55 && bytes[block * 512 + 511] == 0xAA) {
        size = (block + 1) * 512;
        break;
      }
    }
    if (!read) return false;
    if (size == 0) {
      errors_.SetError(InvalidImage);
      return false;
    }
    *checksum = Crc32(std::span<const std::uint8_t>(bytes.data(), size));
    return true;
  }

  bool PadToCluster(const std::u16string& path) override {
    DiskFreeSpace space;
    if (platform_.files().GetDiskFreeSpace(RootOf(path), &space) != kErrorSuccess) return false;
    const std::uint64_t cluster =
        static_cast<std::uint64_t>(space.sectorsPerCluster) * space.bytesPerSector;
    std::vector<std::uint8_t> bytes;
    if (cluster == 0 || !ReadWholeFile(platform_, path, &bytes)) return false;
    const std::uint64_t rest = bytes.size() % cluster;
    if (rest == 0) return true;
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(cluster - rest), 0);
    return WriteAt(platform_, path, bytes.size(), zeros);
  }

  bool GetCRC32(const std::u16string& path, std::uint16_t sectorSize,
                std::uint32_t* checksum) override {
    std::vector<std::uint8_t> bytes;
    if (sectorSize == 0 || !ReadWholeFile(platform_, path, &bytes)) return false;
    std::uint32_t chain = kCrc32Start;
    for (std::size_t offset = 0; offset + sectorSize <= bytes.size(); offset += sectorSize) {
      chain = SectorChainStep(chain, std::span<const std::uint8_t>(bytes.data() + offset, sectorSize));
    }
    *checksum = chain;
    return true;
  }

  bool LocateAndRecord(const std::u16string& file, const std::u16string& bin) override {
    const Entry entry = Lookup(file);
    if (entry.compressed) {
      errors_.SetError(DecompressError);
      return false;
    }
    DebugBox(u"Decompress OK!!!");
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (debug_ && Locate(file, entry, &first, &last)) FragmentBox(file, entry.fragments);
    if (!entry.movable) {
      WideText detail;
      Format(detail, u"FileName = %s", file);
      errors_.SetError(NotContiguous, detail.view());
      return false;
    }
    DebugBox(u"Contig OK!!!");
    if (!Locate(file, entry, &first, &last)) {
      errors_.SetError(FileInfoError);
      return false;
    }
    DebugBox(u"GetFileInfo OK!!!");
    FragmentBox(file, 1);
    const bootpatch::FieldWrite firstWrite = bootpatch::FirstSectorWrite(first);
    const bootpatch::FieldWrite lastWrite = bootpatch::LastSectorWrite(last);
    if (!WriteAt(platform_, bin, firstWrite.offset, firstWrite.bytes) ||
        !WriteAt(platform_, bin, lastWrite.offset, lastWrite.bytes)) {
      errors_.SetError(PatchError);
      return false;
    }
    return true;
  }

 private:
  struct Entry {
    bool known = false;
    std::uint64_t firstSector = 0;
    unsigned fragments = 1;
    bool movable = true;
    bool compressed = false;
  };

  Entry Lookup(const std::u16string& file) {
    Entry entry;
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(platform_, std::u16string(kLayoutFile), &bytes)) return entry;
    const ProfileFile layout(bytes);
    const std::u16string section = NameOf(file);
    const auto first = layout.Find(section, u"FirstSector");
    if (!first) return entry;
    entry.known = true;
    for (char16_t c : *first) {
      if (c < u'0' || c > u'9') break;
      entry.firstSector = entry.firstSector * 10 + static_cast<unsigned>(c - u'0');
    }
    entry.fragments = layout.GetUnsigned(section, u"Fragments", 1);
    const auto movable = layout.Find(section, u"Movable");
    entry.movable = !movable || (*movable != u"No" && *movable != u"NO" && *movable != u"no");
    const auto compressed = layout.Find(section, u"Compressed");
    entry.compressed =
        compressed && (*compressed == u"Yes" || *compressed == u"YES" || *compressed == u"yes");
    return entry;
  }

  // The whole clusters the file occupies, from its first sector.
  bool Locate(const std::u16string& file, const Entry& entry, std::uint64_t* first,
              std::uint64_t* last) {
    if (!entry.known) return false;
    DiskFreeSpace space;
    std::vector<std::uint8_t> bytes;
    if (platform_.files().GetDiskFreeSpace(RootOf(file), &space) != kErrorSuccess ||
        space.bytesPerSector == 0 || space.sectorsPerCluster == 0 ||
        !ReadWholeFile(platform_, file, &bytes)) {
      return false;
    }
    const std::uint64_t cluster =
        static_cast<std::uint64_t>(space.sectorsPerCluster) * space.bytesPerSector;
    const std::uint64_t clusters = bytes.empty() ? 1 : (bytes.size() + cluster - 1) / cluster;
    *first = entry.firstSector;
    *last = entry.firstSector + clusters * space.sectorsPerCluster - 1;
    return true;
  }

  void DebugBox(std::u16string_view text) {
    if (debug_) platform_.ui().MessageBox(std::u16string(text), u"Debug", kMbOk);
  }

  void FragmentBox(const std::u16string& file, unsigned fragments) {
    if (!debug_) return;
    WideText text;
    Format(text, u"\"%s\" file has %u fragment(s).\n", file, fragments);
    DebugBox(text.view());
  }

  Platform& platform_;
  CLogError& errors_;
  bool debug_;
};

}  // namespace

std::unique_ptr<ImagePreparation> CreateImagePreparation(const PreparationContext& context) {
  return std::make_unique<StandInImagePreparation>(context);
}

}  // namespace qb::installer
