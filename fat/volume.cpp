/*
 * Reads and changes a FAT12, FAT16 or FAT32 volume on a sector device, addressed by path. Open
 * checks the boot sector and loads one copy of the FAT into fat_; from then on chains are followed
 * and changed in that memory image, and FlushFat writes its dirty sectors to each FAT copy.
 * Operations on a path go through Resolve or ResolveParent, which load directories and Scan them
 * into entries, and FileChain yields an entry's clusters. Directory changes go back to disk
 * through StoreSlots. The order of data, FAT and entry writes decides what a failure halfway
 * leaves behind.
 */
#include "fat/volume.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/little_endian.h"
#include "fat/bpb.h"
#include "fat/layout.h"
#include "fat/names.h"

namespace qb::fat {

using namespace layout;

namespace {

constexpr size_t kMaxDirectorySlots = 65536;  // 2 MiB of entries, the format's limit
constexpr uint32_t kFat32Mask = 0x0FFFFFFF;   // the top 4 bits are reserved and kept

// Makes text for error messages. Each UTF-16 unit outside ASCII becomes one '?', so a surrogate
// pair shows as two, and the result is no longer fit for looking a name up.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Packs the year since 1980 into bits 9-15, the month into bits 5-8 and the day into bits 0-4.
// Seven bits hold 127 years, hence the clamp to 2107. 2024-03-15 gives 44 << 9 | 3 << 5 | 15 =
// 0x586F. Month and day are masked, not checked.
uint16_t EncodeDate(const DateTime& t) {
  const int year = std::clamp<int>(t.year, 1980, 2107);
  return static_cast<uint16_t>(((year - 1980) << 9) | ((t.month & 0x0F) << 5) | (t.day & 0x1F));
}
// Seconds are halved to fit five bits: 13:45:37 becomes 13 << 11 | 45 << 5 | 18 = 0x6DB2. The odd
// second is lost here, and EncodeTenths keeps it for the creation stamp.
uint16_t EncodeTime(const DateTime& t) {
  return static_cast<uint16_t>(((t.hour & 0x1F) << 11) | ((t.minute & 0x3F) << 5) | ((t.second / 2) & 0x1F));
}
// Holds what EncodeTime drops, as the odd second times 100 plus the hundredths, so the range is 0
// to 199. Second 37 with 45 hundredths gives 145.
uint8_t EncodeTenths(const DateTime& t) {
  return static_cast<uint8_t>((t.second % 2) * 100 + std::min<int>(t.hundredths, 99));
}
// Reverses the encoders: a time field with 18 half-seconds and tenths of 145 gives second 37 and
// 45 hundredths. Tenths above 199 count as 0. A zero date becomes 1980 with month 0 and day 0,
// which EncodeDate turns back into 0, so rewriting an entry keeps an unset stamp unset.
DateTime Decode(uint16_t date, uint16_t time, uint8_t tenths) {
  DateTime t;
  t.year = static_cast<uint16_t>(1980 + (date >> 9));
  t.month = static_cast<uint8_t>((date >> 5) & 0x0F);
  t.day = static_cast<uint8_t>(date & 0x1F);
  t.hour = static_cast<uint8_t>(time >> 11);
  t.minute = static_cast<uint8_t>((time >> 5) & 0x3F);
  t.second = static_cast<uint8_t>((time & 0x1F) * 2 + (tenths >= 100 && tenths < 200 ? 1 : 0));
  t.hundredths = static_cast<uint8_t>(tenths < 200 ? tenths % 100 : 0);
  return t;
}

// Splits at "\" and "/", dropping empty components.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  // The parts are views into `path`, not copies. They live as long as its buffer, and
  // ResolveParent computes an offset from their address.
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last component is closed like the others. A path of
  // separators alone, or an empty one, gives no parts, which Resolve takes as the root.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero just for a single
// bit: 8 & 7 = 0, but 12 & 11 = 8.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// One entry found while scanning a directory.
struct Found {
  size_t firstSlot = 0;  // first long-name part, or the short entry itself
  size_t slot = 0;       // the short entry
  bool dotEntry = false; // "." or ".."
  // The 11 name bytes as they are on disk, needed for the long-name checksum and to keep a new
  // alias from repeating one in use.
  ShortName raw{};
  Entry entry;
};

// Turns raw directory bytes into entries in slot order. A long name stands before its short entry,
// split over slots with the last part first, so nextPart counts down: a 30-character name arrives
// as parts 3, 2 and 1, and the short entry after them finds nextPart at 0. A slot that breaks the
// sequence sets nextPart to -1, and the short entry is then listed under its short name.
std::vector<Found> Scan(const std::vector<uint8_t>& bytes, bool fat32) {
  std::vector<Found> found;
  const size_t slots = bytes.size() / kDirEntryBytes;
  std::vector<char16_t> longName;
  size_t longStart = 0;
  int nextPart = -1;  // -1: no long name being gathered
  uint8_t longChecksum = 0;
  for (size_t i = 0; i < slots; ++i) {
    const uint8_t* e = &bytes[i * kDirEntryBytes];
    // Slots behind the end marker may hold stale bytes, so the scan stops here; AddEntry treats
    // them as free for the same reason.
    if (e[kDirName] == kDirEndMarker) break;
    if (e[kDirName] == kDirDeletedMarker) {
      nextPart = -1;
      continue;
    }
    const uint8_t attributes = e[kDirAttributes];
    if ((attributes & 0x3F) == kLfnAttributeValue) {
      const uint8_t order = e[kLfnOrder];
      const int part = order & 0x3F;
      if ((order & kLfnLastPart) != 0) {
        // Part 0 would make the character offset below wrap round. Twenty parts hold 260
        // characters, enough for the 255 that a long name may have.
        if (part == 0 || part > 20) {
          nextPart = -1;
          continue;
        }
        longName.assign(static_cast<size_t>(part) * kLfnCharsPerEntry, 0);
        longStart = i;
        longChecksum = e[kLfnChecksum];
        nextPart = part;
      } else if (nextPart <= 0 || part != nextPart || e[kLfnChecksum] != longChecksum) {
        // A number out of sequence or another checksum means that slots of different names are
        // mixed, so the gathered name is dropped.
        nextPart = -1;
        continue;
      }
      // Part 1 holds characters 0 to 12, part 2 holds 13 to 25 and so on, so each part can be put
      // in place although they arrive backwards.
      const size_t base = static_cast<size_t>(part - 1) * kLfnCharsPerEntry;
      size_t k = 0;
      for (size_t off : {kLfnChars1, kLfnChars2, kLfnChars3}) {
        // The 13 characters of a slot lie in three separate groups of 5, 6 and 2.
        const size_t count = off == kLfnChars1 ? 5 : off == kLfnChars2 ? 6 : 2;
        for (size_t j = 0; j < count; ++j) longName[base + k++] = Load16(e + off + 2 * j);
      }
      nextPart = part - 1;
      continue;
    }
    // Long-name slots carry this bit as well, which is why they must be recognized before this
    // test.
    if ((attributes & kAttrVolumeLabel) != 0) {
      nextPart = -1;
      continue;
    }
    Found f;
    std::memcpy(f.raw.data(), e + kDirName, 11);
    f.slot = i;
    f.firstSlot = i;
    // A regular short name cannot start with a dot, so the first byte is enough to tell both dot
    // entries.
    f.dotEntry = e[kDirName] == '.';
    f.entry.attributes = attributes;
    // The high half counts on FAT32 alone; on FAT12 and FAT16 those bytes are not part of the
    // cluster number.
    f.entry.firstCluster = Load16(e + kDirClusterLow) | (fat32 ? uint32_t{Load16(e + kDirClusterHigh)} << 16 : 0);
    f.entry.size = Load32(e + kDirFileSize);
    f.entry.created = Decode(Load16(e + kDirCreateDate), Load16(e + kDirCreateTime), e[kDirCreateTenths]);
    f.entry.modified = Decode(Load16(e + kDirWriteDate), Load16(e + kDirWriteTime), 0);
    f.entry.accessed = Decode(Load16(e + kDirAccessDate), 0, 0);
    const uint8_t ntCase = e[kDirNtCase] & (kNtCaseLowerName | kNtCaseLowerExtension);
    f.entry.shortName = ShortNameText(f.raw);
    // This is the name to show if no long name belongs to the entry: the short name with its
    // stored case bits applied.
    f.entry.name = ShortNameText(f.raw, ntCase);
    // The checksum ties the long name to this short entry. Software that knows just short names
    // can replace the short entry and leave the old long-name slots in front of it; their checksum
    // then no longer fits.
    if (nextPart == 0 && longChecksum == ShortNameChecksum(f.raw)) {
      std::u16string name;
      for (char16_t c : longName) {
        // A name that does not fill its last part ends with a zero and padding. One of exactly 13
        // or 26 characters has no zero and ends with the buffer.
        if (c == 0) break;
        name.push_back(c);
      }
      if (!name.empty()) {
        f.entry.name = name;
        // With the long-name slots included in the range, RemoveSlots deletes them together with
        // the short entry.
        f.firstSlot = longStart;
      }
    }
    nextPart = -1;
    found.push_back(std::move(f));
  }
  return found;
}

}  // namespace

// A directory's contents in memory and where they belong on disk. sectors[i] backs the bytes from
// i * bytesPerSector on, which StoreSlots relies on. This is a snapshot: two copies of the same
// directory do not see each other's changes, and writing from the older one undoes the newer.
struct Volume::Directory {
  bool fixedRoot = false;
  uint32_t firstCluster = 0;       // 0 for the fixed root
  std::vector<uint32_t> clusters;  // empty for the fixed root
  std::vector<uint64_t> sectors;   // the volume sectors that hold it, in order
  std::vector<uint8_t> bytes;
  // Compares where the directories start, not their bytes, so snapshots taken at different times
  // still match.
  bool SameAs(const Directory& other) const {
    return fixedRoot == other.fixedRoot && firstCluster == other.firstCluster;
  }
};

// What Resolve finds. firstSlot and slot index dir.bytes, so StoreEntry and RemoveSlots can work
// on the result directly. ResolveParent returns the same type but puts the parent's own contents
// into dir, and then the slots no longer belong to it.
struct Volume::Located {
  bool isRoot = false;
  Directory dir;  // the directory that holds the entry (unused for the root)
  size_t firstSlot = 0;
  size_t slot = 0;
  Entry entry;
};

// ---------------------------------------------------------------------------
// Opening

Result<Geometry> ParseBootSector(std::span<const uint8_t> s, uint64_t deviceSectors) {
  // The fields and the signature read below lie in the first 512 bytes, so the length is checked
  // before anything else.
  if (s.size() < 512) return Status(Errc::corrupt, "boot sector shorter than 512 bytes");
  // DOS itself accepts a boot sector without the signature; Windows does not
  // mount one, and neither does this library.
  if (s[kBsSignature] != 0x55 || s[kBsSignature + 1] != 0xAA) {
    return Status(Errc::corrupt, "boot sector has no signature 55h AAh");
  }
  const BpbFigures bpb = ReadBpbFigures(s.data());
  Geometry g;
  g.bytesPerSector = bpb.bytesPerSector;
  g.sectorsPerCluster = bpb.sectorsPerCluster;
  g.reservedSectors = bpb.reservedSectors;
  g.fatCount = bpb.fatCount;
  g.rootEntries = bpb.rootEntries;
  g.media = bpb.media;
  g.hiddenSectors = bpb.hiddenSectors;
  // The signature byte, volume id and label lie at different offsets in the two layouts. Without
  // the signature byte the id and label are not there, and both keep their defaults.
  const size_t extended = bpb.fat32Layout ? kBs32BootSignature : kBs16BootSignature;
  if (s[extended] == kExtendedBootSignature) {
    g.volumeId = Load32(&s[extended + 1]);
    g.label.assign(reinterpret_cast<const char*>(&s[extended + 5]), 11);
    while (!g.label.empty() && g.label.back() == ' ') g.label.pop_back();
  }
  g.totalSectors = bpb.totalSectors;
  g.sectorsPerFat = bpb.sectorsPerFat;

  const uint32_t bps = g.bytesPerSector;
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) {
    return Status(Errc::corrupt, "bytes per sector " + std::to_string(bps) + " (512, 1024, 2048 or 4096)");
  }
  // The rest of the code uses bytesPerSector as the size of a device sector when it reads and
  // writes, so the two must be equal.
  if (bps != s.size()) {
    return Status(Errc::corrupt, "boot sector says " + std::to_string(bps) + "-byte sectors, the device has " +
                                     std::to_string(s.size()));
  }
  if (!IsPowerOfTwo(g.sectorsPerCluster)) {
    return Status(Errc::corrupt, "sectors per cluster " + std::to_string(g.sectorsPerCluster) + " is not a power of two");
  }
  g.bytesPerCluster = bps * g.sectorsPerCluster;
  // Windows NT reads clusters up to 64 KiB; larger ones came later.
  if (g.bytesPerCluster > 65536) {
    return Status(Errc::unsupported, "clusters of " + std::to_string(g.bytesPerCluster) + " bytes");
  }
  if (g.reservedSectors == 0) return Status(Errc::corrupt, "no reserved sectors (the boot sector is one)");
  if (g.fatCount == 0 || g.fatCount > 2) return Status(Errc::corrupt, std::to_string(g.fatCount) + " FATs (1 or 2)");
  if (g.sectorsPerFat == 0) return Status(Errc::corrupt, "FAT size 0");
  if (g.totalSectors == 0) return Status(Errc::corrupt, "total sectors 0");
  if (g.totalSectors > deviceSectors) {
    return Status(Errc::corrupt, "volume of " + std::to_string(g.totalSectors) + " sectors on a device of " +
                                     std::to_string(deviceSectors));
  }
  g.rootDirSectors = bpb.rootDirSectors;
  // Summed in 64 bits, because two FATs of a damaged size could overflow 32 bits and pass the
  // check below.
  const uint64_t firstData = uint64_t{g.reservedSectors} + uint64_t{g.fatCount} * g.sectorsPerFat + g.rootDirSectors;
  if (firstData >= g.totalSectors) return Status(Errc::corrupt, "no room for data after the FATs and the root directory");
  // This sum cannot overflow, since the larger firstData was just found to be below totalSectors.
  g.rootDirSector = static_cast<uint32_t>(g.reservedSectors + g.fatCount * g.sectorsPerFat);
  g.firstDataSector = static_cast<uint32_t>(firstData);
  const uint32_t clusters = (g.totalSectors - g.firstDataSector) / g.sectorsPerCluster;
  if (clusters == 0) return Status(Errc::corrupt, "no data clusters");
  // The cluster count alone decides the type. The boot sector's layout must then agree with it,
  // because the FAT32 fields read below do not exist in the other layout.
  const unsigned fatBits = FatBitsOfClusterCount(clusters);
  g.type = fatBits == 12 ? FatType::fat12 : fatBits == 16 ? FatType::fat16 : FatType::fat32;
  if (g.type == FatType::fat32) {
    if (!bpb.fat32Layout || g.rootEntries != 0) {
      return Status(Errc::corrupt, std::to_string(clusters) + " clusters make FAT32, but the boot sector has a FAT12/16 layout");
    }
    // The highest cluster number is clusters + 1, so this keeps it at or below 0x0FFFFFF4, under
    // the values that mark bad clusters and chain ends.
    if (clusters > 0x0FFFFFF5 - 2) return Status(Errc::corrupt, "more clusters than FAT32 can number");
    if (Load16(&s[kBpb32Version]) != 0) return Status(Errc::unsupported, "FAT32 version other than 0.0");
    g.rootCluster = Load32(&s[kBpb32RootCluster]);
    // Clusters are numbered from 2, so the last one is clusters + 1.
    if (g.rootCluster < 2 || g.rootCluster > clusters + 1) {
      return Status(Errc::corrupt, "root directory cluster " + std::to_string(g.rootCluster) + " out of range");
    }
    // The FAT32 root is a cluster chain that starts at rootCluster and has no fixed place.
    g.rootDirSector = 0;
    g.fsInfoSector = Load16(&s[kBpb32FsInfoSector]);
    // 0 stands for none, as sector 0 is the boot sector itself, and FlushFat then leaves FSInfo
    // out. A number beyond the reserved area would make FlushFat read and write a sector of a FAT
    // or of the data.
    if (g.fsInfoSector == 0xFFFF || g.fsInfoSector >= g.reservedSectors) g.fsInfoSector = 0;
    g.backupBootSector = Load16(&s[kBpb32BackupBootSector]);
    if (g.backupBootSector == 0xFFFF || g.backupBootSector >= g.reservedSectors) g.backupBootSector = 0;
  } else {
    if (bpb.fat32Layout) {
      return Status(Errc::corrupt, std::to_string(clusters) + " clusters make FAT12/16, but the boot sector has a FAT32 layout");
    }
    if (g.rootEntries == 0) return Status(Errc::corrupt, "FAT12/16 volume without root directory entries");
  }
  // The type's numeric value is its bits per entry. 2847 FAT12 clusters need 2849 * 12 = 34188
  // bits, and 9 sectors of 512 bytes hold 36864. FatEntry and SetFatEntry index fat_ without a
  // check of their own and depend on this one.
  const uint64_t bits = static_cast<uint64_t>(g.type);
  if ((uint64_t{clusters} + 2) * bits > uint64_t{g.sectorsPerFat} * bps * 8) {
    return Status(Errc::corrupt, "FAT of " + std::to_string(g.sectorsPerFat) + " sectors cannot map " +
                                     std::to_string(clusters) + " clusters");
  }
  g.clusterCount = clusters;
  return g;
}

