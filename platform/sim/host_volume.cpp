// C: as a folder of the host. The host file system keeps the names and
// bytes; attributes and short names, which it cannot hold, live in the
// machine folder's side table "c_meta.json", keyed by the upper-case path.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "state.h"
#include "text.h"
#include "volume.h"

namespace qb::sim {

namespace {

// Serves the C: drive from a host folder, matching paths without regard to case, turning errno
// values into Windows error codes and making up 8.3 short names. An operation on a path enters the
// machine lock, runs Resolve to get the names as the host spells them, and reaches the host
// through HostPath. Removing, renaming and creating change the host first and the side table
// after, so a failed system call leaves the table's entries as they were. An opened file lives on
// as a HostFile, which works on its own descriptor outside that lock.
constexpr char kMetaFile[] = "c_meta.json";
constexpr std::uint32_t kBytesPerSector = 512;
constexpr std::uint32_t kSectorsPerCluster = 8;
constexpr std::uint32_t kTotalClusters = 65536;  // 256 MiB in 4 KiB clusters

// Windows tells a missing file from a missing folder on the way to it, while errno has one ENOENT
// for both, so the caller says which it was. Callers here pass true, the volume's operations
// having walked the parent folders with Resolve first. An errno without a case of its own becomes
// kErrorAccessDenied.
WinError ErrnoToWin(int e, bool lastComponent) {
  switch (e) {
    case ENOENT: return lastComponent ? kErrorFileNotFound : kErrorPathNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EACCES: case EPERM: case EROFS: return kErrorAccessDenied;
    case ENOSPC: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExceedsRange;
    case EISDIR: return kErrorAccessDenied;
    default: return kErrorAccessDenied;
  }
}

// Accepts ASCII only. Dot and blank are left out on purpose: IsShortName relies on the dot failing
// here to refuse a second dot, and MakeShortName handles both before it asks.
bool IsShortNameChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return true;
  if (c >= u'a' && c <= u'z') return true;
  if (c >= u'0' && c <= u'9') return true;
  switch (c) {
    case u'$': case u'%': case u'\'': case u'-': case u'_': case u'@': case u'~':
    case u'`': case u'!': case u'(': case u')': case u'{': case u'}': case u'^':
    case u'#': case u'&':
      return true;
    default:
      return false;
  }
}

// Looks at ASCII letters only, so digits, signs and an empty string count as one case: "ABC1"
// passes, "AbC" does not.
bool SingleCase(const std::u16string& s) {
  bool lower = false, upper = false;
  for (char16_t c : s) {
    if (c >= u'a' && c <= u'z') lower = true;
    if (c >= u'A' && c <= u'Z') upper = true;
  }
  return !(lower && upper);
}

// Owns the descriptor it is given and closes it when destroyed. It keeps no file position, since
// reads and writes carry their offset, and it knows nothing of the path it was opened by.
class HostFile : public VolumeFile {
 public:
  explicit HostFile(int fd) : fd_(fd) {}
  ~HostFile() override { ::close(fd_); }

  WinError Read(std::uint64_t offset, void* buffer, std::uint32_t size,
                std::uint32_t* bytesRead) override {
    // pread may return less than was asked for, so the loop goes on from offset + done until the
    // buffer is full or the file ends. Reading at or past the end is a success with a short or
    // zero count; on an error *bytesRead is left untouched.
    std::uint32_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, size - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return kErrorAccessDenied;
      }
      if (n == 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    *bytesRead = done;
    return kErrorSuccess;
  }

  // Repeats pwrite until all bytes are out, retrying after a signal. If it fails midway, the bytes
  // already written stay in the file. Writing past the end extends the file, and the gap reads as
  // zeros.
  WinError Write(std::uint64_t offset, const void* data, std::uint32_t size) override {
    std::uint32_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, static_cast<const char*>(data) + done, size - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoToWin(errno, true);
      }
      done += static_cast<std::uint32_t>(n);
    }
    return kErrorSuccess;
  }

  WinError GetSize(std::uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return kErrorAccessDenied;
    *size = static_cast<std::uint64_t>(st.st_size);
    return kErrorSuccess;
  }

  // Cuts the file or extends it; the added part reads as zeros.
  WinError SetSize(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoToWin(errno, true);
    return kErrorSuccess;
  }

 private:
  int fd_;
};

