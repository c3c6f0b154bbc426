/*
 * Carries the calls of the WMI port over to COM. TheWmi hands out the one adapter; its locator
 * connects to a namespace and gives services, and these give enumerators and objects, each wrapper
 * owning one COM reference. Property values cross the border by copy, through FromVariant on the
 * way in and ToVariant on the way out. COM must be initialised before CreateLocator is called, and
 * the wrappers must be gone before CoUninitialize, because their destructors still call Release.
 * The wrappers pass a failing HRESULT back as it is and then leave the caller's output parameter
 * untouched.
 */
#include "ports.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

namespace qb::win32 {
namespace {

// Holds one reference to a COM interface.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already owns and adds none, so a borrowed pointer needs an
  // AddRef before it is passed in.
  explicit ComPtr(T* raw) : raw_(raw) {}
  // A copy would make two destructors release the same single reference.
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (raw_) raw_->Release();
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  T** receive() { return &raw_; }

 private:
  T* raw_ = nullptr;
};

// A BSTR made from the ports' text, freed with the object.
class Bstr {
 public:
  // The length is given explicitly, so a null character inside the text does not cut the string
  // short.
  explicit Bstr(const std::u16string& text)
      : raw_(::SysAllocStringLen(W(text), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(raw_); }
  BSTR get() const { return raw_; }

 private:
  BSTR raw_;
};

// A null BSTR counts as the empty string by COM convention. The length comes from the BSTR's own
// prefix, so embedded null characters survive; the BSTR itself is still the caller's to free.
std::u16string FromBstr(BSTR text) { return text ? U(text, ::SysStringLen(text)) : u""; }

// Get and Put are defined further down because they need FromVariant and ToVariant, and those in
// turn need this class complete.
class ComWmiObject final : public WmiObject {
 public:
  explicit ComWmiObject(IWbemClassObject* raw) : raw_(raw) {}
  // Lends the pointer without a reference. Whoever keeps it longer than this object must call
  // AddRef, as ToVariant does.
  IWbemClassObject* raw() const { return raw_.get(); }

  HResult Get(const std::u16string& name, WmiValue* value) override;
  HResult Put(const std::u16string& name, const WmiValue& value) override;
  HResult GetMethod(const std::u16string& method,
                    std::shared_ptr<WmiObject>* inSignature) override {
    IWbemClassObject* signature = nullptr;
    // What comes back is a class describing the input parameters. SpawnInstance on it gives the
    // instance that Put fills and ExecMethod takes.
    HRESULT result = raw_->GetMethod(W(method), 0, &signature, /*ppOutSignature=*/nullptr);
    if (FAILED(result)) return result;
    *inSignature = std::make_shared<ComWmiObject>(signature);
    return result;
  }
  HResult SpawnInstance(std::shared_ptr<WmiObject>* instance) override {
    IWbemClassObject* spawned = nullptr;
    HRESULT result = raw_->SpawnInstance(0, &spawned);
    if (FAILED(result)) return result;
    *instance = std::make_shared<ComWmiObject>(spawned);
    return result;
  }

