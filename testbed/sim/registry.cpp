// HKEY_LOCAL_MACHINE of the simulated machine, kept in registry.json in the
// 64-bit layout. On a WOW64 machine the programs' 32-bit view of SOFTWARE
// lies under SOFTWARE\Wow6432Node, as on 64-bit Windows.

#include <algorithm>
#include <map>

#include "core.h"
#include "fault.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr char kRegistryFile[] = "registry.json";
// One of these bits in the requested access is enough for OpenKey to demand the machine's
// administrator knob.
constexpr std::uint32_t kWriteRights = kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete |
                                       0x00040000 /*WRITE_DAC*/ | 0x00080000 /*WRITE_OWNER*/;

// Empty pieces are dropped, so `\A\\B\` gives A and B, and an empty path (the root) gives no
// parts. Joining the parts again therefore yields a path without stray backslashes, which the
// lookups by whole path depend on.
std::vector<std::u16string> Split(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::u16string Join(const std::vector<std::u16string>& parts) {
  std::u16string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s.push_back(u'\\');
    s += parts[i];
  }
  return s;
}

// The stored member name of key `path`, or none.
const Json::Member* FindKey(const Json& keys, const std::u16string& path) {
  // Keys are stored flat, each under its full path, so the whole path is compared, ignoring case.
  // The root has no entry of its own; callers that accept it test for an empty path themselves.
  for (const auto& m : keys.members()) {
    if (EqualsIgnoreNameCase(FromUtf8(m.first), path)) return &m;
  }
  return nullptr;
}

// The same search for callers that change the key: writes through the result land in `keys`
// itself.
Json::Member* FindKey(Json& keys, const std::u16string& path) {
  for (auto& m : keys.members()) {
    if (EqualsIgnoreNameCase(FromUtf8(m.first), path)) return &m;
  }
  return nullptr;
}

// Finds the direct children by prefix. For `SOFTWARE`, the key `SOFTWARE\A` gives A, while
// `SOFTWARE\A\B` leaves the rest `A\B`, whose backslash marks it as a deeper key. An empty path
// gives an empty prefix and so the top-level keys.
std::vector<std::u16string> SubkeyNames(const Json& keys, const std::u16string& path) {
  std::vector<std::u16string> names;
  std::u16string prefix = path.empty() ? u"" : ToNameUpper(path) + u"\\";
  for (const auto& m : keys.members()) {
    std::u16string p = FromUtf8(m.first);
    // The match is made on the upper-case form but the name is cut from the stored spelling, so
    // ToNameUpper must keep the length of the string.
    if (ToNameUpper(p).rfind(prefix, 0) != 0 || p.size() == prefix.size()) continue;
    std::u16string rest = p.substr(prefix.size());
    if (rest.find(u'\\') != std::u16string::npos) continue;
    names.push_back(rest);
  }
  // A fixed order is what lets EnumKey hand out names by index over separate calls.
  std::sort(names.begin(), names.end(),
            [](const std::u16string& a, const std::u16string& b) { return ToNameUpper(a) < ToNameUpper(b); });
  return names;
}

// String values are stored as readable text only if that text turns back into exactly the same
// bytes. Other data, including strings that would not survive the round trip, goes in as hex, so a
// query returns what was set.
Json EncodeValue(const std::u16string& name, std::uint32_t type,
                 const std::vector<std::uint8_t>& data) {
  Json v = Json::Object();
  v.set("name", Json(ToUtf8(name)));
  v.set("type", Json(type));
  if ((type == kRegSz || type == kRegExpandSz) && RegSzBytes(RegSzText(data)) == data) {
    v.set("text", Json(ToUtf8(RegSzText(data))));
  } else {
    v.set("hex", Json(HexBytes(data)));
  }
  return v;
}

// The presence of `text` decides the form, not the stored type, because EncodeValue may have put a
// string type in as hex.
std::vector<std::uint8_t> DecodeData(const Json& v) {
  if (v.get("text").isString()) return RegSzBytes(FromUtf8(v.get("text").asString()));
  std::vector<std::uint8_t> data;
  ParseHexBytes(v.get("hex").asString(), &data);
  return data;
}

