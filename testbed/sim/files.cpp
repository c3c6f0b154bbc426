// The simulated Files port: Windows' rules for names, attributes, sharing
// and errors over the Volume that stores drive C:.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "core.h"
#include "encryption.h"
#include "fault.h"
#include "text.h"

namespace qb::sim {

namespace {

// Answers Windows file calls from a stored volume plus two JSON tables kept in the machine's
// folder: one of the opens now held by processes, one of owners and protection. A path is first
// turned into a list of components by Resolve, where an empty list means the root of C:, and is
// then looked up in the volume. CreateFile, FindFirstFile and CreateFileMapping put an object into
// Core, and the later calls find it again by its handle. Steps that test a table and then change
// the volume run inside core_.folder.Locked, so that other processes cannot slip in between. An
// open stays in the sharing table until its FileObject is destroyed, which may be later than the
// close of its handle.
constexpr char kOpenFiles[] = "open_files.json";
// The model of owners, protected access lists and reparse points: folder
// key -> {"owner", "protected", "reparse"}.
constexpr char kSecurity[] = "security.json";
// The attribute bits a caller may choose. Bits outside the mask are dropped without an error:
// kFileAttributeNormal (0x80) leaves 0 here, and readers turn a stored 0 back into
// kFileAttributeNormal.
constexpr std::uint32_t kSettableAttributes = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x1000 | 0x2000;
// A view must begin at a multiple of this: offset 65536 is accepted, offset 4096 gives
// kErrorMappedAlignment.
constexpr std::uint64_t kAllocationGranularity = 65536;
constexpr WinError kErrorFileInvalid = 1006;
constexpr WinError kErrorMappedAlignment = 1132;

// The generic rights count along with the specific ones, because callers may pass either form.
// Execute access counts as reading, both for the sharing test and for ReadFile.
bool WantsRead(std::uint32_t access) {
  return access & (kGenericRead | kGenericAll | kFileReadData | kGenericExecute);
}
// Append access alone is enough to count as a writer, so such an open also needs the others to
// share writing.
bool WantsWrite(std::uint32_t access) {
  return access & (kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData);
}
bool WantsDelete(std::uint32_t access) { return access & (kDelete | kGenericAll); }

// Builds the name under which both JSON tables know a path. Components are upper-cased so that
// spellings differing in case meet in one entry: {Temp, a.txt} becomes C:\TEMP\A.TXT. The root, an
// empty path, gives C: without a backslash.
std::string KeyOf(const VolumePath& path) {
  std::u16string k = u"C:";
  for (const auto& c : path) k += u"\\" + ToNameUpper(c);
  return ToUtf8(k);
}

// The model's entry of `key`, or null.
const Json& SecurityEntry(const Json& state, const std::string& key) {
  // The result refers into `state`, so `state` must outlive it. A caller that passes a temporary
  // has to finish with the entry within the same expression.
  return state.get("folders").get(key);
}

constexpr std::uint32_t kReadAndExecute = 0x001200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr std::uint8_t kInheritToAll = kObjectInheritAce | kContainerInheritAce;

// The entries the model gives `path`. The installation's protected list
// where the path or a folder above it has it (inherited below it);
// elsewhere what the root of a fresh Windows C: lists and passes on: users
// may add files and folders, and whoever adds one owns it with full
// control.
std::vector<AccessEntry> AccessListOf(const Json& state, const VolumePath& path) {
  // The loop runs on after a hit, so protectedDepth ends at the deepest protected folder. With
  // C:\A\B protected, C:\A\B gives depth 2, equal to its own size, and its entries count as its
  // own; C:\A\B\C has size 3, and its entries are marked as inherited.
  std::size_t protectedDepth = 0;
  bool isProtected = false;
  VolumePath prefix;
  for (std::size_t i = 0; i < path.size(); ++i) {
    prefix.push_back(path[i]);
    if (SecurityEntry(state, KeyOf(prefix)).get("protected").asBool()) {
      isProtected = true;
      protectedDepth = i + 1;
    }
  }
  if (isProtected) {
    const std::uint8_t inherited = protectedDepth == path.size() ? 0 : kInheritedAce;
    return {{kAccessAllowedAceType, static_cast<std::uint8_t>(kInheritToAll | inherited), kFileAllAccess, kSidAdministrators},
            {kAccessAllowedAceType, static_cast<std::uint8_t>(kInheritToAll | inherited), kFileAllAccess, kSidLocalSystem},
            {kAccessAllowedAceType, static_cast<std::uint8_t>(kInheritToAll | inherited), kReadAndExecute, kSidUsers}};
  }
  // Without protection the list starts at the root, so the root's entries are explicit and those
  // of the paths below carry kInheritedAce.
  const std::uint8_t inherited = path.empty() ? 0 : kInheritedAce;
  std::vector<AccessEntry> entries = {
      {kAccessAllowedAceType, static_cast<std::uint8_t>(kInheritToAll | inherited), kFileAllAccess, kSidAdministrators},
      {kAccessAllowedAceType, static_cast<std::uint8_t>(kInheritToAll | inherited), kFileAllAccess, kSidLocalSystem},
      {kAccessAllowedAceType, static_cast<std::uint8_t>(kInheritToAll | kInheritOnlyAce | inherited), kGenericAll,
       kSidCreatorOwner},
      {kAccessAllowedAceType, static_cast<std::uint8_t>(kInheritToAll | inherited), kReadAndExecute, kSidUsers},
      {kAccessAllowedAceType, static_cast<std::uint8_t>(kContainerInheritAce | inherited), kFileAddSubdirectory,
       kSidUsers},
      {kAccessAllowedAceType, static_cast<std::uint8_t>(kContainerInheritAce | inherited), kFileAddFile, kSidUsers}};
  // The entry for Everyone has no inherit flags, so it shows on the root and is not passed to
  // anything below.
  if (path.empty()) entries.push_back({kAccessAllowedAceType, 0, kReadAndExecute, kSidEveryone});
  return entries;
}

// "S-1-" and numbers joined by "-", as ConvertStringSidToSidW takes them.
bool IsSidString(const std::u16string& text) {
  if (text.size() < 5 || text.compare(0, 4, u"S-1-") != 0) return false;
  bool digit = false;
  for (std::size_t i = 4; i < text.size(); ++i) {
    if (text[i] >= u'0' && text[i] <= u'9') {
      digit = true;
    } else if (text[i] == u'-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// Whether a process without administrator rights may change `path`: not
// when the path or a folder above it has the protected list, which gives
// Users only read and execute.
bool UserMayChange(const Json& state, const VolumePath& path) {
  VolumePath prefix;
  for (const auto& component : path) {
    prefix.push_back(component);
    if (SecurityEntry(state, KeyOf(prefix)).get("protected").asBool()) return false;
  }
  return true;
}

// Whether an open with (read, write, delete, share) can live beside the
// machine's current opens of `key`. Drops the entries of ended processes.
bool SharingAllows(Json& state, const std::string& key, bool read, bool write, bool del,
                   std::uint32_t share) {
  // Entries of dead processes go first, since a process that was killed did not run the FileObject
  // destructor and would block the file for good. The pruning changes the caller's copy; it
  // reaches the disk when the caller writes `state` back, as CreateFile does.
  auto& opens = state["open"].items();
  opens.erase(std::remove_if(opens.begin(), opens.end(),
                             [](const Json& o) { return !HostProcessAlive(o.get("pid").asInt()); }),
              opens.end());
  for (const auto& o : opens) {
    if (o.get("key").asString() != key) continue;
    bool oRead = o.get("read").asBool(), oWrite = o.get("write").asBool(),
         oDelete = o.get("delete").asBool();
    auto oShare = static_cast<std::uint32_t>(o.get("share").asInt());
    // The test goes both ways: what the new open wants must be shared by the old one, and what the
    // old one holds must be shared by the new one. If an old open reads and shares reading only, a
    // new reader that shares reading passes, but a new writer fails on the old open's share, and
    // so does a delete.
    if ((read && !(oShare & kFileShareRead)) || (write && !(oShare & kFileShareWrite)) ||
        (del && !(oShare & kFileShareDelete)) || (oRead && !(share & kFileShareRead)) ||
        (oWrite && !(share & kFileShareWrite)) || (oDelete && !(share & kFileShareDelete))) {
      return false;
    }
  }
  return true;
}

// A search holds a full list of its matches, taken in FindFirstFile, so files made or deleted
// afterwards do not change what FindNextFile returns. `next` is the index of the entry to hand out
// next, guarded by `mutex`.
struct FindObject : KernelObject {
  FindObject() : KernelObject(Kind::kFind) {}
  std::vector<FindData> entries;
  std::size_t next = 0;
  std::mutex mutex;
};

// Holding the FileObject keeps the file open, along with its record in the sharing table, after
// the caller has closed the file handle. `size` is fixed when the mapping is made and bounds its
// views.
struct MappingObject : KernelObject {
  MappingObject() : KernelObject(Kind::kMapping) {}
  std::shared_ptr<FileObject> file;
  std::uint64_t size = 0;
  bool writable = false;
};

// A view is a private copy of a stretch of the file, not shared memory. What the program writes at
// the address reaches the file when UnmapViewOfFile copies `bytes` back. Holding the mapping keeps
// the file open until then.
struct View {
  std::shared_ptr<MappingObject> mapping;
  std::uint64_t offset = 0;
  bool writable = false;
  std::vector<std::uint8_t> bytes;
};

FindData ToFindData(const VolumeEntry& e) {
  FindData d;
  // A stored 0 must be reported as kFileAttributeNormal, as GetFileAttributes does too.
  d.attributes = e.attributes ? e.attributes : kFileAttributeNormal;
  d.size = e.size;
  d.name = e.name;
  // The alternate name stays empty when the long name already serves as the short one.
  d.alternateName = e.shortName == e.name ? u"" : e.shortName;
  return d;
}

class SimFiles : public Files {
 public:
  explicit SimFiles(Core& core) : core_(core) {}

  WinError GetFileAttributes(const std::u16string& path, std::uint32_t* attributes) override {
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    // The root has no entry to look up in the volume, so it is answered here.
    if (p.empty()) {
      *attributes = kFileAttributeDirectory;
      return kErrorSuccess;
    }
    VolumeEntry entry;
    e = core_.volume->Lookup(p, &entry);
    if (e) return e;
    *attributes = entry.attributes ? entry.attributes : kFileAttributeNormal;
    // Encryption is kept apart from the volume's attribute bits and is added on reading.
    // kFileAttributeNormal is valid only when it stands alone, so it is cleared before the
    // encrypted bit goes in.
    if (IsEncrypted(core_, p)) *attributes = (*attributes & ~kFileAttributeNormal) | kFileAttributeEncrypted;
    if (SecurityEntry(core_.folder.Read(kSecurity), KeyOf(p)).get("reparse").asBool()) {
      *attributes |= kFileAttributeReparsePoint;
    }
    return kErrorSuccess;
  }

  WinError SetFileAttributes(const std::u16string& path, std::uint32_t attributes) override {
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    if (p.empty()) return kErrorAccessDenied;
    VolumeEntry entry;
    e = core_.volume->Lookup(p, &entry);
    if (e) return e;
    if (!MayChange(p)) return kErrorAccessDenied;
    // Compression and the directory bit describe what the entry is, so they are carried over from
    // the stored entry whatever the caller passes. Setting kFileAttributeReadOnly on a folder
    // therefore leaves it a folder.
    std::uint32_t bits = (attributes & kSettableAttributes) |
                         (entry.attributes & (kFileAttributeCompressed | kFileAttributeDirectory));
    return core_.volume->SetAttributes(p, bits);
  }

  WinError CreateDirectory(const std::u16string& path) override {
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    if (p.empty()) return kErrorAlreadyExists;
    if (!core_.knobs.accessLists) {
      WinError created = kErrorSuccess;
      // Making the folder and marking it as encrypted share one lock, so that no other process can
      // put a file into it before the mark is there.
      core_.folder.Locked([&] {
        created = core_.volume->CreateDirectory(p);
        if (!created) InheritEncryption(p);
      });
      return created;
    }
    WinError result = kErrorSuccess;
    core_.folder.Locked([&] {
      Json state = core_.folder.Read(kSecurity);
      // The parent decides whether a folder may be added, since the new folder has no entry of its
      // own yet. The slice is valid because an empty `p` has already returned.
      VolumePath parent(p.begin(), p.end() - 1);
      if (!core_.knobs.administrator && !UserMayChange(state, parent)) {
        result = kErrorAccessDenied;
        return;
      }
      result = core_.volume->CreateDirectory(p);
      if (result) return;
      InheritEncryption(p);
      // The owner is recorded at creation because SetOwner later compares it with the caller's
      // account. A path without a record is read as owned by kSidLocalSystem.
      Json entry = Json::Object();
      entry.set("owner", Json(ToUtf8(DefaultOwner())));
      if (!state["folders"].isObject()) state["folders"] = Json::Object();
      state["folders"].set(KeyOf(p), entry);
      core_.folder.Write(kSecurity, state);
    });
    return result;
  }

  WinError GetOwner(const std::u16string& path, std::u16string* ownerSid) override {
    if (!core_.knobs.accessLists) return kErrorNotSupported;
    VolumePath p;
    if (WinError e = ResolveExisting(path, &p)) return e;
    // The default stands for paths whose owner was not recorded. The table read here is a
    // temporary, so the owner is copied into a string within the same statement.
    const std::string owner =
        SecurityEntry(core_.folder.Read(kSecurity), KeyOf(p)).get("owner").asString(ToUtf8(kSidLocalSystem));
    *ownerSid = FromUtf8(owner);
    return kErrorSuccess;
  }

  WinError ProtectFolder(const std::u16string& path) override {
    if (!core_.knobs.accessLists) return kErrorNotSupported;
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    VolumeEntry entry;
    // For the root the lookup is skipped and `e` is still kErrorSuccess, which is why the return
    // below has to choose kErrorAccessDenied itself.
    if (p.empty() || (e = core_.volume->Lookup(p, &entry)) != kErrorSuccess) {
      return p.empty() ? kErrorAccessDenied : e;
    }
    if (!(entry.attributes & kFileAttributeDirectory)) return kErrorDirectory;
    // Changing an access list takes the owner or an administrator.
    if (!core_.knobs.administrator) return kErrorAccessDenied;
    core_.folder.Update(kSecurity, [&](Json& state) {
      if (!state.isObject()) state = Json::Object();
      if (!state["folders"].isObject()) state["folders"] = Json::Object();
      Json& folder = state["folders"][KeyOf(p)];
      // A folder without an entry gets kSidLocalSystem as its owner, the same answer GetOwner gave
      // before, so protecting it does not change who owns it. An existing entry keeps its owner.
      if (!folder.isObject()) {
        folder = Json::Object();
        folder.set("owner", Json(ToUtf8(kSidLocalSystem)));
      }
      folder.set("protected", Json(true));
    });
    return kErrorSuccess;
  }

  WinError SetOwner(const std::u16string& path, const std::u16string& ownerSid) override {
    if (!core_.knobs.accessLists) return kErrorNotSupported;
    // The form of the SID is judged before the path, so a malformed SID gives kErrorInvalidSid
    // even for a path that does not exist.
    if (!IsSidString(ownerSid)) return kErrorInvalidSid;
    VolumePath p;
    if (WinError e = ResolveExisting(path, &p)) return e;
    if (p.empty()) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    // The present owner is read and the new one written under one lock, so two processes cannot
    // both pass the ownership test on the same old owner.
    core_.folder.Locked([&] {
      Json state = core_.folder.Read(kSecurity);
      const std::u16string account = Account();
      const std::string key = KeyOf(p);
      // Administrators reach any object through its list (C:\ and the
      // protected list give them full control, WRITE_OWNER included); a
      // user only what the user owns.
      const std::u16string current = FromUtf8(SecurityEntry(state, key).get("owner").asString(ToUtf8(kSidLocalSystem)));
      // This asks whether the caller may touch the object at all; whether the wanted owner is
      // acceptable comes next. A user who does not own the folder gets kErrorAccessDenied even
      // when naming a valid owner.
      if (!core_.knobs.administrator && current != account) {
        result = kErrorAccessDenied;
        return;
      }
      // The token's own account, or its group that may own objects.
      if (ownerSid != account && !(core_.knobs.administrator && ownerSid == kSidAdministrators)) {
        result = kErrorInvalidOwner;
        return;
      }
      if (!state.isObject()) state = Json::Object();
      if (!state["folders"].isObject()) state["folders"] = Json::Object();
      Json& folder = state["folders"][key];
      if (!folder.isObject()) folder = Json::Object();
      folder.set("owner", Json(ToUtf8(ownerSid)));
      core_.folder.Write(kSecurity, state);
    });
    return result;
  }

  WinError GetAccessList(const std::u16string& path, std::vector<AccessEntry>* entries) override {
    if (!core_.knobs.accessLists) return kErrorNotSupported;
    VolumePath p;
    if (WinError e = ResolveExisting(path, &p)) return e;
    *entries = AccessListOf(core_.folder.Read(kSecurity), p);
    return kErrorSuccess;
  }

  WinError RemoveDirectory(const std::u16string& path) override {
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    if (p.empty()) return kErrorAccessDenied;
    VolumeEntry entry;
    e = core_.volume->Lookup(p, &entry);
    if (e) return e;
    if (!(entry.attributes & kFileAttributeDirectory)) return kErrorDirectory;
    if (entry.attributes & kFileAttributeReadOnly) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    core_.folder.Locked([&] {
      result = core_.volume->Remove(p);
      // The encryption mark goes with the folder. If it stayed, a folder made later under the same
      // name would count as encrypted.
      if (!result) SetEncrypted(core_, p, false);
    });
    return result;
  }

  WinError DeleteFile(const std::u16string& path) override {
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    if (p.empty()) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    core_.folder.Locked([&] {
      VolumeEntry entry;
      result = core_.volume->Lookup(p, &entry);
      if (result) return;
      if (entry.attributes & (kFileAttributeDirectory | kFileAttributeReadOnly)) {
        result = kErrorAccessDenied;
        return;
      }
      if (!MayChange(p)) {
        result = kErrorAccessDenied;
        return;
      }
      // The table is read under the same lock that covers the removal, so no process can open the
      // file between the test and the deletion.
      Json state = core_.folder.Read(kOpenFiles);
      // A delete asks for no reading or writing and shares everything, so it fails just when an
      // existing open of the file does not share deletion.
      if (!SharingAllows(state, KeyOf(p), false, false, true,
                         kFileShareRead | kFileShareWrite | kFileShareDelete)) {
        result = kErrorSharingViolation;
        return;
      }
      result = core_.volume->Remove(p);
      if (!result) SetEncrypted(core_, p, false);
    });
    return result;
  }

  WinError CopyFile(const std::u16string& existing, const std::u16string& target,
                    bool failIfExists) override {
    VolumePath from, to;
    WinError e = Resolve(existing, &from);
    if (e) return e;
    e = Resolve(target, &to);
    if (e) return e;
    VolumeEntry source;
    if (from.empty()) return kErrorAccessDenied;
    e = core_.volume->Lookup(from, &source);
    if (e) return e;
    if (source.attributes & kFileAttributeDirectory) return kErrorAccessDenied;
    // Keys are compared rather than the given texts, so a copy onto itself is caught even when the
    // two paths differ in case or one is relative.
    if (KeyOf(from) == KeyOf(to)) return kErrorSharingViolation;

    Handle in;
    // Both files go through CreateFile, so a copy obeys the same sharing and access rules as an
    // ordinary open. The source is shared for reading; the target is opened with share 0, which
    // keeps others out while it is half written.
    e = CreateFile(existing, kGenericRead, kFileShareRead, kOpenExisting, 0, &in);
    if (e) return e;
    std::uint32_t attributes = (source.attributes & kSettableAttributes) | kFileAttributeArchive;
    Handle out;
    // The copy of an encrypted file is encrypted.
    const std::uint32_t encrypted = IsEncrypted(core_, from) ? kFileAttributeEncrypted : 0;
    e = CreateFile(target, kGenericWrite, 0, failIfExists ? kCreateNew : kCreateAlways,
                   attributes | encrypted, &out);
    if (e) {
      core_.Remove(in);
      return e;
    }
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      std::uint32_t got = 0;
      e = ReadFile(in, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got);
      // The copy ends at the first read that succeeds with 0 bytes. An error leaves the same loop
      // with `e` set, and the code below tells the two apart.
      if (e || got == 0) break;
      std::uint32_t put = 0;
      e = WriteFile(out, buffer.data(), got, &put);
      if (e) break;
    }
    // Both handles are closed before the target is removed or given its attributes, so its entry
    // has left the sharing table by then.
    core_.Remove(in);
    core_.Remove(out);
    if (e) {
      // A failed copy leaves no partial target behind, and its encryption mark is dropped once the
      // file is gone.
      core_.folder.Locked([&] {
        if (!core_.volume->Remove(to)) SetEncrypted(core_, to, false);
      });
      return e;
    }
    return core_.volume->SetAttributes(to, attributes);
  }

  WinError MoveFileEx(const std::u16string& existing, const std::u16string& target,
                      std::uint32_t flags) override {
    VolumePath from;
    WinError e = Resolve(existing, &from);
    if (e) return e;
    // A delayed move is supported for deletion alone, which is asked for with an empty target. The
    // path is queued in its resolved form, with redirection already applied, and is not looked up,
    // so a missing file is no error here.
    if (flags & kMoveFileDelayUntilReboot) {
      if (!core_.knobs.administrator) return kErrorAccessDenied;
      if (!target.empty()) return kErrorInvalidParameter;
      WindowsPath full;
      full.drive = u'C';
      full.components = from;
      AppendPendingDeletion(core_, full.ToString());
      return kErrorSuccess;
    }
    VolumePath to;
    e = Resolve(target, &to);
    if (e) return e;
    if (from.empty() || to.empty()) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    core_.folder.Locked([&] {
      VolumeEntry source;
      result = core_.volume->Lookup(from, &source);
      if (result) return;
      Json state = core_.folder.Read(kOpenFiles);
      if (!SharingAllows(state, KeyOf(from), false, false, true,
                         kFileShareRead | kFileShareWrite | kFileShareDelete)) {
        result = kErrorSharingViolation;
        return;
      }
      VolumeEntry existingTarget;
      // When source and target have the same key, the move changes at most the case of the name.
      // Treating the target as an existing file would then report a conflict or remove the source
      // itself.
      if (KeyOf(from) != KeyOf(to) && core_.volume->Lookup(to, &existingTarget) == kErrorSuccess) {
        if (!(flags & kMoveFileReplaceExisting)) {
          result = kErrorAlreadyExists;
          return;
        }
        if (existingTarget.attributes & (kFileAttributeDirectory | kFileAttributeReadOnly)) {
          result = kErrorAccessDenied;
          return;
        }
        // The file to be replaced has to pass the same sharing test as the source, since it is
        // about to be deleted.
        if (!SharingAllows(state, KeyOf(to), false, false, true,
                           kFileShareRead | kFileShareWrite | kFileShareDelete)) {
          result = kErrorSharingViolation;
          return;
        }
        result = core_.volume->Remove(to);
        if (result) return;
        // The old target's mark is cleared before MoveEncryption carries over the source's state,
        // so a plain file moved over an encrypted one does not inherit the mark.
        SetEncrypted(core_, to, false);
      }
      result = core_.volume->Rename(from, to);
      if (!result) MoveEncryption(core_, from, to);
    });
    return result;
  }

  WinError DecryptFile(const std::u16string& path) override {
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    if (p.empty()) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    core_.folder.Locked([&] {
      VolumeEntry entry;
      result = core_.volume->Lookup(p, &entry);
      if (result) return;
      // The configured error comes after the lookup but before the access, encryption and sharing
      // tests, so it shows for any existing path, even one that is not encrypted.
      if (core_.knobs.decryptFileError) {
        result = core_.knobs.decryptFileError;
        return;
      }
      if (!MayChange(p)) {
        result = kErrorAccessDenied;
        return;
      }
      // A plain file or folder is a success at once, so the read-only and sharing tests below
      // concern encrypted ones alone.
      if (!IsEncrypted(core_, p)) return;
      if (entry.attributes & kFileAttributeReadOnly) {
        result = kErrorFileReadOnly;
        return;
      }
      // The conversion needs the file to itself.
      Json opens = core_.folder.Read(kOpenFiles);
      // Asking for all three accesses while sharing nothing makes nearly any other open a
      // conflict: one that reads, writes or deletes, or one that does not share all three.
      if (!SharingAllows(opens, KeyOf(p), true, true, true, 0)) {
        result = kErrorSharingViolation;
        return;
      }
      if (entry.attributes & kFileAttributeDirectory) {
        // A folder only stops encrypting what is made in it later.
        SetEncrypted(core_, p, false);
        return;
      }
      result = WritePlainCopy(p, entry);
    });
    return result;
  }

  WinError GetShortPathName(const std::u16string& path, std::u16string* shortPath) override {
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    std::u16string out = u"C:\\";
    // The drive letter keeps the case the caller used: a path beginning with c: gives a result
    // beginning with c:.
    if (path.size() >= 2 && path[1] == u':') out[0] = path[0];
    VolumePath prefix;
    for (std::size_t i = 0; i < p.size(); ++i) {
      prefix.push_back(p[i]);
      VolumeEntry entry;
      // Each prefix is looked up by itself because the short name of a folder is stored in that
      // folder's own entry. One missing component fails the whole call and leaves *shortPath
      // untouched.
      e = core_.volume->Lookup(prefix, &entry);
      if (e) return e;
      if (i) out.push_back(u'\\');
      out += entry.shortName.empty() ? entry.name : entry.shortName;
    }
    // A separator at the end of the input is kept, written as a backslash. The root is left out
    // because `out` already ends in one.
    if (!p.empty() && !path.empty() && (path.back() == u'\\' || path.back() == u'/')) {
      out.push_back(u'\\');
    }
    *shortPath = out;
    return kErrorSuccess;
  }

  WinError GetFullPathName(const std::u16string& path, std::u16string* fullPath) override {
    WindowsPath p;
    // Works on the text alone: the volume is not asked whether the path exists, and
    // ParseWindowsPath is used instead of ResolvePath so that the name comes back without
    // redirection.
    WinError e = ParseWindowsPath(path, core_.CurrentDirectory(), &p);
    if (e) return e;
    std::u16string out = p.ToString();
    if (!p.components.empty() && !path.empty() && (path.back() == u'\\' || path.back() == u'/')) {
      out.push_back(u'\\');
    }
    *fullPath = out;
    return kErrorSuccess;
  }

  WinError FindFirstFile(const std::u16string& pattern, Handle* find, FindData* data) override {
    if (pattern.empty() || pattern.back() == u'\\' || pattern.back() == u'/') {
      return kErrorFileNotFound;
    }
    std::size_t cut = pattern.find_last_of(u"\\/");
    std::u16string folderText, namePattern;
    if (cut == std::u16string::npos) {
      // Without a separator, a drive prefix still has to be split off: C:*.txt searches the folder
      // that C: names for *.txt, and a plain *.txt searches the current directory.
      if (pattern.size() >= 2 && pattern[1] == u':') {
        folderText = pattern.substr(0, 2);
        namePattern = pattern.substr(2);
      } else {
        folderText = core_.CurrentDirectory();
        namePattern = pattern;
      }
    } else {
      // The separator stays with the folder. For C:\*.txt this gives C:\, the root; without the
      // backslash it would be C:, which is relative to the current directory.
      folderText = pattern.substr(0, cut + 1);
      namePattern = pattern.substr(cut + 1);
    }
    VolumePath folder;
    WinError e = Resolve(folderText, &folder);
    if (e) return e;
    if (!folder.empty()) {
      VolumeEntry entry;
      e = core_.volume->Lookup(folder, &entry);
      // A missing last component is kErrorFileNotFound to the volume, but here that component is
      // the folder to search, so the caller must see kErrorPathNotFound.
      if (e == kErrorFileNotFound) return kErrorPathNotFound;
      if (e) return e;
      if (!(entry.attributes & kFileAttributeDirectory)) return kErrorPathNotFound;
    }
    auto object = std::make_shared<FindObject>();
    bool wild = namePattern.find_first_of(u"*?") != std::u16string::npos;
    if (wild) {
      std::vector<VolumeEntry> entries;
      e = core_.volume->List(folder, &entries);
      if (e) return e;
      // The entries . and .. exist in subfolders but not in the root. They must match the pattern
      // like any other name, so *.txt does not list them.
      if (!folder.empty()) {
        for (const char16_t* dot : {u".", u".."}) {
          if (WildcardMatch(namePattern, dot)) {
            FindData d;
            d.attributes = kFileAttributeDirectory;
            d.name = dot;
            object->entries.push_back(d);
          }
        }
      }
      for (const auto& entry : entries) {
        // The short name is matched too, as on Windows: *.htm finds report.html when its short
        // name is REPORT~1.HTM. One test joined by || keeps an entry that matches both ways from
        // being listed twice.
        if (WildcardMatch(namePattern, entry.name) ||
            (!entry.shortName.empty() && WildcardMatch(namePattern, entry.shortName))) {
          object->entries.push_back(ToFindData(entry));
        }
      }
    } else {
      VolumePath p = folder;
      WindowsPath checked;
      // An exact name goes through the path parser, set behind a root, so that the same rules for
      // names apply. A text that does not give exactly one component names no entry to find.
      e = ParseWindowsPath(u"C:\\" + namePattern, u"", &checked);
      if (e) return e;
      if (checked.components.size() != 1) return kErrorFileNotFound;
      p.push_back(checked.components[0]);
      VolumeEntry entry;
      e = core_.volume->Lookup(p, &entry);
      if (e) return e;
      object->entries.push_back(ToFindData(entry));
    }
    if (object->entries.empty()) return kErrorFileNotFound;
    // The first match is handed out by this call, so FindNextFile must go on at index 1.
    object->next = 1;
    *data = object->entries[0];
    *find = core_.Add(object);
    return kErrorSuccess;
  }

  WinError FindNextFile(Handle find, FindData* data) override {
    auto object = core_.GetAs<FindObject>(find, KernelObject::Kind::kFind);
    if (!object) return kErrorInvalidHandle;
    // Two threads may use one search handle; the lock keeps them from getting the same entry or
    // skipping one.
    std::lock_guard<std::mutex> guard(object->mutex);
    if (object->next >= object->entries.size()) return kErrorNoMoreFiles;
    *data = object->entries[object->next++];
    return kErrorSuccess;
  }

  WinError FindClose(Handle find) override {
    // The kind is checked before the removal, so that a file or mapping handle passed by mistake
    // is not closed.
    if (!core_.GetAs<FindObject>(find, KernelObject::Kind::kFind)) return kErrorInvalidHandle;
    core_.Remove(find);
    return kErrorSuccess;
  }

  WinError CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                      std::uint32_t disposition, std::uint32_t flagsAndAttributes,
                      Handle* file) override {
    if (disposition < kCreateNew || disposition > kTruncateExisting) return kErrorInvalidParameter;
    VolumePath p;
    WinError e = Resolve(path, &p);
    if (e) return e;
    if (p.empty()) return kErrorAccessDenied;
    bool read = WantsRead(access), write = WantsWrite(access), del = WantsDelete(access);
    // Truncation changes the content, so it takes write access, whereas kCreateAlways is accepted
    // without it.
    if (disposition == kTruncateExisting && !write) return kErrorInvalidParameter;
    // kCreateNew and kCreateAlways count as changes even when only read access is asked for,
    // because they make or empty the file. kOpenAlways with read access alone is not tested here.
    if ((write || del || disposition == kCreateNew || disposition == kCreateAlways) && !MayChange(p)) {
      return kErrorAccessDenied;
    }
    std::uint32_t newAttributes = (flagsAndAttributes & kSettableAttributes) | kFileAttributeArchive;

    // The object is made outside the lock and has no openId yet. If a step below fails before the
    // id is set, its destructor leaves the sharing table alone.
    auto object = std::make_shared<FileObject>(core_);
    WinError result = kErrorSuccess;
    core_.folder.Locked([&] {
      VolumeEntry entry;
      WinError found = core_.volume->Lookup(p, &entry);
      if (found != kErrorSuccess && found != kErrorFileNotFound) {
        result = found;
        return;
      }
      bool exists = found == kErrorSuccess;
      if (exists) {
        if (entry.attributes & kFileAttributeDirectory) {
          result = kErrorAccessDenied;
          return;
        }
        if (disposition == kCreateNew) {
          result = kErrorFileExists;
          return;
        }
        if ((write || disposition == kCreateAlways) && (entry.attributes & kFileAttributeReadOnly)) {
          result = kErrorAccessDenied;
          return;
        }
        // Replacing a hidden or system file requires the caller to name those same bits. For a
        // hidden file (0x2) opened with flags 0x80, 0x2 & ~0x80 is 0x2, so the call is refused;
        // with 0x82 nothing remains and it goes on.
        std::uint32_t protectedBits = entry.attributes & (kFileAttributeHidden | kFileAttributeSystem);
        if (disposition == kCreateAlways && (protectedBits & ~flagsAndAttributes)) {
          result = kErrorAccessDenied;
          return;
        }
      } else if (disposition == kOpenExisting || disposition == kTruncateExisting) {
        result = kErrorFileNotFound;
        return;
      }
      std::string key = KeyOf(p);
      Json state = core_.folder.Read(kOpenFiles);
      if (!state.isObject()) state = Json::Object();
      // A file about to be made is not tested, because the table may still hold opens of a deleted
      // file of that name: DeleteFile succeeds while the others share deletion.
      if (exists && !SharingAllows(state, key, read, write, del, share)) {
        result = kErrorSharingViolation;
        return;
      }
      if (!exists) {
        result = core_.volume->CreateFile(p, newAttributes);
        if (result) return;
        // The mark has to be set before OpenPlainFile, so that the file is already known as
        // encrypted when it is opened.
        InheritEncryption(p);
      }
      // The encrypted flag applies to files that are made or replaced. Opening an existing file
      // with it does not encrypt the content that is already there.
      if ((flagsAndAttributes & kFileAttributeEncrypted) &&
          (!exists || disposition == kCreateAlways)) {
        SetEncrypted(core_, p, true);
      }
      // Emptying the file needs a writable volume file even if the caller asked for read access
      // alone. The handle stays limited all the same, since WriteFile checks object->write, which
      // keeps the caller's own request.
      bool writable = write || disposition == kCreateAlways || disposition == kTruncateExisting;
      result = OpenPlainFile(core_, p, writable, &object->file);
      if (result) return;
      if (exists && (disposition == kCreateAlways || disposition == kTruncateExisting)) {
        result = object->file->SetSize(0);
        if (result) return;
        // kCreateAlways gives the file the new attributes; kTruncateExisting empties it but keeps
        // the old ones.
        if (disposition == kCreateAlways) {
          result = core_.volume->SetAttributes(p, newAttributes);
          if (result) return;
        }
      }
      static std::atomic<unsigned> counter{0};
      // The process id keeps ids apart between processes and the counter within one, so process
      // 1234 gives 1234-0, then 1234-1. The destructor removes the record by this id, and
      // SharingAllows uses the separate pid to find leftovers.
      object->openId = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
      object->path = p;
      object->key = key;
      object->read = read;
      object->write = write;
      Json record = Json::Object();
      record.set("id", Json(object->openId));
      record.set("pid", Json(static_cast<std::int64_t>(::getpid())));
      record.set("key", Json(key));
      record.set("read", Json(read));
      record.set("write", Json(write));
      record.set("delete", Json(del));
      record.set("share", Json(share));
      state["open"].push(record);
      core_.folder.Write(kOpenFiles, state);
    });
    if (result) return result;
    *file = core_.Add(object);
    return kErrorSuccess;
  }

  WinError ReadFile(Handle handle, void* buffer, std::uint32_t size,
                    std::uint32_t* bytesRead) override {
    auto object = core_.Get(handle);
    if (!object) return kErrorInvalidHandle;
    switch (object->kind()) {
      case KernelObject::Kind::kFile: {
        auto f = std::static_pointer_cast<FileObject>(object);
        if (!f->read) return kErrorAccessDenied;
        // The lock covers both the read and the move of the position, so threads sharing a handle
        // read consecutive pieces rather than the same one.
        std::lock_guard<std::mutex> guard(f->mutex);
        std::uint32_t got = 0;
        WinError e = f->file->Read(f->position, buffer, size, &got);
        if (e) return e;
        f->position += got;
        *bytesRead = got;
        return kErrorSuccess;
      }
      case KernelObject::Kind::kVolume: {
        auto v = std::static_pointer_cast<VolumeObject>(object);
        std::lock_guard<std::mutex> guard(v->mutex);
        DiskFreeSpace space;
        core_.volume->GetFreeSpace(&space);
        // Raw volume reads must start and end on sector boundaries. With 512-byte sectors,
        // position 512 and size 4096 pass, while size 100 is refused.
        if (space.bytesPerSector == 0 || v->position % space.bytesPerSector ||
            size % space.bytesPerSector) {
          return kErrorInvalidParameter;
        }
        std::uint32_t got = 0;
        WinError e = v->wholeDisk ? core_.volume->ReadDiskSectors(v->position, buffer, size, &got)
                                  : core_.volume->ReadSectors(v->position, buffer, size, &got);
        if (e) return e;
        // The view depends on where on the disk the bytes came from, so it is applied before the
        // position moves on. It covers the `got` bytes actually read.
        if (v->wholeDisk) ApplyBitLockerView(core_, v->position, static_cast<std::uint8_t*>(buffer), got);
        v->position += got;
        *bytesRead = got;
        return kErrorSuccess;
      }
      case KernelObject::Kind::kPipeRead: {
        int fd = std::static_pointer_cast<PipeEnd>(object)->fd;
        // A read of 0 bytes is answered without touching the pipe, since read() would return 0,
        // which the loop below takes for the end of the pipe.
        if (size == 0) {
          *bytesRead = 0;
          return kErrorSuccess;
        }
        while (true) {
          ssize_t n = ::read(fd, buffer, size);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return kErrorBrokenPipe;
          // Here 0 means that all write ends are closed. Windows reports that as a broken pipe,
          // not as a successful read of nothing.
          if (n == 0) return kErrorBrokenPipe;
          *bytesRead = static_cast<std::uint32_t>(n);
          return kErrorSuccess;
        }
      }
      case KernelObject::Kind::kPipeWrite:
        return kErrorAccessDenied;
      default:
        return kErrorInvalidHandle;
    }
  }

  WinError WriteFile(Handle handle, const void* data, std::uint32_t size,
                     std::uint32_t* bytesWritten) override {
    auto object = core_.Get(handle);
    if (!object) return kErrorInvalidHandle;
    switch (object->kind()) {
      case KernelObject::Kind::kFile: {
        auto f = std::static_pointer_cast<FileObject>(object);
        if (!f->write) return kErrorAccessDenied;
        // Lets a test make writes to one file fail as if the disk were full. The point is named
        // after the file's key, for instance write C:\TEMP\A.TXT, with the path in upper case.
        if (FailPoint("write " + f->key)) return kErrorDiskFull;
        std::lock_guard<std::mutex> guard(f->mutex);
        WinError e = f->file->Write(f->position, data, size);
        if (e) return e;
        f->position += size;
        *bytesWritten = size;
        return kErrorSuccess;
      }
      case KernelObject::Kind::kPipeWrite: {
        int fd = std::static_pointer_cast<PipeEnd>(object)->fd;
        std::uint32_t done = 0;
        // A pipe may take less than was offered, so the rest is sent in further rounds until all
        // of it is written. *bytesWritten is set on full success alone.
        while (done < size) {
          ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
          if (n < 0 && errno == EINTR) continue;
          // EPIPE means that no reader is left. It can be seen here only if SIGPIPE does not end
          // the process first, so the signal has to be ignored or handled.
          if (n < 0) return errno == EPIPE ? kErrorNoData : kErrorInvalidHandle;
          done += static_cast<std::uint32_t>(n);
        }
        *bytesWritten = done;
        return kErrorSuccess;
      }
      case KernelObject::Kind::kVolume:
        return kErrorAccessDenied;
      case KernelObject::Kind::kPipeRead:
        return kErrorAccessDenied;
      default:
        return kErrorInvalidHandle;
    }
  }

  WinError SetFilePointer(Handle handle, std::int64_t distance, std::uint32_t method,
                          std::uint64_t* newPosition) override {
    auto object = core_.Get(handle);
    if (!object) return kErrorInvalidHandle;
    if (method > kFileEnd) return kErrorInvalidParameter;
    if (object->kind() == KernelObject::Kind::kFile) {
      auto f = std::static_pointer_cast<FileObject>(object);
      std::lock_guard<std::mutex> guard(f->mutex);
      std::int64_t base = 0;
      if (method == kFileCurrent) base = static_cast<std::int64_t>(f->position);
      if (method == kFileEnd) {
        std::uint64_t size = 0;
        WinError e = f->file->GetSize(&size);
        if (e) return e;
        base = static_cast<std::int64_t>(size);
      }
      // From position 100, a distance of -40 with kFileCurrent gives 60, while -101 is refused and
      // leaves the position at 100. Going past the end is allowed and does not grow the file;
      // SetEndOfFile or a write does that.
      if (base + distance < 0) return kErrorNegativeSeek;
      f->position = static_cast<std::uint64_t>(base + distance);
      if (newPosition) *newPosition = f->position;
      return kErrorSuccess;
    }
    if (object->kind() == KernelObject::Kind::kVolume) {
      auto v = std::static_pointer_cast<VolumeObject>(object);
      std::lock_guard<std::mutex> guard(v->mutex);
      // The end of a volume is not offered as a base, so callers have to seek from the start or
      // from the current position.
      if (method == kFileEnd) return kErrorInvalidParameter;
      std::int64_t base = method == kFileCurrent ? static_cast<std::int64_t>(v->position) : 0;
      if (base + distance < 0) return kErrorNegativeSeek;
      v->position = static_cast<std::uint64_t>(base + distance);
      if (newPosition) *newPosition = v->position;
      return kErrorSuccess;
    }
    return kErrorInvalidHandle;
  }

  WinError GetFileSize(Handle handle, std::uint64_t* size) override {
    auto f = core_.GetAs<FileObject>(handle, KernelObject::Kind::kFile);
    // A valid handle of another kind gets a different error from one that does not exist.
    if (!f) return core_.Get(handle) ? kErrorInvalidFunction : kErrorInvalidHandle;
    return f->file->GetSize(size);
  }

  WinError SetEndOfFile(Handle handle) override {
    auto f = core_.GetAs<FileObject>(handle, KernelObject::Kind::kFile);
    if (!f) return kErrorInvalidHandle;
    if (!f->write) return kErrorAccessDenied;
    std::lock_guard<std::mutex> guard(f->mutex);
    // Cuts or extends the file to the current position, so the caller first moves there with
    // SetFilePointer. The lock keeps another thread from moving the position meanwhile.
    return f->file->SetSize(f->position);
  }

  WinError CreateFileMapping(Handle file, std::uint32_t protect, std::uint64_t maximumSize,
                             Handle* mapping) override {
    auto f = core_.GetAs<FileObject>(file, KernelObject::Kind::kFile);
    if (!f) return kErrorInvalidHandle;
    if (protect != kPageReadOnly && protect != kPageReadWrite) return kErrorInvalidParameter;
    bool writable = protect == kPageReadWrite;
    // Even a writable mapping needs read access, because a view is first filled from the file.
    if (!f->read || (writable && !f->write)) return kErrorAccessDenied;
    std::uint64_t size = 0;
    WinError e = f->file->GetSize(&size);
    if (e) return e;
    // A maximum of 0 means the present size of the file. An empty file then has nothing to map and
    // is refused.
    if (maximumSize == 0) {
      if (size == 0) return kErrorFileInvalid;
      maximumSize = size;
    }
    // A mapping larger than the file grows the file at once, before any view exists: 100 bytes
    // mapped with a maximum of 4096 become 4096. A read-only mapping cannot do this and fails.
    if (maximumSize > size) {
      if (!writable) return kErrorNotEnoughMemory;
      e = f->file->SetSize(maximumSize);
      if (e) return e;
    }
    auto m = std::make_shared<MappingObject>();
    m->file = f;
    m->size = maximumSize;
    m->writable = writable;
    *mapping = core_.Add(m);
    return kErrorSuccess;
  }

  WinError MapViewOfFile(Handle mapping, std::uint32_t access, std::uint64_t offset,
                         std::size_t bytes, void** view) override {
    auto m = core_.GetAs<MappingObject>(mapping, KernelObject::Kind::kMapping);
    if (!m) return kErrorInvalidHandle;
    bool writable = (access & kFileMapWrite) != 0;  // FILE_MAP_ALL_ACCESS holds this bit too
    if (writable && !m->writable) return kErrorAccessDenied;
    if (offset % kAllocationGranularity) return kErrorMappedAlignment;
    if (offset > m->size) return kErrorAccessDenied;
    // A length of 0 means everything from the offset to the end of the mapping: size 100000 with
    // offset 65536 gives 34464 bytes.
    if (bytes == 0) bytes = static_cast<std::size_t>(m->size - offset);
    if (offset + bytes > m->size) return kErrorAccessDenied;
    auto v = std::make_unique<View>();
    v->mapping = m;
    v->offset = offset;
    v->writable = writable;
    // At least one byte is allocated even for an empty view at the end of the mapping, so that
    // data() gives a real address that can serve as the key in views_.
    v->bytes.resize(bytes ? bytes : 1);
    std::uint64_t done = 0;
    while (done < bytes) {
      std::uint32_t got = 0;
      // The size of one read is a 32-bit number, so a large view is filled in pieces of at most 1
      // GiB: 2.5 GiB takes at least three reads.
      std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes - done, 1u << 30));
      WinError e = m->file->file->Read(offset + done, v->bytes.data() + done, chunk, &got);
      if (e) return e;
      // If the file has become shorter than the mapping, reading stops early and the rest of the
      // view stays zero from the resize above.
      if (got == 0) break;
      done += got;
    }
    void* address = v->bytes.data();
    std::lock_guard<std::mutex> guard(viewsMutex_);
    // Moving the pointer into the map does not move the View or its buffer, so `address` stays
    // valid.
    views_[address] = std::move(v);
    *view = address;
    return kErrorSuccess;
  }

