// Creating a machine folder, reading what happened on it, and moving files
// between the host and its C:.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/little_endian.h"
#include "core.h"
#include "services_state.h"
#include "fat_volume.h"
#include "text.h"

namespace qb::sim {

namespace {

// The text ends up as ProductName in the stock registry. Versions without an entry of their own
// take the nearest branch: 5.1 gives Windows XP, while 5.2 and any higher 5.x minor give Server
// 2003; 6.3 and above give Windows 8.1. Majors below 5 and from 7 to 9 fall through to the plain
// NT name.
std::u16string ProductName(std::uint32_t major, std::uint32_t minor) {
  if (major == 5) {
    return minor == 0 ? u"Microsoft Windows 2000" : minor == 1 ? u"Microsoft Windows XP"
                                                               : u"Microsoft Windows Server 2003";
  }
  if (major == 6) {
    switch (minor) {
      case 0: return u"Windows Vista (TM) Ultimate";
      case 1: return u"Windows 7 Ultimate";
      case 2: return u"Windows 8 Pro";
      default: return u"Windows 8.1 Pro";
    }
  }
  if (major >= 10) return u"Windows 10 Pro";
  return u"Windows NT";
}

// The stock boot.ini of the 5.x generation (8-bit text, CR LF line ends).
std::string StockBootIni(const Knobs& k) {
  // Only the minor version is looked at, as CreateMachine asks for this file just for majors up to
  // 5. Minor 0 pairs with the WINNT folder, as in CreateMachine's choice for 5.0, so the two
  // places have to change together.
  std::string folder = k.minorVersion == 0 ? "WINNT" : "WINDOWS";
  // The same path serves as the default= line and as the left side of the entry, so the default
  // matches the one listed system. For minor 1 it is multi(0)disk(0)rdisk(0)partition(1)\WINDOWS.
  std::string arc = "multi(0)disk(0)rdisk(0)partition(1)\\" + folder;
  std::string line;
  if (k.minorVersion == 0) {
    line = arc + "=\"Microsoft Windows 2000 Professional\" /fastdetect";
  } else if (k.minorVersion == 1) {
    line = arc + "=\"Microsoft Windows XP Professional\" /noexecute=optin /fastdetect";
  } else {
    line = arc + "=\"Windows Server 2003, Standard\" /noexecute=optout /fastdetect";
  }
  return "[boot loader]\r\ntimeout=30\r\ndefault=" + arc + "\r\n[operating systems]\r\n" + line +
         "\r\n";
}

// A string value is kept as readable UTF-8 under "text". ReadRegistry takes the presence of that
// member as the sign to build the string's bytes from it, and otherwise parses "hex".
Json Value(const char* name, const std::u16string& text) {
  Json v = Json::Object();
  v.set("name", Json(name));
  v.set("type", Json(kRegSz));
  v.set("text", Json(ToUtf8(text)));
  return v;
}

// The "values" list is set even when it is empty, so each stock key has the same shape.
Json Key(std::vector<Json> values = {}) {
  Json key = Json::Object();
  Json list = Json::Array();
  for (auto& v : values) list.push(std::move(v));
  key.set("values", list);
  return key;
}

// Keys are held flat, one member per full path, not as a nested tree. A key's parents therefore
// exist only because add() enters them one by one.
Json StockRegistry(const Knobs& k) {
  Json keys = Json::Object();
  auto add = [&](const std::string& path, std::vector<Json> values = {}) {
    // Every key on the way exists too.
    std::size_t cut = 0;
    // The search starts past the last separator found and enters each prefix that is not there
    // yet. SOFTWARE\Microsoft\Windows NT\CurrentVersion is cut at 8, 18 and 29, giving three
    // parents. The has() test matters: without it, adding ...\CurrentVersion\Run would wipe the
    // values just given to CurrentVersion.
    while ((cut = path.find('\\', cut + 1)) != std::string::npos) {
      if (!keys.has(path.substr(0, cut))) keys.set(path.substr(0, cut), Key());
    }
    // The key itself is set without a test, so a second add() of the same path replaces the values
    // of the first.
    keys.set(path, Key(std::move(values)));
  };
  char version[16];
  std::snprintf(version, sizeof version, "%u.%u", k.majorVersion, k.minorVersion);
  add("HARDWARE");
  add("SAM");
  add("SECURITY");
  add("SOFTWARE\\Classes");
  add("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
      {Value("CurrentVersion", FromUtf8(version)),
       Value("ProductName", ProductName(k.majorVersion, k.minorVersion))});
  // On a WOW64 machine the same software keys are written twice, once for the 64-bit view and once
  // under Wow6432Node for 32-bit programs. Only the second copy names the (x86) program folders.
  std::vector<std::string> software{"SOFTWARE"};
  if (k.wow64) software.push_back("SOFTWARE\\Wow6432Node");
  for (const auto& root : software) {
    bool redirected = root != "SOFTWARE";
    std::u16string programFiles =
        k.wow64 && redirected ? u"C:\\Program Files (x86)" : u"C:\\Program Files";
    add(root + "\\Microsoft\\Windows\\CurrentVersion",
        {Value("ProgramFilesDir", programFiles), Value("CommonFilesDir", programFiles + u"\\Common Files")});
    add(root + "\\Microsoft\\Windows\\CurrentVersion\\Run");
    add(root + "\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    add(root + "\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  }
  add("SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  Json reg = Json::Object();
  reg.set("keys", keys);
  return reg;
}

// realpath resolves only what exists, so CreateMachine calls this after the folder has been made.
// If it fails, the path is used as given.
std::string Absolute(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return buf;
  return dir;
}

// A folder that can't be opened counts as not empty, which makes CreateMachine refuse it instead
// of writing into it.
bool IsEmptyDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) empty = false;
  }
  ::closedir(d);
  return empty;
}

// Opens the machine as a process of its own, so that CreateMachine, PutFile and GetFile go through
// the same Files calls as a simulated program. The other start settings keep their defaults.
std::unique_ptr<Platform> OpenAsTool(const std::string& dir) {
  ProcessStart start;
  start.commandLine = u"machine";
  start.programPath = u"machine";
  return OpenMachine(dir, start);
}

}  // namespace

