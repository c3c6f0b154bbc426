/*
 * Stands in for a volume by answering layout requests from tables in memory and handing the rest
 * to a simulated machine. Opening a file or the volume enters its handle in a map, and later calls
 * use these maps to decide who answers. Control requests are logged first, then served from an
 * override or from the extents and the bitmap. A move changes those two tables together, while the
 * file's bytes stay untouched in the machine. Paths are folded to upper case before they serve as
 * keys, and the ports must be destroyed before the machine they refer to.
 */
#include "disklayout/tests/fake_volume.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/case.h"
#include "base/little_endian.h"
#include "testbed/sim/sim.h"
#include "testbed/support/scratch.h"

namespace qb::disklayout::testing {
namespace {

constexpr NtStatus kStatusSuccessValue = kStatusSuccess;

}  // namespace

// The three ports that answer from the tables; everything else is the
// simulated machine's.
class FakeVolume::Ports final : public Platform, public Files, public Handles, public Device {
 public:
  // Keeps references, so both the volume and the machine have to outlive this object.
  Ports(FakeVolume& owner, Platform& machine) : v_(owner), m_(machine) {}

  // ---- Platform --------------------------------------------------------------
  Handles& handles() override { return *this; }
  // One object plays the platform, files, handles and device roles, so a handle opened through one
  // is known to the others.
  Files& files() override { return *this; }
  Device& device() override { return *this; }
  Registry& registry() override { return m_.registry(); }
  Processes& processes() override { return m_.processes(); }
  System& system() override { return m_.system(); }
  Clock& clock() override { return m_.clock(); }
  Ui& ui() override { return m_.ui(); }
  Wmi& wmi() override { return m_.wmi(); }
  Resources& resources() override { return m_.resources(); }
  Services& services() override { return m_.services(); }

  // ---- Handles ---------------------------------------------------------------
  WinError CloseHandle(Handle handle) override {
    // Volume handles are the fake's own numbers and are unknown to the machine, so they must not
    // be passed on.
    if (v_.volumes_.erase(handle.value()) != 0) return kErrorSuccess;
    // Forgets the path along with the handle, or a later handle with the same number would be
    // taken for this file.
    v_.fileHandles_.erase(handle.value());
    return m_.handles().CloseHandle(handle);
  }
  WinError DuplicateHandle(Handle source, bool inheritable, Handle* duplicate) override {
    // The duplicate is not entered in the handle map, so layout requests have to use the handle
    // that CreateFile returned.
    return m_.handles().DuplicateHandle(source, inheritable, duplicate);
  }
  std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t ms) override {
    return m_.handles().WaitForSingleObject(handle, ms);
  }
  std::uint32_t WaitForAnyObject(const std::vector<Handle>& handles, std::uint32_t ms) override {
    return m_.handles().WaitForAnyObject(handles, ms);
  }