 private:
  ComPtr<IWbemClassObject> raw_;
};

// The index range of a one-dimensional array; a null array is an empty one
// (lower 0, upper -1, as the caller set them). False when the bounds cannot
// be read.
bool ArrayBounds(SAFEARRAY* array, LONG* lower, LONG* upper) {
  if (array == nullptr) return true;
  // The upper bound is inclusive, so the callers loop while i <= upper; an array without elements
  // has an upper bound one below the lower, and the loop ends at once.
  return SUCCEEDED(::SafeArrayGetLBound(array, 1, lower)) && SUCCEEDED(::SafeArrayGetUBound(array, 1, upper));
}

// Copies the contents out, so the caller still owns the variant and has to clear it. The integer
// types handled here all become Int32; a type without a case gives DISP_E_TYPEMISMATCH and leaves
// `value` alone.
HResult FromVariant(const VARIANT& variant, WmiValue* value) {
  switch (variant.vt) {
    case VT_EMPTY: *value = WmiValue(); return S_OK;
    case VT_NULL: *value = WmiValue::Null(); return S_OK;
    case VT_BSTR: *value = WmiValue::String(FromBstr(variant.bstrVal)); return S_OK;
    // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
    case VT_BOOL: *value = WmiValue::Bool(variant.boolVal != VARIANT_FALSE); return S_OK;
    case VT_I4: *value = WmiValue::Int32(variant.lVal); return S_OK;
    // The bits are kept, not the range: 4294967295 arrives as -1, and a cast back to unsigned
    // restores it.
    case VT_UI4: *value = WmiValue::Int32(static_cast<std::int32_t>(variant.ulVal)); return S_OK;
    case VT_I2: *value = WmiValue::Int32(variant.iVal); return S_OK;
    case VT_UI1: *value = WmiValue::Int32(variant.bVal); return S_OK;
    // One branch serves both types, since IDispatch derives from IUnknown and the two pointers
    // share the variant's union.
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* unknown = variant.punkVal;
      if (unknown == nullptr) {
        *value = WmiValue::Null();
        return S_OK;
      }
      IWbemClassObject* object = nullptr;
      HRESULT result = unknown->QueryInterface(IID_IWbemClassObject,
                                               reinterpret_cast<void**>(&object));
      // On success QueryInterface has added a reference, which the new ComWmiObject takes over;
      // the variant's own goes when the caller clears it.
      if (FAILED(result)) return result;
      *value = WmiValue::Object(std::make_shared<ComWmiObject>(object));
      return S_OK;
    }
    case VT_ARRAY | VT_BSTR: {
      SAFEARRAY* array = variant.parray;
      LONG lower = 0, upper = -1;
      if (!ArrayBounds(array, &lower, &upper)) return DISP_E_TYPEMISMATCH;
      std::vector<std::u16string> items;
      for (LONG i = lower; i <= upper; ++i) {
        BSTR item = nullptr;
        // The element is a copy that has to be freed here. One that cannot be read is left out, so
        // the result may be shorter than the array.
        if (SUCCEEDED(::SafeArrayGetElement(array, &i, &item))) {
          items.push_back(FromBstr(item));
          ::SysFreeString(item);
        }
      }
      *value = WmiValue::StringArray(std::move(items));
      return S_OK;
    }
    case VT_ARRAY | VT_UNKNOWN: {
      SAFEARRAY* array = variant.parray;
      LONG lower = 0, upper = -1;
      if (!ArrayBounds(array, &lower, &upper)) return DISP_E_TYPEMISMATCH;
      std::vector<std::shared_ptr<WmiObject>> items;
      for (LONG i = lower; i <= upper; ++i) {
        // SafeArrayGetElement hands out a reference of its own.
        IUnknown* item = nullptr;
        if (FAILED(::SafeArrayGetElement(array, &i, &item)) || item == nullptr) continue;
        IWbemClassObject* object = nullptr;
        const HRESULT result =
            item->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&object));
        // Released before the result is looked at, so the element's reference goes on both paths;
        // `object` holds one of its own.
        item->Release();
        if (SUCCEEDED(result)) items.push_back(std::make_shared<ComWmiObject>(object));
      }
      *value = WmiValue::ObjectArray(std::move(items));
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Fills `variant` (cleared by the caller afterwards with VariantClear).
HResult ToVariant(const WmiValue& value, VARIANT* variant) {
  ::VariantInit(variant);
  switch (value.type()) {
    // VariantInit has already set VT_EMPTY.
    case WmiValue::Type::kEmpty: return S_OK;
    case WmiValue::Type::kNull: variant->vt = VT_NULL; return S_OK;
    case WmiValue::Type::kInt32: variant->vt = VT_I4; variant->lVal = value.int32(); return S_OK;
    case WmiValue::Type::kBool:
      variant->vt = VT_BOOL;
      variant->boolVal = value.boolean() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case WmiValue::Type::kString:
      variant->vt = VT_BSTR;
      variant->bstrVal = ::SysAllocStringLen(W(value.string()),
                                             static_cast<UINT>(value.string().size()));
      return variant->bstrVal ? S_OK : E_OUTOFMEMORY;
    case WmiValue::Type::kObject: {
      // An object from another implementation of the port has no COM pointer to hand over, so the
      // cast gives null and the value is refused.
      auto* object = dynamic_cast<ComWmiObject*>(value.object().get());
      if (object == nullptr) return E_INVALIDARG;
      // VariantClear will release one reference. Without this one it would take the wrapper's, and
      // the wrapper's destructor would then release an object it no longer owns.
      object->raw()->AddRef();
      variant->vt = VT_UNKNOWN;
      variant->punkVal = object->raw();
      return S_OK;
    }
    case WmiValue::Type::kStringArray: {
      const auto& items = value.stringArray();
      SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
      if (array == nullptr) return E_OUTOFMEMORY;
      for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        Bstr item(items[static_cast<std::size_t>(i)]);
        // SafeArrayPutElement copies the string.
        HRESULT result = ::SafeArrayPutElement(array, &i, item.get());
        // Destroying the array also frees the strings already put into it.
        if (FAILED(result)) {
          ::SafeArrayDestroy(array);
          return result;
        }
      }
      // The type is set only once the array is full, so a failure in the loop leaves the variant
      // empty and not pointing at a destroyed array.
      variant->vt = VT_ARRAY | VT_BSTR;
      variant->parray = array;
      return S_OK;
    }
    case WmiValue::Type::kObjectArray:
      // Only ever an output of the provider.
      return E_INVALIDARG;
  }
  return E_INVALIDARG;
}

HResult ComWmiObject::Get(const std::u16string& name, WmiValue* value) {
  VARIANT variant;
  ::VariantInit(&variant);
  HRESULT result = raw_->Get(W(name), 0, &variant, /*pType=*/nullptr, /*plFlavor=*/nullptr);
  if (FAILED(result)) return result;
  // Converted into a local first, so that the variant can be cleared before either return and the
  // caller's value changes only on success.
  WmiValue converted;
  HResult conversion = FromVariant(variant, &converted);
  ::VariantClear(&variant);
  if (FAILED(conversion)) return conversion;
  *value = std::move(converted);
  return result;
}

HResult ComWmiObject::Put(const std::u16string& name, const WmiValue& value) {
  VARIANT variant;
  HResult conversion = ToVariant(value, &variant);
  // Nothing needs clearing here: where ToVariant fails, the variant is empty or holds a null
  // string.
  if (FAILED(conversion)) return conversion;
  // This changes the object in memory, not the WMI repository. Type 0 leaves the property with the
  // type it already has.
  HRESULT result = raw_->Put(W(name), 0, &variant, /*Type=*/0);
  ::VariantClear(&variant);
  return result;
}

class ComEnumerator final : public WmiEnumerator {
 public:
  explicit ComEnumerator(IEnumWbemClassObject* raw) : raw_(raw) {}
  // WMI refuses this on an enumerator that was opened as forward-only.
  HResult Reset() override { return raw_->Reset(); }
  HResult Next(std::int32_t timeout, std::shared_ptr<WmiObject>* object) override {
    IWbemClassObject* next = nullptr;
    ULONG returned = 0;
    HRESULT result = raw_->Next(timeout, 1, &next, &returned);
    if (FAILED(result)) return result;
    // Without an object the answer is still a success code, so callers must not test for failure
    // alone. A timeout or the end of the set passes through; WBEM_S_NO_ERROR is turned into
    // WBEM_S_FALSE, so that it always means an object was delivered.
    if (returned == 0) return result == WBEM_S_NO_ERROR ? static_cast<HResult>(WBEM_S_FALSE) : result;
    *object = std::make_shared<ComWmiObject>(next);
    return result;
  }

