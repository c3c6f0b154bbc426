// The Application event log: each reported event is written through to
// eventlog.json in the machine folder, so a test or the `machine` tool reads
// what every process of the machine reported.
//
// As on Windows, a source needs no registration to report: an unregistered
// name reports into the Application log too, and the record says whether
// the event viewer could find the source's message file (a key under
// SYSTEM\CurrentControlSet\Services\EventLog\Application with an
// EventMessageFile value) or would show only the strings.

#include <map>

#include "base/case.h"
#include "core.h"
#include "sim.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr char kEventLogFile[] = "eventlog.json";
constexpr char16_t kApplicationSources[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Event-source handles are not kernel handles; they come from a range of
// their own, so CloseHandle never takes one for a kernel object.
constexpr std::uintptr_t kFirstSourceHandle = 0xE5000;

bool IsEventType(std::uint16_t type) {
  return type == kEventlogSuccess || type == kEventlogErrorType || type == kEventlogWarningType ||
         type == kEventlogInformationType || type == 0x0008 /*EVENTLOG_AUDIT_SUCCESS*/ ||
         type == 0x0010 /*EVENTLOG_AUDIT_FAILURE*/;
}

class SimEventLog : public EventLog {
 public:
  explicit SimEventLog(Core& core) : core_(core) {}

  WinError RegisterEventSource(const std::u16string& source, Handle* eventSource) override {
    if (source.empty()) return kErrorInvalidParameter;
    // The Security log is the system's own.
    if (EqualsIgnoreAsciiCase(source, u"Security")) return kErrorAccessDenied;
    const std::uintptr_t value = kFirstSourceHandle + 4 * sources_.size();
    sources_[value] = source;
    *eventSource = Handle(value);
    return kErrorSuccess;
  }

  WinError ReportEvent(Handle eventSource, std::uint16_t type, std::uint16_t category,
                       std::uint32_t eventId, const std::vector<std::u16string>& strings) override {
    auto source = sources_.find(eventSource.value());
    if (source == sources_.end()) return kErrorInvalidHandle;
    if (!IsEventType(type)) return kErrorInvalidParameter;
    Json texts = Json::Array();
    for (const auto& s : strings) {
      if (s.size() > kEventStringMaxLength) return kErrorInvalidParameter;
      texts.push(Json(ToUtf8(s)));
    }
    Json record = Json::Object();
    record.set("log", Json("Application"));
    record.set("source", Json(ToUtf8(source->second)));
    record.set("type", Json(static_cast<unsigned>(type)));
    record.set("category", Json(static_cast<unsigned>(category)));
    record.set("id", Json(static_cast<unsigned>(eventId)));
    record.set("strings", std::move(texts));
    record.set("described", Json(HasMessageFile(source->second)));
    record.set("program", Json(ToUtf8(core_.Label())));
    AppendRecord(core_.folder, kEventLogFile, "events", std::move(record));
    return kErrorSuccess;
  }

  WinError DeregisterEventSource(Handle eventSource) override {
    return sources_.erase(eventSource.value()) ? kErrorSuccess : kErrorInvalidHandle;
  }

 private:
  bool HasMessageFile(const std::u16string& source) {
    std::unique_ptr<Registry> registry = MakeSimRegistry(core_);
    RegKey key;
    if (registry->OpenKey(kHkeyLocalMachine, kApplicationSources + source, kKeyQueryValue, &key)) {
      return false;
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const bool has = registry->QueryValue(key, u"EventMessageFile", &type, &data, 0xFFFF) ==
                     kErrorSuccess;
    registry->CloseKey(key);
    return has;
  }

  Core& core_;
  std::map<std::uintptr_t, std::u16string> sources_;
};

}  // namespace

std::unique_ptr<EventLog> MakeSimEventLog(Core& core) { return std::make_unique<SimEventLog>(core); }

std::vector<EventRecord> ReadEventLog(const std::string& dir) {
  MachineFolder folder(dir);
  std::vector<EventRecord> out;
  const Json log = folder.Read(kEventLogFile);
  for (const auto& r : log.get("events").items()) {
    EventRecord record;
    record.log = FromUtf8(r.get("log").asString(""));
    record.source = FromUtf8(r.get("source").asString(""));
    record.type = static_cast<std::uint16_t>(r.get("type").asInt());
    record.category = static_cast<std::uint16_t>(r.get("category").asInt());
    record.eventId = static_cast<std::uint32_t>(r.get("id").asInt());
    for (const auto& s : r.get("strings").items()) record.strings.push_back(FromUtf8(s.asString("")));
    record.described = r.get("described").asBool();
    record.program = FromUtf8(r.get("program").asString(""));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace qb::sim