// Checks the volume, loads its FAT and counts the free clusters, without writing anything. The
// Volume keeps a pointer to the device, so the device must outlive it.
Result<Volume> Volume::Open(SectorDevice& device) {
  const uint32_t sectorSize = device.SectorSize();
  if (sectorSize < 512 || sectorSize > 4096) {
    return Status(Errc::unsupported, "device sectors of " + std::to_string(sectorSize) + " bytes");
  }
  if (device.SectorCount() == 0) return Status(Errc::corrupt, "empty device");
  std::vector<uint8_t> boot(sectorSize);
  if (Status s = device.Read(0, boot); !s) return s;
  Result<Geometry> geometry = ParseBootSector(boot, device.SectorCount());
  if (!geometry) return geometry.status();

  Volume v;
  v.device_ = &device;
  v.geometry_ = *geometry;
  const Geometry& g = v.geometry_;
  v.fatBits_ = static_cast<uint32_t>(g.type);
  if (g.type == FatType::fat32) {
    const uint16_t flags = Load16(&boot[kBpb32ExtFlags]);
    // Bit 7: the FATs are not mirrored and only the one numbered in bits 0-3
    // is current. Every write here goes to all copies all the same.
    if ((flags & 0x80) != 0) {
      v.activeFat_ = flags & 0x0F;
      if (v.activeFat_ >= g.fatCount) return Status(Errc::corrupt, "active FAT " + std::to_string(v.activeFat_) + " does not exist");
    }
  }
  // Only the sectors that hold entries of existing clusters are kept; the
  // rest of an oversized FAT is never read or written.
  const uint64_t entryBytes = ((uint64_t{g.clusterCount} + 2) * v.fatBits_ + 7) / 8;
  // 2847 FAT12 clusters take 4274 bytes, which rounds up to 9 sectors of 512. The two additional
  // entries are numbers 0 and 1, which belong to no cluster.
  const uint32_t usedSectors = static_cast<uint32_t>((entryBytes + g.bytesPerSector - 1) / g.bytesPerSector);
  v.fat_.resize(size_t{usedSectors} * g.bytesPerSector);
  if (Status s = device.Read(g.reservedSectors + uint64_t{v.activeFat_} * g.sectorsPerFat, v.fat_); !s) return s;
  v.fatDirty_.assign(usedSectors, false);
  v.freeClusters_ = 0;
  // Counted from the FAT instead of taken from FSInfo, whose figure can be stale. Allocate, Free,
  // Claim and MoveClusters keep the count in step from here on.
  for (uint32_t c = 2; c < g.clusterCount + 2; ++c) {
    if (v.FatEntry(c) == 0) ++v.freeClusters_;
  }
  return v;
}