  WinError UnmapViewOfFile(void* address) override {
    std::unique_ptr<View> v;
    {
      // The view leaves the map under the lock but is written after the lock is released, so slow
      // writing does not hold up other threads. A second unmap of the same address finds nothing
      // and fails.
      std::lock_guard<std::mutex> guard(viewsMutex_);
      auto it = views_.find(address);
      if (it == views_.end()) return kErrorInvalidAddress;
      v = std::move(it->second);
      views_.erase(it);
    }
    if (!v->writable) return kErrorSuccess;
    // Leaves out the filler byte of an empty view: `bytes` has size 1 there, but size minus offset
    // is 0, so nothing is written past the mapping.
    std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(v->bytes.size(), v->mapping->size - v->offset));
    return v->mapping->file->file->Write(v->offset, v->bytes.data(),
                                         static_cast<std::uint32_t>(length));
  }

  WinError GetVolumeInformation(const std::u16string& root, VolumeInformation* info) override {
    WinError e = CheckRoot(root);
    if (e) return e;
    VolumeInformation answer;
    e = core_.volume->GetInformation(&answer);
    if (e) return e;
    // The flag for stored access lists follows the same knob that makes GetOwner and GetAccessList
    // work, so a program that checks the flag first sees a consistent machine.
    if (core_.knobs.accessLists) answer.fileSystemFlags |= kFilePersistentAcls;
    *info = answer;
    return kErrorSuccess;
  }

