/*
 * Serves the boot configuration store through WMI objects and methods. A caller fetches a class
 * definition with GetObject, fills in a method's parameters and passes them to ExecMethod, which
 * checks the caller's rights and hands over to the store or object methods. Objects are addressed
 * by path strings, so an answer's path or identifier leads to the next call. No store stays open
 * in between: each operation that needs one opens its own BcdStore, and changes last only through
 * Save. Failure has two levels, an error HResult or a successful call whose ReturnValue is false.
 */
#include "testbed/sim/wmi_bcd.h"

#include <cstdio>
#include <optional>

#include "core.h"
#include "fault.h"
#include "testbed/sim/bcd_store.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr char16_t kStoreClass[] = u"BcdStore";
constexpr char16_t kObjectClass[] = u"BcdObject";
// The path of the store instance that OpenStore hands out. Callers pass it back to ExecMethod,
// which tells it apart from the bare class name.
constexpr char16_t kStorePath[] = u"BcdStore.FilePath=\"\"";
constexpr char16_t kDosDevices[] = u"\\DosDevices\\";

// IdOfPath reverses this, so the two must agree on the form of the path.
std::u16string ObjectPath(const std::u16string& id) {
  return u"BcdObject.Id=\"" + id + u"\",StoreFilePath=\"\"";
}

// The identifier in an object path, or empty.
std::u16string IdOfPath(const std::u16string& path) {
  // Only the text between the first pair of quotes counts; whatever follows, StoreFilePath
  // included, is not looked at. The prefix is matched without regard to case, and the identifier
  // comes back as written.
  const std::u16string prefix = u"BcdObject.Id=\"";
  if (path.size() < prefix.size() || !EqualsIgnoreNameCase(path.substr(0, prefix.size()), prefix)) return {};
  const std::size_t close = path.find(u'"', prefix.size());
  if (close == std::u16string::npos) return {};
  return path.substr(prefix.size(), close - prefix.size());
}

// The fail point of a method with an element type ("wmi SetStringElement
// 12000002"), or of one without.
bool Fails(const std::u16string& method, std::optional<std::uint32_t> type = std::nullopt) {
  std::string point = "wmi " + ToUtf8(method);
  if (type) {
    // Eight hex digits and the terminating zero. The zero padding keeps the point's name at a
    // fixed width: type 0x1 becomes 00000001.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", *type);
    point += std::string(" ") + hex;
  }
  return FailPoint(point);
}

std::shared_ptr<SimpleWmiObject> Parameters() {
  return std::make_shared<SimpleWmiObject>(u"__PARAMETERS");
}

// A snapshot of the object's identity and type, without its elements; those are read one at a time
// through GetElement. The __RELPATH set here is what a caller passes to ExecMethod to reach the
// object again.
std::shared_ptr<SimpleWmiObject> Instance(const BcdObject& object) {
  auto instance = std::make_shared<SimpleWmiObject>(kObjectClass);
  instance->Set(u"__CLASS", WmiValue::String(kObjectClass));
  instance->Set(u"__RELPATH", WmiValue::String(ObjectPath(object.id)));
  instance->Set(u"Id", WmiValue::String(object.id));
  instance->Set(u"StoreFilePath", WmiValue::String(u""));
  // WmiValue carries the type as a signed number. The bits are kept, and the methods below cast
  // them back to unsigned before comparing.
  instance->Set(u"Type", WmiValue::Int32(static_cast<std::int32_t>(object.type)));
  return instance;
}

// An input parameter of the given kind; false when it is missing or of
// another kind.
bool Input(const std::shared_ptr<WmiObject>& in, const char16_t* name, WmiValue::Type type,
           WmiValue* value) {
  // A null parameter object is tolerated, and nothing is converted. A parameter left Null, as
  // GetMethod hands it out, therefore counts as missing.
  return in && in->Get(name, value) >= 0 && value->type() == type;
}