 private:
  ComPtr<IEnumWbemClassObject> raw_;
};

class ComServices final : public WmiServices {
 public:
  explicit ComServices(IWbemServices* raw) : raw_(raw) {}

  HResult SetProxyBlanket(std::uint32_t authnService, std::uint32_t authzService,
                          std::uint32_t authnLevel, std::uint32_t impLevel,
                          std::uint32_t capabilities) override {
    // The settings hold for this one proxy. An enumerator from ExecQuery is a proxy of its own and
    // does not get them here.
    return ::CoSetProxyBlanket(raw_.get(), authnService, authzService,
                               /*pServerPrincName=*/nullptr, authnLevel, impLevel,
                               /*pAuthInfo=*/nullptr, capabilities);
  }
  HResult ExecQuery(const std::u16string& language, const std::u16string& query,
                    std::int32_t flags, std::unique_ptr<WmiEnumerator>* enumerator) override {
    Bstr bstrLanguage(language), bstrQuery(query);
    IEnumWbemClassObject* raw = nullptr;
    HRESULT result = raw_->ExecQuery(bstrLanguage.get(), bstrQuery.get(), flags,
                                     /*pCtx=*/nullptr, &raw);
    if (FAILED(result)) return result;
    *enumerator = std::make_unique<ComEnumerator>(raw);
    return result;
  }
  HResult GetObject(const std::u16string& path, std::shared_ptr<WmiObject>* object) override {
    Bstr bstrPath(path);
    IWbemClassObject* raw = nullptr;
    HRESULT result = raw_->GetObject(bstrPath.get(), 0, /*pCtx=*/nullptr, &raw,
                                     /*ppCallResult=*/nullptr);
    if (FAILED(result)) return result;
    *object = std::make_shared<ComWmiObject>(raw);
    return result;
  }
  HResult ExecMethod(const std::u16string& objectPath, const std::u16string& method,
                     const std::shared_ptr<WmiObject>& inParameters,
                     std::shared_ptr<WmiObject>* outParameters) override {
    // Borrowed without AddRef: the call is synchronous and `inParameters` keeps the object alive
    // throughout. It stays null for a method called without parameters.
    IWbemClassObject* in = nullptr;
    if (inParameters) {
      auto* object = dynamic_cast<ComWmiObject*>(inParameters.get());
      if (object == nullptr) return E_INVALIDARG;
      in = object->raw();
    }
    Bstr bstrPath(objectPath), bstrMethod(method);
    IWbemClassObject* out = nullptr;
    HRESULT result = raw_->ExecMethod(bstrPath.get(), bstrMethod.get(), 0, /*pCtx=*/nullptr,
                                      in, &out, /*ppCallResult=*/nullptr);
    if (FAILED(result)) return result;
    // A method may succeed without output, and `*outParameters` then keeps its old value; callers
    // should pass in a null pointer to tell the cases apart.
    if (out) *outParameters = std::make_shared<ComWmiObject>(out);
    return result;
  }

