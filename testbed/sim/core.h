// The shared state of one process's view of a simulated machine: the
// machine folder, the knobs, drive C:, and the process's kernel objects.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "qb/platform.h"
#include "sim.h"
#include "state.h"
#include "text.h"
#include "volume.h"

namespace qb::sim {

class Core;

// A kernel object behind one or more handles.
class KernelObject {
 public:
  enum class Kind { kFile, kVolume, kFind, kPipeRead, kPipeWrite, kProcess, kThread, kEvent, kToken, kMapping, kMutex, kService };
  explicit KernelObject(Kind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A host pipe end; the descriptor closes with the last handle.
class PipeEnd : public KernelObject {
 public:
  PipeEnd(Kind kind, int fd) : KernelObject(kind), fd(fd) {}
  ~PipeEnd() override;
  int fd;
};

// A started child: a real host process.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(Core& core, pid_t pid, std::string tag, std::uint32_t id)
      : KernelObject(Kind::kProcess), core(core), pid(pid), tag(std::move(tag)), id(id) {}
  // Whether the process has ended; reaps it and reads its exit code once.
  bool Ended();
  Core& core;
  pid_t pid;
  std::string tag;
  std::uint32_t id;
  std::mutex mutex;
  bool ended = false;
  std::uint32_t exitCode = kStillActive;
};

// The thread handle of a started child: waits and ends with its process.
class ThreadObject : public KernelObject {
 public:
  explicit ThreadObject(std::shared_ptr<ProcessObject> process)
      : KernelObject(Kind::kThread), process(std::move(process)) {}
  std::shared_ptr<ProcessObject> process;
};

class EventObject : public KernelObject {
 public:
  EventObject(bool manualReset, bool signalled)
      : KernelObject(Kind::kEvent), manualReset(manualReset), signalled(signalled) {}
  bool manualReset;
  bool signalled;  // guarded by Core::signalMutex
};

class TokenObject : public KernelObject {
 public:
  explicit TokenObject(std::uint32_t access) : KernelObject(Kind::kToken), access(access) {}
  std::uint32_t access;
};

// A named mutex of the machine: a lock file in DIR/mutexes, held through
// flock by the owning process, so that a process that dies releases it;
// the file names its owner while it is held, so the next owner can tell
// that the mutex was abandoned.
class MutexObject : public KernelObject {
 public:
  MutexObject(std::string path, int fd) : KernelObject(Kind::kMutex), path(std::move(path)), fd(fd) {}
  ~MutexObject() override;
  std::string path;
  int fd;
  int depth = 0;  // owned this many times by this process; guarded by Core::signalMutex
};

class FileObject;

class Core {
 public:
  Core(const std::string& dir, const ProcessStart& start);
  ~Core();

  MachineFolder folder;
  Knobs knobs;
  Json machine;  // machine.json as read at open
  std::unique_ptr<Volume> volume;

  // The process.
  std::u16string commandLine;
  std::u16string programPath;
  std::string processTag;
  bool asSystem = false;
  bool interactiveWindowStation = true;
  std::u16string serviceName;
  // Set by the service manager (the next start) around its CreateProcess:
  // the child is that service's process.
  std::u16string childServiceName;
  std::u16string Label() const { return programPath; }

  std::u16string CurrentDirectory();
  void SetCurrentDirectory(const std::u16string& path);
  std::vector<std::pair<std::u16string, std::u16string>> Environment();
  void SetEnvironment(std::vector<std::pair<std::u16string, std::u16string>> env);

  // Folders from machine.json.
  std::u16string Folder(const char* name) const;

  // Whether WOW64 redirects this process's view of the file system: a
  // 32-bit program on a 64-bit machine. Every program on such a machine is
  // one, except those in the 64-bit system folder itself (the stand-in of
  // the boot-configuration tool, as the real tool is a 64-bit program) and
  // the machine's own tools.
  bool FileSystemRedirected() const { return fileSystemRedirected_; }
  // ParseWindowsPath, then WOW64's file-system redirection for this
  // process: <windows>\system32 is <windows>\SysWOW64 (apart from the
  // folders WOW64 leaves alone), and <windows>\Sysnative is the 64-bit
  // system32.
  WinError ResolvePath(const std::u16string& path, const std::u16string& cwd,
                       WindowsPath* out) const;