// Whether the caller's token has `name` enabled.
bool PrivilegeEnabled(System& system, Handles& handles, const char16_t* name) {
  // The token lists privileges by Luid, so the name is translated first. Each failure on the way
  // counts as not enabled.
  Luid luid;
  Handle token;
  if (system.LookupPrivilegeValue(name, &luid) != kErrorSuccess ||
      system.OpenProcessToken(kTokenQuery, &token) != kErrorSuccess) {
    return false;
  }
  std::vector<TokenPrivilege> privileges;
  const bool read = system.GetTokenPrivileges(token, &privileges) == kErrorSuccess;
  // Closed before the result of the read is looked at, so the handle is released on both paths.
  handles.CloseHandle(token);
  if (!read) return false;
  for (const TokenPrivilege& privilege : privileges) {
    // Holding the privilege is not enough, since a token can list it as disabled.
    if (privilege.luid == luid) return (privilege.attributes & kSePrivilegeEnabled) != 0;
  }
  return false;
}

// One client's connection to the store. It works on the file, handle and system ports it was
// given, either borrowed or owned, and remembers only whether the client had its privileges when
// it connected.
class BcdNamespace : public WmiNamespace {
 public:
  // Borrows the ports; they must outlive the namespace.
  BcdNamespace(Files& files, Handles& handles, System& system)
      : files_(files), handles_(handles), system_(system) {
    CaptureClient();
  }
  // Takes over the ports and points the references at them, so the methods need not know which
  // constructor ran.
  BcdNamespace(std::unique_ptr<Files> files, std::unique_ptr<Handles> handles,
               std::unique_ptr<System> system)
      : ownedFiles_(std::move(files)), ownedHandles_(std::move(handles)),
        ownedSystem_(std::move(system)), files_(*ownedFiles_), handles_(*ownedHandles_),
        system_(*ownedSystem_) {
    CaptureClient();
  }

  // Queries are not served here; callers list objects with the store's EnumerateObjects method.
  HResult ExecQuery(const std::u16string&, const std::u16string&, std::int32_t,
                    std::unique_ptr<WmiEnumerator>*) override {
    return kWbemEInvalidQuery;
  }

  HResult GetObject(const std::u16string& path, std::shared_ptr<WmiObject>* object) override {
    // The two class names answer definitions that carry only method signatures. The names and
    // parameters listed must match what StoreMethod, GetElement and ObjectMethod read, because
    // callers build their input from them.
    if (EqualsIgnoreNameCase(path, kStoreClass)) {
      auto definition = std::make_shared<SimpleWmiObject>(kStoreClass);
      definition->AddMethod(u"OpenStore", {u"File"});
      definition->AddMethod(u"CreateObject", {u"Id", u"Type"});
      definition->AddMethod(u"OpenObject", {u"Id"});
      definition->AddMethod(u"DeleteObject", {u"Id"});
      definition->AddMethod(u"EnumerateObjects", {u"Type"});
      *object = definition;
      return kWbemSNoError;
    }
    if (EqualsIgnoreNameCase(path, kObjectClass)) {
      auto definition = std::make_shared<SimpleWmiObject>(kObjectClass);
      definition->AddMethod(u"SetStringElement", {u"Type", u"String"});
      definition->AddMethod(u"SetPartitionDeviceElement",
                            {u"Type", u"DeviceType", u"AdditionalOptions", u"Path"});
      definition->AddMethod(u"SetObjectListElement", {u"Type", u"Ids"});
      definition->AddMethod(u"GetElement", {u"Type"});
      *object = definition;
      return kWbemSNoError;
    }
    // Anything but a class name must be an object path. The object is then looked up in a freshly
    // opened store, so it shows what was last saved.
    const std::u16string id = IdOfPath(path);
    if (id.empty()) return kWbemEInvalidClass;
    BcdStore store(files_, handles_);
    if (store.Open()) return kWbemEFailed;
    const BcdObject* found = store.Find(id);
    if (!found) return kWbemENotFound;
    *object = Instance(*found);
    return kWbemSNoError;
  }