// Cluster 2 is the first in the data area. A smaller number would wrap round in the unsigned
// subtraction, so callers must have checked it.
uint64_t Volume::ClusterToSector(uint32_t cluster) const {
  return geometry_.firstDataSector + uint64_t{cluster - 2} * geometry_.sectorsPerCluster;
}

// ---------------------------------------------------------------------------
// FAT

uint32_t Volume::FatEntry(uint32_t cluster) const {
  switch (geometry_.type) {
    case FatType::fat12: {
      // FAT12 entries take one and a half bytes, so two share three: cluster 2 is in the low 12
      // bits at offset 3, cluster 3 in the high 12 bits at offset 4.
      const size_t off = cluster + cluster / 2;
      const uint16_t v = Load16(&fat_[off]);
      return (cluster & 1) != 0 ? v >> 4 : v & 0x0FFF;
    }
    case FatType::fat16: return Load16(&fat_[size_t{cluster} * 2]);
    case FatType::fat32: return Load32(&fat_[size_t{cluster} * 4]) & kFat32Mask;
  }
  return 0;
}

void Volume::SetFatEntry(uint32_t cluster, uint32_t value) {
  // Leaves the sector clean if nothing changes, which lets Link be called with a whole chain when
  // just its end is new.
  if (FatEntry(cluster) == value) return;
  size_t off = 0, width = 0;
  switch (geometry_.type) {
    case FatType::fat12: {
      off = cluster + cluster / 2;
      width = 2;
      uint16_t v = Load16(&fat_[off]);
      // One byte is shared with the neighbouring entry, whose four bits must survive: the low ones
      // for an odd cluster, the high ones for an even one.
      v = (cluster & 1) != 0 ? static_cast<uint16_t>((v & 0x000F) | (value << 4))
                             : static_cast<uint16_t>((v & 0xF000) | (value & 0x0FFF));
      Store16(&fat_[off], v);
      break;
    }
    case FatType::fat16:
      off = size_t{cluster} * 2;
      width = 2;
      Store16(&fat_[off], static_cast<uint16_t>(value));
      break;
    case FatType::fat32:
      off = size_t{cluster} * 4;
      width = 4;
      Store32(&fat_[off], (Load32(&fat_[off]) & ~kFat32Mask) | (value & kFat32Mask));
      break;
  }
  // A FAT12 entry can straddle a sector border. With 512-byte sectors, cluster 341 lies in bytes
  // 511 and 512, so sectors 0 and 1 both become dirty. In the other cases both lines mark the same
  // sector.
  fatDirty_[off / geometry_.bytesPerSector] = true;
  fatDirty_[(off + width - 1) / geometry_.bytesPerSector] = true;
}

// Values from the limit up end a chain, although EndOfChainValue writes just the highest. The
// bad-cluster mark, one below the limit, is no end, and Chain rejects it as a link out of range.
bool Volume::IsEndOfChain(uint32_t value) const {
  switch (geometry_.type) {
    case FatType::fat12: return value >= 0xFF8;
    case FatType::fat16: return value >= 0xFFF8;
    case FatType::fat32: return value >= 0x0FFFFFF8;
  }
  return true;
}

uint32_t Volume::EndOfChainValue() const {
  switch (geometry_.type) {
    case FatType::fat12: return 0xFFF;
    case FatType::fat16: return 0xFFFF;
    case FatType::fat32: return 0x0FFFFFFF;
  }
  return 0;
}

// Numbers outside the volume count as not free, and the range test keeps them from indexing the
// FAT.
bool Volume::IsClusterFree(uint32_t cluster) const {
  return cluster >= 2 && cluster < geometry_.clusterCount + 2 && FatEntry(cluster) == 0;
}

// Collects a chain's clusters in order and checks each number before it is used as an index. A
// limit of 0 means none; otherwise a chain of more than `limit` clusters is an error and is not
// cut short. A damaged chain yields no clusters at all, so a caller cannot free or relink part of
// one by mistake.
Result<std::vector<uint32_t>> Volume::Chain(uint32_t first, uint32_t limit) const {
  const uint32_t last = geometry_.clusterCount + 1;
  if (first < 2 || first > last) {
    return Status(Errc::corrupt, "chain starts at cluster " + std::to_string(first) + ", outside 2.." + std::to_string(last));
  }
  std::vector<uint32_t> chain;
  uint32_t c = first;
  while (true) {
    chain.push_back(c);
    if (limit != 0 && chain.size() > limit) {
      return Status(Errc::corrupt, "chain from cluster " + std::to_string(first) + " is longer than " +
                                       std::to_string(limit) + " clusters");
    }
    const uint32_t next = FatEntry(c);
    if (IsEndOfChain(next)) break;
    if (next == 0) {
      return Status(Errc::corrupt, "chain from cluster " + std::to_string(first) + " runs into free cluster " +
                                       std::to_string(c) + "'s link");
    }
    if (next < 2 || next > last) {
      return Status(Errc::corrupt, "cluster " + std::to_string(c) + " links to " + std::to_string(next) +
                                       ", outside 2.." + std::to_string(last));
    }
    // A chain can hold each cluster once; a longer one has a cycle.
    if (chain.size() >= geometry_.clusterCount) {
      return Status(Errc::corrupt, "chain from cluster " + std::to_string(first) + " has a cycle");
    }
    c = next;
  }
  return chain;
}

// Picks free clusters as policy_ asks and marks each as a chain end, in memory; the caller links
// them and calls FlushFat. Nothing is marked before the whole count is found, so a failure leaves
// the FAT and the free count as they were. `after` is the last cluster of the chain to extend, or
// 0 for a new chain.
Result<std::vector<uint32_t>> Volume::Allocate(uint32_t count, uint32_t after) {
  std::vector<uint32_t> picked;
  if (count == 0) return picked;
  const uint32_t first = 2;
  const uint32_t last = geometry_.clusterCount + 1;
  if (count > freeClusters_) {
    return Status(Errc::no_space, "need " + std::to_string(count) + " clusters, " + std::to_string(freeClusters_) + " are free");
  }
  // Folds a number past the last cluster back to the start: with 100 clusters, numbered 2 to 101,
  // 102 becomes 2.
  auto wrap = [&](uint64_t c) { return static_cast<uint32_t>(first + (c - first) % geometry_.clusterCount); };
  // An extension goes on right behind its chain, or one gap further if the policy works in runs. A
  // new chain starts where the policy says.
  uint64_t start = after != 0 ? uint64_t{after} + 1 + (policy_.runLength != 0 ? policy_.gap : 0) : policy_.searchStart;
  // wrap subtracts 2 first, so smaller values have to be raised before it is called.
  if (start < first) start = first;
  uint32_t c = wrap(start);

  if (policy_.contiguous) {
    // Returns the start of the first run of `count` free clusters in the range, or 0, which is no
    // cluster number, if there is none. With a count of 3 and clusters 7, 8 and 9 free, run
    // reaches 3 at k = 9 and the result is 7.
    auto runFrom = [&](uint32_t from, uint32_t to) -> uint32_t {
      uint32_t run = 0;
      for (uint32_t k = from; k <= to && k >= from; ++k) {
        run = FatEntry(k) == 0 ? run + 1 : 0;
        if (run == count) return k - count + 1;
      }
      return 0;
    };
    uint32_t base = runFrom(c, last);
    // The second search covers the whole volume and not just the part before c, so that it also
    // finds a run that begins before c and reaches past it. A run cannot continue from the last
    // cluster to the first.
    if (base == 0) base = runFrom(first, last);
    if (base == 0) return Status(Errc::no_space, "no free run of " + std::to_string(count) + " clusters");
    for (uint32_t k = 0; k < count; ++k) picked.push_back(base + k);
  } else {
    uint32_t inRow = 0;
    uint64_t examined = 0;
    // `examined` grows by as much as c moves, gaps included, so the search goes round the volume
    // at most once and picks no cluster twice.
    while (picked.size() < count && examined < geometry_.clusterCount) {
      if (FatEntry(c) == 0) {
        picked.push_back(c);
        ++inRow;
        // With runLength 2, gap 3 and free clusters from 10 on, it takes 10 and 11, jumps to 14,
        // and the common step below makes that 15, so 12 to 14 stay free.
        if (policy_.runLength != 0 && inRow == policy_.runLength) {
          inRow = 0;
          c = wrap(uint64_t{c} + policy_.gap);
          examined += policy_.gap;
        }
      } else {
        inRow = 0;
      }
      c = wrap(uint64_t{c} + 1);
      ++examined;
    }
    // There can be enough free clusters in number and still too few to take, because the gaps pass
    // some over.
    if (picked.size() < count) {
      return Status(Errc::no_space, "the allocation policy leaves fewer than " + std::to_string(count) + " clusters to take");
    }
  }
  // A non-zero entry keeps the next Allocate from picking the cluster again before the caller has
  // linked it.
  for (uint32_t k : picked) SetFatEntry(k, EndOfChainValue());
  freeClusters_ -= count;
  // FlushFat writes this into FSInfo; the search above does not use it.
  nextFreeHint_ = picked.back() + 1 > last ? first : picked.back() + 1;
  return picked;
}

