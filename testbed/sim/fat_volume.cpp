// C: as the FAT32 partition of DIR/disk.img, through the FAT library.
//
// A fat::Volume keeps the FAT in memory from the moment it opens, and the
// machine's other processes write the same image, so nothing is kept
// between operations: each one takes the machine's lock, opens the image,
// works and writes through. Cluster numbers in the control requests are
// Windows' LCNs, which on FAT count from the first data cluster (FAT
// cluster 2).
//
// On Windows the file system lives in the kernel, so a process that is
// killed never leaves an operation half done. Here the process itself
// writes the image, so each changing operation collects its sectors in
// memory and commits them through a journal (DIR/disk.img.journal): the
// whole set in one write, then the sectors into the image, then the
// journal removed. Whoever opens the image next and finds a whole journal
// writes it again; a journal cut short was never committed and is dropped.

#include "fat_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include "base/little_endian.h"
#include "fat/device.h"
#include "fat/format.h"
#include "fat/mbr.h"
#include "fat/names.h"
#include "fat/volume.h"
#include "fault.h"
#include "state.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kDefaultPartitionBytes = 260ull << 20;
constexpr std::uint32_t kVolumeSerialNumber = 0x5A3C1E07;
constexpr std::uint32_t kDiskSignature = 0x51420C00;
constexpr std::uint8_t kStoredAttributes = fat::kAttrReadOnly | fat::kAttrHidden | fat::kAttrSystem |
                                           fat::kAttrArchive;

constexpr WinError kErrorIoDevice = 1117;
constexpr WinError kErrorFileCorrupt = 1392;

// The 32-byte PARTITION_INFORMATION of IOCTL_DISK_GET_PARTITION_INFO.
constexpr std::size_t kPartitionInfoSize = 32;
constexpr std::size_t kPartitionStartingOffset = 0;  // 64-bit, bytes
constexpr std::size_t kPartitionLength = 8;          // 64-bit, bytes
constexpr std::size_t kPartitionHiddenSectors = 16;  // 32-bit
constexpr std::size_t kPartitionNumber = 20;         // 32-bit
constexpr std::size_t kPartitionType = 24;           // 8-bit
constexpr std::size_t kPartitionBootIndicator = 25;  // 8-bit
constexpr std::size_t kPartitionRecognized = 26;     // 8-bit
constexpr std::size_t kPartitionRewrite = 27;        // 8-bit

// The 24-byte DISK_GEOMETRY of IOCTL_DISK_GET_DRIVE_GEOMETRY.
constexpr std::size_t kGeometrySize = 24;
constexpr std::size_t kGeometryCylinders = 0;         // 64-bit
constexpr std::size_t kGeometryMediaType = 8;         // 32-bit
constexpr std::size_t kGeometryTracksPerCylinder = 12;
constexpr std::size_t kGeometrySectorsPerTrack = 16;
constexpr std::size_t kGeometryBytesPerSector = 20;
constexpr std::uint32_t kMediaTypeFixed = 12;
constexpr std::uint32_t kHeads = 255;
constexpr std::uint32_t kSectorsPerTrack = 63;

// STARTING_VCN_INPUT_BUFFER / RETRIEVAL_POINTERS_BUFFER.
constexpr std::size_t kStartingVcnInputSize = 8;
constexpr std::size_t kRetrievalExtentCount = 0;  // 32-bit, 4 bytes of padding after it
constexpr std::size_t kRetrievalStartingVcn = 8;  // 64-bit
constexpr std::size_t kRetrievalExtents = 16;     // (NextVcn 64-bit, Lcn 64-bit) pairs
constexpr std::size_t kRetrievalExtentSize = 16;
constexpr std::size_t kRetrievalBufferSize = 32;  // sizeof, with room for one extent

// STARTING_LCN_INPUT_BUFFER / VOLUME_BITMAP_BUFFER.
constexpr std::size_t kStartingLcnInputSize = 8;
constexpr std::size_t kBitmapStartingLcn = 0;  // 64-bit
constexpr std::size_t kBitmapSize = 8;         // 64-bit, clusters from StartingLcn on
constexpr std::size_t kBitmapBits = 16;
constexpr std::size_t kBitmapBufferSize = 24;  // sizeof, padded

// MOVE_FILE_DATA of a 32-bit program.
constexpr std::size_t kMoveFileInputSize = 32;
constexpr std::size_t kMoveFileHandle = 0;         // 32-bit, 4 bytes of padding after it
constexpr std::size_t kMoveFileStartingVcn = 8;    // 64-bit
constexpr std::size_t kMoveFileStartingLcn = 16;   // 64-bit
constexpr std::size_t kMoveFileClusterCount = 24;  // 32-bit

// Clusters in a row that the fragmenting filler takes, and then leaves free.
constexpr std::uint32_t kFragmentRun = 16;