  WinError GetDiskFreeSpace(const std::u16string& root, DiskFreeSpace* space) override {
    WinError e = CheckRoot(root);
    if (e) return e;
    return core_.volume->GetFreeSpace(space);
  }

  WinError GetCurrentDirectory(std::u16string* path) override {
    *path = core_.CurrentDirectory();
    return kErrorSuccess;
  }

  WinError SetCurrentDirectory(const std::u16string& path) override {
    WindowsPath parsed;
    WinError e = ParseWindowsPath(path, core_.CurrentDirectory(), &parsed);
    if (e) return e;
    if (parsed.drive != u'C') return kErrorPathNotFound;
    // The current directory keeps the name it was given; what it names is
    // seen through the redirection.
    WindowsPath seen;
    // The check uses the redirected path while the stored text stays as parsed, because later
    // calls pass through the redirection again when they resolve against it.
    e = core_.ResolvePath(path, core_.CurrentDirectory(), &seen);
    if (e) return e;
    if (!seen.components.empty()) {
      VolumeEntry entry;
      e = core_.volume->Lookup(seen.components, &entry);
      if (e) return e;
      if (!(entry.attributes & kFileAttributeDirectory)) return kErrorDirectory;
    }
    core_.SetCurrentDirectory(parsed.ToString());
    return kErrorSuccess;
  }

