// A FAT12, FAT16 or FAT32 volume on a sector device.
//
// Paths are Windows paths relative to the volume's root, with "\" or "/"
// between components ("\KitRoot\QB\HD Vaultmark Update\LoadQB.bin"; "" or
// "\" is the root). Look-up ignores case (see names.h) and matches a
// component against an entry's long name or its 8.3 alias.
//
// Every operation that changes the volume leaves it consistent on the device
// when it returns: data first, then the FAT (all copies), then the directory
// entry, then FSInfo. A Volume reads the FAT once when it opens; if another
// program writes to the same device, open a new Volume afterwards. One
// Volume serves one thread at a time; callers lock around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/device.h"
#include "fat/status.h"

namespace qb::fat {

enum class FatType { fat12 = 12, fat16 = 16, fat32 = 32 };

// Attribute bits of a directory entry; Windows uses the same values.
inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrSystem = 0x04;
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;

// A local time as the directory stores it: years 1980..2107, seconds kept
// to 2 s for modification times and to 10 ms for creation times.
struct DateTime {
  uint16_t year = 1980;
  uint8_t month = 1;
  uint8_t day = 1;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t hundredths = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Geometry {
  FatType type = FatType::fat12;
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t bytesPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootEntries = 0;      // fixed root of FAT12/16; 0 on FAT32
  uint32_t rootDirSector = 0;    // fixed root of FAT12/16
  uint32_t rootDirSectors = 0;
  uint32_t rootCluster = 0;      // FAT32
  uint32_t firstDataSector = 0;  // volume sector of cluster 2, Windows' LCN 0
  uint32_t totalSectors = 0;
  uint32_t clusterCount = 0;     // data clusters: numbers 2 .. clusterCount + 1
  uint32_t hiddenSectors = 0;
  uint8_t media = 0;
  uint32_t fsInfoSector = 0;     // FAT32; 0 when absent
  uint32_t backupBootSector = 0; // FAT32; 0 when absent
  uint32_t volumeId = 0;         // the serial number; 0 without an extended boot record
  std::string label;             // of the boot sector, blanks cut off ("NO NAME")
};

// One run of a file's clusters, in FAT cluster numbers. Windows numbers the
// same cluster firstCluster - 2 (its LCN).
struct Run {
  uint32_t firstCluster = 0;
  uint32_t count = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

struct Entry {
  std::u16string name;       // the long name, or the 8.3 name when there is none
  std::u16string shortName;  // the 8.3 alias as Windows shows it: "HDVAUL~1", "README.TXT"
  uint8_t attributes = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  DateTime created;
  DateTime modified;
  DateTime accessed;  // date only
  bool isDirectory() const { return (attributes & kAttrDirectory) != 0; }
};

struct CreateOptions {
  // For files; directories always get the directory attribute alone plus
  // whatever of read-only, hidden, system and archive is asked for here.
  uint8_t attributes = kAttrArchive;
  std::optional<DateTime> time;  // default: the volume's clock
};

// Where new clusters go. The default takes free clusters in order, from
// cluster 2 for a new file and from right after its last cluster when it
// grows. `gap` and
// `runLength` leave holes on purpose: after every `runLength` clusters taken
// in a row, `gap` clusters are skipped; a file written under {1, 1} on an
// empty volume gets clusters 2, 4, 6...
struct AllocationPolicy {
  uint32_t searchStart = 2;  // first cluster a search looks at; the search wraps round
  uint32_t runLength = 0;    // 0: no holes
  uint32_t gap = 0;
  bool contiguous = false;   // the new clusters must form one run, or no_space
};

// Checks a boot sector against the device it came from and derives the
// layout; the FAT type follows from the cluster count alone.
Result<Geometry> ParseBootSector(std::span<const uint8_t> sector, uint64_t deviceSectors);

class Volume {
 public:
  // Validates the boot sector against the device and reads the FAT. The
  // device must outlive the Volume.
  static Result<Volume> Open(SectorDevice& device);

  const Geometry& geometry() const { return geometry_; }
  SectorDevice& device() { return *device_; }
  // Volume sector of a data cluster (2 .. clusterCount + 1).
  uint64_t ClusterToSector(uint32_t cluster) const;

  Result<Entry> Stat(std::u16string_view path);
  // The entries of a directory without "." and ".." and volume labels.
  Result<std::vector<Entry>> List(std::u16string_view directory);
  // What Windows' short-path call answers: each component that is already
  // an 8.3 name stays as written, every other one becomes its alias.
  Result<std::u16string> ShortPath(std::u16string_view path);

  Status CreateDirectory(std::u16string_view path, const CreateOptions& options = {});
  Status RemoveDirectory(std::u16string_view path);  // must be empty

