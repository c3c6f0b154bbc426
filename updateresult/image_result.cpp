/*
 * Works out how an update ended by walking the FAT12 volume inside a floppy image and parsing the
 * one-line files it finds there. Control runs through Reader::Run: the boot sector is checked and
 * turned into a Layout, the root directory is searched for both names, and a file that is found is
 * read along its cluster chain. The Layout has to come first, because directory, FAT and data
 * offsets are all computed from it. Image reads pass through Reader::Read, which refuses ranges
 * beyond the image, and a failed step ends the run as kUnknown with its reason.
 */
#include "updateresult/image_result.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/little_endian.h"

namespace qb::updateresult {

namespace {

// Also the largest sector size accepted, so one read of this length covers the whole boot sector
// when sectors are 128 or 256 bytes.
constexpr std::size_t kBootSectorBytes = 512;

// Boot sector fields (BIOS parameter block).
constexpr std::size_t kBpbBytesPerSector = 0x0B;     // 16-bit, bytes
constexpr std::size_t kBpbSectorsPerCluster = 0x0D;  // 8-bit
constexpr std::size_t kBpbReservedSectors = 0x0E;    // 16-bit, sectors
constexpr std::size_t kBpbFatCount = 0x10;           // 8-bit
constexpr std::size_t kBpbRootEntries = 0x11;        // 16-bit, 32-byte entries
constexpr std::size_t kBpbTotalSectors16 = 0x13;     // 16-bit, sectors; 0: the 32-bit field
constexpr std::size_t kBpbMedia = 0x15;              // 8-bit
constexpr std::size_t kBpbSectorsPerFat = 0x16;      // 16-bit, sectors
constexpr std::size_t kBpbSectorsPerTrack = 0x18;    // 16-bit
constexpr std::size_t kBpbHeads = 0x1A;              // 16-bit
constexpr std::size_t kBpbTotalSectors32 = 0x20;     // 32-bit, sectors

// Directory entry fields.
constexpr std::size_t kDirEntryBytes = 32;
constexpr std::size_t kDirName = 0x00;          // 11 bytes, 8.3 blank-padded
constexpr std::size_t kDirAttributes = 0x0B;    // 8-bit
constexpr std::size_t kDirFirstCluster = 0x1A;  // 16-bit
constexpr std::size_t kDirFileSize = 0x1C;      // 32-bit, bytes

constexpr std::uint8_t kAttrVolumeLabel = 0x08;
constexpr std::uint8_t kAttrDirectory = 0x10;
// Long-name entries set all four low attribute bits at once, so the test has to compare under the
// full mask, not check for a nonzero result.
constexpr std::uint8_t kAttrLongName = 0x0F;
constexpr std::uint8_t kEntryEnd = 0x00;
// Marks a single free slot; live entries may follow it, unlike kEntryEnd, which ends the
// directory.
constexpr std::uint8_t kEntryDeleted = 0xE5;

// FAT12 holds fewer than 4,085 clusters; entries from FF8h end a chain.
constexpr std::uint32_t kFat12MaxClusters = 4084;
constexpr std::uint32_t kFat12EndOfChain = 0xFF8;

// v & (v - 1) clears the lowest set bit: 512 & 511 is 0, but 384 & 383 leaves 256. Zero would pass
// that step, so it is excluded first.
bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The parts of the volume the reader walks, all checked to lie inside the
// image.
struct Layout {
  std::uint32_t bytesPerSector = 0;
  std::uint32_t bytesPerCluster = 0;
  // Start of the first FAT copy, the one the chain walk uses.
  std::uint64_t fatOffset = 0;
  // Length of one FAT copy, not of all copies; NextCluster uses it as its bound.
  std::uint64_t fatBytes = 0;
  std::uint64_t rootOffset = 0;
  std::uint32_t rootEntries = 0;
  // Byte offset of cluster 2, the first cluster that holds data.
  std::uint64_t dataOffset = 0;
  // Valid cluster numbers run from 2 to clusterCount + 1.
  std::uint32_t clusterCount = 0;
};

struct FileEntry {
  std::uint16_t firstCluster = 0;
  std::uint32_t size = 0;
  bool directory = false;
};

// Serves one image for one Run. FindInRoot, ReadContent and NextCluster depend on layout_, so they
// may only be called after ReadLayout has succeeded.
class Reader {
 public:
  Reader(std::uint64_t imageSize, const ReadImageBytes& read) : size_(imageSize), read_(read) {}

  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Compares by subtraction because offset plus length could wrap around. In a 1,000-byte image,
    // 100 bytes at offset 900 pass and 101 are refused.
    if (offset > size_ || out.size() > size_ - offset) return false;
    return read_(offset, out);
  }