// Writes the links of a complete chain and ends it at the last cluster given. The free count is
// not touched, so the clusters must already be counted as taken; for freed ones there is Claim.
void Volume::Link(const std::vector<uint32_t>& clusters) {
  for (size_t i = 0; i < clusters.size(); ++i) {
    SetFatEntry(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndOfChainValue());
  }
}

// Clears the entries in memory and leaves the clusters' contents alone. An entry that is already 0
// is not counted, so freeing a cluster twice does not inflate freeClusters_.
void Volume::Free(const std::vector<uint32_t>& clusters) {
  for (uint32_t c : clusters) {
    if (FatEntry(c) != 0) {
      SetFatEntry(c, 0);
      ++freeClusters_;
    }
  }
}

// Takes back clusters given up with Free, in their old order. The counting has to come before
// Link, which makes the entries non-zero.
void Volume::Claim(const std::vector<uint32_t>& clusters) {
  for (uint32_t c : clusters) {
    if (FatEntry(c) == 0) --freeClusters_;
  }
  Link(clusters);
}

// Sends the FAT changes made in memory to the device, then the FSInfo figures, and ends with a
// device flush. Dirty sectors go out by position and not in the order of the changes, so a caller
// that needs one change on disk before another must flush in between.
Status Volume::FlushFat() {
  const Geometry& g = geometry_;
  const uint32_t bps = g.bytesPerSector;
  for (uint32_t s = 0; s < fatDirty_.size(); ++s) {
    if (!fatDirty_[s]) continue;
    for (uint32_t copy = 0; copy < g.fatCount; ++copy) {
      const uint64_t sector = g.reservedSectors + uint64_t{copy} * g.sectorsPerFat + s;
      if (Status st = device_->Write(sector, std::span<const uint8_t>(&fat_[size_t{s} * bps], bps)); !st) return st;
    }
    // Cleared after the last copy is written, so that the next FlushFat repeats the sector for
    // each copy if one of them fails.
    fatDirty_[s] = false;
  }
  if (g.type == FatType::fat32 && g.fsInfoSector != 0) {
    // Read first, so that the sector's other bytes go back unchanged.
    std::vector<uint8_t> info(bps);
    if (Status st = device_->Read(g.fsInfoSector, info); !st) return st;
    // A damaged FSInfo sector is left alone: Windows then counts for itself.
    if (Load32(&info[kFsiLeadSignature]) == kFsiLeadValue && Load32(&info[kFsiStructSignature]) == kFsiStructValue) {
      Store32(&info[kFsiFreeCount], freeClusters_);
      Store32(&info[kFsiNextFree], nextFreeHint_);
      if (Status st = device_->Write(g.fsInfoSector, info); !st) return st;
    }
  }
  return device_->Flush();
}

// ---------------------------------------------------------------------------
// Data clusters

Status Volume::ReadCluster(uint32_t cluster, std::span<uint8_t> out) {
  // The buffer must hold at least one cluster; anything beyond that is left alone.
  return device_->Read(ClusterToSector(cluster), out.first(geometry_.bytesPerCluster));
}

Status Volume::WriteCluster(uint32_t cluster, std::span<const uint8_t> data) {
  return device_->Write(ClusterToSector(cluster), data.first(geometry_.bytesPerCluster));
}

Status Volume::ZeroCluster(uint32_t cluster) {
  std::vector<uint8_t> zeros(geometry_.bytesPerCluster, 0);
  return WriteCluster(cluster, zeros);
}

// ---------------------------------------------------------------------------
// Directories

Result<Volume::Directory> Volume::LoadRoot() {
  // Here the root is an ordinary chain, which AddEntry can extend. The fixed root of FAT12 and
  // FAT16 has no clusters and cannot grow.
  if (geometry_.type == FatType::fat32) return LoadDirectory(geometry_.rootCluster);
  Directory dir;
  dir.fixedRoot = true;
  dir.bytes.resize(size_t{geometry_.rootDirSectors} * geometry_.bytesPerSector);
  for (uint32_t i = 0; i < geometry_.rootDirSectors; ++i) dir.sectors.push_back(geometry_.rootDirSector + i);
  if (Status s = device_->Read(geometry_.rootDirSector, dir.bytes); !s) return s;
  // The entries need not fill the last sector. Trimming keeps Scan and AddEntry off the bytes
  // behind them, and StoreSlots fetches those again when it writes that sector.
  dir.bytes.resize(size_t{geometry_.rootEntries} * kDirEntryBytes);
  return dir;
}

Result<Volume::Directory> Volume::LoadDirectory(uint32_t firstCluster) {
  // The format's limit of 2 MiB expressed in clusters, such as 512 clusters of 4 KiB. The call
  // below passes at least 1, because Chain takes 0 as no limit.
  const uint32_t limit = static_cast<uint32_t>(kMaxDirectorySlots * kDirEntryBytes / geometry_.bytesPerCluster);
  Result<std::vector<uint32_t>> chain = Chain(firstCluster, std::max<uint32_t>(limit, 1));
  if (!chain) return Status(chain.status().code(), "directory: " + chain.status().message());
  Directory dir;
  dir.firstCluster = firstCluster;
  dir.clusters = *chain;
  dir.bytes.resize(dir.clusters.size() * geometry_.bytesPerCluster);
  for (size_t i = 0; i < dir.clusters.size(); ++i) {
    const uint64_t sector = ClusterToSector(dir.clusters[i]);
    for (uint32_t k = 0; k < geometry_.sectorsPerCluster; ++k) dir.sectors.push_back(sector + k);
    std::span<uint8_t> part(&dir.bytes[i * geometry_.bytesPerCluster], geometry_.bytesPerCluster);
    if (Status s = ReadCluster(dir.clusters[i], part); !s) return s;
  }
  return dir;
}

// Writes the whole sectors that contain the given slots. With 512-byte sectors, slots 15 and 16
// cover bytes 480 to 543 and so sectors 0 and 1. Neighbouring slots go out as they stand in
// dir.bytes, so dir must be up to date.
Status Volume::StoreSlots(const Directory& dir, size_t firstSlot, size_t count) {
  if (count == 0) return Status::Ok();
  const uint32_t bps = geometry_.bytesPerSector;
  const size_t from = firstSlot * kDirEntryBytes / bps;
  const size_t to = ((firstSlot + count) * kDirEntryBytes - 1) / bps;
  for (size_t s = from; s <= to; ++s) {
    std::vector<uint8_t> sector(bps, 0);
    const size_t begin = s * bps;
    const size_t n = std::min<size_t>(bps, dir.bytes.size() - begin);
    std::memcpy(sector.data(), &dir.bytes[begin], n);
    if (n < bps) {
      // The fixed root can end inside a sector; keep what follows it.
      if (Status st = device_->Read(dir.sectors[s], sector); !st) return st;
      // The read has replaced the buffer, so the slots are laid over it once more.
      std::memcpy(sector.data(), &dir.bytes[begin], n);
    }
    if (Status st = device_->Write(dir.sectors[s], sector); !st) return st;
  }
  return Status::Ok();
}

// Walks from the root one component at a time. The result holds the directory that contains the
// last component, not that component's own contents, which callers load with LoadDirectory. If
// just the last component is missing the code is not_found, and for an earlier one it is
// path_not_found; WriteFile creates a file on the first and gives up on the second.
Result<Volume::Located> Volume::Resolve(std::u16string_view path) {
  const std::vector<std::u16string_view> parts = SplitPath(path);
  Located at;
  Result<Directory> dir = LoadRoot();
  if (!dir) return dir.status();
  if (parts.empty()) {
    at.isRoot = true;
    // The root has no entry on disk, so one is made up here. dir receives the root's own contents,
    // which List and ResolveParent use without loading them again.
    at.dir = std::move(*dir);
    at.entry.attributes = kAttrDirectory;
    at.entry.firstCluster = geometry_.type == FatType::fat32 ? geometry_.rootCluster : 0;
    return at;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    Result<std::u16string> name = NormalizeLongName(parts[i]);
    if (!name) return Status(Errc::invalid_name, Narrow(path) + ": " + name.status().message());
    const std::vector<Found> found = Scan(dir->bytes, geometry_.type == FatType::fat32);
    // Either name finds the entry. Dot entries are passed over, so a path cannot climb to a parent
    // through them.
    auto hit = std::find_if(found.begin(), found.end(), [&](const Found& f) {
      return !f.dotEntry && (EqualsIgnoreNameCase(*name, f.entry.name) || EqualsIgnoreNameCase(*name, f.entry.shortName));
    });
    if (hit == found.end()) {
      if (i + 1 < parts.size()) return Status(Errc::path_not_found, Narrow(path) + ": no folder " + Narrow(parts[i]));
      return Status(Errc::not_found, Narrow(path) + ": no such file or directory");
    }
    if (i + 1 == parts.size()) {
      at.dir = std::move(*dir);
      at.firstSlot = hit->firstSlot;
      at.slot = hit->slot;
      at.entry = hit->entry;
      return at;
    }
    if (!hit->entry.isDirectory()) return Status(Errc::not_a_directory, Narrow(path) + ": " + Narrow(parts[i]) + " is a file");
    dir = LoadDirectory(hit->entry.firstCluster);
    if (!dir) return Status(dir.status().code(), Narrow(path) + ": " + dir.status().message());
  }
  return Status(Errc::not_found, Narrow(path));
}

