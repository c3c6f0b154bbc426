#include "testbed/sim/next_start.h"

#include <exception>

#include "sim.h"

namespace qb::sim {

namespace {

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingOperations[] = u"PendingFileRenameOperations";
constexpr char16_t kRunOnce[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

void Say(const std::function<void(const std::string&)>& print, const std::string& line) {
  if (print) print(line);
}

void CarryOutDeletions(const std::string& dir, Platform& platform, NextStartReport* report,
                       const std::function<void(const std::string&)>& print) {
  Files& files = platform.files();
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
    platform.registry().DeleteValue(key, kPendingOperations);
    platform.registry().CloseKey(key);
  }
}

void RunView(Platform& platform, std::uint32_t viewFlags, const std::u16string& viewName,
             NextStartReport* report, const std::function<void(const std::string&)>& print) {
  Registry& registry = platform.registry();
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, kRunOnce, kKeyRead | kKeySetValue | viewFlags, &key)) {
    return;
  }
  std::vector<RunOnceRecord> entries;
  for (std::uint32_t index = 0;; ++index) {
    std::u16string name;
    std::uint32_t type = 0;
    if (registry.EnumValue(key, index, &name, &type)) break;
    std::vector<std::uint8_t> data;
    if (registry.QueryValue(key, name, &type, &data, 0xFFFF)) continue;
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
      platform.handles().WaitForSingleObject(child.process, kInfinite);
      platform.processes().GetExitCodeProcess(child.process, &entry.exitCode);
      platform.handles().CloseHandle(child.thread);
      platform.handles().CloseHandle(child.process);
      Say(print, "  exit code " + std::to_string(entry.exitCode));
    }
    report->runOnce.push_back(std::move(entry));
  }
}

}  // namespace

std::string PlayNextWindowsStart(const std::string& dir, NextStartReport* report,
                                 const std::function<void(const std::string&)>& print) {
  NextStartReport result;
  try {
    Knobs knobs;
    std::string error;
    if (!ReadKnobs(dir, &knobs, &error)) return error;
    ProcessStart logon;
    {
      auto probe = OpenMachine(dir);
      std::u16string windows;
      if (probe->files().GetWindowsDirectory(&windows) == kErrorSuccess) {
        logon.commandLine = windows + u"\\explorer.exe";
        logon.programPath = logon.commandLine;
        logon.currentDirectory = windows + u"\\system32";
      }
    }
    auto platform = OpenMachine(dir, logon);
    CarryOutDeletions(dir, *platform, &result, print);
    if (knobs.wow64) {
      RunView(*platform, kKeyWow64_64Key, u"64-bit", &result, print);
      RunView(*platform, kKeyWow64_32Key, u"32-bit", &result, print);
    } else {
      RunView(*platform, 0, u"", &result, print);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  if (report) *report = std::move(result);
  return "";
}

}  // namespace qb::sim