  // Handles.
  Handle Add(std::shared_ptr<KernelObject> object, bool inheritable = false);
  std::shared_ptr<KernelObject> Get(Handle handle);
  template <class T>
  std::shared_ptr<T> GetAs(Handle handle, KernelObject::Kind kind) {
    auto object = Get(handle);
    if (!object || object->kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
  }
  bool Remove(Handle handle);
  std::shared_ptr<FileObject> FileByHandleValue(std::uintptr_t value);

  // Waits: events notify this; process ends are polled.
  std::mutex signalMutex;
  std::condition_variable signalChanged;

  // This process's token in tokens.json: a key of its own (a host process
  // may open the machine more than once, each a process of its own), and
  // whether it changed any privilege there.
  std::string tokenKey;
  std::atomic<bool> tokenWritten{false};

  std::uint32_t processId;
  std::atomic<std::uint32_t> nextProcessId{0};

  // The virtual clock (shared by the machine's processes).
  std::uint32_t TickCount();

 private:
  std::mutex mutex_;
  std::u16string cwd_;
  std::vector<std::pair<std::u16string, std::u16string>> environment_;
  bool fileSystemRedirected_ = false;
  std::map<std::uintptr_t, std::shared_ptr<KernelObject>> handles_;
  std::uintptr_t nextHandle_ = 0x100;
};

// The platform over one Core.
std::unique_ptr<Platform> MakeSimPlatform(std::shared_ptr<Core> core);

// Adapter factories, one per port file.
std::unique_ptr<Handles> MakeSimHandles(Core& core);
std::unique_ptr<Files> MakeSimFiles(Core& core);
std::unique_ptr<Device> MakeSimDevice(Core& core);
std::unique_ptr<Registry> MakeSimRegistry(Core& core);
std::unique_ptr<Processes> MakeSimProcesses(Core& core);
std::unique_ptr<System> MakeSimSystem(Core& core);
std::unique_ptr<Clock> MakeSimClock(Core& core);
std::unique_ptr<Ui> MakeSimUi(Core& core);
std::unique_ptr<Wmi> MakeSimWmi(Core& core);
std::unique_ptr<Resources> MakeSimResources(Core& core);
std::unique_ptr<Services> MakeSimServices(Core& core);

// Knobs <-> machine.json.
Json KnobsToJson(const Knobs& knobs);
bool KnobsFromJson(const Json& json, Knobs* knobs, std::string* error);

// Environment variables that carry a process's identity to a child.
constexpr char kEnvMachine[] = "QB_MACHINE";
constexpr char kEnvCommandLine[] = "QB_SIM_COMMAND_LINE";
constexpr char kEnvCurrentDirectory[] = "QB_SIM_CURRENT_DIRECTORY";
constexpr char kEnvProgramPath[] = "QB_SIM_PROGRAM_PATH";
constexpr char kEnvEnvironment[] = "QB_SIM_ENVIRONMENT";
constexpr char kEnvProcessTag[] = "QB_SIM_PROCESS_TAG";
// "system" for a process of the LocalSystem account; children inherit it.
constexpr char kEnvAccount[] = "QB_SIM_ACCOUNT";
// "service" for a process outside the interactive window station.
constexpr char kEnvWindowStation[] = "QB_SIM_WINDOW_STATION";
// The service the manager started the process for.
constexpr char kEnvService[] = "QB_SIM_SERVICE";

// Whether a host process still runs.
bool HostProcessAlive(std::int64_t pid);
// Drops this process's token from tokens.json (the process ends).
void ForgetToken(Core& core);

// Appends one record to a list in a state file.
void AppendRecord(MachineFolder& folder, const std::string& file, const std::string& list,
                  Json record);

// The registry helpers Files needs for delayed deletions.
void AppendPendingDeletion(Core& core, const std::u16string& path);

}  // namespace qb::sim

namespace qb::sim {

// An open file on C:.
class FileObject : public KernelObject {
 public:
  FileObject(Core& core) : KernelObject(Kind::kFile), core(core) {}
  ~FileObject() override;
  Core& core;
  VolumePath path;
  std::string key;       // upper-case Windows path, for the sharing table
  std::string openId;    // this open's entry in open_files.json
  bool read = false;
  bool write = false;
  std::unique_ptr<VolumeFile> file;
  std::mutex mutex;
  std::uint64_t position = 0;
};

// An open volume device ("\\.\C:").
class VolumeObject : public KernelObject {
 public:
  VolumeObject(std::uint32_t access = 0, bool wholeDisk = false)
      : KernelObject(Kind::kVolume), access(access), wholeDisk(wholeDisk) {}
  std::mutex mutex;
  std::uint64_t position = 0;
  std::uint32_t access;
  // "\\.\PhysicalDriveN": raw reads count from the disk's first sector,
  // not the volume's.
  bool wholeDisk;
};

}  // namespace qb::sim

namespace qb::sim {
// Moves the virtual clock on by `milliseconds`; a sleep is also recorded.
void AdvanceClock(Core& core, std::uint32_t milliseconds, bool recordAsSleep);
// The exit-code file of a process tag.
std::string ExitCodeFile(Core& core, const std::string& tag);
}  // namespace qb::sim