 private:
  ComPtr<IWbemServices> raw_;
};

class ComLocator final : public WmiLocator {
 public:
  explicit ComLocator(IWbemLocator* raw) : raw_(raw) {}
  HResult ConnectServer(const std::u16string& nameSpace,
                        std::unique_ptr<WmiServices>* services) override {
    Bstr bstrNamespace(nameSpace);
    IWbemServices* raw = nullptr;
    // With null user and password the connection is made as the current user.
    HRESULT result = raw_->ConnectServer(bstrNamespace.get(), /*strUser=*/nullptr,
                                         /*strPassword=*/nullptr, /*strLocale=*/nullptr,
                                         /*lSecurityFlags=*/0, /*strAuthority=*/nullptr,
                                         /*pCtx=*/nullptr, &raw);
    if (FAILED(result)) return result;
    *services = std::make_unique<ComServices>(raw);
    return result;
  }

 private:
  ComPtr<IWbemLocator> raw_;
};

class Win32Wmi final : public Wmi {
 public:
  HResult CoInitializeEx(std::uint32_t flags) override {
    // S_FALSE means COM was already initialised on this thread; it is a success and needs its own
    // CoUninitialize, while a failure needs none.
    return ::CoInitializeEx(/*pvReserved=*/nullptr, flags);
  }
  void CoUninitialize() override { ::CoUninitialize(); }
  HResult CoInitializeSecurity(std::int32_t authnServices, std::uint32_t authnLevel,
                               std::uint32_t impLevel, std::uint32_t capabilities) override {
    // Holds for the whole process and can be set once; a later call fails with RPC_E_TOO_LATE.
    return ::CoInitializeSecurity(/*pSecDesc=*/nullptr, authnServices,
                                  /*asAuthSvc=*/nullptr, /*pReserved1=*/nullptr, authnLevel,
                                  impLevel, /*pAuthList=*/nullptr, capabilities,
                                  /*pReserved3=*/nullptr);
  }
  HResult CreateLocator(std::unique_ptr<WmiLocator>* locator) override {
    IWbemLocator* raw = nullptr;
    HRESULT result = ::CoCreateInstance(CLSID_WbemLocator, /*pUnkOuter=*/nullptr,
                                        CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                        reinterpret_cast<void**>(&raw));
    if (FAILED(result)) return result;
    *locator = std::make_unique<ComLocator>(raw);
    return result;
  }
};

}  // namespace

Wmi& TheWmi() {
  // Built at the first call; it has no data members, so all callers can share it.
  static Win32Wmi wmi;
  return wmi;
}

}  // namespace qb::win32
