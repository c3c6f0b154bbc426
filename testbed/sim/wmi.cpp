// COM and WMI of the simulated machine: per-thread COM initialisation,
// process-wide security, the locator, and the machine's namespaces.

#include <map>
#include <mutex>

#include "core.h"
#include "sim_wmi.h"
#include "text.h"
#include "wmi_bcd.h"

namespace qb::sim {

namespace {

class ListEnumerator : public WmiEnumerator {
 public:
  // The list is complete before the first call, so stepping through it never goes back to the
  // namespace that produced it. The objects are shared, not copied: enumerating twice after Reset
  // hands out the same instances.
  explicit ListEnumerator(std::vector<std::shared_ptr<WmiObject>> objects)
      : objects_(std::move(objects)) {}
  HResult Reset() override {
    next_ = 0;
    return kWbemSNoError;
  }
  // The timeout is ignored because there is nothing to wait for. At the end the answer is
  // kWbemSFalse, a success code, so callers must compare against it rather than test for failure;
  // *object is then left as it was.
  HResult Next(std::int32_t, std::shared_ptr<WmiObject>* object) override {
    if (next_ >= objects_.size()) return kWbemSFalse;
    *object = objects_[next_++];
    return kWbemSNoError;
  }

 private:
  std::vector<std::shared_ptr<WmiObject>> objects_;
  std::size_t next_ = 0;
};

// A tiny WQL reader: SELECT * FROM class [WHERE property = 'text'].
struct WqlQuery {
  std::u16string className;
  std::u16string property;  // empty: no condition
  std::u16string value;
};

// Walks the text once with a single cursor and fills *out only when the whole text fits the
// grammar. For example, SELECT * FROM Win32_DiskDrive WHERE Index = '0' gives className
// Win32_DiskDrive, property Index and value 0.
bool ParseWql(const std::u16string& text, WqlQuery* out) {
  std::size_t pos = 0;
  auto blanks = [&] {
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) ++pos;
  };
  // A word also ends at an equals sign, which it leaves unread, so Index='0' and Index = '0' parse
  // alike. At the end of the text the word is empty, and the keyword comparisons then fail.
  auto word = [&] {
    blanks();
    std::size_t start = pos;
    while (pos < text.size() && text[pos] != u' ' && text[pos] != u'\t' && text[pos] != u'=') ++pos;
    return text.substr(start, pos - start);
  };
  if (!EqualsIgnoreNameCase(word(), u"SELECT")) return false;
  if (word() != u"*") return false;
  if (!EqualsIgnoreNameCase(word(), u"FROM")) return false;
  WqlQuery q;
  q.className = word();
  if (q.className.empty()) return false;
  blanks();
  if (pos == text.size()) {
    *out = q;
    return true;
  }
  if (!EqualsIgnoreNameCase(word(), u"WHERE")) return false;
  q.property = word();
  blanks();
  if (pos >= text.size() || text[pos] != u'=') return false;
  ++pos;
  blanks();
  if (pos >= text.size() || (text[pos] != u'\'' && text[pos] != u'"')) return false;
  // The literal must close with the same kind of quote that opened it, so the other kind can stand
  // inside it unescaped.
  char16_t quote = text[pos++];
  // WQL strings escape with a backslash: "\\\\" is one backslash.
  while (pos < text.size() && text[pos] != quote) {
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // literal. A device name written as \\\\.\\PHYSICALDRIVE0 in the query becomes
    // \\.\PHYSICALDRIVE0, the form Disks() stores in DeviceID.
    if (text[pos] == u'\\' && pos + 1 < text.size()) ++pos;
    q.value.push_back(text[pos++]);
  }
  if (pos >= text.size()) return false;
  ++pos;
  blanks();
  // Nothing may follow the literal, so a second condition joined with AND makes the whole query
  // invalid.
  if (pos != text.size()) return false;
  *out = q;
  return true;
}

// root\CIMV2: the first physical disk, from the drive-model knob.
class Cimv2Namespace : public WmiNamespace {
 public:
  explicit Cimv2Namespace(Core& core) : core_(core) {}

  // Language, syntax and class are checked in that order, each with its own error code, and
  // *enumerator is set only on success. A query that matches nothing still succeeds, with an empty
  // enumerator.
  HResult ExecQuery(const std::u16string& language, const std::u16string& query, std::int32_t,
                    std::unique_ptr<WmiEnumerator>* enumerator) override {
    if (!EqualsIgnoreNameCase(language, u"WQL")) return kWbemEInvalidQueryType;
    WqlQuery q;
    if (!ParseWql(query, &q)) return kWbemEInvalidQuery;
    if (!EqualsIgnoreNameCase(q.className, u"Win32_DiskDrive")) return kWbemEInvalidClass;
    std::vector<std::shared_ptr<WmiObject>> found;
    for (auto& disk : Disks()) {
      if (!q.property.empty()) {
        WmiValue v;
        // A property the disk does not have makes the query invalid rather than merely unmatched.
        if (disk->Get(q.property, &v) != kSOk) return kWbemEInvalidQuery;
        std::u16string text;
        // Both sides are compared as text without regard to case, since the literal is a string
        // whatever the property's type. A value that cannot be turned into text counts as no
        // match.
        if (WmiValueToText(v, &text) != kSOk || !EqualsIgnoreNameCase(text, q.value)) continue;
      }
      found.push_back(disk);
    }
    *enumerator = MakeListEnumerator(std::move(found));
    return kWbemSNoError;
  }

