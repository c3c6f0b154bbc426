// COM and WMI, shaped like the calls the programs make: initialise COM for
// the thread, set the process's security, create the locator, connect to a
// namespace, set the proxy blanket, then run a WQL query or execute provider
// methods ("root\CIMV2" Win32_DiskDrive for the drive model; "ROOT\WMI"
// BcdStore and BcdObject for the boot configuration).
//
// Every call returns the HRESULT of the COM call it stands for; outputs are
// untouched on failure. Objects are reference counted (shared_ptr) as COM
// objects are; releasing is dropping the pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qb/win_values.h"

namespace qb {

class WmiObject;

// The VARIANT kinds the programs use, with Windows' VARTYPE numbers.
class WmiValue {
 public:
  enum class Type : std::uint16_t {
    kEmpty = 0,           // VT_EMPTY
    kNull = 1,            // VT_NULL
    kInt32 = 3,           // VT_I4
    kString = 8,          // VT_BSTR
    kBool = 11,           // VT_BOOL
    kObject = 13,         // VT_UNKNOWN holding an IWbemClassObject
    kStringArray = 0x2008, // VT_ARRAY | VT_BSTR, one dimension, lower bound 0
    kObjectArray = 0x200D  // VT_ARRAY | VT_UNKNOWN of IWbemClassObject, as kStringArray
  };

  WmiValue() = default;
  static WmiValue Null() { WmiValue v; v.type_ = Type::kNull; return v; }
  static WmiValue Int32(std::int32_t n) { WmiValue v; v.type_ = Type::kInt32; v.int_ = n; return v; }
  static WmiValue Bool(bool b) { WmiValue v; v.type_ = Type::kBool; v.int_ = b ? 1 : 0; return v; }
  static WmiValue String(std::u16string s) { WmiValue v; v.type_ = Type::kString; v.string_ = std::move(s); return v; }
  static WmiValue Object(std::shared_ptr<WmiObject> o) { WmiValue v; v.type_ = Type::kObject; v.object_ = std::move(o); return v; }
  static WmiValue StringArray(std::vector<std::u16string> a) { WmiValue v; v.type_ = Type::kStringArray; v.array_ = std::move(a); return v; }
  static WmiValue ObjectArray(std::vector<std::shared_ptr<WmiObject>> a) { WmiValue v; v.type_ = Type::kObjectArray; v.objects_ = std::move(a); return v; }

  Type type() const { return type_; }
  std::int32_t int32() const { return int_; }
  bool boolean() const { return int_ != 0; }
  const std::u16string& string() const { return string_; }
  const std::shared_ptr<WmiObject>& object() const { return object_; }
  const std::vector<std::u16string>& stringArray() const { return array_; }
  const std::vector<std::shared_ptr<WmiObject>>& objectArray() const { return objects_; }

 private:
  Type type_ = Type::kEmpty;
  std::int32_t int_ = 0;
  std::u16string string_;
  std::shared_ptr<WmiObject> object_;
  std::vector<std::u16string> array_;
  std::vector<std::shared_ptr<WmiObject>> objects_;
};

// VariantChangeType(..., VT_BSTR) without VARIANT_ALPHABOOL: a string as it
// is, a number in decimal, a boolean as "-1" or "0", empty as "". Null,
// objects and arrays: kDispETypeMismatch, *text untouched.
inline HResult WmiValueToText(const WmiValue& value, std::u16string* text) {
  switch (value.type()) {
    case WmiValue::Type::kString: *text = value.string(); return kSOk;
    case WmiValue::Type::kEmpty: text->clear(); return kSOk;
    case WmiValue::Type::kBool: *text = value.boolean() ? u"-1" : u"0"; return kSOk;
    case WmiValue::Type::kInt32: {
      std::int64_t n = value.int32();
      bool negative = n < 0;
      if (negative) n = -n;
      std::u16string digits;
      do { digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10)); n /= 10; } while (n);
      if (negative) digits.insert(digits.begin(), u'-');
      *text = digits;
      return kSOk;
    }
    default: return kDispETypeMismatch;
  }
}