  // ---- Files -----------------------------------------------------------------
  WinError GetFileAttributes(const std::u16string& path, std::uint32_t* attributes) override {
    WinError e = m_.files().GetFileAttributes(path, attributes);
    // Compression is kept in the fake's own set and added to the machine's answer. The normal
    // attribute is removed because it is valid only when no other is set.
    if (e == kErrorSuccess && v_.compressed_.count(ToAsciiUpper(path))) {
      *attributes = (*attributes & ~kFileAttributeNormal) | kFileAttributeCompressed;
    }
    return e;
  }
  WinError SetFileAttributes(const std::u16string& path, std::uint32_t attributes) override {
    // Leaves the compressed set alone: as on Windows, compression is changed by a control request
    // and not by an attribute.
    return m_.files().SetFileAttributes(path, attributes);
  }
  WinError CreateDirectory(const std::u16string& path) override {
    return m_.files().CreateDirectory(path);
  }
  WinError RemoveDirectory(const std::u16string& path) override {
    return m_.files().RemoveDirectory(path);
  }
  WinError DeleteFile(const std::u16string& path) override { return m_.files().DeleteFile(path); }
  WinError CopyFile(const std::u16string& a, const std::u16string& b, bool failIfExists) override {
    return m_.files().CopyFile(a, b, failIfExists);
  }
  WinError DecryptFile(const std::u16string& path) override { return m_.files().DecryptFile(path); }
  WinError MoveFileEx(const std::u16string& a, const std::u16string& b, std::uint32_t f) override {
    return m_.files().MoveFileEx(a, b, f);
  }
  WinError GetShortPathName(const std::u16string& p, std::u16string* s) override {
    return m_.files().GetShortPathName(p, s);
  }
  WinError GetFullPathName(const std::u16string& p, std::u16string* f) override {
    return m_.files().GetFullPathName(p, f);
  }
  WinError FindFirstFile(const std::u16string& p, Handle* h, FindData* d) override {
    return m_.files().FindFirstFile(p, h, d);
  }
  WinError FindNextFile(Handle h, FindData* d) override { return m_.files().FindNextFile(h, d); }
  WinError FindClose(Handle h) override { return m_.files().FindClose(h); }
  WinError CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                      std::uint32_t disposition, std::uint32_t flags, Handle* file) override {
    WinError e = m_.files().CreateFile(path, access, share, disposition, flags, file);
    if (e == kErrorSuccess) {
      // The handle map gets the folded path for lookups, while the list of opened files keeps the
      // spelling the caller used. Failed opens enter neither.
      v_.fileHandles_[file->value()] = ToAsciiUpper(path);
      v_.opened_.push_back(path);
    }
    return e;
  }
  WinError ReadFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* read) override {
    auto volume = v_.volumes_.find(handle.value());
    // Anything that is not an open volume is an ordinary file of the machine.
    if (volume == v_.volumes_.end()) return m_.files().ReadFile(handle, buffer, size, read);
    if (v_.table_.bootSectorReadError) return v_.table_.bootSectorReadError;
    const std::uint32_t sector = v_.table_.bytesPerSector;
    // Raw volume reads work in whole sectors: with 512-byte sectors, a read of 100 bytes or from
    // position 100 is refused. Testing for 0 first keeps the remainders from dividing by zero.
    if (sector == 0 || size % sector != 0 || volume->second % sector != 0) {
      return kErrorInvalidParameter;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    const auto& boot = v_.table_.bootSector;
    for (std::uint32_t i = 0; i < size; ++i) {
      const std::uint64_t at = volume->second + i;
      // The volume has contents only where the boot sector lies; everything behind it reads as
      // zeros.
      out[i] = at < boot.size() ? boot[static_cast<std::size_t>(at)] : 0;
    }
    // Moves the position on, so a second read continues where this one ended.
    volume->second += size;
    *read = size;
    return kErrorSuccess;
  }
  WinError WriteFile(Handle h, const void* d, std::uint32_t s, std::uint32_t* w) override {
    return m_.files().WriteFile(h, d, s, w);
  }
  WinError SetFilePointer(Handle handle, std::int64_t distance, std::uint32_t method,
                          std::uint64_t* position) override {
    auto volume = v_.volumes_.find(handle.value());
    if (volume == v_.volumes_.end()) {
      return m_.files().SetFilePointer(handle, distance, method, position);
    }
    // Volume positions are set from the start; other methods are refused.
    if (method != kFileBegin || distance < 0) return kErrorInvalidParameter;
    // An unaligned position is accepted here and refused by the next read.
    volume->second = static_cast<std::uint64_t>(distance);
    if (position) *position = volume->second;
    return kErrorSuccess;
  }
  WinError GetFileSize(Handle h, std::uint64_t* s) override { return m_.files().GetFileSize(h, s); }
  WinError SetEndOfFile(Handle h) override { return m_.files().SetEndOfFile(h); }
  WinError CreateFileMapping(Handle f, std::uint32_t p, std::uint64_t s, Handle* m) override {
    return m_.files().CreateFileMapping(f, p, s, m);
  }
  WinError MapViewOfFile(Handle m, std::uint32_t a, std::uint64_t o, std::size_t b, void** v) override {
    return m_.files().MapViewOfFile(m, a, o, b, v);
  }
  WinError UnmapViewOfFile(void* v) override { return m_.files().UnmapViewOfFile(v); }
  WinError GetVolumeInformation(const std::u16string& root, VolumeInformation* info) override {
    // Other drives are answered by the machine.
    if (!IsOurRoot(root)) return m_.files().GetVolumeInformation(root, info);
    if (v_.table_.volumeInfoError) return v_.table_.volumeInfoError;
    // Built in a local and copied whole, so fields not set here get their defaults and keep
    // nothing from the caller.
    VolumeInformation answer;
    answer.volumeName = u"FAKE";
    answer.fileSystemName = v_.table_.fileSystemName;
    *info = answer;
    return kErrorSuccess;
  }
  WinError GetDiskFreeSpace(const std::u16string& root, DiskFreeSpace* space) override {
    if (!IsOurRoot(root)) return m_.files().GetDiskFreeSpace(root, space);
    if (v_.table_.freeSpaceError) return v_.table_.freeSpaceError;
    DiskFreeSpace answer;
    answer.bytesPerSector = v_.table_.bytesPerSector;
    answer.sectorsPerCluster = v_.table_.sectorsPerCluster;
    // The total can be set lower than the volume's real size, as under a quota: 1,000 of 1,600
    // clusters. The free count below still covers the whole volume.
    answer.totalNumberOfClusters = v_.table_.freeSpaceTotalClusters.value_or(v_.table_.totalClusters);
    std::uint32_t free = 0;
    // Counted from the bitmap at each call, so moves and MarkUsed show at once.
    for (std::uint32_t c = 0; c < v_.table_.totalClusters; ++c) free += v_.IsUsed(c) ? 0 : 1;
    answer.numberOfFreeClusters = free;
    *space = answer;
    return kErrorSuccess;
  }
  WinError GetCurrentDirectory(std::u16string* p) override { return m_.files().GetCurrentDirectory(p); }
  WinError SetCurrentDirectory(const std::u16string& p) override {
    return m_.files().SetCurrentDirectory(p);
  }
  WinError GetSystemDirectory(std::u16string* p) override { return m_.files().GetSystemDirectory(p); }
  WinError GetWindowsDirectory(std::u16string* p) override { return m_.files().GetWindowsDirectory(p); }
  WinError GetTempPath(std::u16string* p) override { return m_.files().GetTempPath(p); }
  HResult GetCommonAppDataFolder(bool create, std::u16string* p) override {
    return m_.files().GetCommonAppDataFolder(create, p);
  }

  // ---- Device ----------------------------------------------------------------
  WinError OpenVolume(const std::u16string& name, std::uint32_t access, std::uint32_t,
                      std::uint32_t flags, Handle* volume) override {
    // The name is folded before the comparison but the table's letter is not, so the letter must
    // be upper case. The expected form, such as \\.\C:, has no trailing backslash.
    std::u16string expected = u"\\\\.\\";
    expected += v_.table_.letter;
    expected += u':';
    if (ToAsciiUpper(name) != expected) return kErrorFileNotFound;
    // Fails before a handle exists or the open is logged.
    if (v_.table_.openVolumeError) return v_.table_.openVolumeError;
    // These numbers must stay apart from the machine's handles, because closing, reading and
    // seeking look among the volumes first.
    const std::uintptr_t value = v_.nextVolume_;
    v_.nextVolume_ += 4;
    // The map's value is the read position, which starts at the first sector.
    v_.volumes_[value] = 0;
    v_.volumeOpenFlags_.push_back(flags);
    v_.volumeOpenAccess_.push_back(access);
    *volume = Handle(value);
    return kErrorSuccess;
  }

  WinError DeviceIoControl(Handle handle, std::uint32_t code, const void* input,
                           std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                           std::uint32_t* returned) override {
    // Logged before any check, so refused requests count as well.
    Record(handle, code, input, inputSize, outputSize);
    const bool onVolume = v_.volumes_.count(handle.value()) != 0;
    if (onVolume && code == kIoctlDiskGetPartitionInfo) {
      if (v_.table_.partitionInfoError) return v_.table_.partitionInfoError;
      // The answer is a fixed 32 bytes; a smaller buffer gets an error and no partial data.
      if (outputSize < 32) return kErrorInsufficientBuffer;
      std::uint8_t answer[32] = {};
      // Widened before multiplying, so the partition length is computed in 64 bits: 4,096 bytes
      // times 1,600 clusters is 6,553,600.
      const std::uint64_t clusterBytes =
          static_cast<std::uint64_t>(v_.table_.bytesPerSector) * v_.table_.sectorsPerCluster;
      Store64(answer, 0x00, v_.table_.partitionOffsetBytes);
      Store64(answer, 0x08, clusterBytes * v_.table_.totalClusters);
      // The offset in sectors: 1,048,576 bytes at 512 per sector are 2,048. The lower bound of 1
      // avoids a division by zero when the table's sector size is 0.
      Store32(answer, 0x10, static_cast<std::uint32_t>(v_.table_.partitionOffsetBytes /
                                                       std::max<std::uint32_t>(1, v_.table_.bytesPerSector)));
      Store32(answer, 0x14, 1);
      answer[0x18] = 0x0C;
      answer[0x19] = 0x80;
      answer[0x1A] = 1;
      std::memcpy(output, answer, 32);
      *returned = 32;
      return kErrorSuccess;
    }
    auto file = v_.fileHandles_.find(handle.value());
    // Compression belongs to a file, so the request is served on a file handle and falls through
    // to the final error on a volume.
    if (!onVolume && file != v_.fileHandles_.end() && code == kFsctlSetCompression) {
      // File systems other than NTFS do not know the request, which a caller has to tolerate.
      if (v_.table_.fileSystemName != u"NTFS") return kErrorInvalidFunction;
      if (inputSize != 2 || input == nullptr) return kErrorInvalidParameter;
      // Turning compression off clears the mark. Another format is accepted without effect; tests
      // set the mark with SetCompressed.
      if (Load16(static_cast<const std::uint8_t*>(input), 0) == kCompressionFormatNone) {
        v_.compressed_.erase(file->second);
      }
      *returned = 0;
      return kErrorSuccess;
    }
    return kErrorInvalidFunction;
  }

  WinError FlushFileBuffers(Handle handle) override {
    // Answers for volume handles; a file handle is reported as invalid.
    return v_.volumes_.count(handle.value()) != 0 ? kErrorSuccess : kErrorInvalidHandle;
  }

  NtStatus NtFsControlFile(Handle handle, std::uint32_t code, const void* input,
                           std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                           std::uint32_t* information) override {
    Record(handle, code, input, inputSize, outputSize);
    const auto* in = static_cast<const std::uint8_t*>(input);
    auto* out = static_cast<std::uint8_t*>(output);
    const bool onVolume = v_.volumes_.count(handle.value()) != 0;
    auto file = v_.fileHandles_.find(handle.value());
    // From here on the handle is either an open volume or a known file, so the file lookup is
    // valid whenever onVolume is false.
    if (!onVolume && file == v_.fileHandles_.end()) return kStatusInvalidHandle;

    if (code == kFsctlGetRetrievalPointers && !onVolume) {
      // Checked before the override, so a replacement can rely on an 8-byte input and room for one
      // extent.
      if (inputSize < 8 || outputSize < 32) return kStatusBufferTooSmall;
      const std::int64_t vcn = static_cast<std::int64_t>(Load64(in, 0));
      if (v_.retrievalOverride) return v_.retrievalOverride(vcn, out, information);
      return Retrieval(file->second, vcn, out, information);
    }
    if (code == kFsctlGetVolumeBitmap && onVolume) {
      // Runs before the size checks, so a replacement has to respect the size it is given.
      if (v_.bitmapOverride) return v_.bitmapOverride(out, outputSize, information);
      if (inputSize < 8 || outputSize < 16) return kStatusBufferTooSmall;
      const std::size_t bytes = v_.bitmap_.size();
      // Space for bits after the 16-byte header. With 149 bytes for a volume of 1,600 clusters it
      // is 133, less than the 200 bytes of the bitmap.
      const std::size_t room = outputSize - 16;
      const std::size_t copied = std::min(bytes, room);
      // The answer covers the volume from cluster 0 whatever start was asked for.
      Store64(out, 0, 0);
      // The full cluster count is given even when the bits are cut short, so the caller can size
      // its second request by it.
      Store64(out, 8, v_.table_.totalClusters);
      std::memcpy(out + 16, v_.bitmap_.data(), copied);
      *information = static_cast<std::uint32_t>(16 + copied);
      // An overflow still delivers the bits that fitted.
      return copied < bytes ? kStatusBufferOverflow : kStatusSuccessValue;
    }
    if (code == kFsctlMoveFile && onVolume) {
      if (inputSize < 32) return kStatusInvalidParameter;
      // The file is found through the handle value in the first four bytes of the input, so it
      // must still be open when the move arrives.
      auto moved = v_.fileHandles_.find(Load32(in, 0));
      if (moved == v_.fileHandles_.end()) return kStatusInvalidHandle;
      // Comes after the handle check, so a forced answer does not hide a wrong file handle.
      if (v_.moveStatus) return *v_.moveStatus;
      return Move(moved->second, static_cast<std::int64_t>(Load64(in, 8)),
                  static_cast<std::int64_t>(Load64(in, 16)), Load32(in, 24));
    }
    // Also reached by a known code on the wrong kind of handle, such as a move sent to a file.
    return kStatusInvalidDeviceRequest;
  }

 private:
  bool IsOurRoot(const std::u16string& root) const {
    // The root form ends in a backslash, unlike the volume name in OpenVolume. Here too the
    // table's letter has to be upper case.
    std::u16string expected(1, v_.table_.letter);
    expected += u":\\";
    return ToAsciiUpper(root) == expected;
  }

  void Record(Handle handle, std::uint32_t code, const void* input, std::uint32_t inputSize,
              std::uint32_t outputSize) {
    Request r;
    r.code = code;
    r.onVolume = v_.volumes_.count(handle.value()) != 0;
    auto file = v_.fileHandles_.find(handle.value());
    // Stays empty for volume handles, whose requests are told apart by onVolume.
    if (file != v_.fileHandles_.end()) r.file = file->second;
    if (input != nullptr) {
      const auto* in = static_cast<const std::uint8_t*>(input);
      // Copied, because the caller's buffer may be gone by the time a test looks at the log.
      r.input.assign(in, in + inputSize);
    }
    r.outputSize = outputSize;
    v_.requests_.push_back(std::move(r));
  }

  // The extent holding `vcn`, from its first VCN, as the file system answers.
  NtStatus Retrieval(const std::u16string& file, std::int64_t vcn, std::uint8_t* out,
                     std::uint32_t* information) {
    // A file without a layout gets an empty entry here, and the loop then falls through to the
    // end-of-file answer.
    const auto& extents = v_.extents_[file];
    std::int64_t start = 0;
    for (std::size_t i = 0; i < extents.size(); ++i) {
      // Extents store lengths, so the VCNs come from a running sum: with lengths 10, 1 and 5, VCN
      // 10 falls in the second extent, from 10 to 11.
      const std::int64_t next = start + extents[i].count;
      if (vcn < next) {
        std::memset(out, 0, 32);
        Store32(out, 0, 1);
        // Reports the extent's own start, so asking for VCN 3 in the first extent still gives 0.
        Store64(out, 8, static_cast<std::uint64_t>(start));
        Store64(out, 16, static_cast<std::uint64_t>(next));
        Store64(out, 24, static_cast<std::uint64_t>(extents[i].lcn));
        *information = 32;
        // An overflow tells the caller that more extents follow; the last one is a plain success.
        return i + 1 < extents.size() ? kStatusBufferOverflow : kStatusSuccessValue;
      }
      start = next;
    }
    // Reached when the VCN is at or past the end of the last extent.
    return kStatusEndOfFile;
  }

  NtStatus Move(const std::u16string& file, std::int64_t vcn, std::int64_t lcn,
                std::uint32_t count) {
    auto& extents = v_.extents_[file];
    std::uint64_t total = 0;
    for (const Extent& e : extents) total += e.count;
    // Moves are limited to the whole file from VCN 0. The sign is tested before the cast, since a
    // negative LCN would become a huge unsigned number.
    if (vcn != 0 || count != total || lcn < 0 ||
        static_cast<std::uint64_t>(lcn) + count > v_.table_.totalClusters) {
      return kStatusInvalidParameter;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      // The file's current clusters are still marked, so a target overlapping them is refused: a
      // file at 500-503 cannot move to 502. All clusters are checked before anything changes, so a
      // refused move leaves both tables as they were.
      if (v_.IsUsed(static_cast<std::uint32_t>(lcn) + i)) return kStatusAlreadyCommitted;
    }
    for (const Extent& e : extents) {
      // Unallocated extents have no clusters to give back, although their length counts towards
      // the total.
      if (e.lcn >= 0) v_.MarkUsed(static_cast<std::uint32_t>(e.lcn), e.count, false);
    }
    v_.MarkUsed(static_cast<std::uint32_t>(lcn), count, true);
    // The file is in one piece afterwards, whatever its extents were before. This writes through
    // the reference into the table.
    extents = {Extent{lcn, count}};
    return kStatusSuccessValue;
  }

  FakeVolume& v_;
  Platform& m_;
};