// The directory that would hold `path`'s last component, and that component.
Result<Volume::Located> Volume::ResolveParent(std::u16string_view path, std::u16string& leaf) {
  std::vector<std::u16string_view> parts = SplitPath(path);
  if (parts.empty()) return Status(Errc::invalid_name, "the root has no parent");
  Result<std::u16string> name = NormalizeLongName(parts.back());
  if (!name) return Status(Errc::invalid_name, Narrow(path) + ": " + name.status().message());
  if (*name == u"." || *name == u"..") return Status(Errc::invalid_name, Narrow(path) + ": \".\" and \"..\" are not names");
  leaf = *name;
  // The last part is a view into `path`, so the pointer difference is its offset. In a path with
  // one-letter folder and file names and a leading separator, that is 3, and the first three
  // characters name the folder.
  const size_t cut = static_cast<size_t>(parts.back().data() - path.data());
  Result<Located> parent = Resolve(path.substr(0, cut));
  // What is missing is the last component of the shortened path, but a folder of the full one,
  // hence the other code.
  if (!parent && parent.status().code() == Errc::not_found) {
    return Status(Errc::path_not_found, Narrow(path) + ": its folder does not exist");
  }
  if (!parent) return parent.status();
  if (!parent->entry.isDirectory()) return Status(Errc::not_a_directory, Narrow(path) + ": its parent is a file");
  if (!parent->isRoot) {
    Result<Directory> contents = LoadDirectory(parent->entry.firstCluster);
    if (!contents) return contents.status();
    // dir now holds the parent's own contents, ready for AddEntry. firstSlot and slot still refer
    // to the directory above, so this result must not go to StoreEntry or RemoveSlots. For the
    // root, Resolve has already loaded the right contents.
    parent->dir = std::move(*contents);
  }
  return parent;
}

// Puts an entry with its long-name slots into dir and writes it, extending the directory if
// needed. ignoreSlot names an entry that does not count as a clash, as Rename needs within one
// directory; SIZE_MAX matches no slot. On success dir includes the new entry and any clusters
// added.
Result<Volume::Located> Volume::AddEntry(Directory& dir, const std::u16string& name, uint8_t attributes,
                                         uint32_t firstCluster, uint32_t size, const DateTime& created,
                                         const DateTime& modified, const DateTime& accessed,
                                         size_t ignoreSlot) {
  const bool fat32 = geometry_.type == FatType::fat32;
  const std::vector<Found> found = Scan(dir.bytes, fat32);
  for (const Found& f : found) {
    if (f.dotEntry || f.slot == ignoreSlot) continue;
    if (EqualsIgnoreNameCase(name, f.entry.name) || EqualsIgnoreNameCase(name, f.entry.shortName)) {
      return Status(Errc::exists, Narrow(name) + ": the name is taken");
    }
  }
  // The callback tells whether a candidate alias is already used in this directory; the comparison
  // is on the 11 raw bytes.
  Result<ShortNameChoice> alias = ChooseShortName(name, [&](const ShortName& candidate) {
    return std::any_of(found.begin(), found.end(),
                       [&](const Found& f) { return f.slot != ignoreSlot && f.raw == candidate; });
  });
  if (!alias) return alias.status();
  // One slot holds 13 characters, rounded up: a 20-character name takes 2 slots and, with the
  // short entry, 3 that must be adjacent.
  const size_t longParts = alias->needsLongName ? (name.size() + kLfnCharsPerEntry - 1) / kLfnCharsPerEntry : 0;
  const size_t needed = longParts + 1;

  // The first run of free slots; every slot from the end marker on is free.
  size_t slots = dir.bytes.size() / kDirEntryBytes;
  size_t runStart = 0, run = 0;
  bool atEnd = false;
  for (size_t i = 0; i < slots && run < needed; ++i) {
    const uint8_t b = dir.bytes[i * kDirEntryBytes];
    if (b == kDirEndMarker) atEnd = true;
    if (atEnd || b == kDirDeletedMarker) {
      if (run == 0) runStart = i;
      ++run;
    } else {
      run = 0;
    }
  }
  if (run < needed) {
    if (dir.fixedRoot) {
      return Status(Errc::no_space, "the root directory is full (" + std::to_string(geometry_.rootEntries) + " entries)");
    }
    // `run` now counts the free slots at the very end of the directory, and the new ones continue
    // them. If 3 are needed and 1 is left, 2 more are asked for, which is one cluster. With none
    // left, the entry starts at the first new slot.
    if (run == 0) runStart = slots;
    const size_t extraSlots = needed - run;
    const size_t perCluster = geometry_.bytesPerCluster / kDirEntryBytes;
    const uint32_t extraClusters = static_cast<uint32_t>((extraSlots + perCluster - 1) / perCluster);
    if (slots + extraClusters * perCluster > kMaxDirectorySlots) {
      return Status(Errc::no_space, "the directory holds the most entries a directory can");
    }
    Result<std::vector<uint32_t>> more = Allocate(extraClusters, dir.clusters.back());
    if (!more) return more.status();
    // Cleared on disk before the clusters are linked: a zero first byte marks the end of a
    // directory, whereas old data would be read as entries.
    for (uint32_t c : *more) {
      if (Status s = ZeroCluster(c); !s) {
        Free(*more);
        return s;
      }
    }
    std::vector<uint32_t> chain = dir.clusters;
    chain.insert(chain.end(), more->begin(), more->end());
    Link(chain);
    // The longer chain is on disk before an entry is written into its new part; otherwise that
    // entry could not be reached after a failure.
    if (Status s = FlushFat(); !s) return s;
    for (uint32_t c : *more) {
      dir.clusters.push_back(c);
      const uint64_t sector = ClusterToSector(c);
      for (uint32_t k = 0; k < geometry_.sectorsPerCluster; ++k) dir.sectors.push_back(sector + k);
    }
    // Mirrors the zeros just written, so the new clusters need not be read back.
    dir.bytes.resize(dir.clusters.size() * geometry_.bytesPerCluster, 0);
    slots = dir.bytes.size() / kDirEntryBytes;
  }

  const uint8_t checksum = ShortNameChecksum(alias->name);
  for (size_t p = 0; p < longParts; ++p) {
    // Slot runStart holds the last part; the first part sits just before the short entry.
    const size_t part = longParts - p;
    uint8_t* e = &dir.bytes[(runStart + p) * kDirEntryBytes];
    std::memset(e, 0, kDirEntryBytes);
    e[kLfnOrder] = static_cast<uint8_t>(part | (p == 0 ? kLfnLastPart : 0));
    e[kLfnAttributes] = kLfnAttributeValue;
    e[kLfnType] = 0;
    e[kLfnChecksum] = checksum;
    Store16(e + kLfnCluster, 0);
    size_t k = (part - 1) * kLfnCharsPerEntry;
    for (size_t off : {kLfnChars1, kLfnChars2, kLfnChars3}) {
      const size_t count = off == kLfnChars1 ? 5 : off == kLfnChars2 ? 6 : 2;
      for (size_t j = 0; j < count; ++j, ++k) {
        // After the name come one zero and then 0xFFFF up to the end of the slot. A name of 13
        // characters fills its slot and gets no zero, since k does not reach name.size().
        const uint16_t c = k < name.size() ? name[k] : k == name.size() ? 0x0000 : 0xFFFF;
        Store16(e + off + 2 * j, c);
      }
    }
  }
  const size_t slot = runStart + longParts;
  uint8_t* e = &dir.bytes[slot * kDirEntryBytes];
  std::memset(e, 0, kDirEntryBytes);
  std::memcpy(e + kDirName, alias->name.data(), 11);
  // With the deleted marker as its first byte the entry would be skipped as deleted, so a
  // substitute byte is stored.
  if (e[kDirName] == kDirDeletedMarker) e[kDirName] = kDirKanjiE5;
  e[kDirNtCase] = alias->ntCase;

  Located at;
  at.firstSlot = runStart;
  at.slot = slot;
  at.entry.name = name;
  at.entry.shortName = ShortNameText(alias->name);
  at.entry.attributes = attributes;
  at.entry.firstCluster = firstCluster;
  at.entry.size = size;
  at.entry.created = created;
  at.entry.modified = modified;
  at.entry.accessed = accessed;
  at.dir = dir;
  // Fills the other fields of the short slot in at.dir and writes its sector. The long-name slots
  // reach the disk with the call after it, which writes the full run.
  if (Status s = StoreEntry(at); !s) return s;
  if (Status s = StoreSlots(at.dir, runStart, needed); !s) return s;
  // Hands the new bytes back to the caller. Rename deletes the old entry through this snapshot,
  // and without the update it could write the new entry away again.
  dir = at.dir;
  return at;
}

// Just the first byte of each slot changes. Called with firstSlot and slot of a Located, it takes
// the long name along with the short entry, so no ownerless long-name slots remain.
Status Volume::RemoveSlots(Directory& dir, size_t firstSlot, size_t lastSlot) {
  for (size_t i = firstSlot; i <= lastSlot; ++i) dir.bytes[i * kDirEntryBytes] = kDirDeletedMarker;
  return StoreSlots(dir, firstSlot, lastSlot - firstSlot + 1);
}