// Adds each missing key on the way down, shortest path first: for A\B\C it looks at A, then A\B,
// then A\B\C. Existing keys keep their values. With no parts it does nothing.
void EnsureKeyChain(Json& keys, const std::vector<std::u16string>& parts) {
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    std::vector<std::u16string> prefix(parts.begin(), parts.begin() + static_cast<long>(n));
    std::u16string path = Join(prefix);
    if (FindKey(keys, path)) continue;
    // Keep a missing key's parents' spelling.
    std::u16string spelled;
    if (n > 1) {
      // The parent was found or added in the previous round, so its stored spelling can be taken
      // over: with `Software` stored, creating `SOFTWARE\X` adds `Software\X`.
      const Json::Member* parent =
          FindKey(keys, Join(std::vector<std::u16string>(parts.begin(), parts.begin() + static_cast<long>(n - 1))));
      spelled = (parent ? FromUtf8(parent->first) : Join(std::vector<std::u16string>(
                                                        parts.begin(), parts.begin() + static_cast<long>(n - 1)))) +
                u"\\" + parts[n - 1];
    } else {
      spelled = parts[0];
    }
    Json key = Json::Object();
    key.set("values", Json::Array());
    keys.set(ToUtf8(spelled), key);
  }
}

// What a key handle stands for: a path and rights, not a pointer to stored data. Every use looks
// the path up again, which is how a handle to a key deleted in the meantime comes to report
// kErrorKeyDeleted.
struct OpenKeyInfo {
  std::u16string logical;  // below HKLM, as the program named it
  // Matters only on a WOW64 machine, where Physical uses it to choose the place of SOFTWARE.
  bool view64 = false;
  // Holds the rights after Child has removed the view flags and widened the generic rights, so
  // methods can test for single specific bits.
  std::uint32_t access = 0;
};

// Only the handles live in memory. Each call reads registry.json anew under the folder's lock or
// through its update, so changes made by another process on the same machine folder are seen.
class SimRegistry : public Registry {
 public:
  explicit SimRegistry(Core& core) : core_(core) {}

  // Every change of the registry: read, change, write back.
  void SaveRegistry(const std::function<void(Json&)>& change) {
    // This stands before the update, so if the fault point throws or ends the process, this call
    // has not yet changed the file.
    FaultPoint("registry save");
    core_.folder.Update(kRegistryFile, change);
  }

  WinError OpenKey(RegKey parent, const std::u16string& subKey, std::uint32_t access,
                   RegKey* key) override {
    OpenKeyInfo info;
    WinError e = Child(parent, subKey, access, &info);
    if (e) return e;
    // Rights are checked before existence, so without the administrator knob a write request for a
    // missing key gets access denied, not file not found.
    if ((access & kWriteRights) && !core_.knobs.administrator) return kErrorAccessDenied;
    bool exists = false;
    core_.folder.Locked([&] {
      Json reg = core_.folder.Read(kRegistryFile);
      // The root counts as existing although no entry is stored for it.
      exists = Physical(info).empty() || FindKey(reg.get("keys"), Physical(info));
    });
    if (!exists) return kErrorFileNotFound;
    *key = AddKey(info);
    return kErrorSuccess;
  }

  // Needs the administrator knob even if the key already exists and would merely be opened.
  // Missing parents are created along with the key.
  WinError CreateKey(RegKey parent, const std::u16string& subKey, std::uint32_t,
                     std::uint32_t access, RegKey* key, std::uint32_t* disposition) override {
    OpenKeyInfo info;
    WinError e = Child(parent, subKey, access, &info);
    if (e) return e;
    if (!core_.knobs.administrator) return kErrorAccessDenied;
    bool created = false;
    SaveRegistry([&](Json& reg) {
      // A file that holds no object yet, or no `keys` object, starts out as an empty registry.
      if (!reg.isObject()) reg = Json::Object();
      Json& keys = reg["keys"];
      if (!keys.isObject()) keys = Json::Object();
      std::u16string physical = Physical(info);
      // For the root nothing is added and `created` stays false, so it is reported as an existing
      // key.
      if (physical.empty()) return;
      // This has to be asked before EnsureKeyChain adds the key, or the disposition would never
      // say that it is new.
      created = !FindKey(keys, physical);
      EnsureKeyChain(keys, Split(physical));
    });
    if (disposition) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
    *key = AddKey(info);
    return kErrorSuccess;
  }