// The lambdas passed to Locked cannot return a value to the caller, so each method keeps its
// outcome in a local result and uses return inside the lambda just to stop early.
class HostFolderVolume : public Volume {
 public:
  HostFolderVolume(MachineFolder& machine, std::string root)
      : machine_(machine), root_(std::move(root)) {}

  // Can write the side table although it only looks something up: Describe saves a short name the
  // first time it sees an entry. *entry is set on success only.
  WinError Lookup(const VolumePath& path, VolumeEntry* entry) override {
    WinError result = kErrorSuccess;
    machine_.Locked([&] {
      std::vector<std::u16string> stored;
      result = Resolve(path, &stored);
      if (result != kErrorSuccess) return;
      Json meta = machine_.Read(kMetaFile);
      VolumeEntry e;
      result = Describe(stored, meta, &e);
      if (result == kErrorSuccess) *entry = std::move(e);
    });
    return result;
  }

  WinError List(const VolumePath& folder, std::vector<VolumeEntry>* entries) override {
    WinError result = kErrorSuccess;
    machine_.Locked([&] {
      std::vector<std::u16string> stored;
      result = ResolveFolder(folder, &stored);
      if (result != kErrorSuccess) return;
      std::vector<std::u16string> names;
      if (!ReadNames(HostPath(stored), &names)) {
        result = kErrorPathNotFound;
        return;
      }
      // One copy of the table serves the whole listing. Describe adds new short names to it, so
      // later entries see the names given to earlier ones and avoid them.
      Json meta = machine_.Read(kMetaFile);
      std::vector<VolumeEntry> out;
      for (const auto& name : names) {
        auto child = stored;
        child.push_back(name);
        VolumeEntry e;
        // An entry that cannot be described, such as a symbolic link whose target is gone, is left
        // out and does not fail the listing.
        if (Describe(child, meta, &e) == kErrorSuccess) out.push_back(std::move(e));
      }
      *entries = std::move(out);
    });
    return result;
  }

  WinError CreateDirectory(const VolumePath& path) override {
    return CreateEntry(path, true, kFileAttributeDirectory);
  }

  WinError CreateFile(const VolumePath& path, std::uint32_t attributes) override {
    // The directory bit is masked off because the kind of entry is decided by the call, not by the
    // caller's attributes.
    return CreateEntry(path, false, attributes & ~kFileAttributeDirectory);
  }

  WinError Remove(const VolumePath& path) override {
    WinError result = kErrorSuccess;
    machine_.Locked([&] {
      std::vector<std::u16string> stored;
      result = Resolve(path, &stored);
      if (result != kErrorSuccess) return;
      // An empty list of stored names is the root folder, which must not be removed.
      if (stored.empty()) {
        result = kErrorAccessDenied;
        return;
      }
      std::string host = HostPath(stored);
      struct stat st;
      // lstat looks at a symbolic link itself, so a link to a folder is unlinked and its target
      // stays. rmdir refuses a folder with entries, which comes back as kErrorDirNotEmpty.
      if (::lstat(host.c_str(), &st) != 0) {
        result = ErrnoToWin(errno, true);
        return;
      }
      int rc = S_ISDIR(st.st_mode) ? ::rmdir(host.c_str()) : ::unlink(host.c_str());
      if (rc != 0) {
        result = ErrnoToWin(errno, true);
        return;
      }
      std::string key = Key(stored);
      // Without this, a later entry of the same name put there by the host would inherit the old
      // attributes and short name.
      machine_.Update(kMetaFile, [&](Json& meta) { EraseTree(meta, key); });
    });
    return result;
  }