  // Answers a bare class object without properties or methods, whether or not the machine has a
  // drive. Single disks are reached by query only.
  HResult GetObject(const std::u16string& path, std::shared_ptr<WmiObject>* object) override {
    if (!EqualsIgnoreNameCase(path, u"Win32_DiskDrive")) return kWbemENotFound;
    *object = std::make_shared<SimpleWmiObject>(u"Win32_DiskDrive");
    return kWbemSNoError;
  }

  HResult ExecMethod(const std::u16string&, const std::u16string&,
                     const std::shared_ptr<WmiObject>&, std::shared_ptr<WmiObject>*) override {
    return kWbemEInvalidMethod;
  }

 private:
  // Builds the list anew for each query, so the knob is read at that moment. Without a drive model
  // there is no disk at all.
  std::vector<std::shared_ptr<SimpleWmiObject>> Disks() {
    std::vector<std::shared_ptr<SimpleWmiObject>> disks;
    if (!core_.knobs.driveModel) return disks;
    auto disk = std::make_shared<SimpleWmiObject>(u"Win32_DiskDrive");
    disk->Set(u"__CLASS", WmiValue::String(u"Win32_DiskDrive"));
    // Inside an object path the key is quoted and its backslashes are doubled, so this holds
    // \\\\.\\PHYSICALDRIVE0 where DeviceID below holds \\.\PHYSICALDRIVE0.
    disk->Set(u"__RELPATH", WmiValue::String(u"Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE0\""));
    disk->Set(u"DeviceID", WmiValue::String(u"\\\\.\\PHYSICALDRIVE0"));
    disk->Set(u"Index", WmiValue::Int32(0));
    disk->Set(u"Model", WmiValue::String(*core_.knobs.driveModel));
    disk->Set(u"Caption", WmiValue::String(*core_.knobs.driveModel));
    disk->Set(u"InterfaceType", WmiValue::String(u"IDE"));
    disk->Set(u"MediaType", WmiValue::String(u"Fixed hard disk media"));
    disk->Set(u"BytesPerSector", WmiValue::Int32(512));
    disks.push_back(disk);
    return disks;
  }

  Core& core_;
};

// The machine's namespaces, by name.
std::unique_ptr<WmiNamespace> OpenNamespace(Core& core, const std::u16string& name) {
  // Names match without regard to case, but only in this full form. Null means there is no such
  // namespace, which ConnectServer turns into kWbemEInvalidNamespace.
  if (EqualsIgnoreNameCase(name, u"root\\CIMV2")) return std::make_unique<Cimv2Namespace>(core);
  if (EqualsIgnoreNameCase(name, u"ROOT\\WMI")) return MakeBcdNamespace(core);
  return nullptr;
}

// A connection to one namespace: it owns the namespace and passes the calls through unchanged.
class SimServices : public WmiServices {
 public:
  explicit SimServices(std::unique_ptr<WmiNamespace> space) : space_(std::move(space)) {}
  // Accepted without effect; no other call here depends on it.
  HResult SetProxyBlanket(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t) override {
    return kSOk;
  }
  HResult ExecQuery(const std::u16string& language, const std::u16string& query, std::int32_t flags,
                    std::unique_ptr<WmiEnumerator>* enumerator) override {
    return space_->ExecQuery(language, query, flags, enumerator);
  }
  HResult GetObject(const std::u16string& path, std::shared_ptr<WmiObject>* object) override {
    return space_->GetObject(path, object);
  }
  HResult ExecMethod(const std::u16string& objectPath, const std::u16string& method,
                     const std::shared_ptr<WmiObject>& in, std::shared_ptr<WmiObject>* out) override {
    return space_->ExecMethod(objectPath, method, in, out);
  }

 private:
  std::unique_ptr<WmiNamespace> space_;
};

class SimLocator : public WmiLocator {
 public:
  explicit SimLocator(Core& core) : core_(core) {}
  HResult ConnectServer(const std::u16string& nameSpace,
                        std::unique_ptr<WmiServices>* services) override {
    // Each connection gets a namespace object of its own. For ROOT\WMI this is also the moment the
    // caller's privileges are captured, so they must be enabled before connecting.
    auto space = OpenNamespace(core_, nameSpace);
    if (!space) return kWbemEInvalidNamespace;
    *services = MakeNamespaceServices(std::move(space));
    return kWbemSNoError;
  }