  WinError GetSystemDirectory(std::u16string* path) override {
    *path = core_.Folder("system");
    return kErrorSuccess;
  }

  WinError GetWindowsDirectory(std::u16string* path) override {
    *path = core_.Folder("windows");
    return kErrorSuccess;
  }

  WinError GetTempPath(std::u16string* path) override {
    *path = core_.Folder("temp") + u"\\";
    return kErrorSuccess;
  }

  HResult GetCommonAppDataFolder(bool create, std::u16string* path) override {
    std::u16string folder = core_.Folder("common_app_data");
    VolumePath p;
    WinError e = Resolve(folder, &p);
    if (e) return HResultFromWin32(e);
    VolumePath prefix;
    // Walks down from the first component so that each missing folder is made after its parent.
    // Without `create`, the first missing one ends the call with kSFalse and leaves *path unset.
    for (const auto& component : p) {
      prefix.push_back(component);
      VolumeEntry entry;
      e = core_.volume->Lookup(prefix, &entry);
      if (e == kErrorFileNotFound) {
        if (!create) return kSFalse;
        e = core_.volume->CreateDirectory(prefix);
      }
      if (e) return HResultFromWin32(e);
    }
    *path = folder;
    return kSOk;
  }

 private:
  // The volume path of a Windows path, as this process sees C: (WOW64's
  // redirection included).
  WinError Resolve(const std::u16string& path, VolumePath* out) {
    WindowsPath parsed;
    WinError e = core_.ResolvePath(path, core_.CurrentDirectory(), &parsed);
    if (e) return e;
    if (parsed.drive != u'C') return kErrorPathNotFound;
    *out = std::move(parsed.components);
    return kErrorSuccess;
  }