  WinError Rename(const VolumePath& from, const VolumePath& to) override {
    WinError result = kErrorSuccess;
    machine_.Locked([&] {
      std::vector<std::u16string> source;
      result = Resolve(from, &source);
      if (result != kErrorSuccess) return;
      // The root can be neither source nor target. The check must also come before toParent is
      // built, because to.end() - 1 needs a path with at least one component.
      if (to.empty() || source.empty()) {
        result = kErrorAccessDenied;
        return;
      }
      std::vector<std::u16string> parent;
      VolumePath toParent(to.begin(), to.end() - 1);
      result = ResolveFolder(toParent, &parent);
      if (result != kErrorSuccess) return;
      std::vector<std::u16string> existing;
      auto target = parent;
      target.push_back(to.back());
      // The host's rename would silently replace an existing file, so a taken target is refused
      // here. When the target resolves to the source itself, the rename changes only the case, as
      // in "a.txt" to "A.TXT", and is let through.
      if (Resolve(to, &existing) == kErrorSuccess && Key(existing) != Key(source)) {
        result = kErrorAlreadyExists;
        return;
      }
      if (::rename(HostPath(source).c_str(), HostPath(target).c_str()) != 0) {
        result = ErrnoToWin(errno, true);
        return;
      }
      std::string oldKey = Key(source), newKey = Key(target);
      machine_.Update(kMetaFile, [&](Json& meta) {
        // The entries are collected first and put back after the erase. In a change of case only,
        // oldKey equals newKey, so erasing last would throw away what had just been stored.
        Json moved = Json::Object();
        for (auto& m : meta.members()) {
          // The rfind from position 0 is a starts-with test. The backslash keeps neighbours apart:
          // renaming DIR to NEW turns DIR\A.TXT into NEW\A.TXT and leaves DIR2 alone.
          if (m.first == oldKey || m.first.rfind(oldKey + "\\", 0) == 0) {
            moved.set(newKey + m.first.substr(oldKey.size()), m.second);
          }
        }
        EraseTree(meta, oldKey);
        for (auto& m : moved.members()) meta.set(m.first, m.second);
        // The entry's short name belongs to its new folder and name.
        Json& self = meta[newKey];
        if (!self.isObject()) self = Json::Object();
        self.set("short", ToUtf8(MakeShortName(to.back(), SiblingShortNames(parent, meta,
                                                                           to.back()))));
      });
    });
    return result;
  }

  WinError SetAttributes(const VolumePath& path, std::uint32_t attributes) override {
    WinError result = kErrorSuccess;
    machine_.Locked([&] {
      std::vector<std::u16string> stored;
      result = Resolve(path, &stored);
      if (result != kErrorSuccess) return;
      bool directory = IsHostDirectory(HostPath(stored));
      // The directory bit follows the host, whatever the caller asks, and kFileAttributeNormal is
      // dropped because it means that no other attribute is set: passing it alone for a file
      // stores 0.
      std::uint32_t bits = (attributes & ~kFileAttributeDirectory & ~kFileAttributeNormal) |
                           (directory ? kFileAttributeDirectory : 0);
      std::string key = Key(stored);
      machine_.Update(kMetaFile, [&](Json& meta) {
        Json& entry = meta[key];
        if (!entry.isObject()) entry = Json::Object();
        entry.set("attributes", Json(bits));
      });
    });
    return result;
  }

  // The machine lock covers finding and opening the file, not its later use. Folders are refused
  // before open, which would otherwise succeed on them for reading.
  WinError OpenFile(const VolumePath& path, bool writable,
                    std::unique_ptr<VolumeFile>* file) override {
    WinError result = kErrorSuccess;
    machine_.Locked([&] {
      std::vector<std::u16string> stored;
      result = Resolve(path, &stored);
      if (result != kErrorSuccess) return;
      std::string host = HostPath(stored);
      if (IsHostDirectory(host)) {
        result = kErrorAccessDenied;
        return;
      }
      // O_CLOEXEC keeps the descriptor from leaking into programs the process starts. From here
      // HostFile has to take it over, as nothing else closes it.
      int fd = ::open(host.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) {
        result = ErrnoToWin(errno, true);
        return;
      }
      *file = std::make_unique<HostFile>(fd);
    });
    return result;
  }