WinError ToWinError(const fat::Status& status) {
  switch (status.code()) {
    case fat::Errc::ok: return kErrorSuccess;
    case fat::Errc::not_found: return kErrorFileNotFound;
    case fat::Errc::path_not_found:
    case fat::Errc::not_a_directory: return kErrorPathNotFound;
    case fat::Errc::exists: return kErrorAlreadyExists;
    case fat::Errc::not_empty: return kErrorDirNotEmpty;
    case fat::Errc::no_space: return kErrorDiskFull;
    case fat::Errc::invalid_name: return kErrorInvalidName;
    case fat::Errc::corrupt: return kErrorFileCorrupt;
    case fat::Errc::is_a_directory:
    case fat::Errc::target_not_free: return kErrorAccessDenied;
    case fat::Errc::invalid_argument: return kErrorInvalidParameter;
    case fat::Errc::unsupported: return kErrorNotSupported;
    case fat::Errc::io: return kErrorIoDevice;
  }
  return kErrorAccessDenied;
}

NtStatus ToNtStatus(const fat::Status& status) {
  switch (status.code()) {
    case fat::Errc::ok: return kStatusSuccess;
    case fat::Errc::target_not_free: return kStatusAlreadyCommitted;
    case fat::Errc::no_space: return kStatusDiskFull;
    case fat::Errc::invalid_argument:
    case fat::Errc::unsupported: return kStatusInvalidParameter;
    default: return kStatusUnsuccessful;
  }
}

std::u16string FatPath(const VolumePath& path) {
  if (path.empty()) return u"\\";
  std::u16string out;
  for (const auto& c : path) out += u"\\" + c;
  return out;
}

bool IsFatPartition(std::uint8_t type) {
  return type == fat::kPartitionFat12 || type == fat::kPartitionFat16Small || type == fat::kPartitionFat16 ||
         type == fat::kPartitionFat32Chs || type == fat::kPartitionFat32Lba || type == fat::kPartitionFat16Lba;
}

fat::DateTime Now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  fat::DateTime now;
  now.year = static_cast<std::uint16_t>(std::clamp(local.tm_year + 1900, 1980, 2107));
  now.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  now.day = static_cast<std::uint8_t>(local.tm_mday);
  now.hour = static_cast<std::uint8_t>(local.tm_hour);
  now.minute = static_cast<std::uint8_t>(local.tm_min);
  now.second = static_cast<std::uint8_t>(std::min(local.tm_sec, 59));
  return now;
}

// The sectors an operation changes, held back until it ends; reads see
// them.
class HeldWrites : public fat::SectorDevice {
 public:
  explicit HeldWrites(fat::SectorDevice& base) : base_(base) {}