  WinError CheckRoot(const std::u16string& root) {
    if (root.size() != 3 || root[1] != u':' || (root[2] != u'\\' && root[2] != u'/')) {
      return kErrorInvalidName;
    }
    if (NameUpper(root[0]) != u'C') return kErrorPathNotFound;
    return kErrorSuccess;
  }

  // A file or folder made in an encrypted folder is encrypted. Under the
  // machine's lock.
  void InheritEncryption(const VolumePath& path) {
    if (path.size() < 2) return;
    if (IsEncrypted(core_, VolumePath(path.begin(), path.end() - 1))) SetEncrypted(core_, path, true);
  }

  // Decrypts `path` as EFS does: the plain bytes go into a temporary file
  // beside it, which then takes its place, so they lie in other clusters
  // than before. Under the machine's lock.
  WinError WritePlainCopy(const VolumePath& path, const VolumeEntry& entry) {
    VolumePath temporary = path;
    WinError e = kErrorAlreadyExists;
    // Tries EFS0.TMP to EFS9.TMP and goes on only while the name is taken. If all ten are, the
    // caller gets kErrorAlreadyExists and the file stays as it was.
    for (char16_t digit = u'0'; digit <= u'9' && e == kErrorAlreadyExists; ++digit) {
      temporary.back() = std::u16string(u"EFS") + digit + u".TMP";
      e = core_.volume->CreateFile(temporary, entry.attributes);
    }
    if (e) return e;
    {
      // The inner block closes both files before the original is removed and the copy renamed.
      std::unique_ptr<VolumeFile> plain;
      std::unique_ptr<VolumeFile> copy;
      e = OpenPlainFile(core_, path, false, &plain);
      // The source is read through OpenPlainFile, which gives decrypted bytes, while the copy is
      // opened directly on the volume, so what is read gets stored as it is.
      if (!e) e = core_.volume->OpenFile(temporary, true, &copy);
      std::vector<std::uint8_t> buffer(65536);
      // Copies in pieces of at most 65536 bytes. A file of 150000 bytes takes pieces of 65536,
      // 65536 and 18928 when each read is full, and a last read of 0 ends the loop.
      for (std::uint64_t offset = 0; !e;) {
        std::uint32_t got = 0;
        e = plain->Read(offset, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got);
        if (e || got == 0) break;
        e = copy->Write(offset, buffer.data(), got);
        offset += got;
      }
    }
    if (!e) e = core_.volume->Remove(path);
    // If the copying or the removal failed, the temporary file is deleted and the encryption mark
    // stays, so the original is still read as encrypted.
    if (e) {
      core_.volume->Remove(temporary);
      return e;
    }
    e = core_.volume->Rename(temporary, path);
    if (!e) e = core_.volume->SetAttributes(path, entry.attributes);
    // The mark is cleared last, once plain bytes lie under this name. Cleared sooner, a failure
    // would leave encrypted bytes that are read as plain ones.
    if (!e) SetEncrypted(core_, path, false);
    return e;
  }