  ImageOutcome Run();

 private:
  bool ReadLayout(std::string* reason);
  // The first live entry of that name in the root directory, as DOS finds
  // it; none when the directory ends first.
  bool FindInRoot(const char (&name)[11], std::optional<FileEntry>* found, std::string* reason);
  bool ReadContent(const FileEntry& entry, std::vector<std::uint8_t>* content, std::string* reason);
  bool NextCluster(std::uint32_t cluster, std::uint32_t* next);

  std::uint64_t size_;
  // Held by reference: the caller's function must outlive the Reader.
  const ReadImageBytes& read_;
  Layout layout_;
};

ImageOutcome Unknown(std::string reason) {
  ImageOutcome outcome;
  outcome.state = State::kUnknown;
  outcome.reason = std::move(reason);
  return outcome;
}

// Fills layout_ only after every check has passed, so a refused volume leaves it at its zero
// defaults.
bool Reader::ReadLayout(std::string* reason) {
  std::array<std::uint8_t, kBootSectorBytes> boot{};
  if (!Read(0, boot)) {
    *reason = "the image's first sector could not be read";
    return false;
  }
  // Besides recognising the sector, this guarantees a sector size of 128, 256 or 512, so the
  // divisions by bytesPerSector below cannot divide by zero.
  if (!PassesEmulatorBootSectorTest(std::span<const std::uint8_t, 512>(boot))) {
    *reason = "the image's first sector is not a floppy boot sector";
    return false;
  }
  const std::uint32_t bytesPerSector = Load16(boot.data(), kBpbBytesPerSector);
  const std::uint32_t sectorsPerCluster = boot[kBpbSectorsPerCluster];
  const std::uint32_t reserved = Load16(boot.data(), kBpbReservedSectors);
  const std::uint32_t fats = boot[kBpbFatCount];
  const std::uint32_t rootEntries = Load16(boot.data(), kBpbRootEntries);
  const std::uint32_t sectorsPerFat = Load16(boot.data(), kBpbSectorsPerFat);
  std::uint64_t total = Load16(boot.data(), kBpbTotalSectors16);
  if (total == 0) total = Load32(boot.data(), kBpbTotalSectors32);
  // The emulator accepts 0 sectors per cluster and no FAT; a FAT12 volume
  // with a root directory cannot have them.
  if (sectorsPerCluster == 0 || reserved == 0 || fats == 0 || rootEntries == 0 ||
      sectorsPerFat == 0 || total == 0) {
    *reason = "the image's parameter block describes no FAT12 volume";
    return false;
  }
  // Rounds up to whole sectors: 224 entries take 7,168 bytes, and (7,168 + 511) / 512 gives 14.
  const std::uint64_t rootSectors =
      (static_cast<std::uint64_t>(rootEntries) * kDirEntryBytes + bytesPerSector - 1) / bytesPerSector;
  // The volume is laid out as reserved sectors, FAT copies, root directory, data. With 1 reserved
  // sector, 2 FATs of 9 sectors and 14 root sectors, the root starts at sector 19 and the data at
  // 33.
  const std::uint64_t firstRoot = reserved + static_cast<std::uint64_t>(fats) * sectorsPerFat;
  const std::uint64_t firstData = firstRoot + rootSectors;
  // The first half keeps total - firstData below from wrapping. The second ensures that every
  // whole cluster lies inside the image.
  if (firstData >= total || total * bytesPerSector > size_) {
    *reason = "the image is smaller than the volume its parameter block describes";
    return false;
  }
  // A partial cluster at the end is dropped by the division. A volume of 2,880 sectors with data
  // from sector 33 and one sector per cluster has 2,847 clusters.
  const std::uint64_t clusters = (total - firstData) / sectorsPerCluster;
  if (clusters == 0 || clusters > kFat12MaxClusters) {
    *reason = "the image's volume is not FAT12";
    return false;
  }
  layout_.bytesPerSector = bytesPerSector;
  layout_.bytesPerCluster = bytesPerSector * sectorsPerCluster;
  layout_.fatOffset = static_cast<std::uint64_t>(reserved) * bytesPerSector;
  layout_.fatBytes = static_cast<std::uint64_t>(sectorsPerFat) * bytesPerSector;
  layout_.rootOffset = firstRoot * bytesPerSector;
  layout_.rootEntries = rootEntries;
  layout_.dataOffset = firstData * bytesPerSector;
  layout_.clusterCount = static_cast<std::uint32_t>(clusters);
  return true;
}

// A missing name is not a failure: the method returns true with found empty. It returns false only
// when the directory cannot be read, so Run can tell "no file" from "cannot know".
bool Reader::FindInRoot(const char (&name)[11], std::optional<FileEntry>* found, std::string* reason) {
  std::array<std::uint8_t, kDirEntryBytes> entry{};
  for (std::uint32_t i = 0; i < layout_.rootEntries; ++i) {
    if (!Read(layout_.rootOffset + static_cast<std::uint64_t>(i) * kDirEntryBytes, entry)) {
      *reason = "the image's root directory could not be read";
      return false;
    }
    // Slots after the end mark are not part of the directory, so whatever bytes they hold must not
    // be matched.
    if (entry[kDirName] == kEntryEnd) break;
    if (entry[kDirName] == kEntryDeleted) continue;
    const std::uint8_t attributes = entry[kDirAttributes];
    // A label or long-name piece could hold the same 11 bytes as a file name, so these are skipped
    // before the comparison.
    if ((attributes & kAttrLongName) == kAttrLongName || (attributes & kAttrVolumeLabel)) continue;
    if (std::memcmp(entry.data() + kDirName, name, sizeof name) != 0) continue;
    FileEntry file;
    file.firstCluster = Load16(entry.data(), kDirFirstCluster);
    file.size = Load32(entry.data(), kDirFileSize);
    // A folder with the wanted name still counts as found. ReadContent then refuses it, which
    // makes the outcome unknown instead of treating the file as absent.
    file.directory = (attributes & kAttrDirectory) != 0;
    *found = file;
    return true;
  }
  found->reset();
  return true;
}

bool Reader::NextCluster(std::uint32_t cluster, std::uint32_t* next) {
  // FAT12 packs two 12-bit entries into three bytes: entry n starts at byte
  // n + n/2, in the high nibbles for odd n.
  const std::uint64_t at = static_cast<std::uint64_t>(cluster) + cluster / 2;
  // Both bytes must lie in the first FAT copy; otherwise the entry would be pieced together from
  // whatever follows it.
  if (at + 2 > layout_.fatBytes) return false;
  std::array<std::uint8_t, 2> bytes{};
  if (!Read(layout_.fatOffset + at, bytes)) return false;
  // Bytes 34h 12h load as 1234h. An even cluster takes the low 12 bits, 234h, and an odd one the
  // high 12 bits, 123h.
  const std::uint16_t pair = Load16(bytes.data());
  *next = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
  return true;
}

// Copies exactly entry.size bytes by following the chain from the first cluster. On false the
// content may be partly filled and must not be used.
bool Reader::ReadContent(const FileEntry& entry, std::vector<std::uint8_t>* content, std::string* reason) {
  if (entry.directory) {
    *reason = "a result name in the image's root directory is a folder";
    return false;
  }
  // Checked before the buffer is sized, so a damaged size field cannot cause a huge allocation.
  if (entry.size > kMaxResultFileBytes) {
    *reason = "a result file in the image is larger than one line";
    return false;
  }
  // For an empty file the loop below never runs and the first cluster is not examined; the empty
  // content then fails the line check in Run.
  content->assign(entry.size, 0);
  std::uint32_t cluster = entry.firstCluster;
  std::uint32_t done = 0;
  // The size bounds the walk, so a chain that loops ends too.
  while (done < entry.size) {
    // Numbers 0 and 1 name no data cluster. The upper bound is at most 4,085 (FF5h), so the
    // bad-cluster mark FF7h is refused here as well.
    if (cluster < 2 || cluster > layout_.clusterCount + 1) {
      *reason = "a result file's cluster chain leaves the image's volume";
      return false;
    }
    // The last part may be shorter than a cluster: 300 bytes in 128-byte clusters are read as 128,
    // 128 and 44.
    const std::uint32_t part = std::min(layout_.bytesPerCluster, entry.size - done);
    const std::uint64_t offset =
        layout_.dataOffset + static_cast<std::uint64_t>(cluster - 2) * layout_.bytesPerCluster;
    if (!Read(offset, std::span<std::uint8_t>(content->data() + done, part))) {
      *reason = "a result file's data could not be read";
      return false;
    }
    done += part;
    // The FAT is consulted only while bytes are still missing, so the entry of the file's last
    // cluster is not checked for an end mark.
    if (done < entry.size) {
      std::uint32_t next = 0;
      if (!NextCluster(cluster, &next) || next >= kFat12EndOfChain) {
        *reason = "a result file's cluster chain ends before its size";
        return false;
      }
      cluster = next;
    }
  }
  return true;
}

ImageOutcome Reader::Run() {
  std::string reason;
  if (!ReadLayout(&reason)) return Unknown(reason);
  std::optional<FileEntry> marker;
  std::optional<FileEntry> result;
  if (!FindInRoot(kStartMarkerName, &marker, &reason) || !FindInRoot(kResultName, &result, &reason)) {
    return Unknown(reason);
  }
  // A marker that exists must be valid even when a result file is present, while a result without
  // any marker is accepted.
  if (marker) {
    std::vector<std::uint8_t> content;
    if (!ReadContent(*marker, &content, &reason)) return Unknown(reason);
    if (!IsStartMarker(content)) return Unknown("QBSTART.TXT in the image does not hold the start line");
  }
  ImageOutcome outcome;
  if (!result) {
    outcome.state = marker ? State::kStartedNoResult : State::kNotRun;
    return outcome;
  }
  std::vector<std::uint8_t> content;
  if (!ReadContent(*result, &content, &reason)) return Unknown(reason);
  const std::optional<int> code = ParseResultLine(content);
  if (!code) return Unknown("QBRESULT.TXT in the image does not hold a result line");
  // Has to be tested before the cast below, which would turn -1 into exit code 255.
  if (*code == kNoRamDiskCode) {
    outcome.state = State::kNoRamDisk;
  } else {
    outcome.exitCode = static_cast<std::uint8_t>(*code);
    outcome.state = *code == 0 ? State::kUpdated : State::kToolFailed;
  }
  return outcome;
}

// The line itself: the content without its allowed trailer.
std::string_view LineOf(std::span<const std::uint8_t> content) {
  // Strips trailer bytes from the end in any order and number, so "RESULT 7 \r\n" plus 1Ah becomes
  // "RESULT 7". The returned view points into content, which must outlive it.
  std::size_t end = content.size();
  while (end > 0) {
    const std::uint8_t c = content[end - 1];
    if (c != ' ' && c != '\r' && c != '\n' && c != 0x1A) break;
    --end;
  }
  return std::string_view(reinterpret_cast<const char*>(content.data()), end);
}

}  // namespace