  WinError CloseKey(RegKey key) override {
    // The predefined root is not in `keys_`; closing it succeeds and leaves it usable.
    if (key == kHkeyLocalMachine) return kErrorSuccess;
    std::lock_guard<std::mutex> guard(mutex_);
    // erase returns the number of handles removed, so closing the same key twice gives
    // kErrorInvalidHandle the second time.
    return keys_.erase(key.value()) ? kErrorSuccess : kErrorInvalidHandle;
  }

  WinError SetValue(RegKey key, const std::u16string& name, std::uint32_t type,
                    const std::vector<std::uint8_t>& data) override {
    OpenKeyInfo info;
    WinError e = Info(key, &info);
    if (e) return e;
    if (!(info.access & kKeySetValue)) return kErrorAccessDenied;
    // The value's name is part of the fail point's name, so the failure can be aimed at a single
    // value. It comes before the save, so the stored value stays as it was.
    if (FailPoint("registry set " + ToUtf8(name))) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    SaveRegistry([&](Json& reg) {
      Json::Member* k = FindKey(reg["keys"], Physical(info));
      if (!k) {
        result = kErrorKeyDeleted;
        return;
      }
      auto& values = k->second["values"].items();
      Json encoded = EncodeValue(name, type, data);
      for (auto& v : values) {
        if (EqualsIgnoreNameCase(FromUtf8(v.get("name").asString()), name)) {
          // Replacing a value keeps its place in the list and its first spelling: setting `PATH`
          // over a stored `Path` changes type and data but leaves the name `Path`. New values go
          // to the end.
          encoded.set("name", v.get("name"));
          v = encoded;
          return;
        }
      }
      k->second["values"].push(encoded);
    });
    return result;
  }

  WinError QueryValue(RegKey key, const std::u16string& name, std::uint32_t* type,
                      std::vector<std::uint8_t>* data, std::uint32_t maximumSize) override {
    OpenKeyInfo info;
    WinError e = Info(key, &info);
    if (e) return e;
    if (!(info.access & kKeyQueryValue)) return kErrorAccessDenied;
    // This is the answer if the key exists but the loop finds no value of that name.
    WinError result = kErrorFileNotFound;
    core_.folder.Locked([&] {
      Json reg = core_.folder.Read(kRegistryFile);
      const Json::Member* k = FindKey(reg.get("keys"), Physical(info));
      if (!k) {
        result = kErrorKeyDeleted;
        return;
      }
      for (const auto& v : k->second.get("values").items()) {
        if (!EqualsIgnoreNameCase(FromUtf8(v.get("name").asString()), name)) continue;
        std::vector<std::uint8_t> bytes = DecodeData(v);
        // Data of exactly maximumSize bytes still fits. If it is larger, neither `type` nor `data`
        // is written.
        if (bytes.size() > maximumSize) {
          result = kErrorMoreData;
          return;
        }
        if (type) *type = static_cast<std::uint32_t>(v.get("type").asInt());
        *data = std::move(bytes);
        result = kErrorSuccess;
        return;
      }
    });
    return result;
  }

  WinError DeleteValue(RegKey key, const std::u16string& name) override {
    OpenKeyInfo info;
    WinError e = Info(key, &info);
    if (e) return e;
    if (!(info.access & kKeySetValue)) return kErrorAccessDenied;
    WinError result = kErrorFileNotFound;
    SaveRegistry([&](Json& reg) {
      Json::Member* k = FindKey(reg["keys"], Physical(info));
      if (!k) {
        result = kErrorKeyDeleted;
        return;
      }
      auto& values = k->second["values"].items();
      for (auto it = values.begin(); it != values.end(); ++it) {
        if (EqualsIgnoreNameCase(FromUtf8(it->get("name").asString()), name)) {
          // The return must follow the erase directly, because erasing invalidates the iterator
          // that the loop would advance.
          values.erase(it);
          result = kErrorSuccess;
          return;
        }
      }
    });
    return result;
  }