  HResult ExecMethod(const std::u16string& objectPath, const std::u16string& method,
                     const std::shared_ptr<WmiObject>& in,
                     std::shared_ptr<WmiObject>* outParameters) override {
    // The provider serves only callers that run elevated and came with
    // the backup and restore privileges enabled: every method, OpenStore
    // included, is refused otherwise.
    bool elevated = false;
    // Group membership is asked again on each call, while clientPrivileged_ is fixed at
    // construction. A client that enables its privileges too late has to connect again.
    if (system_.CheckTokenMembership(BuiltinAdministratorsSid(), &elevated) != kErrorSuccess ||
        !elevated || !clientPrivileged_) {
      return kWbemEAccessDenied;
    }
    auto out = Parameters();
    // Stays false unless a method reports success. The caller sees it as ReturnValue, separately
    // from the HResult, so a kWbemSNoError return further down may still mean the operation was
    // refused.
    bool result = false;
    HResult hr = kWbemSNoError;
    if (EqualsIgnoreNameCase(objectPath, kStoreClass) || EqualsIgnoreNameCase(objectPath, kStorePath)) {
      // The first argument says whether the class itself was addressed, in which case only
      // OpenStore is available.
      hr = StoreMethod(EqualsIgnoreNameCase(objectPath, kStoreClass), method, in, *out, &result);
    } else {
      const std::u16string id = IdOfPath(objectPath);
      if (id.empty()) return kWbemEInvalidClass;
      // GetElement is handled apart because it alone among the object methods fills output
      // parameters beyond ReturnValue.
      hr = EqualsIgnoreNameCase(method, u"GetElement") ? GetElement(id, in, *out, &result)
                                              : ObjectMethod(id, method, in, &result);
    }
    // Error codes are negative. The output object is dropped then, and *outParameters stays
    // untouched.
    if (hr < 0) return hr;
    out->Set(u"ReturnValue", WmiValue::Bool(result));
    *outParameters = out;
    return kWbemSNoError;
  }

 private:
  // The provider impersonates the client with the token as it was when the
  // client connected: privileges enabled only afterwards do not reach it.
  void CaptureClient() {
    clientPrivileged_ = PrivilegeEnabled(system_, handles_, kSeBackupName) &&
                        PrivilegeEnabled(system_, handles_, kSeRestoreName);
  }

  HResult StoreMethod(bool onClass, const std::u16string& method,
                      const std::shared_ptr<WmiObject>& in, SimpleWmiObject& out, bool* result) {
    WmiValue value;
    if (EqualsIgnoreNameCase(method, u"OpenStore")) {
      if (!Input(in, u"File", WmiValue::Type::kString, &value)) return kWbemEInvalidParameter;
      // An empty File names the system store; a file name is answered with ReturnValue false. The
      // store is not opened here, so success does not show that it can be read.
      if (!value.string().empty()) return kWbemSNoError;  // only the system store
      auto storeObject = std::make_shared<SimpleWmiObject>(kStoreClass);
      storeObject->Set(u"__CLASS", WmiValue::String(kStoreClass));
      storeObject->Set(u"__RELPATH", WmiValue::String(kStorePath));
      storeObject->Set(u"FilePath", WmiValue::String(u""));
      out.Set(u"Store", WmiValue::Object(storeObject));
      *result = true;
      return kWbemSNoError;
    }
    // Everything below needs the instance path that OpenStore returned.
    if (onClass) return kWbemEInvalidMethod;

    BcdStore store(files_, handles_);
    // Open and Save return zero on success. A store that cannot be opened is reported through
    // ReturnValue, not as a call failure.
    if (store.Open()) return kWbemSNoError;
    if (EqualsIgnoreNameCase(method, u"CreateObject")) {
      WmiValue type;
      if (!Input(in, u"Id", WmiValue::Type::kString, &value) ||
          !Input(in, u"Type", WmiValue::Type::kInt32, &type)) {
        return kWbemEInvalidParameter;
      }
      BcdObject* created = store.Create(static_cast<std::uint32_t>(type.int32()), value.string());
      if (!created) return kWbemSNoError;
      // Copied so that the answer can be built after Save without relying on a pointer into the
      // store. The object is reported only once it has been saved.
      const BcdObject copy = *created;
      if (store.Save()) return kWbemSNoError;
      out.Set(u"Object", WmiValue::Object(Instance(copy)));
      *result = true;
      return kWbemSNoError;
    }
    if (EqualsIgnoreNameCase(method, u"EnumerateObjects")) {
      WmiValue type;
      if (!Input(in, u"Type", WmiValue::Type::kInt32, &type)) return kWbemEInvalidParameter;
      std::vector<std::shared_ptr<WmiObject>> objects;
      for (const BcdObject& object : store.objects()) {
        // Types must be equal in full; there is no wildcard. When none match, the call still
        // succeeds with an empty array.
        if (object.type == static_cast<std::uint32_t>(type.int32())) objects.push_back(Instance(object));
      }
      out.Set(u"Objects", WmiValue::ObjectArray(std::move(objects)));
      *result = true;
      return kWbemSNoError;
    }
    if (EqualsIgnoreNameCase(method, u"OpenObject") || EqualsIgnoreNameCase(method, u"DeleteObject")) {
      if (!Input(in, u"Id", WmiValue::Type::kString, &value)) return kWbemEInvalidParameter;
      // Checked after the parameters, so malformed input gives its usual error even with the fail
      // point set. The point's name uses the method as the caller spelled it.
      if (Fails(method)) return kWbemSNoError;
      const BcdObject* found = store.Find(value.string());
      if (!found) return kWbemSNoError;
      // Deleting never touches the boot manager. The conditions run in order, so the store is
      // saved only after Delete succeeded, and a failed save leaves ReturnValue false.
      if (EqualsIgnoreNameCase(method, u"OpenObject")) {
        out.Set(u"Object", WmiValue::Object(Instance(*found)));
        *result = true;
      } else {
        *result = found->id != kBootManagerId && store.Delete(found->id) && !store.Save();
      }
      return kWbemSNoError;
    }
    return kWbemEInvalidMethod;
  }