bool PassesEmulatorBootSectorTest(std::span<const std::uint8_t, 512> sector) {
  const std::uint32_t bytesPerSector = Load16(sector.data(), kBpbBytesPerSector);
  // The size is bounded first because it is used as an index into the 512-byte sector on the next
  // check.
  if (bytesPerSector < 0x80 || bytesPerSector > kBootSectorBytes || !IsPowerOfTwo(bytesPerSector) ||
      (bytesPerSector & 0x7F) != 0) {
    return false;
  }
  // The signature is expected at the end of the stated sector size: bytes 510 and 511 for 512-byte
  // sectors, 126 and 127 for 128-byte ones.
  if (sector[bytesPerSector - 2] != 0x55 || sector[bytesPerSector - 1] != 0xAA) return false;
  // The x86 opcodes for a near call, a near jump and a short jump.
  if (sector[0] != 0xE8 && sector[0] != 0xE9 && sector[0] != 0xEB) return false;
  const std::uint8_t sectorsPerCluster = sector[kBpbSectorsPerCluster];
  if (sectorsPerCluster != 0 && !IsPowerOfTwo(sectorsPerCluster)) return false;
  if (sector[kBpbFatCount] > 2) return false;
  const std::uint16_t sectorsPerTrack = Load16(sector.data(), kBpbSectorsPerTrack);
  const std::uint16_t heads = Load16(sector.data(), kBpbHeads);
  if (sectorsPerTrack < 1 || sectorsPerTrack > 256 || heads < 1 || heads > 256) return false;
  return sector[kBpbMedia] >= 0xF0;
}