// IWbemClassObject: a class definition, an instance or a method's
// parameter object.
class WmiObject {
 public:
  virtual ~WmiObject() = default;
  // Get(name, 0, &value, NULL, NULL). kWbemENotFound for an unknown
  // property. System properties such as "__RELPATH" are readable.
  virtual HResult Get(const std::u16string& name, WmiValue* value) = 0;
  // Put(name, 0, &value, 0).
  virtual HResult Put(const std::u16string& name, const WmiValue& value) = 0;
  // GetMethod(name, 0, &inSignature, NULL) on a class definition.
  virtual HResult GetMethod(const std::u16string& method,
                            std::shared_ptr<WmiObject>* inSignature) = 0;
  // SpawnInstance(0, &instance).
  virtual HResult SpawnInstance(std::shared_ptr<WmiObject>* instance) = 0;
};

// IEnumWbemClassObject.
class WmiEnumerator {
 public:
  virtual ~WmiEnumerator() = default;
  virtual HResult Reset() = 0;
  // Next(timeout, 1, &object, &returned): kWbemSNoError with one object,
  // kWbemSFalse (1) when there are no more (then *object is untouched).
  // `timeout` in milliseconds, kWbemInfinite to wait without limit.
  virtual HResult Next(std::int32_t timeout,
                       std::shared_ptr<WmiObject>* object) = 0;
};

// IWbemServices for one namespace.
class WmiServices {
 public:
  virtual ~WmiServices() = default;
  // CoSetProxyBlanket on this proxy (no principal name, no identity).
  virtual HResult SetProxyBlanket(std::uint32_t authnService,
                                  std::uint32_t authzService,
                                  std::uint32_t authnLevel,
                                  std::uint32_t impLevel,
                                  std::uint32_t capabilities) = 0;
  // ExecQuery(language, query, flags, NULL, &enumerator).
  // Left out under Wine (WmiContract.AQueryOfAClassThatIsNotThereAnswersInvalidClass):
  //   Wine answers kWbemSNoError for a class it does not know, where
  //   Windows answers kWbemEInvalidClass.
  virtual HResult ExecQuery(const std::u16string& language,
                            const std::u16string& query, std::int32_t flags,
                            std::unique_ptr<WmiEnumerator>* enumerator) = 0;
  // GetObject(path, 0, NULL, &object, NULL): a class definition by name
  // ("BcdStore") or an instance by its path.
  virtual HResult GetObject(const std::u16string& path,
                            std::shared_ptr<WmiObject>* object) = 0;
  // ExecMethod(objectPath, method, 0, NULL, inParameters, &outParameters,
  // NULL). `inParameters` may be null for a method without inputs.
  virtual HResult ExecMethod(const std::u16string& objectPath,
                             const std::u16string& method,
                             const std::shared_ptr<WmiObject>& inParameters,
                             std::shared_ptr<WmiObject>* outParameters) = 0;
};

// IWbemLocator.
class WmiLocator {
 public:
  virtual ~WmiLocator() = default;
  // ConnectServer(namespace, NULL, NULL, NULL, 0, NULL, NULL, &services):
  // the caller's own credentials. kWbemEInvalidNamespace for a namespace the
  // machine does not have.
  virtual HResult ConnectServer(const std::u16string& nameSpace,
                                std::unique_ptr<WmiServices>* services) = 0;
};

// COM for the calling thread, and the locator's creation.
class Wmi {
 public:
  virtual ~Wmi() = default;
  // CoInitializeEx(NULL, flags): kSOk, kSFalse when this thread already is
  // initialised in that model, kRpcEChangedMode for the other model.
  virtual HResult CoInitializeEx(std::uint32_t flags) = 0;
  // CoUninitialize for the calling thread.
  virtual void CoUninitialize() = 0;
  // CoInitializeSecurity(NULL, authnServices (-1: COM chooses), NULL, NULL,
  // authnLevel, impLevel, NULL, capabilities, NULL). Once per process: a
  // second call answers kRpcETooLate.
  // Left out under Wine (WmiContract.SecurityIsSetOncePerProcess): Wine
  //   answers kSOk to the second call.
  virtual HResult CoInitializeSecurity(std::int32_t authnServices,
                                       std::uint32_t authnLevel,
                                       std::uint32_t impLevel,
                                       std::uint32_t capabilities) = 0;
  // CoCreateInstance(CLSID_WbemLocator, NULL, CLSCTX_INPROC_SERVER,
  // IID_IWbemLocator): kCoENotInitialized before CoInitializeEx on this
  // thread.
  virtual HResult CreateLocator(std::unique_ptr<WmiLocator>* locator) = 0;
};

}  // namespace qb