std::string CreateMachine(const std::string& dir, const Knobs& knobs) {
  return CreateMachine(dir, knobs, DiskOptions());
}

// Works in a fixed order: state files, disk image, folders and boot.ini through an opened
// platform, and the free space last. Each step relies on the ones before it. A step that fails
// leaves what was already written, and a later call then refuses the folder because it is not
// empty.
std::string CreateMachine(const std::string& dirArgument, const Knobs& knobs, const DiskOptions& disk) {
  struct stat st;
  // An existing empty folder is accepted. Otherwise mkdir makes just the last part of the path, so
  // its parent must be there.
  if (::stat(dirArgument.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return dirArgument + " exists and is not a folder";
    if (!IsEmptyDirectory(dirArgument)) return dirArgument + " exists and is not empty";
  } else if (::mkdir(dirArgument.c_str(), 0755) != 0) {
    return "cannot create " + dirArgument + ": " + std::strerror(errno);
  }
  std::string dir = Absolute(dirArgument);
  // Chooses the older layout for every major up to 5: Documents and Settings in place of
  // ProgramData, and a boot.ini.
  bool five = knobs.majorVersion <= 5;
  std::u16string windows = knobs.majorVersion == 5 && knobs.minorVersion == 0 ? u"C:\\WINNT" : u"C:\\WINDOWS";
  std::u16string system = windows + u"\\system32";
  std::u16string allUsers = five ? u"C:\\Documents and Settings\\All Users" : u"C:\\ProgramData";
  std::u16string appData = five ? allUsers + u"\\Application Data" : u"C:\\ProgramData";
  std::u16string temp = windows + u"\\Temp";

  Json machine = KnobsToJson(knobs);
  // These paths are stored as data, so that Core::Folder answers from machine.json and need not
  // work them out from the version again.
  Json folders = Json::Object();
  folders.set("windows", Json(ToUtf8(windows)));
  folders.set("system", Json(ToUtf8(system)));
  folders.set("common_app_data", Json(ToUtf8(appData)));
  folders.set("temp", Json(ToUtf8(temp)));
  machine.set("folders", folders);
  Json env = Json::Object();
  env.set("ALLUSERSPROFILE", Json(ToUtf8(allUsers)));
  env.set("CommonProgramFiles", Json(knobs.wow64 ? "C:\\Program Files (x86)\\Common Files"
                                                 : "C:\\Program Files\\Common Files"));
  env.set("ComSpec", Json(ToUtf8(system + u"\\cmd.exe")));
  env.set("NUMBER_OF_PROCESSORS", Json("2"));
  env.set("OS", Json("Windows_NT"));
  env.set("Path", Json(ToUtf8(system + u";" + windows + u";" + system + u"\\Wbem")));
  env.set("PATHEXT", Json(".COM;.EXE;.BAT;.CMD"));
  // The environment is that of a 32-bit program, hence x86 even on a 64-bit machine. There
  // PROCESSOR_ARCHITEW6432 tells such a program the real architecture, and the program folders are
  // the (x86) ones.
  env.set("PROCESSOR_ARCHITECTURE", Json("x86"));
  if (knobs.wow64) env.set("PROCESSOR_ARCHITEW6432", Json("AMD64"));
  if (!five) env.set("ProgramData", Json("C:\\ProgramData"));
  env.set("ProgramFiles", Json(knobs.wow64 ? "C:\\Program Files (x86)" : "C:\\Program Files"));
  env.set("SystemDrive", Json("C:"));
  env.set("SystemRoot", Json(ToUtf8(windows)));
  env.set("TEMP", Json(ToUtf8(temp)));
  env.set("TMP", Json(ToUtf8(temp)));
  env.set("windir", Json(ToUtf8(windows)));
  machine.set("environment", env);

  try {
    MachineFolder folder(dir);
    // machine.json has to be on disk before OpenAsTool below, since Core reads it when the machine
    // is opened.
    folder.Write("machine.json", machine);
    folder.Write("registry.json", StockRegistry(knobs));
    Json clock = Json::Object();
    // The clock starts at tick 0 with no sleeps. ReadSleeps later lists what was added to this
    // array.
    clock.set("tick", Json(0));
    clock.set("sleeps", Json::Array());
    folder.Write("clock.json", clock);
    std::string error = CreateDiskImage(folder.PathOf(kDiskImageFile), disk);
    if (!error.empty()) return error;

    auto platform = OpenAsTool(dir);
    Files& files = platform->files();
    // Parents stand before their children, because CreateDirectory makes one level at a time:
    // windows before system, system before its config folder, and All Users before its Application
    // Data.
    std::vector<std::u16string> folderList{windows, system, system + u"\\config", temp,
                                           u"C:\\Program Files"};
    if (knobs.wow64) {
      folderList.push_back(u"C:\\Program Files (x86)");
      // The system folder of 32-bit programs, which WOW64 shows them under
      // system32's name; it holds no boot-configuration tool.
      folderList.push_back(windows + u"\\SysWOW64");
    }
    if (five) {
      folderList.push_back(u"C:\\Documents and Settings");
      folderList.push_back(allUsers);
    }
    folderList.push_back(appData);
    for (const auto& f : folderList) {
      WinError e = files.CreateDirectory(f);
      if (e && e != kErrorAlreadyExists) return "cannot create " + ToUtf8(f) + ": " + DescribeError(e);
    }
    if (five) {
      std::string ini = StockBootIni(knobs);
      Handle h;
      // The steps share one error code, and each runs only if those before it succeeded. The
      // handle is closed whenever it was opened, also after a failed write, and the read-only,
      // hidden and system attributes go on once the text is written.
      WinError e = files.CreateFile(u"c:\\boot.ini", kGenericWrite, 0, kCreateNew,
                                    kFileAttributeNormal, &h);
      std::uint32_t written = 0;
      if (!e) e = files.WriteFile(h, ini.data(), static_cast<std::uint32_t>(ini.size()), &written);
      if (h.valid()) platform->handles().CloseHandle(h);
      if (!e) {
        e = files.SetFileAttributes(u"c:\\boot.ini", kFileAttributeReadOnly | kFileAttributeHidden |
                                                         kFileAttributeSystem);
      }
      if (e) return "cannot write c:\\boot.ini: " + DescribeError(e);
    }
    // The platform is let go before ShapeFreeSpace works on the image file directly, so that this
    // process no longer has the volume open. Shaping comes last because folders and files made
    // afterwards would use up clusters of the free space it has just arranged.
    platform.reset();
    error = ShapeFreeSpace(folder.PathOf(kDiskImageFile), disk);
    if (!error.empty()) return error;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Unlike CreateMachine, which shapes a folder it has only just made, this works on a machine that
// other processes may have open, so it holds the folder's lock while the image changes. The lambda
// passes its result out through `error`.
std::string ShapeMachineFreeSpace(const std::string& dir, const DiskOptions& disk) {
  std::string error;
  try {
    MachineFolder folder(dir);
    folder.Locked([&] { error = ShapeFreeSpace(folder.PathOf(kDiskImageFile), disk); });
  } catch (const std::exception& e) {
    return e.what();
  }
  return error;
}

// Boxes come back in the order of the stored list. This and the other Read functions let
// exceptions from the machine folder reach the caller, whereas the functions that return an error
// text catch them.
std::vector<MessageBoxRecord> ReadMessageBoxTranscript(const std::string& dir) {
  MachineFolder folder(dir);
  std::vector<MessageBoxRecord> out;
  Json ui = folder.Read("ui.json");
  for (const auto& r : ui.get("transcript").items()) {
    MessageBoxRecord m;
    m.text = FromUtf8(r.get("text").asString());
    m.caption = FromUtf8(r.get("caption").asString());
    m.style = static_cast<std::uint32_t>(r.get("style").asInt());
    m.answer = static_cast<int>(r.get("answer").asInt());
    m.scripted = r.get("scripted").asBool();
    m.program = FromUtf8(r.get("program").asString());
    out.push_back(std::move(m));
  }
  return out;
}

// The list sits in clock.json beside the tick itself. The braces fill SleepRecord by position, so
// the order here must follow its fields: duration, tick before the sleep, program.
std::vector<SleepRecord> ReadSleeps(const std::string& dir) {
  MachineFolder folder(dir);
  std::vector<SleepRecord> out;
  Json clock = folder.Read("clock.json");
  for (const auto& r : clock.get("sleeps").items()) {
    out.push_back({static_cast<std::uint32_t>(r.get("milliseconds").asInt()),
                   static_cast<std::uint32_t>(r.get("tick_before").asInt()),
                   FromUtf8(r.get("program").asString())});
  }
  return out;
}

std::vector<RestartRecord> ReadRestarts(const std::string& dir) {
  MachineFolder folder(dir);
  std::vector<RestartRecord> out;
  Json events = folder.Read("events.json");
  for (const auto& r : events.get("restarts").items()) {
    RestartRecord record;
    // A record that doesn't name its call is taken as one of ExitWindowsEx.
    record.call = FromUtf8(r.get("call").asString("ExitWindowsEx"));
    record.flags = static_cast<std::uint32_t>(r.get("flags").asInt());
    record.reason = static_cast<std::uint32_t>(r.get("reason").asInt());
    record.result = static_cast<WinError>(r.get("result").asInt());
    record.restarts = r.get("restarts").asBool();
    record.program = FromUtf8(r.get("program").asString());
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<ServiceRecord> ReadServices(const std::string& dir) {
  MachineFolder folder(dir);
  std::vector<ServiceRecord> out;
  Json state;
  // Only the read is done under the lock; the records are then built from this process's own copy.
  folder.Locked([&] { state = folder.Read(kServicesFile); });
  // The member's key is passed over, and the name reported is the one stored inside the record.
  for (const auto& [key, s] : ServicesOf(state).members()) {
    ServiceRecord record;
    record.name = FromUtf8(s.get("name").asString(""));
    record.displayName = FromUtf8(s.get("display_name").asString(""));
    record.binaryPath = FromUtf8(s.get("binary_path").asString(""));
    record.startType = static_cast<std::uint32_t>(s.get("start_type").asInt());
    record.account = FromUtf8(s.get("account").asString(""));
    record.deletePending = s.get("delete_pending").asBool();
    out.push_back(std::move(record));
  }
  return out;
}

// Takes the "privileges" list of events.json, the file that also holds the restarts.
// PrivilegeRecord is filled by position, so its field order matters here too.
std::vector<PrivilegeRecord> ReadPrivilegeAdjustments(const std::string& dir) {
  MachineFolder folder(dir);
  std::vector<PrivilegeRecord> out;
  Json events = folder.Read("events.json");
  for (const auto& r : events.get("privileges").items()) {
    out.push_back({FromUtf8(r.get("privilege").asString()),
                   static_cast<std::uint32_t>(r.get("attributes").asInt()),
                   static_cast<WinError>(r.get("result").asInt()),
                   FromUtf8(r.get("program").asString())});
  }
  return out;
}

std::vector<RegistryKeyRecord> ReadRegistry(const std::string& dir) {
  MachineFolder folder(dir);
  std::vector<RegistryKeyRecord> out;
  Json registry = folder.Read("registry.json");
  for (const auto& m : registry.get("keys").members()) {
    RegistryKeyRecord key;
    key.path = FromUtf8(m.first);
    for (const auto& v : m.second.get("values").items()) {
      RegistryValueRecord value;
      value.name = FromUtf8(v.get("name").asString());
      value.type = static_cast<std::uint32_t>(v.get("type").asInt());
      // Both stored forms become raw bytes, so callers such as ReadDelayedDeletions needn't know
      // how a value was kept.
      if (v.get("text").isString()) {
        value.data = RegSzBytes(FromUtf8(v.get("text").asString()));
      } else {
        ParseHexBytes(v.get("hex").asString(), &value.data);
      }
      key.values.push_back(std::move(value));
    }
    out.push_back(std::move(key));
  }
  return out;
}

// Windows keeps PendingFileRenameOperations as pairs of strings, a source and a target, where an
// empty target means that the source is deleted at the next start. Only those deletions are
// returned; real renames are passed over.
std::vector<std::u16string> ReadDelayedDeletions(const std::string& dir) {
  std::vector<std::u16string> out;
  for (const auto& key : ReadRegistry(dir)) {
    if (!EqualsIgnoreNameCase(key.path, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager")) continue;
    for (const auto& v : key.values) {
      if (!EqualsIgnoreNameCase(v.name, u"PendingFileRenameOperations")) continue;
      std::vector<std::u16string> strings;
      std::u16string current;
      // Splits at every zero and keeps empty strings, since an empty one is a target here and not
      // the end of the list. An odd last byte is ignored, and so is a last string without its
      // zero.
      for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
        const char16_t c = Load16(v.data.data(), i);
        if (c == 0) {
          strings.push_back(current);
          current.clear();
        } else {
          current.push_back(c);
        }
      }
      for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
        if (!strings[i + 1].empty()) continue;
        std::u16string path = strings[i];
        if (path.rfind(u"\\??\\", 0) == 0) path = path.substr(4);
        if (!path.empty()) out.push_back(path);
      }
    }
  }
  return out;
}

std::string PutFile(const std::string& dir, const std::string& hostPath,
                    const std::u16string& windowsPath) {
  // FAT32 holds no larger file.
  constexpr std::uint64_t kLargestFile = 0xFFFFFFFFull;
  std::string bytes;
  // The whole host file is read before the machine is opened, so a refused file changes nothing on
  // C:.
  std::string refused = ReadRegularHostFile(hostPath, kLargestFile, &bytes);
  if (!refused.empty()) return refused;
  try {
    auto platform = OpenAsTool(dir);
    Files& files = platform->files();
    std::u16string full;
    WinError e = files.GetFullPathName(windowsPath, &full);
    if (e) return ToUtf8(windowsPath) + ": " + DescribeError(e);
    // Create the folders on the way.
    for (std::size_t cut = full.find(u'\\', 3); cut != std::u16string::npos;
         cut = full.find(u'\\', cut + 1)) {
      e = files.CreateDirectory(full.substr(0, cut));
      if (e && e != kErrorAlreadyExists) {
        return "cannot create " + ToUtf8(full.substr(0, cut)) + ": " + DescribeError(e);
      }
    }
    // Replace the bytes, keep the attributes of a file that is there.
    std::uint32_t attributes = 0;
    bool existed = files.GetFileAttributes(full, &attributes) == kErrorSuccess;
    if (existed && (attributes & kFileAttributeDirectory)) return ToUtf8(full) + " is a folder";
    // Windows refuses to create over a read-only file, or over a hidden or system one when the new
    // attributes lack those bits. They are cleared first and put back after the copy.
    if (existed) files.SetFileAttributes(full, kFileAttributeNormal);
    Handle h;
    e = files.CreateFile(full, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal, &h);
    if (e) return ToUtf8(full) + ": " + DescribeError(e);
    std::size_t done = 0;
    while (!e && done < bytes.size()) {
      // Writes at most 1 MiB at a time, so 2.5 MiB takes two full chunks and one of 524288 bytes.
      // An empty file skips the loop and is left with length 0.
      std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
      std::uint32_t written = 0;
      e = files.WriteFile(h, bytes.data() + done, chunk, &written);
      done += written;
    }
    // Closed before the error is looked at: the file was opened without sharing, so DeleteFile
    // below needs this handle gone.
    platform->handles().CloseHandle(h);
    if (e) {
      // Half a file would pass for the whole one (a full disk stops the
      // copy part way).
      files.DeleteFile(full);
      return ToUtf8(full) + ": " + DescribeError(e);
    }
    if (existed) files.SetFileAttributes(full, attributes);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "";
}

// Collects the whole file in memory and writes to the host only after the last read succeeded, so
// a failed read leaves an existing host file as it was.
std::string GetFile(const std::string& dir, const std::u16string& windowsPath,
                    const std::string& hostPath) {
  std::string bytes;
  try {
    auto platform = OpenAsTool(dir);
    Files& files = platform->files();
    Handle h;
    WinError e = files.CreateFile(windowsPath, kGenericRead, kFileShareRead, kOpenExisting, 0, &h);
    if (e) return ToUtf8(windowsPath) + ": " + DescribeError(e);
    std::vector<char> buffer(1 << 20);
    while (true) {
      std::uint32_t got = 0;
      e = files.ReadFile(h, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got);
      // A read that succeeds with 0 bytes marks the end of the file. An error leaves the loop the
      // same way and is told apart after the handle is closed.
      if (e || got == 0) break;
      bytes.append(buffer.data(), got);
    }
    platform->handles().CloseHandle(h);
    if (e) return ToUtf8(windowsPath) + ": " + DescribeError(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  if (!WriteHostFileInPlace(hostPath, bytes)) {
    return "cannot write " + hostPath + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace qb::sim