FakeVolume::FakeVolume(const std::string& dir, VolumeTable table, const sim::Knobs& knobs)
    : table_(std::move(table)), dir_(dir) {
  // Creating the machine reports failure as text, which becomes an exception so that no test runs
  // on a broken volume.
  const std::string error = sim::CreateMachine(dir, knobs);
  if (!error.empty()) throw std::runtime_error(error);
  machine_ = sim::OpenMachine(dir);
  ports_ = std::make_unique<Ports>(*this, *machine_);
  // Reads the member, since the parameter has been moved from. One bit per cluster, rounded up:
  // 1,600 clusters take 200 bytes, all free at first.
  bitmap_.assign((static_cast<std::size_t>(table_.totalClusters) + 7) / 8, 0);
}

FakeVolume::~FakeVolume() {
  // The ports refer to the machine, so they go first. The machine goes before its directory is
  // deleted, as open files could keep the directory from being removed.
  ports_.reset();
  machine_.reset();
  // Each machine holds a disk image; only the last test's would be left.
  std::error_code ignored;
  // This overload reports errors through its argument, which keeps an exception out of the
  // destructor.
  std::filesystem::remove_all(dir_, ignored);
}

Platform& FakeVolume::platform() { return *ports_; }

void FakeVolume::MarkUsed(std::uint32_t first, std::uint32_t count, bool used) {
  // Clusters past the end of the volume are skipped, so a range may reach beyond it.
  for (std::uint32_t c = first; c < first + count && c < table_.totalClusters; ++c) {
    if (used) {
      bitmap_[c / 8] = static_cast<std::uint8_t>(bitmap_[c / 8] | (1u << (c % 8)));
    } else {
      bitmap_[c / 8] = static_cast<std::uint8_t>(bitmap_[c / 8] & ~(1u << (c % 8)));
    }
  }
}