  // An empty file; exists when the name is taken (by a long or a short name).
  Status CreateFile(std::u16string_view path, const CreateOptions& options = {});
  // Creates the file or replaces its contents, in one allocation. A new
  // file gets exactly options.attributes; a replaced one keeps its own and
  // gains the archive bit. On failure an existing file keeps its contents.
  Status WriteFile(std::u16string_view path, std::span<const uint8_t> data,
                   const CreateOptions& options = {});
  Result<std::vector<uint8_t>> ReadFile(std::u16string_view path);
  // Reads up to out.size() bytes from `offset`; answers how many were read.
  Result<size_t> Read(std::u16string_view path, uint64_t offset, std::span<uint8_t> out);
  // Writes at `offset`, growing the file as needed (a hole reads as zeros).
  // Sets the archive attribute and the modification time, as Windows does.
  Status Write(std::u16string_view path, uint64_t offset, std::span<const uint8_t> data);
  Status Append(std::u16string_view path, std::span<const uint8_t> data);
  // Shrinks (freeing clusters) or grows with zeros.
  Status Truncate(std::u16string_view path, uint64_t size);
  Status DeleteFile(std::u16string_view path);
  // Moves or renames a file or directory; exists when `to` is taken by
  // another entry. Changing only the case of a name is allowed.
  Status Rename(std::u16string_view from, std::u16string_view to);

  // Read-only, hidden, system and archive; the directory bit cannot change.
  Status SetAttributes(std::u16string_view path, uint8_t attributes);
  Status SetTimes(std::u16string_view path, std::optional<DateTime> created,
                  std::optional<DateTime> modified, std::optional<DateTime> accessed);

  // The file's clusters as runs, first to last; empty for an empty file.
  Result<std::vector<Run>> ClusterRuns(std::u16string_view path);
  // Moves `count` clusters of the file starting at its cluster number
  // `fileCluster` (0 = its first) to the clusters target .. target+count-1:
  // copies the data, relinks the chain, updates the entry and frees the old
  // clusters. target_not_free (and nothing changes) when a target cluster is
  // in use, including by the file itself. Files only: unsupported for a
  // directory.
  Status MoveClusters(std::u16string_view path, uint32_t fileCluster, uint32_t count,
                      uint32_t target);

  uint32_t FreeClusterCount() const { return freeClusters_; }
  bool IsClusterFree(uint32_t cluster) const;
  // The allocation bitmap as Windows gives it: bit n (least significant
  // first in each byte) set when cluster n + 2 is in use.
  std::vector<uint8_t> VolumeBitmap() const;

  void SetAllocationPolicy(const AllocationPolicy& policy) { policy_ = policy; }
  // The time stamp of new entries and of writes (fixed: the volume has no
  // clock of its own). Defaults to 2000-01-01 00:00:00.
  void SetClock(const DateTime& now) { clock_ = now; }

 private:
  struct Directory;
  struct Located;

  Volume() = default;

  // FAT.
  uint32_t FatEntry(uint32_t cluster) const;
  void SetFatEntry(uint32_t cluster, uint32_t value);
  bool IsEndOfChain(uint32_t value) const;
  uint32_t EndOfChainValue() const;
  Result<std::vector<uint32_t>> Chain(uint32_t first, uint32_t limit = 0) const;
  Result<std::vector<uint32_t>> Allocate(uint32_t count, uint32_t after);
  void Link(const std::vector<uint32_t>& clusters);
  void Free(const std::vector<uint32_t>& clusters);
  // Takes clusters back as one chain (undoing Free before it was flushed).
  void Claim(const std::vector<uint32_t>& clusters);
  Status FlushFat();

  // Data.
  Status ReadCluster(uint32_t cluster, std::span<uint8_t> out);
  Status WriteCluster(uint32_t cluster, std::span<const uint8_t> data);
  Status ZeroCluster(uint32_t cluster);
  Status ReadChain(const std::vector<uint32_t>& chain, uint64_t offset, std::span<uint8_t> out);

  // Directories.
  Result<Directory> LoadRoot();
  Result<Directory> LoadDirectory(uint32_t firstCluster);
  Status StoreSlots(const Directory& dir, size_t firstSlot, size_t count);
  Result<Located> Resolve(std::u16string_view path);
  Result<Located> ResolveParent(std::u16string_view path, std::u16string& leaf);
  // `ignoreSlot`: the short slot of an entry that is being renamed, which
  // neither blocks its own new name nor its alias.
  Result<Located> AddEntry(Directory& dir, const std::u16string& name, uint8_t attributes,
                           uint32_t firstCluster, uint32_t size, const DateTime& created,
                           const DateTime& modified, const DateTime& accessed, size_t ignoreSlot);
  Status RemoveSlots(Directory& dir, size_t firstSlot, size_t lastSlot);
  Status StoreEntry(Located& at);
  Result<Located> NewEntry(std::u16string_view path, uint8_t attributes, const DateTime& time);
  Result<std::vector<uint32_t>> FileChain(const Entry& entry);
  Status WriteAt(Located& at, uint64_t offset, std::span<const uint8_t> data, uint64_t newSize,
                 bool markArchive = true);

  SectorDevice* device_ = nullptr;
  Geometry geometry_;
  uint32_t fatBits_ = 12;
  uint32_t activeFat_ = 0;
  std::vector<uint8_t> fat_;        // one copy of the FAT
  std::vector<bool> fatDirty_;      // per FAT sector
  uint32_t freeClusters_ = 0;
  uint32_t nextFreeHint_ = 2;
  AllocationPolicy policy_;
  DateTime clock_{2000, 1, 1, 0, 0, 0, 0};
};

}  // namespace qb::fat