  // The view flags go to Child as the access mask just to choose the view. Handles open on the key
  // are not touched; their next lookup finds it gone.
  WinError DeleteKey(RegKey parent, const std::u16string& subKey,
                     std::uint32_t viewFlags) override {
    OpenKeyInfo info;
    WinError e = Child(parent, subKey, viewFlags, &info);
    if (e) return e;
    if (!core_.knobs.administrator) return kErrorAccessDenied;
    std::u16string physical = Physical(info);
    if (physical.empty()) return kErrorAccessDenied;
    WinError result = kErrorSuccess;
    SaveRegistry([&](Json& reg) {
      Json& keys = reg["keys"];
      Json::Member* k = FindKey(keys, physical);
      if (!k) {
        result = kErrorFileNotFound;
        return;
      }
      // Children are separate entries under their own full paths, so erasing a parent would leave
      // them behind without one. Callers must delete from the bottom up.
      if (!SubkeyNames(keys, FromUtf8(k->first)).empty()) {
        result = kErrorAccessDenied;
        return;
      }
      keys.erase(k->first);
    });
    return result;
  }

  // The list is built anew for every call, so adding or deleting subkeys between calls shifts the
  // indexes. To delete while enumerating, ask for index 0 again each time.
  WinError EnumKey(RegKey key, std::uint32_t index, std::u16string* name) override {
    OpenKeyInfo info;
    WinError e = Info(key, &info);
    if (e) return e;
    if (!(info.access & kKeyEnumerateSubKeys)) return kErrorAccessDenied;
    WinError result = kErrorNoMoreItems;
    core_.folder.Locked([&] {
      Json reg = core_.folder.Read(kRegistryFile);
      std::u16string physical = Physical(info);
      // A null `k` has two meanings: the root, which is listed with an empty path, or a key that
      // has been deleted, which the next test sorts out.
      const Json::Member* k = physical.empty() ? nullptr : FindKey(reg.get("keys"), physical);
      if (!physical.empty() && !k) {
        result = kErrorKeyDeleted;
        return;
      }
      auto names = SubkeyNames(reg.get("keys"), k ? FromUtf8(k->first) : u"");
      if (index < names.size()) {
        *name = names[index];
        result = kErrorSuccess;
      }
    });
    return result;
  }

  WinError EnumValue(RegKey key, std::uint32_t index, std::u16string* name,
                     std::uint32_t* type) override {
    OpenKeyInfo info;
    WinError e = Info(key, &info);
    if (e) return e;
    if (!(info.access & kKeyQueryValue)) return kErrorAccessDenied;
    WinError result = kErrorNoMoreItems;
    core_.folder.Locked([&] {
      Json reg = core_.folder.Read(kRegistryFile);
      const Json::Member* k = FindKey(reg.get("keys"), Physical(info));
      if (!k) {
        // The root has no entry and so no values, which is the normal end of the enumeration and
        // not a deleted key.
        result = Physical(info).empty() ? kErrorNoMoreItems : kErrorKeyDeleted;
        return;
      }
      const auto& values = k->second.get("values").items();
      // Values come in stored order, unlike subkeys, which are sorted.
      if (index < values.size()) {
        *name = FromUtf8(values[index].get("name").asString());
        if (type) *type = static_cast<std::uint32_t>(values[index].get("type").asInt());
        result = kErrorSuccess;
      }
    });
    return result;
  }

 private:
  // The key `subKey` below `parent`, in the view the access mask asks for
  // (else the parent's; a 32-bit program's own view at the root).
  WinError Child(RegKey parent, const std::u16string& subKey, std::uint32_t access,
                 OpenKeyInfo* out) {
    OpenKeyInfo base;
    WinError e = Info(parent, &base);
    if (e) return e;
    // A request for both views at once is contradictory and is refused before a path is built.
    if ((access & kKeyWow64_64Key) && (access & kKeyWow64_32Key)) return kErrorInvalidParameter;
    // An empty `subKey` adds no parts, so the result names the parent itself, with the rights and
    // view of this request.
    std::vector<std::u16string> parts = Split(base.logical);
    for (auto& p : Split(subKey)) parts.push_back(p);
    OpenKeyInfo info;
    info.logical = Join(parts);
    // An explicit flag wins; otherwise the view is inherited. Info gives the root view64 = false,
    // so a path opened from there without a flag is in the 32-bit view.
    info.view64 = (access & kKeyWow64_64Key) ? true : (access & kKeyWow64_32Key) ? false : base.view64;
    info.access = access & ~(kKeyWow64_64Key | kKeyWow64_32Key);
    // The later checks test specific bits such as kKeySetValue, so a generic right has to be
    // widened here to have an effect.
    if (info.access & 0x10000000) info.access |= kKeyAllAccess;  // GENERIC_ALL
    if (info.access & 0x80000000) info.access |= kKeyRead;       // GENERIC_READ
    if (info.access & 0x40000000) info.access |= kKeyWrite;      // GENERIC_WRITE
    *out = info;
    return kErrorSuccess;
  }