  // Resolve, for a path that must exist (the root does).
  WinError ResolveExisting(const std::u16string& path, VolumePath* p) {
    if (WinError e = Resolve(path, p)) return e;
    VolumeEntry entry;
    return p->empty() ? kErrorSuccess : core_.volume->Lookup(*p, &entry);
  }

  // The account this process's token acts for.
  std::u16string Account() const {
    return core_.knobs.administrator ? kSimAdministratorSid : kSimUserSid;
  }

  // The owner Windows gives what this process creates (the token's default
  // owner). An administrator's objects belong to the Administrators group,
  // except on XP and Server 2003, whose default owner for them is the
  // object's creator (the policy "Default owner for objects created by
  // members of the Administrators group").
  std::u16string DefaultOwner() const {
    const Knobs& k = core_.knobs;
    if (!k.administrator) return kSimUserSid;
    // Covers versions 5.1 and 5.2. Version 5.0 falls through to the group, as do 6.0 and later.
    if (k.majorVersion == 5 && k.minorVersion >= 1) return kSimAdministratorSid;
    return kSidAdministrators;
  }

  // Whether this process may change `path` under the model of access lists.
  bool MayChange(const VolumePath& path) {
    // Without the model, or for an administrator, the table is not even read. The callers that
    // change the volume ask this before they do so.
    if (!core_.knobs.accessLists || core_.knobs.administrator) return true;
    return UserMayChange(core_.folder.Read(kSecurity), path);
  }