bool FakeVolume::IsUsed(std::uint32_t cluster) const {
  // A cluster past the end reads as unused here, the opposite of IsClusterUsed on a fetched
  // bitmap, so range checks are the caller's task.
  return cluster < table_.totalClusters && ((bitmap_[cluster / 8] >> (cluster % 8)) & 1);
}

// Marks the clusters as used so that the bitmap matches the layout. Clusters of an earlier layout
// of the same file stay marked.
void FakeVolume::SetExtents(const std::u16string& path, std::vector<Extent> extents) {
  for (const Extent& e : extents) {
    if (e.lcn >= 0) MarkUsed(static_cast<std::uint32_t>(e.lcn), e.count);
  }
  extents_[ToAsciiUpper(path)] = std::move(extents);
}

std::vector<Extent> FakeVolume::Extents(const std::u16string& path) const {
  // Uses find so that asking does not create an entry; an unknown file gives an empty list.
  auto it = extents_.find(ToAsciiUpper(path));
  return it == extents_.end() ? std::vector<Extent>{} : it->second;
}

void FakeVolume::SetCompressed(const std::u16string& path, bool compressed) {
  if (compressed) {
    compressed_.insert(ToAsciiUpper(path));
  } else {
    compressed_.erase(ToAsciiUpper(path));
  }
}