 private:
  Core& core_;
};

// One thread's COM state: the initialisations still to be undone, and the flags given by the one
// that took the count from 0 to 1.
struct ThreadCom {
  int count = 0;
  std::uint32_t model = 0;
};

class SimWmi : public Wmi {
 public:
  explicit SimWmi(Core& core) : core_(core) {}
  ~SimWmi() override = default;

  // The first call on a thread answers kSOk, a repeat with the same flags kSFalse with the count
  // at 2, and other flags kRpcEChangedMode with the count unchanged. Both success codes therefore
  // need a matching CoUninitialize.
  HResult CoInitializeEx(std::uint32_t flags) override {
    ThreadCom& com = Com();
    if (com.count > 0) {
      if (com.model != flags) return kRpcEChangedMode;
      ++com.count;
      return kSFalse;
    }
    com.count = 1;
    com.model = flags;
    return kSOk;
  }

  void CoUninitialize() override {
    ThreadCom& com = Com();
    // Surplus calls are ignored, so the count cannot go below zero. Once it is back at zero the
    // thread may initialise again with different flags.
    if (com.count > 0) --com.count;
  }

  HResult CoInitializeSecurity(std::int32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t) override {
    if (Com().count == 0) return kCoENotInitialized;
    // The flag is shared by all threads, unlike the counts, so it needs the lock. It is never
    // cleared: a second call fails even after every thread has uninitialised.
    std::lock_guard<std::mutex> guard(mutex_);
    if (securitySet_) return kRpcETooLate;
    securitySet_ = true;
    return kSOk;
  }

  HResult CreateLocator(std::unique_ptr<WmiLocator>* locator) override {
    if (Com().count == 0) return kCoENotInitialized;
    *locator = std::make_unique<SimLocator>(core_);
    return kSOk;
  }

 private:
  // Keyed by the object as well as the thread, so two SimWmi instances used on one thread keep
  // separate counts. No lock is needed because each thread sees only its own map.
  ThreadCom& Com() {
    thread_local std::map<const void*, ThreadCom> perThread;
    return perThread[this];
  }

  Core& core_;
  std::mutex mutex_;
  bool securitySet_ = false;
};

}  // namespace

HResult SimpleWmiObject::Get(const std::u16string& name, WmiValue* value) {
  for (const auto& [n, v] : values_) {
    if (EqualsIgnoreNameCase(n, name)) {
      *value = v;
      return kWbemSNoError;
    }
  }
  return kWbemENotFound;
}

HResult SimpleWmiObject::Put(const std::u16string& name, const WmiValue& value) {
  Set(name, value);
  return kWbemSNoError;
}

// Method names are stored in upper case, so the lookup ignores case. Each call builds a fresh
// parameter object, and filling it in does not change the definition.
HResult SimpleWmiObject::GetMethod(const std::u16string& method,
                                   std::shared_ptr<WmiObject>* inSignature) {
  auto it = methods_.find(ToNameUpper(method));
  if (it == methods_.end()) return kWbemENotFound;
  auto signature = std::make_shared<SimpleWmiObject>(u"__PARAMETERS");
  for (const auto& p : it->second) signature->Set(p, WmiValue::Null());
  *inSignature = signature;
  return kWbemSNoError;
}

// The new instance has the class name and the property names, with every value Null; methods are
// not carried over.
HResult SimpleWmiObject::SpawnInstance(std::shared_ptr<WmiObject>* instance) {
  auto copy = std::make_shared<SimpleWmiObject>(className_);
  for (const auto& [n, v] : values_) copy->Set(n, v.type() == WmiValue::Type::kNull ? v : WmiValue::Null());
  *instance = copy;
  return kWbemSNoError;
}

// Names are unique without regard to case. Setting an existing one replaces its value and keeps
// the first spelling and position; a new one goes to the end.
void SimpleWmiObject::Set(const std::u16string& name, WmiValue value) {
  for (auto& [n, v] : values_) {
    if (EqualsIgnoreNameCase(n, name)) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(name, std::move(value));
}

void SimpleWmiObject::AddMethod(const std::u16string& method, std::vector<std::u16string> parameters) {
  methods_[ToNameUpper(method)] = std::move(parameters);
}

std::unique_ptr<WmiEnumerator> MakeListEnumerator(std::vector<std::shared_ptr<WmiObject>> objects) {
  return std::make_unique<ListEnumerator>(std::move(objects));
}

std::unique_ptr<Wmi> MakeSimWmi(Core& core) { return std::make_unique<SimWmi>(core); }

std::unique_ptr<WmiServices> MakeNamespaceServices(std::unique_ptr<WmiNamespace> space) {
  return std::make_unique<SimServices>(std::move(space));
}

}  // namespace qb::sim
