/*
 * Plays the next Windows start on a machine folder: delayed deletions, then auto-start services,
 * then the RunOnce commands if an administrator logs on. PlayNextWindowsStart runs the first two
 * through a platform that acts as SYSTEM and the last through a second one that stands for the
 * user's shell. The steps append to one report, which reaches the caller only if the whole run
 * ends without an exception. StartServices follows a service by rereading the services file in the
 * folder, where the state and the connected flag are kept.
 */
#include "testbed/sim/next_start.h"

#include <chrono>
#include <exception>
#include <thread>

#include "core.h"
#include "services_state.h"
#include "sim.h"

namespace qb::sim {

namespace {

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingOperations[] = u"PendingFileRenameOperations";
constexpr char16_t kRunOnce[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// The callback is optional, and calling an empty std::function would throw.
void Say(const std::function<void(const std::string&)>& print, const std::string& line) {
  if (print) print(line);
}

void CarryOutDeletions(const std::string& dir, Platform& platform, NextStartReport* report,
                       const std::function<void(const std::string&)>& print) {
  Files& files = platform.files();
  // Paths are taken in recorded order. That matters for directories, because Windows removes a
  // directory only when it is empty, so its files have to come earlier in the list.
  for (const auto& path : ReadDelayedDeletions(dir)) {
    std::uint32_t attributes = 0;
    WinError error = files.GetFileAttributes(path, &attributes);
    if (!error) {
      if (attributes & kFileAttributeDirectory) {
        error = files.RemoveDirectory(path);
      } else {
        // The session manager deletes what was recorded, read-only or not.
        files.SetFileAttributes(path, kFileAttributeNormal);
        error = files.DeleteFile(path);
      }
    }
    // The error may come from the attribute query or from the deletion, so a path that no longer
    // exists is also reported as not deleted. The loop goes on to the next path either way.
    if (error) {
      report->notDeleted.push_back(path);
      Say(print, "not deleted at restart (error " + std::to_string(error) + "): " + ToUtf8(path));
    } else {
      report->deleted.push_back(path);
      Say(print, "deleted at restart: " + ToUtf8(path));
    }
  }
  RegKey key;
  if (platform.registry().OpenKey(kHkeyLocalMachine, kSessionManager, kKeySetValue, &key) ==
      kErrorSuccess) {
    // The value goes even if some deletions failed.
    platform.registry().DeleteValue(key, kPendingOperations);
    platform.registry().CloseKey(key);
  }
}

void RunView(Platform& platform, std::uint32_t viewFlags, const std::u16string& viewName,
             NextStartReport* report, const std::function<void(const std::string&)>& print) {
  Registry& registry = platform.registry();
  RegKey key;
  // The view flags select the 32-bit or 64-bit registry view. If the key cannot be opened, this
  // view has nothing to run.
  if (registry.OpenKey(kHkeyLocalMachine, kRunOnce, kKeyRead | kKeySetValue | viewFlags, &key)) {
    return;
  }
  // Entries are gathered before any is deleted. Deleting while enumerating would shift the
  // indexes: with value 0 gone, the former value 1 becomes 0 and index 1 skips it.
  std::vector<RunOnceRecord> entries;
  for (std::uint32_t index = 0;; ++index) {
    std::u16string name;
    std::uint32_t type = 0;
    if (registry.EnumValue(key, index, &name, &type)) break;
    std::vector<std::uint8_t> data;
    if (registry.QueryValue(key, name, &type, &data, 0xFFFF)) continue;
    // Values that cannot be read or are not text never enter the list, so they are neither run nor
    // deleted.
    if (type != kRegSz && type != kRegExpandSz) continue;
    entries.push_back({viewName, name, RegSzText(data), 0, 0});
  }
  // Windows removes each value before it runs the command, so a command
  // that fails does not run again at the next logon.
  for (const auto& entry : entries) registry.DeleteValue(key, entry.name);
  registry.CloseKey(key);

  for (auto entry : entries) {
    Say(print, "RunOnce" + (viewName.empty() ? std::string() : " (" + ToUtf8(viewName) + " view)") +
                   ": " + ToUtf8(entry.command));
    StartupInfo startup;
    ProcessInformation child;
    entry.startError = platform.processes().CreateProcess(
        /*applicationName=*/u"", entry.command, /*inheritHandles=*/false, /*creationFlags=*/0,
        /*currentDirectory=*/u"", startup, &child);
    if (entry.startError) {
      Say(print, "  could not start it: error " + std::to_string(entry.startError));
    } else {
      // The wait has no limit, so commands run one after another. The exit code has to be read
      // before the process handle is closed.
      platform.handles().WaitForSingleObject(child.process, kInfinite);
      platform.processes().GetExitCodeProcess(child.process, &entry.exitCode);
      platform.handles().CloseHandle(child.thread);
      platform.handles().CloseHandle(child.process);
      Say(print, "  exit code " + std::to_string(entry.exitCode));
    }
    // A command that could not start is recorded as well; startError tells it from one that ran
    // and returned 0.
    report->runOnce.push_back(std::move(entry));
  }
}

// The manager's wait for a started service process to connect.
constexpr std::uint32_t kServiceConnectMilliseconds = 30000;

// Returns a copy that can be used after Locked has returned. A service without an entry gives a
// null Json, which reads as not connected.
Json ServiceEntry(Core& core, const std::string& key) {
  Json entry;
  core.folder.Locked([&] { entry = ServicesOf(core.folder.Read(kServicesFile)).get(key); });
  return entry;
}

void UpdateService(Core& core, const std::string& key, const std::function<void(Json&)>& change) {
  core.folder.Update(kServicesFile, [&](Json& state) {
    Json& services = ServicesOf(state);
    // The check keeps a service that has meanwhile been erased from coming back, since operator[]
    // would add a null member for it.
    if (services.has(key)) change(services[key]);
  });
}

void StartServices(Core& core, Platform& platform, NextStartReport* report,
                   const std::function<void(const std::string&)>& print) {
  // Holds copies of the entries, because the services are started after the Update below has
  // ended.
  std::vector<std::pair<std::string, Json>> autoStart;
  core.folder.Update(kServicesFile, [&](Json& state) {
    Json& services = ServicesOf(state);
    // What was deleted before the restart is gone now.
    std::vector<std::string> deleted;
    for (const auto& [key, entry] : services.members()) {
      if (entry.get("delete_pending").asBool()) {
        // Erasing here would invalidate the iteration, so the keys are collected and erased after
        // the loop. Setting the state of an existing entry adds no member and is fine inside it.
        deleted.push_back(key);
        continue;
      }
      services[key].set("state", Json(kServiceStopped));
      if (entry.get("start_type").asInt() == kServiceAutoStart) autoStart.emplace_back(key, entry);
    }
    for (const auto& key : deleted) services.erase(key);
  });

  for (const auto& [key, entry] : autoStart) {
    ServiceStartRecord record;
    record.name = FromUtf8(entry.get("name").asString(""));
    record.command = FromUtf8(entry.get("binary_path").asString(""));
    Say(print, "service " + ToUtf8(record.name) + " (as SYSTEM): " + ToUtf8(record.command));
    // Written before the process exists. A connected flag left over from an earlier start would
    // end the wait below at once, and resetting it after the start could wipe out what a fast
    // service had already reported.
    UpdateService(core, key, [](Json& e) {
      e.set("state", Json(kServiceStartPending));
      e.set("connected", Json(false));
    });
    StartupInfo startup;
    ProcessInformation child;
    // Set just around CreateProcess and cleared whether or not it succeeds, so that later
    // processes do not get this service's name.
    core.childServiceName = record.name;
    record.startError = platform.processes().CreateProcess(
        /*applicationName=*/u"", record.command, /*inheritHandles=*/false, /*creationFlags=*/0,
        /*currentDirectory=*/u"", startup, &child);
    core.childServiceName.clear();
    if (record.startError) {
      Say(print, "  could not start it: error " + std::to_string(record.startError));
      // No process will update the entry, so it is taken back from start pending here.
      UpdateService(core, key, [](Json& e) { e.set("state", Json(kServiceStopped)); });
      report->services.push_back(std::move(record));
      continue;
    }
    Handles& handles = platform.handles();
    // The manager waits for the dispatcher to connect, then for the
    // service to stop.
    using SteadyClock = std::chrono::steady_clock;
    // The scale shortens the wait for simulated runs: 30000 ms at a scale of 0.01 is 300000
    // microseconds, or 0.3 seconds. The steady clock keeps changes of the system time out of it.
    const auto deadline =
        SteadyClock::now() + std::chrono::microseconds(static_cast<std::int64_t>(
                                 kServiceConnectMilliseconds * core.knobs.waitTimeScale * 1000.0));
    bool ended = false;
    while (!(record.connected = ServiceEntry(core, key).get("connected").asBool())) {
      // A zero timeout only asks whether the process has ended. The flag is then read once more,
      // because the service may have connected and exited between the first read and this test.
      if (handles.WaitForSingleObject(child.process, 0) == kWaitObject0) {
        ended = true;
        record.connected = ServiceEntry(core, key).get("connected").asBool();
        break;
      }
      if (SteadyClock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Neither connected nor ended means that the deadline passed.
    if (!record.connected && !ended) {
      // Windows gives up on the start and ends the process.
      platform.processes().TerminateProcess(child.process, kErrorServiceRequestTimeout);
      record.failure = kErrorServiceRequestTimeout;
    }
    // Once connected, a service may run as long as it likes. A terminated process is also waited
    // for, so that its exit code is final.
    handles.WaitForSingleObject(child.process, kInfinite);
    platform.processes().GetExitCodeProcess(child.process, &record.exitCode);
    handles.CloseHandle(child.thread);
    handles.CloseHandle(child.process);
    const Json after = ServiceEntry(core, key);
    // The process is over, so any state but stopped means that it ended without reporting a stop.
    // The next branch catches one that never connected although its entry reads stopped or is
    // missing. A timeout noted earlier is kept in both cases.
    if (!record.failure && after.get("state").asInt(kServiceStopped) != kServiceStopped) {
      record.failure = kErrorProcessAborted;
    } else if (!record.failure && !record.connected) {
      record.failure = kErrorProcessAborted;
    }
    record.serviceExitCode = static_cast<std::uint32_t>(after.get("service_specific_exit_code").asInt());
    core.folder.Update(kServicesFile, [&](Json& state) {
      Json& services = ServicesOf(state);
      if (!services.has(key)) return;
      // A service marked for deletion while it ran is removed now that its process has ended;
      // otherwise the entry is set to stopped, whatever the process left there.
      if (services[key].get("delete_pending").asBool()) {
        services.erase(key);
      } else {
        services[key].set("state", Json(kServiceStopped));
      }
    });
    if (record.failure) {
      Say(print, "  the service failed: error " + std::to_string(record.failure));
    } else {
      Say(print, "  stopped, exit code " + std::to_string(record.serviceExitCode));
    }
    report->services.push_back(std::move(record));
  }
}

}  // namespace

// Names match exactly, including case. An unknown name leaves *logon unchanged.
bool LogonFromName(const std::string& name, Logon* logon) {
  if (name == "none") {
    *logon = Logon::kNone;
  } else if (name == "user") {
    *logon = Logon::kStandardUser;
  } else if (name == "admin") {
    *logon = Logon::kAdministrator;
  } else {
    return false;
  }
  return true;
}

// Answers an empty string on success and the error text otherwise. A failure part way does not
// undo deletions or service runs already carried out.
std::string PlayNextWindowsStart(const std::string& dir, NextStartReport* report,
                                 const std::function<void(const std::string&)>& print,
                                 Logon logon) {
  NextStartReport result;
  try {
    Knobs knobs;
    std::string error;
    // Comes before anything is changed, so unreadable knobs stop the run with the machine folder
    // as it was.
    if (!ReadKnobs(dir, &knobs, &error)) return error;
    std::u16string windows;
    OpenMachine(dir)->files().GetWindowsDirectory(&windows);

    // The session manager and the service manager run as SYSTEM, outside
    // any window station a user sees.
    ProcessStart system;
    system.commandLine = windows + u"\\system32\\services.exe";
    system.programPath = system.commandLine;
    system.currentDirectory = windows + u"\\system32";
    system.asSystem = true;
    system.interactiveWindowStation = false;
    // The core is kept beside the platform built on it, because StartServices needs both: the core
    // for the services file and the child's name, the platform to start processes.
    auto systemCore = std::make_shared<Core>(dir, system);
    auto systemPlatform = MakeSimPlatform(systemCore);
    // Deletions come before services, so a service finds the recorded files already gone.
    CarryOutDeletions(dir, *systemPlatform, &result, print);
    StartServices(*systemCore, *systemPlatform, &result, print);

    if (logon == Logon::kNone) {
      Say(print, "no one logs on");
    } else if (logon == Logon::kStandardUser) {
      // The RunOnce values stay in the registry in this case, as they do when no one logs on.
      Say(print, "a standard user logs on: HKLM RunOnce is not run");
    } else {
      ProcessStart shell;
      shell.commandLine = windows + u"\\explorer.exe";
      shell.programPath = shell.commandLine;
      shell.currentDirectory = windows + u"\\system32";
      auto platform = OpenMachine(dir, shell);
      // With WOW64 there are two views of the key, played 64-bit first. Without it there is one,
      // and its empty name leaves the view out of the printed line.
      if (knobs.wow64) {
        RunView(*platform, kKeyWow64_64Key, u"64-bit", &result, print);
        RunView(*platform, kKeyWow64_32Key, u"32-bit", &result, print);
      } else {
        RunView(*platform, 0, u"", &result, print);
      }
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  if (report) *report = std::move(result);
  return "";
}

}  // namespace qb::sim