int FakeVolume::CountRequests(std::uint32_t code) const {
  // Counts the whole log, including what was sent while the geometry was opened.
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const Request& r) { return r.code == code; }));
}

void PutBytes(Platform& platform, const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
  // Closes the file on return, so the code under test can open it without sharing.
  ScopedHandle file(platform.handles());
  if (platform.files().CreateFile(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal,
                                  file.receive()) != kErrorSuccess) {
    throw std::runtime_error("cannot create a test file");
  }
  std::uint32_t written = 0;
  // An empty file is complete once created, so the write is skipped. A short write counts as a
  // failure like an error does.
  if (!bytes.empty() &&
      (platform.files().WriteFile(file.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                  &written) != kErrorSuccess ||
       written != bytes.size())) {
    throw std::runtime_error("cannot write a test file");
  }
}

std::vector<std::uint8_t> GetBytes(Platform& platform, const std::u16string& path) {
  ScopedHandle file(platform.handles());
  if (platform.files().CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting,
                                  kFileAttributeNormal, file.receive()) != kErrorSuccess) {
    // A file that cannot be opened looks the same as an empty one, so a comparison with expected
    // bytes fails only if those are not empty.
    return {};
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    std::uint32_t got = 0;
    // Stops at the end of the file or at an error and returns what was read up to then.
    if (platform.files().ReadFile(file.get(), chunk, sizeof chunk, &got) != kErrorSuccess || got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

std::string ScratchDir(const std::string& suffix) {
  // The volume gets a folder of its own below the scratch folder, which is what its destructor
  // deletes.
  return (qb::testing::ScratchFolder(QB_TEST_BINARY_DIR, suffix) / "volume").string();
}

}  // namespace qb::disklayout::testing
