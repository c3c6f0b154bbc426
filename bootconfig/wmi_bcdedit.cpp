/*
 * Creates, looks up, lists and deletes boot sector entries in the boot configuration store through
 * its WMI provider. An operation opens a Session, which enables privileges, starts COM, connects
 * and finds the store's path, then runs provider methods through CallMethod. An answer counts as
 * success only when the call's HRESULT is not negative and the provider's own ReturnValue is true.
 * CreateEntry fills in a new entry step by step, puts it in the boot sequence last, and deletes it
 * again when a step after its creation fails. Progress and most failures go to the owner's sink as
 * lines of text.
 */
#include "bootconfig/wmi_bcdedit.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "common/fixed_string.h"
#include "common/format.h"
#include "base/case.h"
#include "base/utf.h"
#include "qb/privileges.h"

namespace qb::bootconfig {

namespace {

// Each name serves to fetch a class definition. The store's class is also the target path of
// OpenStore, which is called before any store object exists.
constexpr char16_t kStoreClass[] = u"BcdStore";
constexpr char16_t kObjectClass[] = u"BcdObject";

// The result is signed, so it is cast to print as the usual eight digits, such as 8004100e. The
// callers' texts end in "0x".
std::string HexLine(std::string_view text, HResult result) {
  return FormatString("%s%x\n", text, static_cast<std::uint32_t>(result));
}

// One input of a provider method: a number, a text, or a list of one text.
// The call sites name plain values; the WmiValues are made here alone.
struct Input {
  enum class Kind { kNumber, kText, kOneTextList };

  Input(const char16_t* inputName, std::int32_t value)
      : name(inputName), kind(Kind::kNumber), number(value) {}
  Input(const char16_t* inputName, std::u16string_view value)
      : name(inputName), kind(Kind::kText), text(value) {}
  // A list of one text has the same argument types as a plain text, so a constructor could not
  // tell them apart; the name does.
  static Input OneTextList(const char16_t* inputName, std::u16string_view value) {
    Input input(inputName, value);
    input.kind = Kind::kOneTextList;
    return input;
  }

  WmiValue Value() const {
    switch (kind) {
      case Kind::kNumber: return WmiValue::Int32(number);
      case Kind::kText: return WmiValue::String(std::u16string(text));
      case Kind::kOneTextList: return WmiValue::StringArray({std::u16string(text)});
    }
    return {};
  }