// The match is exact and case-sensitive, and leading blanks are not removed.
bool IsStartMarker(std::span<const std::uint8_t> content) { return LineOf(content) == "STARTED"; }

std::optional<int> ParseResultLine(std::span<const std::uint8_t> content) {
  constexpr std::string_view kPrefix = "RESULT ";
  const std::string_view line = LineOf(content);
  // substr shortens itself on a short line, so this cannot throw. "RESULT " with nothing after it
  // fails here too, because LineOf has already removed its blank.
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view value = line.substr(kPrefix.size());
  if (value == "NORAMDISK") return kNoRamDiskCode;
  // Decimal 0-255 without leading zeros.
  if (value.empty() || value.size() > 3 || (value.size() > 1 && value[0] == '0')) return std::nullopt;
  int code = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  // Rejects 256 to 999, which three digits can express but an exit code byte cannot.
  if (code > 255) return std::nullopt;
  return code;
}

ImageOutcome ReadImageOutcome(std::uint64_t imageSize, const ReadImageBytes& read) {
  Reader reader(imageSize, read);
  return reader.Run();
}

ImageOutcome ReadImageOutcome(std::span<const std::uint8_t> image) {
  // The copy needs no check of its own: Reader::Read has already compared the range with
  // image.size(), passed below as the limit.
  const ReadImageBytes read = [image](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), image.data() + offset, out.size());
    return true;
  };
  return ReadImageOutcome(image.size(), read);
}

// RecordOutcome stores this text as the state value, so changing a wording changes what is
// recorded. The reason for an unknown outcome is not included.
std::string DescribeOutcome(const ImageOutcome& outcome) {
  switch (outcome.state) {
    case State::kNotRun: return "not run";
    case State::kStartedNoResult: return "started but no result";
    case State::kUpdated: return "updated";
    case State::kToolFailed: return "tool failed with code " + std::to_string(outcome.exitCode);
    case State::kNoRamDisk: return "no RAM disk";
    case State::kUnknown: break;
  }
  return "unknown";
}

}  // namespace qb::updateresult