  std::uint32_t SectorSize() const override { return base_.SectorSize(); }
  std::uint64_t SectorCount() const override { return base_.SectorCount(); }
  fat::Status Read(std::uint64_t first, std::span<std::uint8_t> out) override {
    if (fat::Status s = base_.Read(first, out); !s) return s;
    const std::uint32_t size = SectorSize();
    const std::uint64_t end = first + out.size() / size;
    for (auto it = held_.lower_bound(first); it != held_.end() && it->first < end; ++it) {
      std::memcpy(&out[(it->first - first) * size], it->second.data(), size);
    }
    return fat::Status::Ok();
  }
  fat::Status Write(std::uint64_t first, std::span<const std::uint8_t> data) override {
    if (fat::Status s = CheckRange(first, data.size()); !s) return s;
    const std::uint32_t size = SectorSize();
    for (std::size_t i = 0; i * size < data.size(); ++i) {
      held_[first + i].assign(data.begin() + static_cast<std::ptrdiff_t>(i * size),
                              data.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
    }
    return fat::Status::Ok();
  }

  // Sector of the base device -> its new bytes.
  const std::map<std::uint64_t, std::vector<std::uint8_t>>& held() const { return held_; }

 private:
  fat::SectorDevice& base_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_;
};

// The journal: a header, then (disk sector, bytes) records, then a check
// value over everything before it.
constexpr char kJournalMagic[8] = {'Q', 'B', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr std::size_t kJournalHeader = 16;  // magic, then the record count (64-bit)
constexpr std::size_t kJournalRecord = 8 + kSectorSize;
constexpr std::size_t kJournalCheck = 8;

std::uint64_t JournalCheck(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

std::string JournalPath(const std::string& image) { return image + ".journal"; }

bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Writes the journal's records into the image, each run of neighbouring
// sectors in one write, and removes the journal. A journal that is cut
// short or damaged was never committed: it is removed unread. False when
// the image cannot be written.
bool ReplayJournal(const std::string& image) {
  const std::string journal = JournalPath(image);
  std::string bytes;
  if (!ReadHostFile(journal, &bytes)) return true;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint64_t records = 0;
  bool whole = bytes.size() >= kJournalHeader + kJournalCheck &&
               std::memcmp(data, kJournalMagic, sizeof kJournalMagic) == 0;
  if (whole) {
    records = Load64(data + sizeof kJournalMagic);
    whole = bytes.size() == kJournalHeader + records * kJournalRecord + kJournalCheck &&
            Load64(data + bytes.size() - kJournalCheck) ==
                JournalCheck(data, bytes.size() - kJournalCheck);
  }
  if (whole) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = true;
    for (std::uint64_t i = 0; written && i < records;) {
      // A run of neighbouring sectors: their records lie side by side too,
      // but with the sector numbers between them, so they are gathered.
      const std::uint8_t* at = data + kJournalHeader + i * kJournalRecord;
      const std::uint64_t first = Load64(at);
      std::vector<std::uint8_t> run(at + 8, at + kJournalRecord);
      std::uint64_t n = 1;
      while (i + n < records && Load64(at + n * kJournalRecord) == first + n) {
        const std::uint8_t* next = at + n * kJournalRecord + 8;
        run.insert(run.end(), next, next + kSectorSize);
        ++n;
      }
      FaultPoint("disk write");
      written = WriteAllAt(fd, run.data(), run.size(), static_cast<off_t>(first * kSectorSize));
      i += n;
    }
    if (::close(fd) != 0) written = false;
    if (!written) return false;
  }
  FaultPoint("disk write");
  ::unlink(journal.c_str());
  return true;
}

// Commits what an operation held back: the journal in one write, then the
// image. `firstSector` places the held sectors (counted in the partition)
// on the disk.
bool CommitHeld(const std::string& image, const HeldWrites& writes, std::uint64_t firstSector) {
  if (writes.held().empty()) return true;
  std::vector<std::uint8_t> journal(kJournalHeader, 0);
  std::memcpy(journal.data(), kJournalMagic, sizeof kJournalMagic);
  Store64(&journal[sizeof kJournalMagic], writes.held().size());
  for (const auto& [sector, bytes] : writes.held()) {
    std::uint8_t number[8];
    Store64(number, firstSector + sector);
    journal.insert(journal.end(), number, number + 8);
    journal.insert(journal.end(), bytes.begin(), bytes.end());
  }
  std::uint8_t check[kJournalCheck];
  Store64(check, JournalCheck(journal.data(), journal.size()));
  journal.insert(journal.end(), check, check + kJournalCheck);

  const std::string path = JournalPath(image);
  FaultPoint("disk write");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAllAt(fd, journal.data(), journal.size(), 0);
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    return false;
  }
  return ReplayJournal(image);
}

// The disk image opened for one operation: its C: partition and the volume
// in it; a writable one holds its writes back for the commit.
struct Mounted {
  std::unique_ptr<fat::FileDevice> disk;
  fat::PartitionEntry partition;
  std::unique_ptr<fat::SliceDevice> slice;
  std::unique_ptr<HeldWrites> held;
  std::optional<fat::Volume> volume;
};

// `hold`: a writable mount keeps its writes for CommitHeld.
fat::Status Mount(const std::string& image, bool writable, bool hold, Mounted* m) {
  auto disk = fat::FileDevice::Open(image, writable ? fat::FileDevice::Access::read_write
                                                    : fat::FileDevice::Access::read_only);
  if (!disk) return disk.status();
  m->disk = std::move(*disk);
  if (m->disk->SectorSize() != kSectorSize) return {fat::Errc::unsupported, image + ": sectors are not 512 bytes"};
  auto table = fat::ReadPartitionTable(*m->disk);
  if (!table) return table.status();
  const fat::PartitionEntry* c = nullptr;
  for (const auto& entry : *table) {
    if (!IsFatPartition(entry.type)) continue;
    if (!c || (entry.active && !c->active)) c = &entry;
  }
  if (!c) return {fat::Errc::corrupt, image + ": no FAT partition to be C:"};
  m->partition = *c;
  m->slice = std::make_unique<fat::SliceDevice>(*m->disk, c->firstSector, c->sectorCount);
  if (writable && hold) m->held = std::make_unique<HeldWrites>(*m->slice);
  auto volume = fat::Volume::Open(m->held ? static_cast<fat::SectorDevice&>(*m->held) : *m->slice);
  if (!volume) return volume.status();
  m->volume.emplace(std::move(*volume));
  m->volume->SetClock(Now());
  return fat::Status::Ok();
}

class FatFile;

// What the volume and its open files share: the machine's lock, the image,
// and this process's open files (a rename moves them along).
struct Shared {
  Shared(MachineFolder& machine, std::string image) : machine(machine), image(std::move(image)) {}
  MachineFolder& machine;
  std::string image;
  std::mutex openMutex;
  std::set<FatFile*> open;

