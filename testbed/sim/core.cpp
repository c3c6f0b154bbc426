/*
 * Holds the state of one simulated process and builds the platform ports on top of it. OpenMachine
 * creates a Core, which checks the machine folder, turns machine.json into knobs, applies the
 * overrides of the process start and opens the volume; MakeSimPlatform then gives that one Core to
 * each port. The handle table, current directory and environment belong to the process and are
 * guarded by one mutex. State of the whole machine, such as the clock, is read from the folder
 * instead, so that processes sharing it agree. ReadKnobs gets the settings alone, without a Core.
 */
#include "core.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "text.h"

namespace qb::sim {

namespace {

struct AnswerName {
  const char* name;
  int id;
};
// Used in both directions, so a name written by AnswerToName is read back as the same id.
constexpr AnswerName kAnswerNames[] = {
    {"ok", kIdOk},         {"cancel", kIdCancel}, {"abort", kIdAbort},
    {"retry", kIdRetry},   {"ignore", kIdIgnore}, {"yes", kIdYes},
    {"no", kIdNo},         {"tryagain", kIdTryAgain}, {"continue", kIdContinue},
};

// The build for a version whose settings name none. The last value of each chain takes the
// remaining minors: 6.1 gives 7601, while 6.3 and above give 9600. Majors below 5 and from 7 to 9
// end at 1381.
std::uint32_t UsualBuild(std::uint32_t major, std::uint32_t minor) {
  if (major == 5) return minor == 0 ? 2195 : minor == 1 ? 2600 : 3790;
  if (major == 6) return minor == 0 ? 6002 : minor == 1 ? 7601 : minor == 2 ? 9200 : 9600;
  if (major >= 10) return 19045;
  return 1381;
}

}  // namespace

std::string AnswerToName(int id) {
  for (const auto& a : kAnswerNames) {
    if (a.id == id) return a.name;
  }
  // An id without a name is written as its number, which AnswerFromName accepts again if it is
  // above 0.
  return std::to_string(id);
}

bool AnswerFromName(const std::string& name, int* id) {
  for (const auto& a : kAnswerNames) {
    if (name == a.name) {
      *id = a.id;
      return true;
    }
  }
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, but "010" gives 8.
  long n = std::strtol(name.c_str(), &end, 0);
  // The number must reach to the end of the text, so "6x" is refused, as are 0 and negative
  // values.
  if (!name.empty() && *end == '\0' && n > 0) {
    *id = static_cast<int>(n);
    return true;
  }
  return false;
}

Json KnobsToJson(const Knobs& k) {
  Json j = Json::Object();
  Json windows = Json::Object();
  windows.set("major", Json(k.majorVersion));
  windows.set("minor", Json(k.minorVersion));
  // Build 0 means "not set", so the usual build of the version is written instead, and the JSON
  // then holds a definite number.
  windows.set("build", Json(k.buildNumber ? k.buildNumber : UsualBuild(k.majorVersion, k.minorVersion)));
  windows.set("platform_id", Json(k.platformId));
  j.set("windows", windows);
  char lang[8];
  // Written as text in hexadecimal, so 1033 becomes "0x0409"; KnobsFromJson reads it with base 0,
  // which honours the prefix. Six characters and the closing zero fit the buffer.
  std::snprintf(lang, sizeof lang, "0x%04X", k.languageId);
  j.set("language_id", Json(lang));
  j.set("ansi_code_page", Json(k.ansiCodePage));
  j.set("ac_line_status", Json(static_cast<unsigned>(k.acLineStatus)));
  j.set("administrator", Json(k.administrator));
  j.set("wow64", Json(k.wow64));
  // No model is written as an explicit null. Leaving the key out would mean something else to
  // KnobsFromJson, namely the default model.
  j.set("drive_model", k.driveModel ? Json(ToUtf8(*k.driveModel)) : Json());
  Json answers = Json::Array();
  for (int a : k.messageBoxAnswers) answers.push(Json(AnswerToName(a)));
  j.set("message_box_answers", answers);
  j.set("shutdown_privilege", Json(k.shutdownPrivilege));
  Json withheld = Json::Array();
  for (const auto& name : k.withheldPrivileges) withheld.push(Json(ToUtf8(name)));
  j.set("withheld_privileges", withheld);
  j.set("wait_time_scale", Json(k.waitTimeScale));
  j.set("firmware", Json(k.uefi ? "uefi" : "bios"));
  j.set("system_disk", Json(k.systemDisk));
  j.set("partition_style", Json(k.gptDisk ? "gpt" : "mbr"));
  j.set("access_lists", Json(k.accessLists));
  j.set("bit_locker", Json(k.bitLocker));
  j.set("decrypt_file_error", Json(k.decryptFileError));
  return j;
}

// Starts from default Knobs and passes each present value as its own fallback, so a key that is
// left out keeps its default. *out is assigned only at the end; on failure the caller's knobs stay
// as they were and *error says why.
bool KnobsFromJson(const Json& j, Knobs* out, std::string* error) {
  if (!j.isObject()) {
    *error = "machine.json holds no object";
    return false;
  }
  Knobs k;
  const Json& w = j.get("windows");
  k.majorVersion = static_cast<std::uint32_t>(w.get("major").asInt(k.majorVersion));
  k.minorVersion = static_cast<std::uint32_t>(w.get("minor").asInt(k.minorVersion));
  // The fallback depends on major and minor, so both must have been read before this line.
  k.buildNumber = static_cast<std::uint32_t>(
      w.get("build").asInt(UsualBuild(k.majorVersion, k.minorVersion)));
  k.platformId = static_cast<std::uint32_t>(w.get("platform_id").asInt(k.platformId));
  const Json& lang = j.get("language_id");
  // Both forms are accepted: the text "0x0409" and the number 1033 give the same id.
  if (lang.isString()) {
    k.languageId = static_cast<LangId>(std::strtoul(lang.asString().c_str(), nullptr, 0));
  } else if (lang.isNumber()) {
    k.languageId = static_cast<LangId>(lang.asInt());
  }
  k.ansiCodePage = static_cast<std::uint32_t>(j.get("ansi_code_page").asInt(k.ansiCodePage));
  k.acLineStatus = static_cast<std::uint8_t>(j.get("ac_line_status").asInt(k.acLineStatus));
  k.administrator = j.get("administrator").asBool(k.administrator);
  k.wow64 = j.get("wow64").asBool(k.wow64);
  const Json& model = j.get("drive_model");
  if (model.isString()) {
    k.driveModel = FromUtf8(model.asString());
  } else if (model.isNull() && j.has("drive_model")) {
    k.driveModel.reset();
  }
  for (const auto& a : j.get("message_box_answers").items()) {
    int id = 0;
    if (a.isNumber()) {
      id = static_cast<int>(a.asInt());
    } else if (!AnswerFromName(a.asString(), &id)) {
      *error = "machine.json: unknown message-box answer \"" + a.asString() + "\"";
      return false;
    }
    // The order of the list is kept, and an answer may come more than once.
    k.messageBoxAnswers.push_back(id);
  }
  k.shutdownPrivilege = j.get("shutdown_privilege").asBool(k.shutdownPrivilege);
  for (const auto& name : j.get("withheld_privileges").items()) {
    if (!name.isString()) {
      *error = "machine.json: withheld_privileges must list privilege names";
      return false;
    }
    k.withheldPrivileges.push_back(FromUtf8(name.asString()));
  }
  k.waitTimeScale = j.get("wait_time_scale").asDouble(k.waitTimeScale);
  k.accessLists = j.get("access_lists").asBool(k.accessLists);
  k.bitLocker = j.get("bit_locker").asBool(k.bitLocker);
  k.decryptFileError = static_cast<WinError>(j.get("decrypt_file_error").asInt(k.decryptFileError));
  // Written as a negation so that NaN is refused along with 0 and negative values.
  if (!(k.waitTimeScale > 0)) {
    *error = "machine.json: wait_time_scale must be above 0";
    return false;
  }
  // A missing or non-text value counts as "bios"; any other text is an error, so a misspelling
  // doesn't pass as the default. partition_style below works the same way with "mbr".
  const std::string firmware = j.get("firmware").isString() ? j.get("firmware").asString() : "bios";
  if (firmware != "bios" && firmware != "uefi") {
    *error = "machine.json: firmware must be bios or uefi, not \"" + firmware + "\"";
    return false;
  }
  k.uefi = firmware == "uefi";
  k.systemDisk = static_cast<std::uint32_t>(j.get("system_disk").asInt(k.systemDisk));
  const std::string style =
      j.get("partition_style").isString() ? j.get("partition_style").asString() : "mbr";
  if (style != "mbr" && style != "gpt") {
    *error = "machine.json: partition_style must be mbr or gpt, not \"" + style + "\"";
    return false;
  }
  k.gptDisk = style == "gpt";
  *out = std::move(k);
  return true;
}

// The object owns its descriptor; a negative fd means there is none to close.
PipeEnd::~PipeEnd() {
  if (fd >= 0) ::close(fd);
}

void AppendRecord(MachineFolder& folder, const std::string& file, const std::string& list,
                  Json record) {
  // The record is added inside the Update callback, on the state that Update hands in, rather than
  // by a separate read and write. Contents that are no object, such as those of a new file, are
  // replaced by an empty object first.
  folder.Update(file, [&](Json& state) {
    if (!state.isObject()) state = Json::Object();
    state[list].push(std::move(record));
  });
}

namespace {

// `dir`, when it is a machine folder; else a clear error, before anything
// is written there.
const std::string& CheckedMachineDir(const std::string& dir) {
  struct stat st;
  // Tests only that the file can be found; whether its contents are usable is found out later by
  // KnobsFromJson.
  if (::stat((dir + "/machine.json").c_str(), &st) != 0) {
    throw std::runtime_error(dir + " is no machine folder (it has no machine.json)");
  }
  // This is the caller's own string, handed back so that the check can stand in an initializer,
  // ahead of the construction of the MachineFolder.
  return dir;
}

}  // namespace

// Throws std::runtime_error if the folder or its settings can't be used. In that case the
// destructor doesn't run, so a step added here must clean up after itself when a later one throws.
Core::Core(const std::string& dir, const ProcessStart& start)
    : folder(CheckedMachineDir(dir)), commandLine(start.commandLine), programPath(start.programPath),
      processTag(start.processTag), asSystem(start.asSystem),
      interactiveWindowStation(start.interactiveWindowStation), serviceName(start.serviceName),
      cwd_(start.currentDirectory) {
  machine = folder.Read("machine.json");
  std::string error;
  if (machine.isNull()) {
    throw std::runtime_error(dir + " is no machine folder (it has no machine.json)");
  }
  if (!KnobsFromJson(machine, &knobs, &error)) throw std::runtime_error(dir + ": " + error);
  if (start.withoutAdministratorRights) knobs.administrator = false;
  // Comes second on purpose: a start as system is an administrator even if the start also asks for
  // no administrator rights.
  if (start.asSystem) knobs.administrator = true;
  volume = OpenMachineVolume(folder, machine);
  // A given environment replaces the one in machine.json completely; the two are not merged.
  if (start.environment) {
    environment_ = *start.environment;
  } else {
    for (const auto& m : machine.get("environment").members()) {
      environment_.emplace_back(FromUtf8(m.first), FromUtf8(m.second.asString()));
    }
  }
  // Windows process ids are multiples of 4, so host pid 1234 appears as 4936.
  processId = static_cast<std::uint32_t>(::getpid()) * 4;
  // The host pid may come again for a later process; the draw keeps that
  // one from finding the token of one that was killed.
  static std::atomic<unsigned> opened{0};
  // The key has the form pid.count.draw. The count tells apart several Cores opened in one host
  // process, such as "1234.0." and "1234.1." with their draws.
  tokenKey = std::to_string(::getpid()) + "." + std::to_string(opened++) + "." +
             std::to_string(std::random_device()());
  // Decides once whether this process sees system32 redirected, as a 32-bit program on 64-bit
  // Windows does. A program directly in the system folder counts as 64-bit. With that folder at
  // C:\Windows\system32, system32\cmd.exe has 3 components against 2 and isn't redirected, while
  // C:\Tools\a.exe is. A path without a drive letter, such as one of the host, is not redirected;
  // the test for the colon is needed because parsing alone fills in C:\.
  if (knobs.wow64) {
    WindowsPath program, system;
    const bool windowsProgram =
        ParseWindowsPath(programPath, u"C:\\", &program) == kErrorSuccess &&
        programPath.size() > 2 && programPath[1] == u':';
    const bool native = windowsProgram &&
                        ParseWindowsPath(Folder("system"), u"C:\\", &system) == kErrorSuccess &&
                        program.components.size() == system.components.size() + 1 &&
                        std::equal(system.components.begin(), system.components.end(),
                                   program.components.begin(), EqualsIgnoreNameCase);
    fileSystemRedirected_ = windowsProgram && !native;
  }
  // A write to a pipe whose reader has gone must fail with ERROR_NO_DATA,
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

// An exception that left a destructor would end the program, so it is caught here. The folder
// member is still alive at this point, since members are destroyed after the body.
Core::~Core() {
  try {
    ForgetToken(*this);
  } catch (const std::exception&) {
    // A machine folder gone before its last process: nothing to forget.
  }
}

// Signal 0 sends nothing and only tests for the process. EPERM means that it exists but belongs to
// another user. Pid 0 and negative values are refused first, because kill takes them as process
// groups.
bool HostProcessAlive(std::int64_t pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Returns a copy made under the lock, so another thread may change the directory while the caller
// still uses the result.
std::u16string Core::CurrentDirectory() {
  std::lock_guard<std::mutex> guard(mutex_);
  return cwd_;
}

void Core::SetCurrentDirectory(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  cwd_ = path;
}

// Parses the path and, for a redirected process, maps the folder right below the Windows folder.
// With Windows at C:\Windows, system32\a.dll becomes SysWOW64\a.dll, Sysnative\a.dll becomes
// system32\a.dll, and system32\drivers\etc\hosts stays. *out is set only on success.
WinError Core::ResolvePath(const std::u16string& path, const std::u16string& cwd,
                           WindowsPath* out) const {
  WindowsPath parsed;
  WinError e = ParseWindowsPath(path, cwd, &parsed);
  if (e) return e;
  WindowsPath windows;
  // The path must have more components than the Windows folder, which also makes the index below
  // valid; the Windows folder itself is left alone.
  if (fileSystemRedirected_ && parsed.drive == u'C' &&
      ParseWindowsPath(Folder("windows"), u"C:\\", &windows) == kErrorSuccess &&
      parsed.components.size() > windows.components.size() &&
      std::equal(windows.components.begin(), windows.components.end(), parsed.components.begin(),
                 EqualsIgnoreNameCase)) {
    // A reference, so assigning to it changes the parsed path in place.
    std::u16string& folder = parsed.components[windows.components.size()];
    const std::size_t below = windows.components.size() + 1;
    // Gives an empty name past the end. Plain C:\Windows\system32 thus matches no exempt folder
    // and is redirected too.
    auto next = [&](std::size_t i) {
      return parsed.components.size() > i ? parsed.components[i] : std::u16string();
    };
    // The folders of system32 that WOW64 leaves alone.
    const bool exempt = EqualsIgnoreNameCase(next(below), u"catroot") ||
                        EqualsIgnoreNameCase(next(below), u"catroot2") ||
                        EqualsIgnoreNameCase(next(below), u"logfiles") ||
                        EqualsIgnoreNameCase(next(below), u"spool") ||
                        (EqualsIgnoreNameCase(next(below), u"drivers") && EqualsIgnoreNameCase(next(below + 1), u"etc"));
    // One branch at most is taken, so the system32 that comes from Sysnative isn't sent on to
    // SysWOW64.
    if (EqualsIgnoreNameCase(folder, u"system32") && !exempt) {
      folder = u"SysWOW64";
    } else if (EqualsIgnoreNameCase(folder, u"Sysnative")) {
      folder = u"system32";
    }
  }
  *out = std::move(parsed);
  return kErrorSuccess;
}

std::vector<std::pair<std::u16string, std::u16string>> Core::Environment() {
  std::lock_guard<std::mutex> guard(mutex_);
  return environment_;
}

// Replaces the whole list; to change one variable, a caller has to pass the others along with it.
void Core::SetEnvironment(std::vector<std::pair<std::u16string, std::u16string>> env) {
  std::lock_guard<std::mutex> guard(mutex_);
  environment_ = std::move(env);
}

std::u16string Core::Folder(const char* name) const {
  return FromUtf8(machine.get("folders").get(name).asString());
}

// Values go up by 4 and closed ones aren't handed out again, so a stale handle finds nothing
// instead of a newer object. The second parameter is ignored.
Handle Core::Add(std::shared_ptr<KernelObject> object, bool) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::uintptr_t value = nextHandle_;
  nextHandle_ += 4;
  handles_[value] = std::move(object);
  return Handle(value);
}

// The caller shares ownership, so the object outlives a Remove by another thread for as long as
// the caller keeps the pointer. An unknown handle gives null.
std::shared_ptr<KernelObject> Core::Get(Handle handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = handles_.find(handle.value());
  return it == handles_.end() ? nullptr : it->second;
}

bool Core::Remove(Handle handle) {
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = handles_.find(handle.value());
    if (it == handles_.end()) return false;
    // Moved out before the entry is erased, so that erasing doesn't destroy the object while the
    // mutex is held.
    object = std::move(it->second);
    handles_.erase(it);
  }
  // The object (a pipe end, an open file) goes outside the table's lock.
  object.reset();
  return true;
}

// Reads the file anew on each call, because other processes may have moved the clock on. A missing
// tick counts as 0.
std::uint32_t Core::TickCount() {
  std::uint32_t tick = 0;
  folder.Locked([&] {
    tick = static_cast<std::uint32_t>(folder.Read("clock.json").get("tick").asInt(0));
  });
  return tick;
}

// Reports every failure derived from std::exception, including a folder without machine.json, as
// false and a message, where the Core constructor throws. The process overrides, such as those for
// administrator rights, are not applied.
bool ReadKnobs(const std::string& dir, Knobs* knobs, std::string* error) {
  try {
    MachineFolder folder(CheckedMachineDir(dir));
    Json machine = folder.Read("machine.json");
    if (machine.isNull()) {
      *error = dir + " is no machine folder (it has no machine.json)";
      return false;
    }
    return KnobsFromJson(machine, knobs, error);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

// Lets the exceptions of the Core constructor through; a caller that only wants to test a folder
// can use ReadKnobs.
std::unique_ptr<Platform> OpenMachine(const std::string& dir, const ProcessStart& start) {
  return MakeSimPlatform(std::make_shared<Core>(dir, start));
}

namespace {

class SimPlatform : public Platform {
 public:
  // The ports are built from *core_, not from the parameter, which is empty once it has been
  // moved. The Core must not be null.
  explicit SimPlatform(std::shared_ptr<Core> core)
      : core_(std::move(core)),
        handles_(MakeSimHandles(*core_)),
        files_(MakeSimFiles(*core_)),
        device_(MakeSimDevice(*core_)),
        registry_(MakeSimRegistry(*core_)),
        processes_(MakeSimProcesses(*core_)),
        system_(MakeSimSystem(*core_)),
        clock_(MakeSimClock(*core_)),
        ui_(MakeSimUi(*core_)),
        wmi_(MakeSimWmi(*core_)),
        resources_(MakeSimResources(*core_)),
        services_(MakeSimServices(*core_)) {}

  Handles& handles() override { return *handles_; }
  Files& files() override { return *files_; }
  Device& device() override { return *device_; }
  Registry& registry() override { return *registry_; }
  Processes& processes() override { return *processes_; }
  System& system() override { return *system_; }
  Clock& clock() override { return *clock_; }
  Ui& ui() override { return *ui_; }
  Wmi& wmi() override { return *wmi_; }
  Resources& resources() override { return *resources_; }
  Services& services() override { return *services_; }

 private:
  // Must stay the first member: the ports are built from this Core, so it has to be constructed
  // before them and, as members go in reverse order, destroyed after them.
  std::shared_ptr<Core> core_;
  std::unique_ptr<Handles> handles_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<System> system_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Ui> ui_;
  std::unique_ptr<Wmi> wmi_;
  std::unique_ptr<Resources> resources_;
  std::unique_ptr<Services> services_;
};

}  // namespace

// Takes shared ownership, so a caller may keep its own pointer to the Core beside the platform.
std::unique_ptr<Platform> MakeSimPlatform(std::shared_ptr<Core> core) {
  return std::make_unique<SimPlatform>(std::move(core));
}

}  // namespace qb::sim