// Writes the entry's fields (not its name) into its short slot and stores it.
Status Volume::StoreEntry(Located& at) {
  uint8_t* e = &at.dir.bytes[at.slot * kDirEntryBytes];
  const Entry& entry = at.entry;
  e[kDirAttributes] = entry.attributes;
  e[kDirCreateTenths] = EncodeTenths(entry.created);
  Store16(e + kDirCreateTime, EncodeTime(entry.created));
  Store16(e + kDirCreateDate, EncodeDate(entry.created));
  Store16(e + kDirAccessDate, EncodeDate(entry.accessed));
  // Scan ignores this field on FAT12 and FAT16, where it is written as 0.
  Store16(e + kDirClusterHigh, geometry_.type == FatType::fat32 ? static_cast<uint16_t>(entry.firstCluster >> 16) : 0);
  Store16(e + kDirWriteTime, EncodeTime(entry.modified));
  Store16(e + kDirWriteDate, EncodeDate(entry.modified));
  Store16(e + kDirClusterLow, static_cast<uint16_t>(entry.firstCluster));
  // Directories are stored with size 0; their length follows from the chain.
  Store32(e + kDirFileSize, entry.isDirectory() ? 0 : entry.size);
  return StoreSlots(at.dir, at.slot, 1);
}

// Makes an entry without contents: first cluster 0 and size 0. Clusters come with the first write.
// A name already taken is refused by AddEntry.
Result<Volume::Located> Volume::NewEntry(std::u16string_view path, uint8_t attributes, const DateTime& time) {
  std::u16string leaf;
  Result<Located> parent = ResolveParent(path, leaf);
  if (!parent) return parent.status();
  return AddEntry(parent->dir, leaf, attributes, 0, 0, time, time, time, SIZE_MAX);
}

// Returns an entry's clusters after checking them against its size. With 4 KiB clusters, a file of
// 5000 bytes must have exactly 2: a third makes Chain fail, and a single one fails the test at the
// end. Cluster 0 means no contents and gives an empty chain.
Result<std::vector<uint32_t>> Volume::FileChain(const Entry& entry) {
  if (entry.firstCluster == 0) {
    if (!entry.isDirectory() && entry.size != 0) {
      return Status(Errc::corrupt, Narrow(entry.name) + ": " + std::to_string(entry.size) + " bytes but no clusters");
    }
    return std::vector<uint32_t>{};
  }
  // A file's chain is followed no further than its size needs: a longer
  // one runs into clusters that are not its own (left by a write that
  // never reached its directory entry, or cross-linked with another file),
  // and handing them on would let a write or a delete reach that file.
  const uint64_t needed = (uint64_t{entry.size} + geometry_.bytesPerCluster - 1) / geometry_.bytesPerCluster;
  // At least 1 for a file, because an empty one may own a cluster and Chain would take 0 as no
  // limit. A directory's size says nothing about its length, so its chain is followed to the end.
  const uint32_t limit = entry.isDirectory() ? 0 : static_cast<uint32_t>(std::max<uint64_t>(needed, 1));
  Result<std::vector<uint32_t>> chain = Chain(entry.firstCluster, limit);
  if (!chain) return Status(chain.status().code(), Narrow(entry.name) + ": " + chain.status().message());
  if (!entry.isDirectory()) {
    if (chain->size() < needed) {
      return Status(Errc::corrupt, Narrow(entry.name) + ": chain of " + std::to_string(chain->size()) +
                                       " clusters is shorter than the file's " + std::to_string(entry.size) + " bytes");
    }
  }
  return chain;
}

// ---------------------------------------------------------------------------
// Public operations

Result<Entry> Volume::Stat(std::u16string_view path) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  return at->entry;
}

Result<std::vector<Entry>> Volume::List(std::u16string_view directory) {
  Result<Located> at = Resolve(directory);
  if (!at) return at.status();
  if (!at->entry.isDirectory()) return Status(Errc::not_a_directory, Narrow(directory) + " is a file");
  // at->dir is the directory that holds the entry, and it is the wanted one for the root alone.
  // Otherwise the entry's own contents are loaded.
  Directory dir = std::move(at->dir);
  if (!at->isRoot) {
    Result<Directory> contents = LoadDirectory(at->entry.firstCluster);
    if (!contents) return contents.status();
    dir = std::move(*contents);
  }
  std::vector<Entry> entries;
  for (Found& f : Scan(dir.bytes, geometry_.type == FatType::fat32)) {
    if (!f.dotEntry) entries.push_back(std::move(f.entry));
  }
  return entries;
}

// Resolves longer and longer prefixes, so each component has to exist, and puts in the stored
// short name where the typed one does not already have that form. The root gives a single
// separator.
Result<std::u16string> Volume::ShortPath(std::u16string_view path) {
  const std::vector<std::u16string_view> parts = SplitPath(path);
  std::u16string out;
  std::u16string prefix;
  for (std::u16string_view part : parts) {
    prefix += u"\\";
    prefix += part;
    Result<Located> at = Resolve(prefix);
    if (!at) return at.status();
    out += u"\\";
    // Windows keeps a component that is already an 8.3 name as it was typed.
    if (IsShortNameForm(part)) {
      out += part;
    } else {
      out += at->entry.shortName;
    }
  }
  return out.empty() ? std::u16string(u"\\") : out;
}

// The new cluster with its dot entries and the FAT go to disk before the entry that points at
// them. A failure in between can leave a lost cluster, but not an entry that leads to an unwritten
// one.
Status Volume::CreateDirectory(std::u16string_view path, const CreateOptions& options) {
  std::u16string leaf;
  Result<Located> parent = ResolveParent(path, leaf);
  if (!parent) return parent.status();
  const DateTime time = options.time.value_or(clock_);
  // Just these four bits are taken from the caller, so the options cannot turn the directory into
  // a volume label.
  const uint8_t attributes = static_cast<uint8_t>(kAttrDirectory |
      (options.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)));
  // Refuse a taken name before any cluster is taken.
  for (const Found& f : Scan(parent->dir.bytes, geometry_.type == FatType::fat32)) {
    if (!f.dotEntry && (EqualsIgnoreNameCase(leaf, f.entry.name) || EqualsIgnoreNameCase(leaf, f.entry.shortName))) {
      return Status(Errc::exists, Narrow(path) + ": the name is taken");
    }
  }
  Result<std::vector<uint32_t>> cluster = Allocate(1, 0);
  if (!cluster) return cluster.status();
  const uint32_t own = cluster->front();
  std::vector<uint8_t> contents(geometry_.bytesPerCluster, 0);
  // By the format's convention ".." holds 0 if the parent is the root, on FAT32 too, and not the
  // root's cluster number. Rename follows the same rule.
  const uint32_t parentCluster = parent->isRoot ? 0 : parent->entry.firstCluster;
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = &contents[i * kDirEntryBytes];
    std::memset(e + kDirName, ' ', 11);
    e[kDirName] = '.';
    if (i == 1) e[kDirName + 1] = '.';
    e[kDirAttributes] = kAttrDirectory;
    const uint32_t c = i == 0 ? own : parentCluster;
    Store16(e + kDirClusterLow, static_cast<uint16_t>(c));
    Store16(e + kDirClusterHigh, geometry_.type == FatType::fat32 ? static_cast<uint16_t>(c >> 16) : 0);
    e[kDirCreateTenths] = EncodeTenths(time);
    Store16(e + kDirCreateTime, EncodeTime(time));
    Store16(e + kDirCreateDate, EncodeDate(time));
    Store16(e + kDirAccessDate, EncodeDate(time));
    Store16(e + kDirWriteTime, EncodeTime(time));
    Store16(e + kDirWriteDate, EncodeDate(time));
  }
  Status s = WriteCluster(own, contents);
  if (s) s = FlushFat();
  if (!s) {
    // No entry points at the cluster yet, so it can simply be given back.
    Free(*cluster);
    (void)FlushFat();
    return s;
  }
  Result<Located> added = AddEntry(parent->dir, leaf, attributes, own, 0, time, time, time, SIZE_MAX);
  if (!added) {
    Free(*cluster);
    if (Status f = FlushFat(); !f) return f;
    return added.status();
  }
  return device_->Flush();
}

Status Volume::RemoveDirectory(std::u16string_view path) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  if (at->isRoot) return Status(Errc::invalid_argument, "the root cannot be removed");
  if (!at->entry.isDirectory()) return Status(Errc::not_a_directory, Narrow(path) + " is a file");
  Result<Directory> contents = LoadDirectory(at->entry.firstCluster);
  if (!contents) return contents.status();
  for (const Found& f : Scan(contents->bytes, geometry_.type == FatType::fat32)) {
    if (!f.dotEntry) return Status(Errc::not_empty, Narrow(path) + " is not empty");
  }
  // The entry goes first and the clusters after it. A failure in between leaves clusters marked as
  // used without an owner; the other order could leave an entry leading to clusters that another
  // file then takes.
  if (Status s = RemoveSlots(at->dir, at->firstSlot, at->slot); !s) return s;
  Free(contents->clusters);
  return FlushFat();
}

Status Volume::CreateFile(std::u16string_view path, const CreateOptions& options) {
  const uint8_t attributes = options.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  Result<Located> at = NewEntry(path, attributes, options.time.value_or(clock_));
  if (!at) return at.status();
  return device_->Flush();
}