  const char16_t* name;
  Kind kind;
  std::int32_t number = 0;
  // Borrowed, like the name: an Input must not outlive the call expression it is written in.
  // Value() makes the copy that goes to the provider.
  std::u16string_view text;
};
using Inputs = std::initializer_list<Input>;

// One provider call: the class definition, the method's input signature, an
// instance of it with the inputs, then the method on the target path.
HResult CallMethod(WmiServices& services, const char16_t* className, const std::u16string& path,
                   const char16_t* methodName, Inputs inputs,
                   std::shared_ptr<WmiObject>* outputs) {
  // className says where the method is declared and path says what it acts on. SetStringElement,
  // for example, is looked up in BcdObject but run on one entry's path. A return below zero means
  // some stage failed, and outputs may then still hold an earlier answer; zero or above means only
  // that the provider answered, so callers check ReturnValue as well.
  const std::u16string method = methodName;
  std::shared_ptr<WmiObject> definition;
  HResult result = services.GetObject(className, &definition);
  if (result < 0) return result;
  std::shared_ptr<WmiObject> signature;
  result = definition->GetMethod(method, &signature);
  if (result < 0) return result;
  std::shared_ptr<WmiObject> parameters;
  result = signature->SpawnInstance(&parameters);
  if (result < 0) return result;
  for (const Input& input : inputs) {
    result = parameters->Put(input.name, input.Value());
    if (result < 0) return result;
  }
  return services.ExecMethod(path, method, parameters, outputs);
}

// Missing outputs, a missing property and a value that is not a boolean all read as false.
// QueryEntry reads the property itself because it must tell a refusal from no proper answer.
bool ReturnValueOf(const std::shared_ptr<WmiObject>& outputs) {
  WmiValue value;
  return outputs && outputs->Get(u"ReturnValue", &value) >= 0 &&
         value.type() == WmiValue::Type::kBool && value.boolean();
}

// A text property, or empty.
std::u16string TextOf(const std::shared_ptr<WmiObject>& object, const char16_t* name) {
  // Null objects are accepted, so this can wrap ObjectOf directly. Callers treat an empty result
  // as a failed step, since an object without a path can't be addressed.
  WmiValue value;
  if (!object || object->Get(name, &value) < 0 || value.type() != WmiValue::Type::kString) {
    return {};
  }
  return value.string();
}

std::shared_ptr<WmiObject> ObjectOf(const std::shared_ptr<WmiObject>& outputs,
                                    const char16_t* name) {
  // Null stands for a missing answer, a missing property or another type alike.
  WmiValue value;
  if (!outputs || outputs->Get(name, &value) < 0 || value.type() != WmiValue::Type::kObject) {
    return nullptr;
  }
  return value.object();
}

}  // namespace

DiagnosticSink StandardOutputSink() {
  return [](std::string_view line) {
    // A string_view need not end in a zero, so the length is passed. The flush makes each line
    // visible before the next step starts, even if the process ends during it.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

// One connection to the store: COM for this thread, the namespace, the
// store's path. Everything is released, and COM use ended, with the session.
class WMIBCDEdit::Session {
 public:
  Session(Wmi& wmi, const WMIBCDEdit& owner) : wmi_(wmi), owner_(owner) {}
  // The provider's objects have to be released while COM is still running, so they go before
  // CoUninitialize. The privileges end later still, when the members are destroyed after this
  // body. COM is ended only if this session started it, which keeps starts and ends in balance.
  ~Session() {
    services_.reset();
    locator_.reset();
    if (comStarted_) wmi_.CoUninitialize();
  }

  // Must return true before services() or storePath() is used. After a failure at any stage the
  // session can simply be dropped; the destructor undoes as much as was done.
  bool Connect() {
    // The provider acts for its client with the client's token as it was
    // at the connection: without backup and restore enabled by then, it
    // refuses every call.
    privileges_ = std::make_unique<EnabledPrivileges>(
        owner_.platform_, std::initializer_list<const char16_t*>{kSeBackupName, kSeRestoreName});
    if (privileges_->error() != kErrorSuccess) {
      owner_.Write(FormatString("Failed to enable %s. Error code = %u\n",
                                Utf16ToUtf8(privileges_->failedPrivilege()), privileges_->error()));
      return false;
    }
    HResult result = wmi_.CoInitializeEx(kCoInitMultithreaded);
    // S_FALSE, for a thread where COM is already running, is not negative and passes. It too needs
    // a matching CoUninitialize, so comStarted_ is set for it as well.
    if (result < 0) {
      owner_.Write(HexLine("Failed to initialize COM library. Error code = 0x", result));
      return false;
    }
    comStarted_ = true;
    result = wmi_.CoInitializeSecurity(/*authnServices=*/-1, kRpcCAuthnLevelDefault,
                                       kRpcCImpLevelImpersonate, kEoacNone);
    // Security is set once per process; a second connection of the same
    // run finds it set already, which is what it asked for.
    if (result < 0 && result != kRpcETooLate) {
      owner_.Write(HexLine("Failed to initialize security. Error code = 0x", result));
      return false;
    }
    result = wmi_.CreateLocator(&locator_);
    if (result < 0) {
      owner_.Write(HexLine("Failed to create IWbemLocator object. Err code = 0x", result));
      return false;
    }
    result = locator_->ConnectServer(u"ROOT\\WMI", &services_);
    if (result < 0) {
      owner_.Write(HexLine("Could not connect. Error code = 0x", result));
      return false;
    }
    owner_.Write("Connected to ROOT\\WMI WMI namespace\n");
    // Sets how calls on this connection authenticate and lets the provider act as the caller. It
    // has to come before OpenStore, the first method call.
    result = services_->SetProxyBlanket(kRpcCAuthnWinNt, kRpcCAuthzNone, kRpcCAuthnLevelCall,
                                        kRpcCImpLevelImpersonate, kEoacNone);
    if (result < 0) {
      owner_.Write(HexLine("Could not set proxy blanket. Error code = 0x", result));
      return false;
    }
    // A failure from here on returns false without a line of its own, so the trace then ends with
    // the connection line.
    std::shared_ptr<WmiObject> outputs;
    result = CallMethod(*services_, kStoreClass, kStoreClass, u"OpenStore",
                        {{u"File", u""}}, &outputs);
    if (result < 0) return false;
    // The relative path names the opened store and is the target of the later store methods. A
    // refusal without a Store object gives an empty path and so fails too.
    storePath_ = TextOf(ObjectOf(outputs, u"Store"), u"__RELPATH");
    return !storePath_.empty();
  }

  // Dereferences the pointer that Connect fills, so it is valid only after Connect has succeeded.
  WmiServices& services() { return *services_; }
  const std::u16string& storePath() const { return storePath_; }

 private:
  Wmi& wmi_;
  const WMIBCDEdit& owner_;
  // Ends after the provider's objects and COM use.
  std::unique_ptr<EnabledPrivileges> privileges_;
  bool comStarted_ = false;
  std::unique_ptr<WmiLocator> locator_;
  std::unique_ptr<WmiServices> services_;
  std::u16string storePath_;
};

WMIBCDEdit::WMIBCDEdit(Platform& platform, DiagnosticSink sink)
    : CRedirector(platform), sink_(std::move(sink)) {}

WMIBCDEdit::~WMIBCDEdit() = default;

void WMIBCDEdit::Write(std::string_view line) const {
  // An editor may have no sink; its lines are then dropped.
  if (sink_) sink_(line);
}

// True only if the call went through and the provider accepted the value, so a refused element
// can't pass for a written one.
bool WMIBCDEdit::PutStringElement(WmiServices& services, const char16_t* className,
                                  const std::u16string& path, std::int32_t type,
                                  std::u16string_view text) {
  std::shared_ptr<WmiObject> outputs;
  const HResult result =
      CallMethod(services, className, path, u"SetStringElement",
                 {{u"Type", type}, {u"String", text}}, &outputs);
  return result >= 0 && ReturnValueOf(outputs);
}

// Runs in a fixed order: choose the identifier, create the entry, write path, device, description
// and locale, open the boot manager, then set the sequence. The caller's steps hook in at two
// points: chosen, before the entry exists, and beforeSequence, when it is complete but not yet
// armed. Returning false from either stops the run. The loader path carries no drive, which comes
// from the device element.
bool WMIBCDEdit::CreateEntry(std::u16string_view loaderPath, const EntrySteps& steps) {
  Session session(platform_.wmi(), *this);
  if (!session.Connect()) return false;
  WmiServices& services = session.services();

  // The identifier is chosen here and recorded before the entry exists:
  // a run that ends at any point leaves no entry that nothing names.
  const std::u16string chosen = NewEntryId(platform_);
  // Nothing has been created yet, so a refusal here needs no undo.
  if (steps.chosen && !steps.chosen(chosen)) return false;
  Write("Creating Real Mode Boot Sector App...\n");
  std::shared_ptr<WmiObject> outputs;
  HResult result = CallMethod(services, kStoreClass, session.storePath(), u"CreateObject",
                              {{u"Id", chosen}, {u"Type", kBootSectorApplication}}, &outputs);
  // outputs is read only after the result is known to be good; otherwise entry stays null and its
  // path comes out empty.
  std::shared_ptr<WmiObject> entry = result >= 0 && ReturnValueOf(outputs)
                                         ? ObjectOf(outputs, u"Object")
                                         : nullptr;
  const std::u16string entryPath = TextOf(entry, u"__RELPATH");
  if (entryPath.empty()) {
    Write("Couldn't create Boot object.\n");
    return false;
  }
  Write("Created Real Mode Boot Sector App...\n");
  const std::u16string entryId = TextOf(entry, u"Id");
  // A step that fails deletes the new entry, as the bcdedit route does,
  // with DeleteEntry's lines.
  auto undo = [&] {
    Write("Deleting Real Mode Boot Sector App...\n");
    std::shared_ptr<WmiObject> deleted;
    const HResult removed = CallMethod(services, kStoreClass, session.storePath(), u"DeleteObject",
                                       {{u"Id", entryId}}, &deleted);
    Write(removed >= 0 && ReturnValueOf(deleted) ? "Deleted Real Mode Boot Sector...\n"
                                                 : "Couldn't delete Real Mode Boot Sector...\n");
    return false;
  };
  // Letter case may differ between two spellings of one identifier. Any other difference means the
  // entry is not the one the caller recorded and could not be found again by that record, so it is
  // deleted.
  if (!EqualsIgnoreAsciiCase(entryId, chosen)) return undo();

  // Every element is checked: an entry without its path or its device, or
  // one left out of the sequence, would be armed to start nothing.
  Write("Creating path...\n");
  if (!PutStringElement(services, kObjectClass, entryPath, kApplicationPath, loaderPath)) {
    Write("Couldn't create path element...\n");
    return undo();
  }
  Write("Created path element...\n");

  Write("Creating device...\n");
  std::u16string systemDrive;
  // A nonzero return is an error, and the drive is then cleared. With "C:" the path becomes
  // "\DosDevices\C:"; with nothing it is "\DosDevices\", and the provider's refusal leads to the
  // undo below.
  if (platform_.system().GetEnvironmentVariable(u"SYSTEMDRIVE", &systemDrive)) systemDrive.clear();
  WidePath devicePath;
  Format(devicePath, u"\\DosDevices\\%s", systemDrive);
  result = CallMethod(services, kObjectClass, entryPath, u"SetPartitionDeviceElement",
                      {{u"Type", kApplicationDevice},
                       {u"DeviceType", kPartitionDevice},
                       {u"Path", devicePath.str()},
                       {u"AdditionalOptions", u""}},
                      &outputs);
  // outputs is shared by several calls and can still hold the answer of an earlier one when this
  // call fails, so the result has to be tested first.
  if (result < 0 || !ReturnValueOf(outputs)) {
    Write("Couldn't create the device path...\n");
    return undo();
  }
  Write("Created device...\n");

  Write("Creating description...\n");
  if (!PutStringElement(services, kObjectClass, entryPath, kDescription, kEntryDescription)) {
    Write("Couldn't create description element...\n");
    return undo();
  }
  Write("Created description element...\n");

  Write("Creating locale...\n");
  if (!PutStringElement(services, kObjectClass, entryPath, kPreferredLocale, kLocale)) {
    Write("Couldn't create locale element...\n");
    return undo();
  }
  Write("Created locale...\n");

  Write("Setting up one time boot sequence...\n");
  // The one-time sequence is an element of the boot manager's object, not of the new entry, so
  // that object has to be opened for its path.
  result = CallMethod(services, kStoreClass, session.storePath(), u"OpenObject",
                      {{u"Id", kBootManagerId}}, &outputs);
  std::shared_ptr<WmiObject> manager =
      result >= 0 && ReturnValueOf(outputs) ? ObjectOf(outputs, u"Object") : nullptr;
  const std::u16string managerPath = TextOf(manager, u"__RELPATH");
  if (managerPath.empty()) {
    Write("Couldn't open Boot Manager Object...\n");
    return undo();
  }

  // Set before the caller's step runs, so the editor already knows its entry while that step is
  // under way.
  entryId_ = entryId;
  if (steps.beforeSequence && !steps.beforeSequence()) return undo();
  Write(FormatString("Setting boot sequence for ID: %s\n", Utf16ToUtf8(entryId_)));
  // The list written holds this one identifier. It is the last change made, so an entry that lacks
  // an element is never put in the sequence.
  result = CallMethod(services, kObjectClass, managerPath, u"SetObjectListElement",
                      {{u"Type", kBootSequence}, Input::OneTextList(u"Ids", entryId_)}, &outputs);
  if (result < 0 || !ReturnValueOf(outputs)) return undo();
  Write("Set the boot sequence successfully...\n");
  return true;
}

bool WMIBCDEdit::EntryExists(std::u16string_view identifier) {
  // False covers both an entry that is gone and a store that could not be asked. A caller that
  // would discard a record on the answer needs QueryEntry.
  return QueryEntry(identifier) == EntryState::kExists;
}

// Separates "the provider says there is none" from "no usable answer". Only a boolean ReturnValue
// of false gives kGone; a failed connection, a failed call or an answer without that boolean gives
// kStoreNotReached, so trouble with WMI is not mistaken for a deleted entry.
EntryState WMIBCDEdit::QueryEntry(std::u16string_view identifier) {
  Session session(platform_.wmi(), *this);
  if (!session.Connect()) return EntryState::kStoreNotReached;
  Write("Searching for Real Mode Boot Sector App...\n");
  std::shared_ptr<WmiObject> outputs;
  const HResult result =
      CallMethod(session.services(), kStoreClass, session.storePath(), u"OpenObject",
                 {{u"Id", identifier}}, &outputs);
  if (result < 0) return EntryState::kStoreNotReached;
  WmiValue returned;
  if (!outputs || outputs->Get(u"ReturnValue", &returned) < 0 ||
      returned.type() != WmiValue::Type::kBool) {
    return EntryState::kStoreNotReached;
  }
  if (!returned.boolean()) {
    Write("Couldn't open Boot Manager Object...\n");
    return EntryState::kGone;
  }
  return EntryState::kExists;
}

// Opens its own connection and takes the entry out of the store only; a registry record of it is
// the caller's business. False does not say whether the store was out of reach or the provider
// refused.
bool WMIBCDEdit::DeleteEntry(std::u16string_view identifier) {
  Session session(platform_.wmi(), *this);
  if (!session.Connect()) return false;
  Write("Deleting Real Mode Boot Sector App...\n");
  std::shared_ptr<WmiObject> outputs;
  const HResult result =
      CallMethod(session.services(), kStoreClass, session.storePath(), u"DeleteObject",
                 {{u"Id", identifier}}, &outputs);
  if (result >= 0 && ReturnValueOf(outputs)) {
    Write("Deleted Real Mode Boot Sector...\n");
    return true;
  }
  Write("Couldn't delete Real Mode Boot Sector...\n");
  return false;
}

}  // namespace qb::bootconfig

namespace qb::bootconfig {

// Fills the caller's list only on success: results gather in a local vector that is moved over at
// the end, so a failure leaves *entries as it was.
bool WMIBCDEdit::ListEntries(std::vector<ListedEntry>* entries) {
  Session session(platform_.wmi(), *this);
  if (!session.Connect()) return false;
  WmiServices& services = session.services();
  std::shared_ptr<WmiObject> outputs;
  HResult result = CallMethod(services, kStoreClass, session.storePath(), u"EnumerateObjects",
                              {{u"Type", kBootSectorApplication}}, &outputs);
  WmiValue objects;
  // The checks run left to right: outputs is touched only after ReturnValueOf has found it
  // present, and the type is tested before the array is read.
  if (result < 0 || !ReturnValueOf(outputs) || outputs->Get(u"Objects", &objects) < 0 ||
      objects.type() != WmiValue::Type::kObjectArray) {
    return false;
  }
  std::vector<ListedEntry> listed;
  for (const std::shared_ptr<WmiObject>& object : objects.objectArray()) {
    ListedEntry entry;
    entry.identifier = TextOf(object, u"Id");
    const std::u16string path = TextOf(object, u"__RELPATH");
    // The element, or null when the entry has none; a call that fails
    // leaves the entry incomplete.
    auto element = [&](std::int32_t type) -> std::shared_ptr<WmiObject> {
      std::shared_ptr<WmiObject> got;
      if (CallMethod(services, kObjectClass, path, u"GetElement", {{u"Type", type}}, &got) < 0) {
        entry.complete = false;
        return nullptr;
      }
      return ReturnValueOf(got) ? ObjectOf(got, u"Element") : nullptr;
    };
    if (auto loader = element(kApplicationPath)) {
      // The loader path goes in first and the device second, but either may be missing, so a
      // position in values does not tell which one it is.
      entry.values.push_back(TextOf(loader, u"String"));
    }
    // A partition device answers its volume's path; the one this program
    // sets, "\DosDevices\C:", reads as the tool shows it.
    if (auto device = element(kApplicationDevice)) {
      const std::u16string volume = TextOf(ObjectOf(device, u"Device"), u"Path");
      constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
      // The prefix is 12 characters long, so a match has 14 with the colon at index 13:
      // "\DosDevices\C:" becomes "partition=C:". The length is tested first, which keeps the index
      // in range. A longer volume path is passed on unchanged.
      if (volume.size() == kDosDevices.size() + 2 && volume[kDosDevices.size() + 1] == u':' &&
          EqualsIgnoreAsciiCase(std::u16string_view(volume).substr(0, kDosDevices.size()),
                                kDosDevices)) {
        entry.values.push_back(u"partition=" + volume.substr(kDosDevices.size()));
      } else {
        entry.values.push_back(volume);
      }
    }
    listed.push_back(std::move(entry));
  }
  *entries = std::move(listed);
  return true;
}

}  // namespace qb::bootconfig