  Core& core_;
  std::mutex viewsMutex_;
  // Keyed by the address given to the program, which is all that UnmapViewOfFile receives. The map
  // owns the views, and viewsMutex_ guards it.
  std::map<void*, std::unique_ptr<View>> views_;
};

}  // namespace

FileObject::~FileObject() {
  // An empty id means that the open failed before it was recorded, so there is nothing to remove
  // from the table.
  if (openId.empty()) return;
  // Nothing may leave a destructor as an exception, since that would end the process; a failed
  // update of the table is therefore swallowed.
  try {
    core.folder.Update(kOpenFiles, [&](Json& state) {
      auto& opens = state["open"].items();
      opens.erase(std::remove_if(opens.begin(), opens.end(),
                                 [&](const Json& o) { return o.get("id").asString() == openId; }),
                  opens.end());
    });
  } catch (...) {
    // A machine folder that went away takes its sharing table with it.
  }
}

std::shared_ptr<FileObject> Core::FileByHandleValue(std::uintptr_t value) {
  return GetAs<FileObject>(Handle(value), KernelObject::Kind::kFile);
}

// The returned object keeps a reference to `core`, so `core` must outlive it.
std::unique_ptr<Files> MakeSimFiles(Core& core) { return std::make_unique<SimFiles>(core); }