  // GetElement: a string element as a BcdStringElement ("String"), a
  // device as a BcdDeviceElement; ReturnValue false when the object has no
  // element of that type.
  HResult GetElement(const std::u16string& id, const std::shared_ptr<WmiObject>& in,
                     SimpleWmiObject& out, bool* result) {
    WmiValue type;
    if (!Input(in, u"Type", WmiValue::Type::kInt32, &type)) return kWbemEInvalidParameter;
    // Here the fail point fails the call itself, whereas in the other methods it only leaves
    // ReturnValue false.
    if (Fails(u"GetElement", static_cast<std::uint32_t>(type.int32()))) return kWbemEFailed;
    BcdStore store(files_, handles_);
    if (store.Open()) return kWbemSNoError;
    const BcdObject* object = store.Find(id);
    // A missing object is an error, while a missing element is a normal answer with ReturnValue
    // false; callers can tell the two apart.
    if (!object) return kWbemENotFound;
    const BcdElement* element = object->Find(static_cast<std::uint32_t>(type.int32()));
    if (!element) return kWbemSNoError;
    const BcdElementFormat format = FormatOfElement(element->type);
    const bool isString = format == BcdElementFormat::kString;
    const bool isDevice = format == BcdElementFormat::kDevice;
    // The class name follows the element's format. Formats other than string and device get a
    // plain BcdElement that carries only the type.
    auto instance = std::make_shared<SimpleWmiObject>(
        isString ? u"BcdStringElement" : isDevice ? u"BcdDeviceElement" : u"BcdElement");
    instance->Set(u"Type", WmiValue::Int32(static_cast<std::int32_t>(element->type)));
    if (isString) instance->Set(u"String", WmiValue::String(element->text));
    if (isDevice) {
      // A partition device ("partition=C:" in the store) as the volume path
      // it was set with.
      auto device = std::make_shared<SimpleWmiObject>(u"BcdDevicePartitionData");
      const std::u16string prefix = u"partition=";
      // The size must exceed the prefix, so the bare word without a volume does not count as a
      // partition.
      const bool partition = element->text.size() > prefix.size() &&
                             EqualsIgnoreNameCase(element->text.substr(0, prefix.size()), prefix);
      // The text partition=C: gives DeviceType 2 and Path \DosDevices\C:, the same pair
      // SetPartitionDeviceElement accepts. Other text gives 5 and is passed on unchanged.
      device->Set(u"DeviceType", WmiValue::Int32(partition ? 2 : 5));
      device->Set(u"Path", WmiValue::String(partition ? kDosDevices + element->text.substr(prefix.size())
                                                      : element->text));
      instance->Set(u"Device", WmiValue::Object(device));
    }
    out.Set(u"Element", WmiValue::Object(instance));
    *result = true;
    return kWbemSNoError;
  }