  // Runs `fn` on the mounted image under the machine's lock; a disk that
  // cannot be mounted answers for `fn`.
  WinError With(bool writable, const std::function<WinError(Mounted&)>& fn) {
    WinError result = kErrorSuccess;
    machine.Locked([&] {
      // An operation that a killed process had committed is finished first.
      if (!ReplayJournal(image)) {
        result = kErrorIoDevice;
        return;
      }
      Mounted m;
      fat::Status s = Mount(image, writable, /*hold=*/true, &m);
      if (!s) {
        result = s.code() == fat::Errc::io ? kErrorNotReady : ToWinError(s);
        return;
      }
      result = fn(m);
      // What failed half way is committed all the same: the volume library
      // leaves the volume consistent after a failure too.
      if (m.held && !CommitHeld(image, *m.held, m.partition.firstSector) && !result) {
        result = kErrorIoDevice;
      }
    });
    return result;
  }
};

class FatFile : public VolumeFile {
 public:
  FatFile(std::shared_ptr<Shared> shared, std::u16string path, bool writable)
      : shared_(std::move(shared)), path_(std::move(path)), writable_(writable) {
    std::lock_guard<std::mutex> guard(shared_->openMutex);
    shared_->open.insert(this);
  }
  ~FatFile() override {
    std::lock_guard<std::mutex> guard(shared_->openMutex);
    shared_->open.erase(this);
  }

  std::u16string path() {
    std::lock_guard<std::mutex> guard(shared_->openMutex);
    return path_;
  }
  // Called with openMutex held.
  void Moved(const std::u16string& from, const std::u16string& to) {
    if (EqualsIgnoreNameCase(path_, from)) {
      path_ = to;
    } else if (path_.size() > from.size() && path_[from.size()] == u'\\' &&
               EqualsIgnoreNameCase(path_.substr(0, from.size()), from)) {
      path_ = to + path_.substr(from.size());
    }
  }

  WinError Read(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* bytesRead) override {
    std::u16string p = path();
    return shared_->With(false, [&](Mounted& m) {
      auto got = m.volume->Read(p, offset, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), size));
      if (!got) return ToWinError(got.status());
      *bytesRead = static_cast<std::uint32_t>(*got);
      return kErrorSuccess;
    });
  }

  WinError Write(std::uint64_t offset, const void* data, std::uint32_t size) override {
    if (!writable_) return kErrorAccessDenied;
    std::u16string p = path();
    return shared_->With(true, [&](Mounted& m) {
      return ToWinError(
          m.volume->Write(p, offset, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size)));
    });
  }

  WinError GetSize(std::uint64_t* size) override {
    std::u16string p = path();
    return shared_->With(false, [&](Mounted& m) {
      auto entry = m.volume->Stat(p);
      if (!entry) return ToWinError(entry.status());
      *size = entry->size;
      return kErrorSuccess;
    });
  }

  WinError SetSize(std::uint64_t size) override {
    if (!writable_) return kErrorAccessDenied;
    std::u16string p = path();
    return shared_->With(true, [&](Mounted& m) { return ToWinError(m.volume->Truncate(p, size)); });
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::u16string path_;  // guarded by shared_->openMutex
  bool writable_;
};

// Whether `part` has no letters of both cases.
bool SingleCase(std::u16string_view part) {
  bool lower = false, upper = false;
  for (char16_t c : part) {
    if (NameUpper(c) != c) lower = true;
    if (c >= u'A' && c <= u'Z') upper = true;
  }
  return !(lower && upper);
}

VolumeEntry ToVolumeEntry(const fat::Entry& e) {
  VolumeEntry out;
  out.name = e.name;
  out.shortName = e.shortName;
  // An 8.3 name whose base and extension each have one case needs no long
  // name on FAT (the case lives in the short entry's flags), and Windows
  // gives it as its own short name ("system32"); a mixed-case one has the
  // upper-case short name ("LoadQB.bin" is "LOADQB.BIN").
  const std::size_t dot = e.name.find(u'.');
  if (fat::IsShortNameForm(e.name) && EqualsIgnoreNameCase(e.name, e.shortName) &&
      SingleCase(std::u16string_view(e.name).substr(0, dot)) &&
      (dot == std::u16string::npos || SingleCase(std::u16string_view(e.name).substr(dot + 1)))) {
    out.shortName = e.name;
  }
  out.attributes = e.attributes & (kStoredAttributes | fat::kAttrDirectory);
  out.size = e.isDirectory() ? 0 : e.size;
  return out;
}

// Whole sectors of `device` from `byteOffset`; fewer at its end.
WinError ReadRaw(fat::SectorDevice& device, std::uint64_t byteOffset, void* buffer, std::uint32_t size,
                 std::uint32_t* bytesRead) {
  const std::uint64_t sectorSize = device.SectorSize();
  if (byteOffset % sectorSize || size % sectorSize) return kErrorInvalidParameter;
  const std::uint64_t first = byteOffset / sectorSize;
  const std::uint64_t available = first >= device.SectorCount() ? 0 : device.SectorCount() - first;
  const std::uint64_t count = std::min<std::uint64_t>(size / sectorSize, available);
  if (count) {
    fat::Status s = device.Read(first, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), count * sectorSize));
    if (!s) return ToWinError(s);
  }
  *bytesRead = static_cast<std::uint32_t>(count * sectorSize);
  return kErrorSuccess;
}

class FatVolume : public Volume {
 public:
  FatVolume(MachineFolder& machine, const std::string& image)
      : shared_(std::make_shared<Shared>(machine, image)) {}