namespace {

// The model's key of a Windows path on C:, or empty.
std::string SecurityKey(const std::u16string& windowsPath) {
  WindowsPath parsed;
  if (ParseWindowsPath(windowsPath, u"C:\\", &parsed) || parsed.drive != u'C') return {};
  return KeyOf(parsed.components);
}

}  // namespace

// Returns an empty string on success and otherwise a message for the person running the test. The
// existence check goes through an opened machine, while the mark is written straight into its
// table, where GetFileAttributes finds it.
std::string MarkReparsePoint(const std::string& dir, const std::u16string& windowsPath) {
  const std::string key = SecurityKey(windowsPath);
  if (key.empty()) return ToUtf8(windowsPath) + " is no path on C:";
  std::unique_ptr<Platform> machine = OpenMachine(dir);
  std::uint32_t attributes = 0;
  if (machine->files().GetFileAttributes(windowsPath, &attributes)) {
    return ToUtf8(windowsPath) + " does not exist";
  }
  if (!(attributes & kFileAttributeDirectory)) return ToUtf8(windowsPath) + " is no folder";
  MachineFolder folder(dir);
  folder.Update(kSecurity, [&](Json& state) {
    if (!state.isObject()) state = Json::Object();
    if (!state["folders"].isObject()) state["folders"] = Json::Object();
    Json& entry = state["folders"][key];
    // An existing entry is kept, so that setting the mark does not lose the owner or the
    // protection recorded there.
    if (!entry.isObject()) entry = Json::Object();
    entry.set("reparse", Json(true));
  });
  return {};
}

FolderSecurity ReadFolderSecurity(const std::string& dir, const std::u16string& windowsPath) {
  MachineFolder folder(dir);
  // The table is held in a named variable because `entry` below refers into it.
  const Json state = folder.Read(kSecurity);
  const Json& entry = SecurityEntry(state, SecurityKey(windowsPath));
  FolderSecurity security;
  // A path without a record gets the same default owner as in GetOwner. The protection reported is
  // the folder's own mark, so a folder below a protected one reads as not protected here, although
  // AccessListOf gives it the protected list.
  security.owner = FromUtf8(entry.get("owner").asString(ToUtf8(kSidLocalSystem)));
  security.isProtected = entry.get("protected").asBool();
  return security;
}

}  // namespace qb::sim