  // Fixed answers that do not depend on the host's own file system; FAT32 goes with the 8.3 names
  // made up below.
  WinError GetInformation(VolumeInformation* info) override {
    VolumeInformation v;
    v.volumeName = u"";
    v.serialNumber = 0x5A3C1E07;
    v.maximumComponentLength = 255;
    v.fileSystemFlags = kFileCasePreservedNames | kFileUnicodeOnDisk;
    v.fileSystemName = u"FAT32";
    *info = v;
    return kErrorSuccess;
  }

  WinError GetFreeSpace(DiskFreeSpace* space) override {
    std::uint64_t used = 0;
    // Walks the whole tree on each call, so the cost grows with the number of entries.
    machine_.Locked([&] { used = ClustersUsed(root_); });
    DiskFreeSpace s;
    s.bytesPerSector = kBytesPerSector;
    s.sectorsPerCluster = kSectorsPerCluster;
    s.totalNumberOfClusters = kTotalClusters;
    // The host folder can hold more than the pretended disk. Without the comparison the unsigned
    // subtraction would wrap round to a huge free count.
    s.numberOfFreeClusters =
        used >= kTotalClusters ? 0 : static_cast<std::uint32_t>(kTotalClusters - used);
    *space = s;
    return kErrorSuccess;
  }

  WinError ReadSectors(std::uint64_t, void*, std::uint32_t, std::uint32_t*) override {
    // A host folder has no sectors to show.
    return kErrorNotSupported;
  }

  WinError DeviceIoControl(std::uint32_t, const std::vector<std::uint8_t>&,
                           std::vector<std::uint8_t>*, std::uint32_t) override {
    // No control code is supported; the output is left untouched.
    return kErrorInvalidFunction;
  }

  NtStatus FileSystemControl(VolumeFile*, std::uint32_t, const std::vector<std::uint8_t>&,
                             std::vector<std::uint8_t>*, std::uint32_t,
                             const std::function<VolumeFile*(std::uint32_t)>&) override {
    return kStatusInvalidDeviceRequest;
  }

 private:
  // Expects names as the host spells them, as Resolve returns them, because the host may tell case
  // apart; for a new entry the last name is the one to be created. An empty list gives the root
  // folder.
  std::string HostPath(const std::vector<std::u16string>& stored) const {
    std::string p = root_;
    for (const auto& c : stored) p += "/" + ToUtf8(c);
    return p;
  }