  WinError Lookup(const VolumePath& path, VolumeEntry* entry) override {
    return shared_->With(false, [&](Mounted& m) {
      if (path.empty()) {
        VolumeEntry root;
        root.attributes = kFileAttributeDirectory;
        *entry = root;
        return kErrorSuccess;
      }
      auto e = m.volume->Stat(FatPath(path));
      if (!e) return ToWinError(e.status());
      *entry = ToVolumeEntry(*e);
      return kErrorSuccess;
    });
  }

  WinError List(const VolumePath& folder, std::vector<VolumeEntry>* entries) override {
    return shared_->With(false, [&](Mounted& m) {
      auto list = m.volume->List(FatPath(folder));
      if (!list) {
        WinError e = ToWinError(list.status());
        return e == kErrorFileNotFound ? kErrorPathNotFound : e;
      }
      std::vector<VolumeEntry> out;
      for (const auto& e : *list) out.push_back(ToVolumeEntry(e));
      *entries = std::move(out);
      return kErrorSuccess;
    });
  }

  WinError CreateDirectory(const VolumePath& path) override {
    if (path.empty()) return kErrorAlreadyExists;
    // A new folder carries the directory attribute alone, as on Windows.
    fat::CreateOptions options;
    options.attributes = 0;
    return shared_->With(true, [&](Mounted& m) {
      return ToWinError(m.volume->CreateDirectory(FatPath(path), options));
    });
  }

  WinError CreateFile(const VolumePath& path, std::uint32_t attributes) override {
    if (path.empty()) return kErrorAlreadyExists;
    fat::CreateOptions options;
    options.attributes = static_cast<std::uint8_t>(attributes & kStoredAttributes);
    return shared_->With(true, [&](Mounted& m) { return ToWinError(m.volume->CreateFile(FatPath(path), options)); });
  }

  WinError Remove(const VolumePath& path) override {
    if (path.empty()) return kErrorAccessDenied;
    return shared_->With(true, [&](Mounted& m) {
      std::u16string p = FatPath(path);
      auto e = m.volume->Stat(p);
      if (!e) return ToWinError(e.status());
      return ToWinError(e->isDirectory() ? m.volume->RemoveDirectory(p) : m.volume->DeleteFile(p));
    });
  }

  WinError Rename(const VolumePath& from, const VolumePath& to) override {
    if (from.empty() || to.empty()) return kErrorAccessDenied;
    std::u16string source = FatPath(from), target = FatPath(to);
    return shared_->With(true, [&](Mounted& m) {
      auto e = m.volume->Stat(source);
      if (!e) return ToWinError(e.status());
      WinError result = ToWinError(m.volume->Rename(source, target));
      if (result == kErrorSuccess) {
        std::lock_guard<std::mutex> guard(shared_->openMutex);
        for (FatFile* f : shared_->open) f->Moved(source, target);
      }
      return result;
    });
  }

  WinError SetAttributes(const VolumePath& path, std::uint32_t attributes) override {
    if (path.empty()) return kErrorAccessDenied;
    return shared_->With(true, [&](Mounted& m) {
      return ToWinError(
          m.volume->SetAttributes(FatPath(path), static_cast<std::uint8_t>(attributes & kStoredAttributes)));
    });
  }

  WinError OpenFile(const VolumePath& path, bool writable, std::unique_ptr<VolumeFile>* file) override {
    if (path.empty()) return kErrorAccessDenied;
    std::u16string p = FatPath(path);
    WinError e = shared_->With(false, [&](Mounted& m) {
      auto entry = m.volume->Stat(p);
      if (!entry) return ToWinError(entry.status());
      return entry->isDirectory() ? kErrorAccessDenied : kErrorSuccess;
    });
    if (e) return e;
    *file = std::make_unique<FatFile>(shared_, p, writable);
    return kErrorSuccess;
  }

  WinError GetInformation(VolumeInformation* info) override {
    return shared_->With(false, [&](Mounted& m) {
      VolumeInformation v;
      // "NO NAME" in the boot sector is how FAT says the volume has no label.
      const std::string& label = m.volume->geometry().label;
      v.volumeName = label == "NO NAME" ? u"" : FromUtf8(label);
      v.serialNumber = m.volume->geometry().volumeId;
      v.maximumComponentLength = 255;
      v.fileSystemFlags = kFileCasePreservedNames | kFileUnicodeOnDisk;
      v.fileSystemName = m.volume->geometry().type == fat::FatType::fat32 ? u"FAT32" : u"FAT";
      *info = v;
      return kErrorSuccess;
    });
  }

  WinError GetFreeSpace(DiskFreeSpace* space) override {
    return shared_->With(false, [&](Mounted& m) {
      const fat::Geometry& g = m.volume->geometry();
      DiskFreeSpace s;
      s.bytesPerSector = g.bytesPerSector;
      s.sectorsPerCluster = g.sectorsPerCluster;
      s.numberOfFreeClusters = m.volume->FreeClusterCount();
      s.totalNumberOfClusters = g.clusterCount;
      *space = s;
      return kErrorSuccess;
    });
  }