  // Maps the named path to the stored one. In the 32-bit view of a WOW64 machine,
  // `SOFTWARE\Vendor` becomes `SOFTWARE\Wow6432Node\Vendor`. A path that already names Wow6432Node
  // is not redirected twice, and trees such as SYSTEM are shared by both views.
  std::u16string Physical(const OpenKeyInfo& info) const {
    std::vector<std::u16string> parts = Split(info.logical);
    if (core_.knobs.wow64 && !info.view64 && !parts.empty() && EqualsIgnoreNameCase(parts[0], u"SOFTWARE") &&
        !(parts.size() > 1 && EqualsIgnoreNameCase(parts[1], u"Wow6432Node"))) {
      parts.insert(parts.begin() + 1, u"Wow6432Node");
    }
    return Join(parts);
  }

  WinError Info(RegKey key, OpenKeyInfo* info) {
    if (key == kHkeyLocalMachine) {
      *info = OpenKeyInfo{u"", false, kKeyAllAccess};
      return kErrorSuccess;
    }
    // The entry is copied out under the lock, so callers go on with their own copy even if another
    // thread closes the key.
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = keys_.find(key.value());
    if (it == keys_.end()) return kErrorInvalidHandle;
    *info = it->second;
    return kErrorSuccess;
  }

  // Handles count up from 0x1000 in steps of 4 and are not reused after closing, so a stale one is
  // not mistaken for a newer key.
  RegKey AddKey(const OpenKeyInfo& info) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::uintptr_t value = next_;
    next_ += 4;
    keys_[value] = info;
    return RegKey(value);
  }

  Core& core_;
  // Guards `keys_` and `next_` only; registry.json has the folder's own lock.
  std::mutex mutex_;
  std::map<std::uintptr_t, OpenKeyInfo> keys_;
  std::uintptr_t next_ = 0x1000;
};

}  // namespace

// Works on the file directly, without a key handle or a check of rights. Earlier entries stay in
// front, so the list keeps the order of the calls.
void AppendPendingDeletion(Core& core, const std::u16string& path) {
  const std::u16string keyPath = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  const std::u16string valueName = u"PendingFileRenameOperations";
  core.folder.Update(kRegistryFile, [&](Json& reg) {
    if (!reg.isObject()) reg = Json::Object();
    Json& keys = reg["keys"];
    if (!keys.isObject()) keys = Json::Object();
    EnsureKeyChain(keys, Split(keyPath));
    Json::Member* k = FindKey(keys, keyPath);
    // `k` cannot be null here, since EnsureKeyChain has just made sure of the key in the same
    // update.
    auto& values = k->second["values"].items();
    std::vector<std::uint8_t> data;
    auto existing = std::find_if(values.begin(), values.end(), [&](const Json& v) {
      return EqualsIgnoreNameCase(FromUtf8(v.get("name").asString()), valueName);
    });
    if (existing != values.end()) data = DecodeData(*existing);
    // REG_MULTI_SZ: each string ends in a null, the list in one more. A
    // deletion is the pair (\??\path, empty target).
    if (data.size() >= 2) data.resize(data.size() - 2);
    auto append = [&](const std::u16string& s) {
      auto bytes = RegSzBytes(s);
      data.insert(data.end(), bytes.begin(), bytes.end());
    };
    // For `C:\a` this adds 8 characters and a null, 18 bytes; the empty target adds 2 more and the
    // list's end another 2. A first entry thus takes 22 bytes, and the next call cuts the list
    // back to 20 before it appends.
    append(u"\\??\\" + path);
    append(u"");
    data.push_back(0);
    data.push_back(0);
    Json encoded = EncodeValue(valueName, kRegMultiSz, data);
    if (existing != values.end()) {
      *existing = encoded;
    } else {
      k->second["values"].push(encoded);
    }
  });
}

std::unique_ptr<Registry> MakeSimRegistry(Core& core) { return std::make_unique<SimRegistry>(core); }

}  // namespace qb::sim