// Replaces a file's whole contents or creates the file. WriteAt stamps entries from clock_, so
// options.time is put there for the duration of the call, and each return after that has to
// restore the old value. options.attributes are used for a new file and not applied to an existing
// one.
Status Volume::WriteFile(std::u16string_view path, std::span<const uint8_t> data, const CreateOptions& options) {
  Result<Located> at = Resolve(path);
  if (!at && at.status().code() != Errc::not_found) return at.status();
  const DateTime clock = clock_;
  if (options.time) clock_ = *options.time;
  Status s;
  if (!at) {
    const uint8_t attributes = options.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    // Try the allocation first (in memory only), so that a file with no
    // room for its contents is refused before its entry is written.
    const uint64_t clusters = (uint64_t{data.size()} + geometry_.bytesPerCluster - 1) / geometry_.bytesPerCluster;
    // Compared in 64 bits before the cast below could cut a huge count down. The trial is needed
    // all the same, since the policy can refuse a count that would fit.
    if (clusters > freeClusters_) {
      clock_ = clock;
      return Status(Errc::no_space, Narrow(path) + ": needs " + std::to_string(clusters) + " clusters, " +
                                        std::to_string(freeClusters_) + " are free");
    }
    Result<std::vector<uint32_t>> trial = Allocate(static_cast<uint32_t>(clusters), 0);
    if (!trial) {
      clock_ = clock;
      return trial.status();
    }
    // The trial clusters go back and WriteAt allocates anew. NewEntry may take clusters in between
    // to extend the directory, so WriteAt can still run out of room, and its result is checked for
    // that.
    Free(*trial);
    at = NewEntry(path, attributes, clock_);
    if (!at) {
      clock_ = clock;
      return at.status();
    }
    s = WriteAt(*at, 0, data, data.size(), /*markArchive=*/false);
    // A file that could not get its contents is not left behind empty.
    if (!s) (void)RemoveSlots(at->dir, at->firstSlot, at->slot);
  } else if (at->entry.isDirectory()) {
    s = Status(Errc::is_a_directory, Narrow(path) + " is a directory");
  } else {
    Result<std::vector<uint32_t>> old = FileChain(at->entry);
    if (!old) {
      s = old.status();
    } else {
      // The old clusters are given up in memory only, so that the new
      // contents may reuse them; if there is no room they are taken back
      // and the file keeps its old contents.
      const Entry kept = at->entry;
      Free(*old);
      // With cluster 0 and size 0, FileChain hands WriteAt an empty chain, and the write proceeds
      // as for a new file.
      at->entry.firstCluster = 0;
      at->entry.size = 0;
      s = WriteAt(*at, 0, data, data.size());
      if (!s) {
        Claim(*old);
        at->entry = kept;
        (void)FlushFat();
      }
    }
  }
  clock_ = clock;
  return s;
}

// Writes data at offset and sets the size to newSize, extending the chain as needed. Shrinking is
// not done here: the callers pass a newSize no smaller than entry.size, and Truncate cuts by
// itself. Data goes to disk first, then the FAT and last the entry, so the new size is not
// recorded before the bytes and links it depends on.
Status Volume::WriteAt(Located& at, uint64_t offset, std::span<const uint8_t> data, uint64_t newSize,
                       bool markArchive) {
  Entry& entry = at.entry;
  if (entry.isDirectory()) return Status(Errc::is_a_directory, Narrow(entry.name) + " is a directory");
  if (newSize > 0xFFFFFFFFu) return Status(Errc::no_space, "a FAT file holds at most 4 GiB - 1 bytes");
  Result<std::vector<uint32_t>> existing = FileChain(entry);
  if (!existing) return existing.status();
  std::vector<uint32_t> chain = *existing;
  const uint64_t cb = geometry_.bytesPerCluster;
  const uint64_t oldSize = entry.size;
  const size_t oldClusters = chain.size();
  const uint64_t needed = (newSize + cb - 1) / cb;
  std::vector<uint32_t> fresh;
  if (needed > chain.size()) {
    Result<std::vector<uint32_t>> more = Allocate(static_cast<uint32_t>(needed - chain.size()), chain.empty() ? 0 : chain.back());
    if (!more) return more.status();
    // The new clusters are also kept apart, so that a failed write can free them and nothing else.
    fresh = *more;
    chain.insert(chain.end(), fresh.begin(), fresh.end());
  }

  // Bytes from oldSize up to offset read as zeros; [offset, offset + size) is the data.
  const uint64_t from = std::min(offset, oldSize);
  const uint64_t to = std::max(newSize, offset + data.size());
  std::vector<uint8_t> buffer(cb);
  Status status;
  for (uint64_t k = from / cb; status && k * cb < to && k < chain.size(); ++k) {
    const uint64_t base = k * cb;
    // Reading back is needed where the cluster holds bytes of the file. Anywhere else it may
    // contain leftovers of another file, and the buffer starts from zeros.
    if (k < oldClusters && base < oldSize) {
      status = ReadCluster(chain[k], buffer);
      if (!status) break;
    } else {
      std::fill(buffer.begin(), buffer.end(), 0);
    }
    // The last cluster can hold old bytes behind the file's end, for instance after Truncate. They
    // would become visible as the file grows, so they are cleared up to offset.
    for (uint64_t i = std::max(base, oldSize); i < std::min(base + cb, offset); ++i) buffer[i - base] = 0;
    const uint64_t dataFrom = std::max(base, offset);
    const uint64_t dataTo = std::min(base + cb, offset + data.size());
    if (dataFrom < dataTo) std::memcpy(&buffer[dataFrom - base], &data[dataFrom - offset], dataTo - dataFrom);
    status = WriteCluster(chain[k], buffer);
  }
  if (!status) {
    // The old chain's links have not been touched yet, so freeing the new clusters is enough to
    // restore it.
    Free(fresh);
    (void)FlushFat();
    return status;
  }
  Link(chain);
  if (Status s = FlushFat(); !s) return s;
  entry.firstCluster = chain.empty() ? 0 : chain.front();
  entry.size = static_cast<uint32_t>(newSize);
  entry.modified = clock_;
  entry.accessed = clock_;
  if (markArchive) entry.attributes |= kAttrArchive;
  if (Status s = StoreEntry(at); !s) return s;
  return device_->Flush();
}

Result<std::vector<uint8_t>> Volume::ReadFile(std::u16string_view path) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  if (at->entry.isDirectory()) return Status(Errc::is_a_directory, Narrow(path) + " is a directory");
  // The chain is checked before the buffer is sized, so a damaged size
  // cannot ask for more memory than the volume holds.
  Result<std::vector<uint32_t>> chain = FileChain(at->entry);
  if (!chain) return chain.status();
  std::vector<uint8_t> data(at->entry.size);
  if (Status s = ReadChain(*chain, 0, data); !s) return s;
  return data;
}

Result<size_t> Volume::Read(std::u16string_view path, uint64_t offset, std::span<uint8_t> out) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  const Entry& entry = at->entry;
  if (entry.isDirectory()) return Status(Errc::is_a_directory, Narrow(path) + " is a directory");
  Result<std::vector<uint32_t>> chain = FileChain(entry);
  if (!chain) return chain.status();
  // Tested before the subtractions below, which would wrap round for an offset past the end.
  // Reading there gives 0 bytes and no error; a request that crosses the end is cut short, and the
  // result says how much of `out` was filled.
  if (offset >= entry.size) return size_t{0};
  const uint64_t end = std::min<uint64_t>(entry.size, offset + out.size());
  if (Status s = ReadChain(*chain, offset, out.first(static_cast<size_t>(end - offset))); !s) return s;
  return static_cast<size_t>(end - offset);
}

// Copies a byte range by way of a one-cluster buffer, since it may start and end inside clusters.
// With 4096-byte clusters, 4000 bytes from offset 5000 come as 3192 bytes from position 904 of
// cluster index 1 and 808 bytes from the start of index 2.
Status Volume::ReadChain(const std::vector<uint32_t>& chain, uint64_t offset, std::span<uint8_t> out) {
  const uint64_t cb = geometry_.bytesPerCluster;
  const uint64_t end = offset + out.size();
  std::vector<uint8_t> buffer(cb);
  for (uint64_t pos = offset; pos < end;) {
    const uint64_t k = pos / cb;
    if (k >= chain.size()) return Status(Errc::corrupt, "read past the end of the cluster chain");
    if (Status s = ReadCluster(chain[k], buffer); !s) return s;
    const uint64_t n = std::min(end, (k + 1) * cb) - pos;
    std::memcpy(&out[pos - offset], &buffer[pos - k * cb], n);
    pos += n;
  }
  return Status::Ok();
}

Status Volume::Write(std::u16string_view path, uint64_t offset, std::span<const uint8_t> data) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  // Overwriting inside the file keeps its size. An offset past the end is allowed, and WriteAt
  // fills the gap with zeros.
  const uint64_t newSize = std::max<uint64_t>(at->entry.size, offset + data.size());
  return WriteAt(*at, offset, data, newSize);
}

Status Volume::Append(std::u16string_view path, std::span<const uint8_t> data) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  const uint64_t size = at->entry.size;
  return WriteAt(*at, size, data, size + data.size());
}

Status Volume::Truncate(std::u16string_view path, uint64_t size) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  if (at->entry.isDirectory()) return Status(Errc::is_a_directory, Narrow(path) + " is a directory");
  // Grows the file with empty data placed at the new end, so that WriteAt fills everything from
  // the old size on with zeros.
  if (size >= at->entry.size) return WriteAt(*at, size, {}, size);
  Result<std::vector<uint32_t>> chain = FileChain(at->entry);
  if (!chain) return chain.status();
  // Rounded up: cutting 10000 bytes to 5000 with 4096-byte clusters keeps 2 of 3. Size 0 keeps
  // none, and the entry then gets first cluster 0.
  const uint64_t keep = (size + geometry_.bytesPerCluster - 1) / geometry_.bytesPerCluster;
  std::vector<uint32_t> kept(chain->begin(), chain->begin() + static_cast<ptrdiff_t>(keep));
  std::vector<uint32_t> freed(chain->begin() + static_cast<ptrdiff_t>(keep), chain->end());
  at->entry.size = static_cast<uint32_t>(size);
  at->entry.firstCluster = kept.empty() ? 0 : kept.front();
  at->entry.modified = clock_;
  at->entry.attributes |= kAttrArchive;
  // The smaller size is on disk before a cluster is freed, so the entry does not count on clusters
  // that another file may take.
  if (Status s = StoreEntry(*at); !s) return s;
  // Ends the chain at the last kept cluster, which still links to the first one about to be freed.
  Link(kept);
  Free(freed);
  return FlushFat();
}