  // Builds and checks the whole element before opening the store, so rejected input never reaches
  // it. Missing or mistyped parameters are errors; values that do not suit the element type only
  // leave ReturnValue false.
  HResult ObjectMethod(const std::u16string& id, const std::u16string& method,
                       const std::shared_ptr<WmiObject>& in, bool* result) {
    const bool isString = EqualsIgnoreNameCase(method, u"SetStringElement");
    const bool isDevice = EqualsIgnoreNameCase(method, u"SetPartitionDeviceElement");
    const bool isList = EqualsIgnoreNameCase(method, u"SetObjectListElement");
    if (!isString && !isDevice && !isList) return kWbemEInvalidMethod;
    WmiValue type;
    if (!Input(in, u"Type", WmiValue::Type::kInt32, &type)) return kWbemEInvalidParameter;
    const auto elementType = static_cast<std::uint32_t>(type.int32());
    if (Fails(method, elementType)) return kWbemSNoError;
    BcdElement element{elementType, {}, {}};
    WmiValue value;
    if (isString) {
      if (!Input(in, u"String", WmiValue::Type::kString, &value)) return kWbemEInvalidParameter;
      // The element type itself determines the format, so a string cannot be stored under a device
      // or list type.
      if (FormatOfElement(elementType) != BcdElementFormat::kString) return kWbemSNoError;
      element.text = value.string();
    } else if (isDevice) {
      WmiValue deviceType, options;
      if (!Input(in, u"DeviceType", WmiValue::Type::kInt32, &deviceType) ||
          !Input(in, u"Path", WmiValue::Type::kString, &value) ||
          !Input(in, u"AdditionalOptions", WmiValue::Type::kString, &options)) {
        return kWbemEInvalidParameter;
      }
      // A partition device names its volume as "\DosDevices\C:".
      const std::u16string& path = value.string();
      const std::size_t prefix = std::char_traits<char16_t>::length(kDosDevices);
      // The prefix is 12 characters long, so a valid path has 14: the letter at index 12 and the
      // colon at 13. The length is tested before those positions are read.
      if (FormatOfElement(elementType) != BcdElementFormat::kDevice || deviceType.int32() != 2 ||
          path.size() != prefix + 2 || !EqualsIgnoreNameCase(path.substr(0, prefix), kDosDevices) ||
          path[prefix + 1] != u':' || NameUpper(path[prefix]) < u'A' ||
          NameUpper(path[prefix]) > u'Z') {
        return kWbemSNoError;
      }
      // The letter is stored in upper case, so \DosDevices\c: becomes partition=C:, which
      // GetElement translates back.
      element.text = u"partition=" + std::u16string(1, NameUpper(path[prefix])) + u":";
    } else {
      if (!Input(in, u"Ids", WmiValue::Type::kStringArray, &value)) return kWbemEInvalidParameter;
      if (FormatOfElement(elementType) != BcdElementFormat::kObjectList) return kWbemSNoError;
      for (const auto& listed : value.stringArray()) {
        // Identifiers are stored in lower case whatever the caller wrote. Their order is kept, and
        // an empty array gives an empty list.
        element.ids.push_back(ToAsciiLower(listed));
      }
    }
    BcdStore store(files_, handles_);
    if (store.Open()) return kWbemSNoError;
    BcdObject* object = store.Find(id);
    // An unknown object is an error here as in GetElement, and nothing has been written by then.
    if (!object) return kWbemENotFound;
    object->Set(std::move(element));
    *result = store.Save() == kErrorSuccess;
    return kWbemSNoError;
  }

  // The owned ports are declared before the references because members are initialised in
  // declaration order, and the owning constructor binds the references to them. They stay null
  // when the ports are borrowed.
  std::unique_ptr<Files> ownedFiles_;
  std::unique_ptr<Handles> ownedHandles_;
  std::unique_ptr<System> ownedSystem_;
  Files& files_;
  Handles& handles_;
  System& system_;
  // Written once by CaptureClient during construction and only read afterwards.
  bool clientPrivileged_ = false;
};

}  // namespace

// Makes a separate set of simulated ports for this namespace, which owns them. The Core is handed
// to all three.
std::unique_ptr<WmiNamespace> MakeBcdNamespace(Core& core) {
  return std::make_unique<BcdNamespace>(MakeSimFiles(core), MakeSimHandles(core),
                                        MakeSimSystem(core));
}

// For callers that already have ports; they keep ownership.
std::unique_ptr<WmiNamespace> MakeBcdNamespace(Files& files, Handles& handles, System& system) {
  return std::make_unique<BcdNamespace>(files, handles, system);
}

}  // namespace qb::sim