  WinError ReadSectors(std::uint64_t byteOffset, void* buffer, std::uint32_t size,
                       std::uint32_t* bytesRead) override {
    return shared_->With(false, [&](Mounted& m) { return ReadRaw(*m.slice, byteOffset, buffer, size, bytesRead); });
  }

  WinError ReadDiskSectors(std::uint64_t byteOffset, void* buffer, std::uint32_t size,
                           std::uint32_t* bytesRead) override {
    return shared_->With(false, [&](Mounted& m) { return ReadRaw(*m.disk, byteOffset, buffer, size, bytesRead); });
  }

  WinError DeviceIoControl(std::uint32_t code, const std::vector<std::uint8_t>&, std::vector<std::uint8_t>* output,
                           std::uint32_t outputSize) override {
    if (code == kIoctlDiskGetPartitionInfo) {
      if (outputSize < kPartitionInfoSize) return kErrorInsufficientBuffer;
      return shared_->With(false, [&](Mounted& m) {
        std::vector<std::uint8_t> out(kPartitionInfoSize, 0);
        Store64(&out[kPartitionStartingOffset], std::uint64_t{m.partition.firstSector} * kSectorSize);
        Store64(&out[kPartitionLength], std::uint64_t{m.partition.sectorCount} * kSectorSize);
        Store32(&out[kPartitionHiddenSectors], m.partition.firstSector);
        Store32(&out[kPartitionNumber], 1);
        out[kPartitionType] = m.partition.type;
        out[kPartitionBootIndicator] = m.partition.active ? 1 : 0;
        out[kPartitionRecognized] = 1;
        out[kPartitionRewrite] = 0;
        *output = std::move(out);
        return kErrorSuccess;
      });
    }
    if (code == kIoctlDiskGetDriveGeometry) {
      if (outputSize < kGeometrySize) return kErrorInsufficientBuffer;
      return shared_->With(false, [&](Mounted& m) {
        std::vector<std::uint8_t> out(kGeometrySize, 0);
        Store64(&out[kGeometryCylinders], m.disk->SectorCount() / (kHeads * kSectorsPerTrack));
        Store32(&out[kGeometryMediaType], kMediaTypeFixed);
        Store32(&out[kGeometryTracksPerCylinder], kHeads);
        Store32(&out[kGeometrySectorsPerTrack], kSectorsPerTrack);
        Store32(&out[kGeometryBytesPerSector], kSectorSize);
        *output = std::move(out);
        return kErrorSuccess;
      });
    }
    return kErrorInvalidFunction;
  }

  NtStatus FileSystemControl(VolumeFile* file, std::uint32_t code, const std::vector<std::uint8_t>& input,
                             std::vector<std::uint8_t>* output, std::uint32_t outputSize,
                             const std::function<VolumeFile*(std::uint32_t)>& resolveFile) override {
    switch (code) {
      case kFsctlGetRetrievalPointers:
        return RetrievalPointers(file, input, output, outputSize);
      case kFsctlGetVolumeBitmap:
        return VolumeBitmap(file, input, output, outputSize);
      case kFsctlMoveFile:
        return MoveFile(file, input, resolveFile);
      default:
        // FAT has no compression and serves no other control request of
        // these programs (FSCTL_SET_COMPRESSION among them).
        return kStatusInvalidDeviceRequest;
    }
  }

 private:
  NtStatus RetrievalPointers(VolumeFile* file, const std::vector<std::uint8_t>& input,
                             std::vector<std::uint8_t>* output, std::uint32_t outputSize) {
    auto* f = dynamic_cast<FatFile*>(file);
    if (!f) return kStatusInvalidParameter;  // FAT maps files, not the volume
    if (input.size() < kStartingVcnInputSize) return kStatusInvalidParameter;
    if (outputSize < kRetrievalBufferSize) return kStatusBufferTooSmall;
    const std::int64_t vcn = static_cast<std::int64_t>(Load64(input.data()));
    if (vcn < 0) return kStatusInvalidParameter;
    std::u16string p = f->path();
    NtStatus status = kStatusSuccess;
    WinError e = shared_->With(false, [&](Mounted& m) {
      auto runs = m.volume->ClusterRuns(p);
      if (!runs) return ToWinError(runs.status());
      std::uint64_t clusters = 0;
      for (const auto& r : *runs) clusters += r.count;
      if (static_cast<std::uint64_t>(vcn) >= clusters) {
        status = kStatusEndOfFile;
        return kErrorSuccess;
      }
      // The answer starts at the extent that holds the asked VCN.
      std::size_t first = 0;
      std::uint64_t start = 0;
      while (start + (*runs)[first].count <= static_cast<std::uint64_t>(vcn)) start += (*runs)[first++].count;
      const std::size_t room = (outputSize - kRetrievalExtents) / kRetrievalExtentSize;
      const std::size_t count = std::min(room, runs->size() - first);
      std::vector<std::uint8_t> out(kRetrievalExtents + count * kRetrievalExtentSize, 0);
      Store32(&out[kRetrievalExtentCount], static_cast<std::uint32_t>(count));
      Store64(&out[kRetrievalStartingVcn], start);
      std::uint64_t next = start;
      for (std::size_t i = 0; i < count; ++i) {
        const fat::Run& r = (*runs)[first + i];
        next += r.count;
        Store64(&out[kRetrievalExtents + i * kRetrievalExtentSize], next);
        Store64(&out[kRetrievalExtents + i * kRetrievalExtentSize + 8], std::uint64_t{r.firstCluster} - 2);
      }
      *output = std::move(out);
      if (first + count < runs->size()) status = kStatusBufferOverflow;
      return kErrorSuccess;
    });
    return e ? kStatusUnsuccessful : status;
  }