Status Volume::DeleteFile(std::u16string_view path) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  if (at->entry.isDirectory()) return Status(Errc::is_a_directory, Narrow(path) + " is a directory");
  // A damaged chain is not followed: freeing along it could free another file's clusters.
  Result<std::vector<uint32_t>> chain = FileChain(at->entry);
  if (!chain) return chain.status();
  // Entry first and clusters second, for the same reason as in RemoveDirectory.
  if (Status s = RemoveSlots(at->dir, at->firstSlot, at->slot); !s) return s;
  Free(*chain);
  return FlushFat();
}

// Moves the entry and not the data: a new entry gets the old fields and first cluster, then the
// old one is deleted. A failure between the two steps leaves both names leading to the same chain,
// where the other order would leave none. A target name already in use is refused.
Status Volume::Rename(std::u16string_view from, std::u16string_view to) {
  Result<Located> src = Resolve(from);
  if (!src) return src.status();
  if (src->isRoot) return Status(Errc::invalid_argument, "the root cannot be renamed");
  std::u16string leaf;
  Result<Located> parent = ResolveParent(to, leaf);
  if (!parent) return parent.status();
  Directory& target = parent->dir;
  const bool sameDirectory = target.SameAs(src->dir);
  const uint32_t targetCluster = parent->isRoot ? 0 : parent->entry.firstCluster;

  if (src->entry.isDirectory() && !sameDirectory) {
    // A directory cannot move into itself or below itself: walk up from the target.
    uint32_t c = targetCluster;
    // Follows the ".." entries up to the root, which appears as 0 or as its own cluster number.
    // The target itself is compared first, which catches a move straight into the directory. The
    // step count ends the walk in a damaged tree whose ".." entries go in circles.
    for (uint32_t steps = 0; c != 0 && c != geometry_.rootCluster; ++steps) {
      if (c == src->entry.firstCluster) return Status(Errc::invalid_argument, Narrow(to) + " lies inside " + Narrow(from));
      if (steps > geometry_.clusterCount) return Status(Errc::corrupt, "directory tree has a cycle");
      Result<Directory> up = LoadDirectory(c);
      if (!up) return up.status();
      if (up->bytes.size() < 2 * kDirEntryBytes || up->bytes[kDirEntryBytes] != '.' || up->bytes[kDirEntryBytes + 1] != '.') {
        return Status(Errc::corrupt, "directory at cluster " + std::to_string(c) + " has no \"..\" entry");
      }
      const uint8_t* dots = &up->bytes[kDirEntryBytes];
      c = Load16(dots + kDirClusterLow) | (geometry_.type == FatType::fat32 ? uint32_t{Load16(dots + kDirClusterHigh)} << 16 : 0);
    }
  }

  const Entry& e = src->entry;
  // Within one directory the entry's own slot is left out of the clash test, so that changing just
  // the case of a name works.
  Result<Located> added = AddEntry(target, leaf, e.attributes, e.firstCluster, e.size, e.created, e.modified,
                                   e.accessed, sameDirectory ? src->slot : SIZE_MAX);
  if (!added) return added.status();
  // In the same directory the old entry has to be deleted through `target`, whose bytes include
  // the new one. src->dir was loaded earlier, and storing a sector from it would wipe out the new
  // entry if both share that sector.
  Directory& holder = sameDirectory ? target : src->dir;
  if (Status s = RemoveSlots(holder, src->firstSlot, src->slot); !s) return s;

  if (e.isDirectory() && !sameDirectory) {
    Result<Directory> moved = LoadDirectory(e.firstCluster);
    if (!moved) return moved.status();
    if (moved->bytes.size() >= 2 * kDirEntryBytes && moved->bytes[kDirEntryBytes] == '.' &&
        moved->bytes[kDirEntryBytes + 1] == '.') {
      uint8_t* dots = &moved->bytes[kDirEntryBytes];
      // A moved directory still names its old parent in "..", its second slot, so the new parent's
      // cluster goes in, or 0 for the root.
      Store16(dots + kDirClusterLow, static_cast<uint16_t>(targetCluster));
      Store16(dots + kDirClusterHigh, geometry_.type == FatType::fat32 ? static_cast<uint16_t>(targetCluster >> 16) : 0);
      if (Status s = StoreSlots(*moved, 1, 1); !s) return s;
    }
  }
  return device_->Flush();
}

Status Volume::SetAttributes(std::u16string_view path, uint8_t attributes) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  if (at->isRoot) return Status(Errc::invalid_argument, "the root has no attributes");
  const uint8_t changeable = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  // Other bits, above all the directory bit, stay as they are: setting 0x03 on a directory with
  // 0x30 gives 0x13.
  at->entry.attributes = static_cast<uint8_t>((at->entry.attributes & ~changeable) | (attributes & changeable));
  if (Status s = StoreEntry(*at); !s) return s;
  return device_->Flush();
}

Status Volume::SetTimes(std::u16string_view path, std::optional<DateTime> created, std::optional<DateTime> modified,
                        std::optional<DateTime> accessed) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  if (at->isRoot) return Status(Errc::invalid_argument, "the root has no time stamps");
  // Stamps that are not given go back as they were read. Of the access stamp the entry keeps just
  // the date.
  if (created) at->entry.created = *created;
  if (modified) at->entry.modified = *modified;
  if (accessed) at->entry.accessed = *accessed;
  if (Status s = StoreEntry(*at); !s) return s;
  return device_->Flush();
}

Result<std::vector<Run>> Volume::ClusterRuns(std::u16string_view path) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  // The fixed root lies outside the data area and has no clusters, so its list is empty.
  Result<std::vector<uint32_t>> chain = at->isRoot && geometry_.type != FatType::fat32
                                            ? Result<std::vector<uint32_t>>(std::vector<uint32_t>{})
                                            : FileChain(at->entry);
  if (!chain) return chain.status();
  std::vector<Run> runs;
  for (uint32_t c : *chain) {
    // Extends the last run while numbers follow each other: the chain 5, 6, 7, 10 gives runs 5
    // with 3 clusters and 10 with 1.
    if (!runs.empty() && runs.back().firstCluster + runs.back().count == c) {
      ++runs.back().count;
    } else {
      runs.push_back({c, 1});
    }
  }
  return runs;
}

// Moves `count` clusters of a file, from index fileCluster on, to the free run that starts at
// `target`. The data is copied first, then the new chain is written, and the old clusters are
// freed at the end, so until then the old copies stay untouched.
Status Volume::MoveClusters(std::u16string_view path, uint32_t fileCluster, uint32_t count, uint32_t target) {
  Result<Located> at = Resolve(path);
  if (!at) return at.status();
  if (at->entry.isDirectory()) return Status(Errc::unsupported, Narrow(path) + ": directories are not moved");
  Result<std::vector<uint32_t>> existing = FileChain(at->entry);
  if (!existing) return existing.status();
  const std::vector<uint32_t>& chain = *existing;
  if (count == 0 || uint64_t{fileCluster} + count > chain.size()) {
    return Status(Errc::invalid_argument, Narrow(path) + ": clusters " + std::to_string(fileCluster) + "+" +
                                              std::to_string(count) + " of a file of " + std::to_string(chain.size()));
  }
  if (target < 2 || uint64_t{target} + count - 1 > uint64_t{geometry_.clusterCount} + 1) {
    return Status(Errc::invalid_argument, "target clusters " + std::to_string(target) + "+" + std::to_string(count) +
                                              " lie outside 2.." + std::to_string(geometry_.clusterCount + 1));
  }
  for (uint32_t i = 0; i < count; ++i) {
    // The whole target is checked before the first copy, so a refusal changes nothing. Being free,
    // the target cannot overlap the file's own clusters.
    if (FatEntry(target + i) != 0) {
      return Status(Errc::target_not_free, "target cluster " + std::to_string(target + i) + " is in use");
    }
  }
  std::vector<uint8_t> buffer(geometry_.bytesPerCluster);
  for (uint32_t i = 0; i < count; ++i) {
    if (Status s = ReadCluster(chain[fileCluster + i], buffer); !s) return s;
    if (Status s = WriteCluster(target + i, buffer); !s) return s;
  }
  std::vector<uint32_t> moved = chain;
  std::vector<uint32_t> old;
  for (uint32_t i = 0; i < count; ++i) {
    old.push_back(chain[fileCluster + i]);
    moved[fileCluster + i] = target + i;
    SetFatEntry(target + i, EndOfChainValue());
  }
  // SetFatEntry does not count, so the targets are deducted here; Free adds the same number for
  // the old clusters at the end.
  freeClusters_ -= count;
  // The new chain is complete on disk before the entry points at it, and the
  // old clusters are freed last.
  Link(moved);
  if (fileCluster != 0) {
    if (Status s = FlushFat(); !s) return s;
  } else {
    // Until the entry is rewritten it still starts at the old first cluster,
    // whose link must not change yet; link the rest first.
    SetFatEntry(old.front(), chain.size() > 1 ? moved[1] : EndOfChainValue());
    if (Status s = FlushFat(); !s) return s;
    at->entry.firstCluster = moved.front();
    if (Status s = StoreEntry(*at); !s) return s;
  }
  Free(old);
  return FlushFat();
}

// Bit n stands for cluster n + 2 and is 1 if the cluster is not free, counted from each byte's
// lowest bit: cluster 12 is n = 10, bit 2 of byte 1. Spare bits in the last byte stay 0.
std::vector<uint8_t> Volume::VolumeBitmap() const {
  std::vector<uint8_t> bits((geometry_.clusterCount + 7) / 8, 0);
  for (uint32_t n = 0; n < geometry_.clusterCount; ++n) {
    if (FatEntry(n + 2) != 0) bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | (1u << (n % 8)));
  }
  return bits;
}

}  // namespace qb::fat