  // Builds the side table's key: {"Dir", "a.txt"} becomes DIR\A.TXT. Upper case makes different
  // spellings of a path share one entry. The root has the empty key.
  static std::string Key(const std::vector<std::u16string>& stored) {
    std::u16string k;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (i) k.push_back(u'\\');
      k += Upper(stored[i]);
    }
    return ToUtf8(k);
  }

  // Drops the entry and everything below it. The added backslash keeps DIR from also matching
  // DIR2.
  static void EraseTree(Json& meta, const std::string& key) {
    auto& members = meta.members();
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const Json::Member& m) {
                                   return m.first == key || m.first.rfind(key + "\\", 0) == 0;
                                 }),
                  members.end());
  }

  // Follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
  // examined gives false.
  static bool IsHostDirectory(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Returns false and leaves *names untouched if the folder cannot be opened. The sort is by
  // bytes, which also settles which name Resolve takes when the host holds two that differ only in
  // case: "Foo" comes before "foo".
  static bool ReadNames(const std::string& host, std::vector<std::u16string>* names) {
    DIR* d = ::opendir(host.c_str());
    if (!d) return false;
    std::vector<std::string> raw;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      raw.push_back(n);
    }
    ::closedir(d);
    // Host directories have no stable order; keep the listing stable.
    std::sort(raw.begin(), raw.end());
    names->clear();
    for (auto& n : raw) names->push_back(FromUtf8(n));
    return true;
  }

  // Finds the stored names of `path`, comparing without regard to case.
  WinError Resolve(const VolumePath& path, std::vector<std::u16string>* stored) {
    // Goes down one folder at a time, listing each to find the host's spelling of the next
    // component. For A\B\C a missing C gives kErrorFileNotFound, while a missing A or B, or a file
    // in their place, gives kErrorPathNotFound. An empty path succeeds with an empty list, the
    // root, without looking at the host.
    std::vector<std::u16string> out;
    for (std::size_t i = 0; i < path.size(); ++i) {
      std::string host = HostPath(out);
      if (!IsHostDirectory(host)) return kErrorPathNotFound;
      std::vector<std::u16string> names;
      if (!ReadNames(host, &names)) return kErrorPathNotFound;
      auto it = std::find_if(names.begin(), names.end(),
                             [&](const std::u16string& n) { return EqualNoCase(n, path[i]); });
      if (it == names.end()) {
        return i + 1 == path.size() ? kErrorFileNotFound : kErrorPathNotFound;
      }
      out.push_back(*it);
    }
    *stored = std::move(out);
    return kErrorSuccess;
  }

  // Resolve for a path that must be a folder, mostly the parent of an entry to be made. Here even
  // a missing last component is part of the way to something else, so kErrorFileNotFound becomes
  // kErrorPathNotFound, and so does a file found where the folder should be.
  WinError ResolveFolder(const VolumePath& path, std::vector<std::u16string>* stored) {
    std::vector<std::u16string> out;
    WinError e = Resolve(path, &out);
    if (e == kErrorFileNotFound) return kErrorPathNotFound;
    if (e != kErrorSuccess) return e;
    if (!IsHostDirectory(HostPath(out))) return kErrorPathNotFound;
    *stored = std::move(out);
    return kErrorSuccess;
  }

  // Collects the upper-case short names in a folder for MakeShortName to avoid. Siblings without
  // one get theirs now, in the caller's table, so that the new name cannot take it first.
  std::vector<std::u16string> SiblingShortNames(const std::vector<std::u16string>& parent,
                                                Json& meta, const std::u16string& except) {
    std::vector<std::u16string> names, taken;
    ReadNames(HostPath(parent), &names);
    for (const auto& n : names) {
      // The new entry is already on the host when this runs, so the listing contains it; it must
      // not compete with itself.
      if (EqualNoCase(n, except)) continue;
      auto child = parent;
      child.push_back(n);
      taken.push_back(Upper(ShortNameOf(child, meta)));
    }
    return taken;
  }

  // The stored short name, generated and kept on first sight (entries put
  // there by the host have none yet).
  std::u16string ShortNameOf(const std::vector<std::u16string>& stored, Json& meta) {
    std::string key = Key(stored);
    const Json& entry = meta.get(key);
    if (entry.get("short").isString()) return FromUtf8(entry.get("short").asString());
    // Needs at least one component; Describe handles the root before it comes here.
    std::vector<std::u16string> parent(stored.begin(), stored.end() - 1);
    // Only siblings whose short name is already stored count, so the numbers follow the order of
    // first sight. Of "Long Name One.txt" and "Long Name Two.txt", the first one seen becomes
    // LONGNA~1.TXT and the other LONGNA~2.TXT. Storing the result keeps it the same from then on.
    std::vector<std::u16string> names, taken;
    ReadNames(HostPath(parent), &names);
    for (const auto& n : names) {
      if (EqualNoCase(n, stored.back())) continue;
      auto child = parent;
      child.push_back(n);
      const Json& other = meta.get(Key(child));
      if (other.get("short").isString()) taken.push_back(Upper(FromUtf8(other.get("short").asString())));
    }
    std::u16string s = MakeShortName(stored.back(), taken);
    Json& slot = meta[key];
    if (!slot.isObject()) slot = Json::Object();
    slot.set("short", ToUtf8(s));
    dirtyMeta_ = true;
    return s;
  }

  // Puts an entry together from both sources: size and kind from the host, short name and
  // attributes from the side table. It must run under the machine lock, since it may write the
  // table and uses dirtyMeta_.
  WinError Describe(const std::vector<std::u16string>& stored, Json& meta, VolumeEntry* entry) {
    std::string host = HostPath(stored);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return ErrnoToWin(errno, true);
    bool directory = S_ISDIR(st.st_mode);
    VolumeEntry e;
    if (stored.empty()) {
      e.attributes = kFileAttributeDirectory;
    } else {
      e.name = stored.back();
      // The flag may still be set from a create or rename that named siblings, so it is cleared to
      // show only what the next call does. The table is then written only when a name was added.
      dirtyMeta_ = false;
      e.shortName = ShortNameOf(stored, meta);
      if (dirtyMeta_) {
        Json keep = meta;
        machine_.Write(kMetaFile, keep);
      }
      const Json& m = meta.get(Key(stored));
      if (m.get("attributes").isNumber()) {
        e.attributes = static_cast<std::uint32_t>(m.get("attributes").asInt());
      } else {
        // An entry the host put there has no stored attributes; a file then shows as
        // kFileAttributeArchive.
        e.attributes = directory ? kFileAttributeDirectory : kFileAttributeArchive;
      }
      // The host has the last word on the kind: a stored value may stem from an entry of the same
      // name that has since been replaced by one of the other kind.
      e.attributes = (e.attributes & ~kFileAttributeDirectory) |
                     (directory ? kFileAttributeDirectory : 0);
    }
    e.size = directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    *entry = std::move(e);
    return kErrorSuccess;
  }

  // Common path for files and folders. The root always counts as existing, which also makes sure
  // that path.end() - 1 and path.back() are valid below.
  WinError CreateEntry(const VolumePath& path, bool directory, std::uint32_t attributes) {
    WinError result = kErrorSuccess;
    machine_.Locked([&] {
      if (path.empty()) {
        result = kErrorAlreadyExists;
        return;
      }
      std::vector<std::u16string> parent;
      result = ResolveFolder(VolumePath(path.begin(), path.end() - 1), &parent);
      if (result != kErrorSuccess) return;
      std::vector<std::u16string> existing;
      // The host may allow "a.txt" beside "A.TXT", so the search without regard to case has to
      // come before the host call, which would see only the exact spelling.
      if (Resolve(path, &existing) == kErrorSuccess) {
        result = kErrorAlreadyExists;
        return;
      }
      auto stored = parent;
      stored.push_back(path.back());
      std::string host = HostPath(stored);
      if (directory) {
        if (::mkdir(host.c_str(), 0755) != 0) {
          result = ErrnoToWin(errno, true);
          return;
        }
      } else {
        // O_EXCL makes open fail rather than take over an entry that is already there.
        int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
          result = ErrnoToWin(errno, true);
          return;
        }
        ::close(fd);
      }
      std::string key = Key(stored);
      machine_.Update(kMetaFile, [&](Json& meta) {
        // Clears what is left of an earlier entry of this name that the host removed on its own,
        // including anything stored below it.
        EraseTree(meta, key);
        Json entry = Json::Object();
        entry.set("attributes", Json(attributes));
        entry.set("short", ToUtf8(MakeShortName(path.back(),
                                                SiblingShortNames(parent, meta, path.back()))));
        meta.set(key, entry);
      });
    });
    return result;
  }

  // Counts the clusters below a folder: one for each subfolder, plus the files' sizes rounded up.
  // With 4096-byte clusters a file of 5000 bytes takes (5000 + 4095) / 4096 = 2 and an empty one
  // takes none. The folder passed in is not counted, and one that cannot be opened adds nothing.
  std::uint64_t ClustersUsed(const std::string& host) {
    std::uint64_t clusters = 0;
    DIR* d = ::opendir(host.c_str());
    if (!d) return 0;
    const std::uint64_t clusterBytes = kBytesPerSector * kSectorsPerCluster;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = host + "/" + n;
      struct stat st;
      // lstat does not follow symbolic links, so a link back to a parent folder cannot send the
      // recursion round in circles. Entries that vanish meanwhile are skipped.
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        clusters += 1 + ClustersUsed(child);
      } else {
        clusters += (static_cast<std::uint64_t>(st.st_size) + clusterBytes - 1) / clusterBytes;
      }
    }
    ::closedir(d);
    return clusters;
  }

  // Held by reference, so the machine folder must outlive the volume.
  MachineFolder& machine_;
  std::string root_;
  // Set by ShortNameOf when it adds a name, cleared and tested by Describe around that call. It is
  // touched only under the machine lock.
  bool dirtyMeta_ = false;
};

}  // namespace