  NtStatus VolumeBitmap(VolumeFile* file, const std::vector<std::uint8_t>& input,
                        std::vector<std::uint8_t>* output, std::uint32_t outputSize) {
    if (file) return kStatusInvalidParameter;  // a request of the volume handle
    if (input.size() < kStartingLcnInputSize) return kStatusInvalidParameter;
    if (outputSize < kBitmapBufferSize) return kStatusBufferTooSmall;
    const std::int64_t asked = static_cast<std::int64_t>(Load64(input.data()));
    if (asked < 0) return kStatusInvalidParameter;
    // FAT and NTFS round the starting LCN down to a multiple of 8.
    const std::uint64_t start = static_cast<std::uint64_t>(asked) & ~std::uint64_t{7};
    NtStatus status = kStatusSuccess;
    WinError e = shared_->With(false, [&](Mounted& m) {
      const std::uint64_t total = m.volume->geometry().clusterCount;
      if (start >= total) {
        status = kStatusInvalidParameter;
        return kErrorSuccess;
      }
      std::vector<std::uint8_t> bits = m.volume->VolumeBitmap();
      const std::uint64_t size = total - start;
      const std::size_t wanted = static_cast<std::size_t>((size + 7) / 8);
      const std::size_t room = outputSize - kBitmapBits;
      const std::size_t copied = std::min(wanted, room);
      std::vector<std::uint8_t> out(kBitmapBits + copied, 0);
      Store64(&out[kBitmapStartingLcn], start);
      Store64(&out[kBitmapSize], size);
      std::memcpy(&out[kBitmapBits], bits.data() + start / 8, copied);
      *output = std::move(out);
      if (copied < wanted) status = kStatusBufferOverflow;
      return kErrorSuccess;
    });
    return e ? kStatusUnsuccessful : status;
  }

  NtStatus MoveFile(VolumeFile* file, const std::vector<std::uint8_t>& input,
                    const std::function<VolumeFile*(std::uint32_t)>& resolveFile) {
    if (file) return kStatusInvalidParameter;  // FAT moves through the volume handle only
    if (input.size() < kMoveFileInputSize) return kStatusInvalidParameter;
    auto* f = dynamic_cast<FatFile*>(resolveFile ? resolveFile(Load32(&input[kMoveFileHandle])) : nullptr);
    if (!f) return kStatusInvalidHandle;
    const std::int64_t vcn = static_cast<std::int64_t>(Load64(&input[kMoveFileStartingVcn]));
    const std::int64_t lcn = static_cast<std::int64_t>(Load64(&input[kMoveFileStartingLcn]));
    const std::uint32_t count = Load32(&input[kMoveFileClusterCount]);
    if (vcn < 0 || lcn < 0 || vcn > 0xFFFFFFFFll || lcn > 0xFFFFFFFFll - 2) return kStatusInvalidParameter;
    if (count == 0) return kStatusSuccess;
    std::u16string p = f->path();
    NtStatus status = kStatusSuccess;
    WinError e = shared_->With(true, [&](Mounted& m) {
      status = ToNtStatus(m.volume->MoveClusters(p, static_cast<std::uint32_t>(vcn), count,
                                                 static_cast<std::uint32_t>(lcn) + 2));
      return kErrorSuccess;
    });
    return e ? kStatusUnsuccessful : status;
  }

  std::shared_ptr<Shared> shared_;
};

// Writes `clusters` clusters of zeros as files in the filler folder, each
// below FAT's 4 GiB limit, under `policy`.
fat::Status FillClusters(fat::Volume& v, std::uint64_t clusters, const fat::AllocationPolicy& policy,
                         const std::u16string& stem) {
  const std::uint64_t cb = v.geometry().bytesPerCluster;
  const std::uint64_t perFile = 0xFFFFFFFFull / cb;
  v.SetAllocationPolicy(policy);
  for (unsigned n = 0; clusters > 0; ++n) {
    const std::uint64_t take = std::min(clusters, perFile);
    std::u16string name = u"\\filler\\" + stem + FromUtf8(std::to_string(n)) + u".bin";
    if (fat::Status s = v.CreateFile(name); !s) return s;
    if (fat::Status s = v.Truncate(name, take * cb); !s) return s;
    clusters -= take;
  }
  return fat::Status::Ok();
}

}  // namespace