// Splits at the first dot, so a second one lands in the extension and fails the character check:
// "a.b.c" is refused. So are a leading dot, which leaves no base, and a trailing one, which leaves
// no extension. Case does not matter here.
bool IsShortName(const std::u16string& name) {
  std::size_t dot = name.find(u'.');
  std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::u16string::npos && ext.empty()) return false;
  for (char16_t c : base) if (!IsShortNameChar(c)) return false;
  for (char16_t c : ext) if (!IsShortNameChar(c)) return false;
  return true;
}

// The names in taken must be upper case, because candidates are compared in upper case.
std::u16string MakeShortName(const std::u16string& longName,
                             const std::vector<std::u16string>& taken) {
  // A valid 8.3 name whose base and extension each have one case is its own
  // short name (FAT keeps the case in flags); mixed case gets the upper-case
  // form without a tail.
  if (IsShortName(longName)) {
    std::size_t dot = longName.find(u'.');
    std::u16string base = longName.substr(0, dot);
    std::u16string ext = dot == std::u16string::npos ? u"" : longName.substr(dot + 1);
    if (SingleCase(base) && SingleCase(ext)) return longName;
    return Upper(longName);
  }
  // Basis name: upper case, blanks and leading dots dropped, characters an
  // 8.3 name cannot hold replaced by "_" (which makes the conversion lossy).
  std::u16string stripped;
  for (char16_t c : longName) {
    if (c == u' ') continue;
    stripped.push_back(UpperChar(c));
  }
  while (!stripped.empty() && stripped.front() == u'.') stripped.erase(stripped.begin());
  // The last dot starts the extension and earlier ones are dropped: "archive.tar.gz" gives
  // ARCHIVET and GZ, then ARCHIV~1.GZ. With ".bashrc" the leading dot is already gone, so the name
  // has no extension and becomes BASHRC~1.
  std::size_t lastDot = stripped.rfind(u'.');
  std::u16string primaryRaw = lastDot == std::u16string::npos ? stripped : stripped.substr(0, lastDot);
  std::u16string extRaw = lastDot == std::u16string::npos ? u"" : stripped.substr(lastDot + 1);
  // Dots are skipped before the limit is tested and do not use up room. A character that is not
  // allowed still takes one place: "a+b.txt" ends as A_B~1.TXT.
  auto clean = [](const std::u16string& s, std::size_t limit) {
    std::u16string out;
    for (char16_t c : s) {
      if (c == u'.') continue;
      if (out.size() == limit) break;
      out.push_back(IsShortNameChar(c) ? c : u'_');
    }
    return out;
  };
  std::u16string primary = clean(primaryRaw, 8);
  std::u16string ext = clean(extRaw, 3);
  // A name of nothing but blanks and dots leaves no base, so it gets "_" and ends as _~1.
  if (primary.empty()) primary = u"_";
  for (unsigned n = 1; n < 1000000; ++n) {
    std::u16string tail = u"~" + FromUtf8(std::to_string(n));
    // The base gives way to the tail so that both fit in eight characters: LONGNAME becomes
    // LONGNA~1, and from ten on LONGN~10. The longest tail, ~999999, still leaves one character.
    std::u16string base = primary.substr(0, std::min<std::size_t>(primary.size(), 8 - tail.size())) + tail;
    std::u16string candidate = ext.empty() ? base : base + u"." + ext;
    if (std::find(taken.begin(), taken.end(), Upper(candidate)) == taken.end()) return candidate;
  }
  return primary;
}

std::unique_ptr<Volume> OpenMachineVolume(MachineFolder& machine, const Json&) {
  return OpenHostFolderVolume(machine, machine.PathOf("c"));
}

// mkdir makes one level only, so the parent must exist. A folder that is already there keeps its
// contents.
std::unique_ptr<Volume> OpenHostFolderVolume(MachineFolder& machine, const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  return std::make_unique<HostFolderVolume>(machine, root);
}

}  // namespace qb::sim