std::uint64_t DiskImageBytes(const DiskOptions& options) {
  if (options.diskBytes) return options.diskBytes;
  return std::uint64_t{options.partitionStart} * kSectorSize + kDefaultPartitionBytes;
}

std::string CreateDiskImage(const std::string& image, const DiskOptions& options) {
  const std::uint32_t cb = options.bytesPerCluster;
  if (cb < kSectorSize || cb > 65536 || (cb & (cb - 1)) != 0) {
    return "the cluster size must be a power of two from 512 to 65536 bytes, not " + std::to_string(cb);
  }
  if (options.partitionStart == 0) return "the partition cannot start at sector 0, which holds the boot record";
  const std::uint64_t diskSectors = DiskImageBytes(options) / kSectorSize;
  if (diskSectors <= options.partitionStart) {
    return "a disk of " + std::to_string(DiskImageBytes(options)) + " bytes leaves no room after sector " +
           std::to_string(options.partitionStart);
  }
  const std::uint64_t partitionSectors = diskSectors - options.partitionStart;
  if (diskSectors > 0xFFFFFFFFull) return "the boot record's partition table reaches 2 TiB at most";

  fat::FormatOptions format;
  format.type = fat::FatType::fat32;
  format.sectorsPerCluster = cb / kSectorSize;
  format.hiddenSectors = options.partitionStart;
  format.volumeId = kVolumeSerialNumber;
  auto plan = fat::PlanFormat(partitionSectors, kSectorSize, format);
  if (!plan) {
    return "C: of " + std::to_string(partitionSectors * kSectorSize) + " bytes in clusters of " +
           std::to_string(cb) + " bytes cannot be FAT32 (it needs at least 65,525 clusters): " +
           plan.status().message();
  }
  auto disk = fat::FileDevice::Create(image, diskSectors * kSectorSize);
  if (!disk) return disk.status().ToString();
  fat::MbrOptions mbr;
  mbr.firstSector = options.partitionStart;
  mbr.sectorCount = static_cast<std::uint32_t>(partitionSectors);
  mbr.diskSignature = kDiskSignature;
  auto partition = fat::WriteMbr(**disk, mbr);
  if (!partition) return image + ": " + partition.status().ToString();
  fat::SliceDevice c(**disk, partition->firstSector, partition->sectorCount);
  if (fat::Status s = fat::Format(c, format); !s) return image + ": " + s.ToString();
  if (fat::Status s = (*disk)->Flush(); !s) return image + ": " + s.ToString();
  return "";
}

std::string ShapeFreeSpace(const std::string& image, const DiskOptions& options) {
  if (!options.fragmentFreeSpace && !options.leaveFreeBytes) return "";
  Mounted m;
  // The machine is still being made: nothing runs on it yet.
  if (fat::Status s = Mount(image, true, /*hold=*/false, &m); !s) return image + ": " + s.ToString();
  fat::Volume& v = *m.volume;
  const std::uint32_t clusterCount = v.geometry().clusterCount;
  const std::uint64_t cb = v.geometry().bytesPerCluster;
  if (fat::Status s = v.CreateDirectory(u"\\filler"); !s && s.code() != fat::Errc::exists) {
    return "C:\\filler: " + s.ToString();
  }
  // Where the folders end: the highest cluster in use so far.
  std::uint32_t used = 2;
  for (std::uint32_t c = 2; c < clusterCount + 2; ++c) {
    if (!v.IsClusterFree(c)) used = c + 1;
  }
  const std::uint32_t half = 2 + clusterCount / 2;
  if (options.fragmentFreeSpace && used < half) {
    fat::AllocationPolicy every;
    every.searchStart = used;
    every.runLength = kFragmentRun;
    every.gap = kFragmentRun;
    const std::uint64_t runs = (half - used) / (2 * kFragmentRun);
    if (fat::Status s = FillClusters(v, runs * kFragmentRun, every, u"fragments"); !s) {
      return "C:\\filler: " + s.ToString();
    }
  }
  if (options.leaveFreeBytes) {
    const std::uint64_t keep = (*options.leaveFreeBytes + cb - 1) / cb;
    const std::uint64_t free = v.FreeClusterCount();
    if (free > keep) {
      fat::AllocationPolicy fill;
      // After the short runs first, so that they are what stays free.
      fill.searchStart = options.fragmentFreeSpace ? half : 2;
      if (fat::Status s = FillClusters(v, free - keep, fill, u"full"); !s) return "C:\\filler: " + s.ToString();
    }
  }
  return "";
}

std::unique_ptr<Volume> OpenFatVolume(MachineFolder& machine, const std::string& image) {
  return std::make_unique<FatVolume>(machine, image);
}

std::unique_ptr<Volume> OpenMachineVolume(MachineFolder& machine, const Json&) {
  // Without its disk image the machine's C: is not ready: every operation
  // answers so (the Windows error 21).
  return OpenFatVolume(machine, machine.PathOf(kDiskImageFile));
}

}  // namespace qb::sim
