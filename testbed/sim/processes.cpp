// Processes, pipes, events and waits of the simulated machine. The
// machine's processes are real host processes: a program on C: is a host
// executable, copied out of the volume and run with the machine's identity
// in its environment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>

#include "core.h"
#include "encryption.h"
#include "text.h"

// Turns the machine's handle, wait and process calls into host ones: children come from
// posix_spawn, mutexes are flock-locked files, and pipes are host pipes. Both classes work on one
// Core, whose handle table gives out shared objects, so an object made by SimProcesses can be
// waited on through SimHandles. A new process is looked up on the volume, copied to a host cache
// and spawned with its identity in environment variables. Its end is noticed when something asks
// ProcessObject::Ended, which reaps the child and keeps its code. Event states, mutex depths and
// waits are guarded by Core's signalMutex, which is taken before a process's own mutex.
extern char** environ;

namespace qb::sim {

// Duplicated handles share one object, so the descriptor closes, and the lock is freed, only when
// the last reference to the object goes.
MutexObject::~MutexObject() {
  // The lock goes with the descriptor; an owner's name stays in the file,
  // so the next owner learns that the mutex was abandoned.
  ::close(fd);
}

namespace {

constexpr std::uint32_t kDefaultPipeSize = 4096;

// Unsigned arithmetic wraps, which the hash relies on. The result becomes a file name for mutexes
// and cached programs, so processes sharing a machine folder must compute it with the same
// constants or they would not meet at the same mutex file.
std::uint64_t Fnv1a(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The Windows exit code of a host process that did not leave its own:
// a plain exit keeps its status; a fatal signal becomes the NTSTATUS a
// crashing Windows program ends with.
std::uint32_t CodeFromStatus(int status) {
  // A host exit status keeps only the low 8 bits: a program ending with 1067 shows up here as 43.
  // That is why Ended prefers the exit file and comes here only without one.
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    switch (WTERMSIG(status)) {
      case SIGSEGV: case SIGBUS: return 0xC0000005;  // access violation
      case SIGILL: return 0xC000001D;                // illegal instruction
      case SIGFPE: return 0xC0000094;                // integer divide by zero
      case SIGABRT: return 3;                        // what abort() exits with
      default: return 0xC000013A;                    // ended from outside
    }
  }
  return 0xFFFFFFFF;
}

// Leaves code untouched and returns false when the file is unreadable, empty or does not start
// with a number, so the caller can fall back to the wait status. Text after the digits is ignored,
// and the value is cut to 32 bits.
bool ReadExitFile(const std::string& path, std::uint32_t* code) {
  std::string text;
  if (!ReadHostFile(path, &text) || text.empty()) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  *code = static_cast<std::uint32_t>(v);
  return true;
}

// The dot must come after the last slash: in C:\a.b\tool the dot belongs to the folder, so the
// name has no extension and FindProgram also tries tool.exe.
bool HasExtension(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"\\/");
  std::size_t dot = path.rfind(u'.');
  return dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
}

// Holds only a reference to the Core, which must outlive it. Waiting is more than a query here: a
// successful wait may take a mutex or use up an event.
class SimHandles : public Handles {
 public:
  explicit SimHandles(Core& core) : core_(core) {}

  WinError CloseHandle(Handle handle) override {
    return core_.Remove(handle) ? kErrorSuccess : kErrorInvalidHandle;
  }

  // Both handles name the same object, not a copy: an event set through one is signalled through
  // the other, and a mutex has one depth for both.
  WinError DuplicateHandle(Handle source, bool inheritable, Handle* duplicate) override {
    auto object = core_.Get(source);
    if (!object) return kErrorInvalidHandle;
    *duplicate = core_.Add(object, inheritable);
    return kErrorSuccess;
  }

  std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) override {
    return WaitForAnyObject({handle}, milliseconds);
  }

  // Returns the index of the first signalled handle in list order; the ones after it are not
  // examined, so their events and mutexes stay as they were. An empty list, an unknown handle or
  // an object that cannot be waited on, such as a pipe, fails the whole call before anything is
  // taken.
  std::uint32_t WaitForAnyObject(const std::vector<Handle>& handles,
                                 std::uint32_t milliseconds) override {
    // Shared references keep the objects alive during the wait, even if another thread closes
    // their handles meanwhile.
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (Handle h : handles) {
      auto object = core_.Get(h);
      if (!object) return kWaitFailed;
      auto kind = object->kind();
      if (kind != KernelObject::Kind::kProcess && kind != KernelObject::Kind::kThread &&
          kind != KernelObject::Kind::kEvent && kind != KernelObject::Kind::kMutex) {
        return kWaitFailed;
      }
      objects.push_back(object);
    }
    if (objects.empty()) return kWaitFailed;
    using Clock = std::chrono::steady_clock;
    const bool limited = milliseconds != kInfinite;
    // Only the real waiting time is scaled. With a scale of 0.1, a limit of 30000 ms lasts 3 real
    // seconds, while the virtual clock below still advances by the full 30000.
    const auto deadline =
        Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(
                           static_cast<double>(milliseconds) * core_.knobs.waitTimeScale * 1000.0));
    std::unique_lock<std::mutex> lock(core_.signalMutex);
    while (true) {
      // The objects are checked before the time, so a limit of 0 still tests each one once, and
      // something signalled just before the deadline is not missed.
      for (std::size_t i = 0; i < objects.size(); ++i) {
        bool abandoned = false;
        if (Signalled(*objects[i], &abandoned)) {
          // The two results are separate ranges: an abandoned mutex at index 2 gives
          // kWaitAbandoned + 2. The caller owns it all the same.
          return (abandoned ? kWaitAbandoned : kWaitObject0) + static_cast<std::uint32_t>(i);
        }
      }
      auto now = Clock::now();
      if (limited && now >= deadline) break;
      // SetEvent, ResetEvent and ReleaseMutex wake this wait through signalChanged, but the end of
      // a child or a lock freed by another process does not. Looking again at least every 2 ms is
      // what finds those.
      auto step = std::chrono::milliseconds(2);
      auto until = limited ? std::min(deadline, now + step) : now + step;
      core_.signalChanged.wait_until(lock, until);
    }
    // The lock is given up before the clock is moved, so AdvanceClock does not run with
    // signalMutex held.
    lock.unlock();
    // The time limit ran out: the virtual clock has moved on by it.
    AdvanceClock(core_, milliseconds, false);
    return kWaitTimeout;
  }

 private:
  // Called with signalMutex held.
  static bool Signalled(KernelObject& object, bool* abandoned) {
    // A true answer has already changed the object where its kind requires it, so call this only
    // when the wait will return with that object.
    switch (object.kind()) {
      case KernelObject::Kind::kMutex:
        return TakeMutex(static_cast<MutexObject&>(object), abandoned);
      case KernelObject::Kind::kProcess:
        return static_cast<ProcessObject&>(object).Ended();
      case KernelObject::Kind::kThread:
        // A thread handle stands for its whole process and is signalled when the process ends.
        return static_cast<ThreadObject&>(object).process->Ended();
      case KernelObject::Kind::kEvent: {
        auto& event = static_cast<EventObject&>(object);
        if (!event.signalled) return false;
        // An auto-reset event lets one wait through: the wait that sees the signal clears it under
        // signalMutex, so no second one can.
        if (!event.manualReset) event.signalled = false;
        return true;
      }
      default:
        return false;
    }
  }

  // A mutex is taken by its owner again at once; otherwise when its lock
  // file's lock is free. A lock file that still names an owner was left by
  // a process that ended owning it.
  static bool TakeMutex(MutexObject& mutex, bool* abandoned) {
    // Each repeated take must be matched by its own ReleaseMutex; the file lock is freed only when
    // the depth is back at 0.
    if (mutex.depth > 0) {
      ++mutex.depth;
      return true;
    }
    // Must not block, because signalMutex is held; the wait loop tries again instead.
    if (::flock(mutex.fd, LOCK_EX | LOCK_NB) != 0) return false;
    // The old owner has to be read before the file is truncated and this process's id is written.
    // ReleaseMutex empties the file, so any content found here means the owner ended without
    // releasing.
    char owner[32] = {};
    *abandoned = ::pread(mutex.fd, owner, sizeof owner - 1, 0) > 0;
    const std::string self = std::to_string(::getpid());
    ::ftruncate(mutex.fd, 0);
    ::pwrite(mutex.fd, self.data(), self.size(), 0);
    mutex.depth = 1;
    return true;
  }

  Core& core_;
};

// Starts and ends processes and makes the objects that SimHandles waits on. Like SimHandles, it
// borrows the Core.
class SimProcesses : public Processes {
 public:
  explicit SimProcesses(Core& core) : core_(core) {}

  WinError CreateProcess(const std::u16string& applicationName, const std::u16string& commandLine,
                         bool inheritHandles, std::uint32_t, const std::u16string& currentDirectory,
                         const StartupInfo& startup, ProcessInformation* information) override {
    // Every check that can fail on the Windows side comes before the spawn, and information is
    // filled only on success, so a failed call leaves no child and no handles.
    std::u16string program;
    WinError e = FindProgram(applicationName, commandLine, &program);
    if (e) return e;

    WindowsPath programPath;
    e = ParseWindowsPath(program, core_.CurrentDirectory(), &programPath);
    if (e) return e;
    std::string bytes;
    e = ReadProgram(programPath.components, &bytes);
    if (e) return e;
    if (!IsProgram(bytes)) return kErrorBadExeFormat;

    std::u16string cwd = core_.CurrentDirectory();
    // An empty directory means the child starts in this process's current one. Whatever is wrong
    // with a given directory, the answer is kErrorDirectory.
    if (!currentDirectory.empty()) {
      WindowsPath dir;
      e = ParseWindowsPath(currentDirectory, cwd, &dir);
      if (e || dir.drive != u'C') return kErrorDirectory;
      if (!dir.components.empty()) {
        VolumeEntry entry;
        if (core_.volume->Lookup(dir.components, &entry) ||
            !(entry.attributes & kFileAttributeDirectory)) {
          return kErrorDirectory;
        }
      }
      cwd = dir.ToString();
    }

    std::string hostProgram;
    e = CacheExecutable(bytes, &hostProgram);
    if (e) return e;

    // The counter tells apart the children of one host process, the pid those of different ones.
    static std::atomic<unsigned> counter{0};
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    // Host pids come round again, so a file with this tag may remain from an earlier process. It
    // is removed before the spawn, or Ended could take the old code for the new child's.
    std::string exitFile = ExitCodeFile(core_, tag);
    ::unlink(exitFile.c_str());

    // The child's environment: the host's, with the machine's identity.
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
      std::string entry = *p;
      // Entries with these prefixes are not passed on from the host environment; the child's
      // identity comes from the entries pushed below.
      if (entry.rfind("QB_MACHINE=", 0) == 0 || entry.rfind("QB_SIM_", 0) == 0) continue;
      env.push_back(entry);
    }
    // The Windows variables travel as one JSON text in a single host variable, so they do not mix
    // with the host's own.
    Json windowsEnv = Json::Object();
    for (const auto& [name, value] : core_.Environment()) windowsEnv.set(ToUtf8(name), ToUtf8(value));
    std::string windowsEnvText = windowsEnv.dump();
    while (!windowsEnvText.empty() && windowsEnvText.back() == '\n') windowsEnvText.pop_back();
    env.push_back(std::string(kEnvMachine) + "=" + core_.folder.dir());
    env.push_back(std::string(kEnvCommandLine) + "=" + ToUtf8(commandLine));
    env.push_back(std::string(kEnvCurrentDirectory) + "=" + ToUtf8(cwd));
    env.push_back(std::string(kEnvProgramPath) + "=" + ToUtf8(programPath.ToString()));
    env.push_back(std::string(kEnvEnvironment) + "=" + windowsEnvText);
    env.push_back(std::string(kEnvProcessTag) + "=" + tag);
    // A child runs with its parent's token and in its window station.
    if (core_.asSystem) env.push_back(std::string(kEnvAccount) + "=system");
    if (!core_.interactiveWindowStation) env.push_back(std::string(kEnvWindowStation) + "=service");
    if (!core_.childServiceName.empty()) {
      env.push_back(std::string(kEnvService) + "=" + ToUtf8(core_.childServiceName));
    }
    // These pointers lead into the strings of env, so env must not grow or change from here until
    // the spawn is done. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int devNull = -1;
    // Without this flag the child keeps the host's standard streams. With it, a stream that is not
    // a usable pipe handle goes to /dev/null: if only standardOutput is a pipe, 1 gets the pipe
    // and 0 and 2 get /dev/null.
    if (startup.flags & kStartfUseStdHandles) {
      Handle standard[3] = {startup.standardInput, startup.standardOutput, startup.standardError};
      for (int target = 0; target < 3; ++target) {
        int fd = inheritHandles ? PipeFd(standard[target]) : -1;
        if (fd < 0) {
          if (devNull < 0) devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          fd = devNull;
        }
        // The duplicate made in the child does not close on exec, while the pipe descriptors
        // themselves do. So the child holds just the ends it was given, and a reader sees the pipe
        // break once the writers are gone.
        posix_spawn_file_actions_adddup2(&actions, fd, target);
      }
    }
    std::string argv0 = ToUtf8(programPath.ToString());
    // The host argument list carries only the program's path. The command line goes through the
    // environment unsplit, so its quotes and blanks arrive unchanged.
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    int rc = 0;
    // Waits at most about half a second in all: 50 attempts, 10 ms apart.
    for (int attempt = 0; attempt < 50; ++attempt) {
      rc = ::posix_spawn(&pid, hostProgram.c_str(), &actions, nullptr, argv, envp.data());
      // Another thread may still hold the fresh copy open for writing in a
      // child that has not reached exec yet.
      if (rc != ETXTBSY) break;
      ::usleep(10000);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (devNull >= 0) ::close(devNull);
    // posix_spawn returns its error number directly, so errno is not consulted.
    if (rc != 0) return rc == ENOEXEC ? kErrorBadExeFormat : kErrorAccessDenied;

    // Keeps ids multiples of 4, as on Windows: host pid 1234 gives process id 4936 and thread id
    // 4940.
    std::uint32_t id = (static_cast<std::uint32_t>(pid) * 4) & 0xFFFFFFFC;
    auto process = std::make_shared<ProcessObject>(core_, pid, tag, id);
    ProcessInformation info;
    // The caller receives two handles and has to close both. The thread object holds the process
    // object, so either handle keeps it alive.
    info.process = core_.Add(process);
    info.thread = core_.Add(std::make_shared<ThreadObject>(process));
    info.processId = id;
    info.threadId = id + 4;
    *information = info;
    return kErrorSuccess;
  }

  WinError GetExitCodeProcess(Handle handle, std::uint32_t* exitCode) override {
    auto process = core_.GetAs<ProcessObject>(handle, KernelObject::Kind::kProcess);
    if (!process) return kErrorInvalidHandle;
    std::lock_guard<std::mutex> lock(core_.signalMutex);
    *exitCode = process->Ended() ? process->exitCode : kStillActive;
    return kErrorSuccess;
  }

  WinError TerminateProcess(Handle handle, std::uint32_t exitCode) override {
    auto process = core_.GetAs<ProcessObject>(handle, KernelObject::Kind::kProcess);
    if (!process) return kErrorInvalidHandle;
    std::lock_guard<std::mutex> lock(core_.signalMutex);
    // Must come before the kill: once a child is reaped, its pid may belong to another host
    // process. Waits and exit-code queries also need signalMutex, so none of them can reap it
    // between this check and the signal.
    if (process->Ended()) return kErrorAccessDenied;
    ::kill(process->pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this blocks only until the host has ended the child. Reaping it
    // here leaves no zombie.
    while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::unlink(ExitCodeFile(core_, process->tag).c_str());
    // Ended locks this mutex itself, so it can be taken only after that call has returned. Setting
    // ended keeps later calls from waiting for the pid again, and the caller's exit code stands in
    // place of one the child may have left.
    std::lock_guard<std::mutex> guard(process->mutex);
    process->ended = true;
    process->exitCode = exitCode;
    return kErrorSuccess;
  }

  // A size of 0 asks for 4096 bytes and smaller requests are raised to that. Linux rounds up
  // further: 10000 becomes 16384 with 4 KB pages.
  WinError CreatePipe(Handle* readEnd, Handle* writeEnd, bool inheritable,
                      std::uint32_t size) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kErrorTooManyOpenFiles;
    // Windows' anonymous pipes hold about a page by default; a child that
    // writes more than that blocks until someone reads.
    std::uint32_t bytes = size ? size : kDefaultPipeSize;
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(bytes < 4096 ? 4096 : bytes));
    *readEnd = core_.Add(std::make_shared<PipeEnd>(KernelObject::Kind::kPipeRead, fds[0]), inheritable);
    *writeEnd = core_.Add(std::make_shared<PipeEnd>(KernelObject::Kind::kPipeWrite, fds[1]), inheritable);
    return kErrorSuccess;
  }

  WinError PeekNamedPipe(Handle readEnd, std::uint32_t* bytesAvailable) override {
    auto pipe = core_.GetAs<PipeEnd>(readEnd, KernelObject::Kind::kPipeRead);
    if (!pipe) return kErrorInvalidHandle;
    int available = 0;
    if (::ioctl(pipe->fd, FIONREAD, &available) != 0) return kErrorBrokenPipe;
    // A pipe whose writers are gone counts as broken only once it is empty, so output left by an
    // ended child can still be read.
    if (available == 0) {
      pollfd p{pipe->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
        // The count is taken again because a writer may have written and closed between the first
        // count and the poll. Without it, those last bytes would be reported as a broken pipe.
        if (::ioctl(pipe->fd, FIONREAD, &available) == 0 && available == 0) return kErrorBrokenPipe;
      }
    }
    *bytesAvailable = static_cast<std::uint32_t>(available);
    return kErrorSuccess;
  }

  WinError CreateEvent(bool manualReset, bool initiallySignalled, Handle* event) override {
    *event = core_.Add(std::make_shared<EventObject>(manualReset, initiallySignalled));
    return kErrorSuccess;
  }

  WinError SetEvent(Handle handle) override { return Signal(handle, true); }
  WinError ResetEvent(Handle handle) override { return Signal(handle, false); }

  // The mutex is a file in the machine's folder, so separate processes that use the same name meet
  // at the same lock. Creating it does not take it; a wait does.
  WinError CreateMutex(const std::u16string& name, Handle* mutex, bool* alreadyExisted) override {
    // A kernel object's name holds no backslash beyond its namespace
    // prefix (Global or Local).
    std::u16string plain = name;
    // The prefixes are dropped, not told apart: Global\X, Local\X and X are the same mutex.
    for (const char16_t* prefix : {u"Global\\", u"Local\\"}) {
      const std::u16string p = prefix;
      if (plain.compare(0, p.size(), p) == 0) plain = plain.substr(p.size());
    }
    if (plain.empty() || plain.find(u'\\') != std::u16string::npos) return kErrorInvalidName;
    const std::string folder = core_.folder.PathOf("mutexes");
    ::mkdir(folder.c_str(), 0777);
    char file[32];
    std::snprintf(file, sizeof file, "/%016llx", static_cast<unsigned long long>(Fnv1a(ToUtf8(plain))));
    const std::string path = folder + file;
    struct stat st;
    // Has to be asked before the open, which creates the file.
    const bool existed = ::stat(path.c_str(), &st) == 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return kErrorAccessDenied;
    *mutex = core_.Add(std::make_shared<MutexObject>(path, fd));
    *alreadyExisted = existed;
    return kErrorSuccess;
  }

  WinError ReleaseMutex(Handle handle) override {
    auto mutex = core_.GetAs<MutexObject>(handle, KernelObject::Kind::kMutex);
    if (!mutex) return kErrorInvalidHandle;
    {
      std::lock_guard<std::mutex> lock(core_.signalMutex);
      // Only a mutex taken through this object can be released; the depth counts this process's
      // takes, not those of others.
      if (mutex->depth == 0) return kErrorNotOwner;
      // The owner's name is erased while the lock is still held. In the other order, a new owner
      // could read the old name and report an abandoned mutex, or lose its own name to the
      // truncation.
      if (--mutex->depth == 0) {
        ::ftruncate(mutex->fd, 0);
        ::flock(mutex->fd, LOCK_UN);
      }
    }
    core_.signalChanged.notify_all();
    return kErrorSuccess;
  }

  WinError GetModuleFileName(std::u16string* path) override {
    *path = core_.programPath;
    return kErrorSuccess;
  }

  std::uint32_t GetCurrentProcessId() override { return core_.processId; }

  // Applies CreateProcess's format test without starting anything. It also does none of the
  // search: the path must name the file itself, and no .exe is added.
  WinError CheckProgramImage(const std::u16string& path) override {
    WindowsPath programPath;
    WinError e = ParseWindowsPath(path, core_.CurrentDirectory(), &programPath);
    if (e) return e;
    std::string bytes;
    e = ReadProgram(programPath.components, &bytes);
    if (e) return e;
    return IsProgram(bytes) ? kErrorSuccess : kErrorBadExeFormat;
  }

 private:
  // The state changes under the lock that waits hold while they check, so a wait cannot miss a
  // change between its check and its sleep.
  WinError Signal(Handle handle, bool state) {
    auto event = core_.GetAs<EventObject>(handle, KernelObject::Kind::kEvent);
    if (!event) return kErrorInvalidHandle;
    {
      std::lock_guard<std::mutex> lock(core_.signalMutex);
      event->signalled = state;
    }
    core_.signalChanged.notify_all();
    return kErrorSuccess;
  }

  // The descriptor still belongs to the pipe object, so the handle must stay open until the spawn
  // has used it. Returns -1 for an unknown handle or anything but a pipe.
  int PipeFd(Handle handle) {
    auto object = core_.Get(handle);
    if (!object) return -1;
    if (object->kind() == KernelObject::Kind::kPipeRead ||
        object->kind() == KernelObject::Kind::kPipeWrite) {
      return std::static_pointer_cast<PipeEnd>(object)->fd;
    }
    return -1;
  }

  // Whether a file of that Windows path exists on C: (not a folder).
  bool IsFile(const std::u16string& path) {
    WindowsPath p;
    if (core_.ResolvePath(path, core_.CurrentDirectory(), &p) || p.drive != u'C' ||
        p.components.empty()) {
      return false;
    }
    VolumeEntry entry;
    return core_.volume->Lookup(p.components, &entry) == kErrorSuccess &&
           !(entry.attributes & kFileAttributeDirectory);
  }

  // CreateProcess's search for the program.
  WinError FindProgram(const std::u16string& applicationName, const std::u16string& commandLine,
                       std::u16string* program) {
    // A given application name is taken literally: no search through folders and no .exe added.
    if (!applicationName.empty()) {
      WindowsPath p;
      WinError e = core_.ResolvePath(applicationName, core_.CurrentDirectory(), &p);
      if (e) return e;
      if (p.drive != u'C') return kErrorPathNotFound;
      VolumeEntry entry;
      e = core_.volume->Lookup(p.components, &entry);
      if (e) return e;
      if (entry.attributes & kFileAttributeDirectory) return kErrorAccessDenied;
      *program = p.ToString();
      return kErrorSuccess;
    }
    std::vector<std::u16string> candidates;
    std::u16string line = commandLine;
    std::size_t start = 0;
    while (start < line.size() && (line[start] == u' ' || line[start] == u'\t')) ++start;
    if (start < line.size() && line[start] == u'"') {
      // A missing closing quote makes the rest of the line the name.
      std::size_t close = line.find(u'"', start + 1);
      candidates.push_back(line.substr(start + 1, close == std::u16string::npos
                                                      ? std::u16string::npos
                                                      : close - start - 1));
    } else {
      // Unquoted: each blank may end the name; the shortest existing one wins.
      for (std::size_t i = start; i <= line.size(); ++i) {
        // For C:\My Tools\run.exe -q the candidates are C:\My, then C:\My Tools\run.exe, then the
        // whole line. A file C:\My or C:\My.exe would therefore be started first.
        if (i == line.size() || line[i] == u' ' || line[i] == u'\t') {
          if (i > start) candidates.push_back(line.substr(start, i - start));
        }
      }
    }
    if (candidates.empty()) return kErrorPathNotFound;
    bool anyFolder = false;
    for (const auto& candidate : candidates) {
      std::vector<std::u16string> names{candidate};
      if (!HasExtension(candidate)) names.push_back(candidate + u".exe");
      for (const auto& name : names) {
        std::vector<std::u16string> places;
        // A name with a folder or drive is tried only where it points. A bare name is looked for
        // in this program's folder, the current folder, the system folder and the Windows folder,
        // in that order.
        if (name.find_first_of(u"\\/:") != std::u16string::npos) {
          places.push_back(name);
          anyFolder = true;
        } else {
          std::u16string own = core_.programPath.substr(0, core_.programPath.find_last_of(u'\\'));
          for (const auto& dir : {own, core_.CurrentDirectory(), core_.Folder("system"),
                                  core_.Folder("windows")}) {
            if (!dir.empty()) places.push_back(dir + (dir.back() == u'\\' ? u"" : u"\\") + name);
          }
        }
        for (const auto& place : places) {
          WindowsPath real;
          if (IsFile(place) &&
              core_.ResolvePath(place, core_.CurrentDirectory(), &real) == kErrorSuccess) {
            // The file that is there, after WOW64's redirection.
            *program = real.ToString();
            return kErrorSuccess;
          }
        }
      }
    }
    // Windows tells a missing folder on the way from a missing file.
    if (anyFolder) {
      WindowsPath p;
      // Looks at the parent folder of the last candidate, which for an unquoted line is the
      // longest. If C:\None does not exist, C:\None\a.exe gives kErrorPathNotFound; C:\a.exe has
      // only the root above it and gives kErrorFileNotFound.
      if (core_.ResolvePath(candidates.back(), core_.CurrentDirectory(), &p) == kErrorSuccess &&
          p.components.size() > 1) {
        VolumeEntry entry;
        VolumePath parent(p.components.begin(), p.components.end() - 1);
        if (core_.volume->Lookup(parent, &entry) != kErrorSuccess) return kErrorPathNotFound;
      }
    }
    return kErrorFileNotFound;
  }

  // The machine's programs are the host build's: it starts only those, as
  // Windows starts only its own executable format.
  static bool IsProgram(const std::string& bytes) {
    // Accepts ELF files and scripts starting with #!, both at least 4 bytes long. The first
    // literal is split because the E would otherwise be read as another hex digit of \x7f.
    return bytes.size() >= 4 && (bytes.compare(0, 4, "\x7f" "ELF") == 0 || bytes.compare(0, 2, "#!") == 0);
  }

  WinError ReadProgram(const VolumePath& path, std::string* bytes) {
    std::unique_ptr<VolumeFile> file;
    WinError e = OpenPlainFile(core_, path, false, &file);
    if (e) return e;
    std::uint64_t size = 0;
    e = file->GetSize(&size);
    if (e) return e;
    std::string data(static_cast<std::size_t>(size), '\0');
    std::uint64_t done = 0;
    // Read takes a 32-bit length, so large files go in pieces of at most 16 MB: 40 MB takes three
    // full reads. A read of nothing ends the loop early, and the resize below trims the text to
    // what really arrived.
    while (done < size) {
      std::uint32_t got = 0;
      e = file->Read(done, data.data() + done,
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(size - done, 1u << 24)), &got);
      if (e) return e;
      if (got == 0) break;
      done += got;
    }
    data.resize(static_cast<std::size_t>(done));
    *bytes = std::move(data);
    return kErrorSuccess;
  }

  // A host copy of the program's bytes, shared by content.
  WinError CacheExecutable(const std::string& bytes, std::string* hostPath) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv1a(bytes)));
    std::string dir = core_.folder.PathOf("exe-cache");
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    struct stat st;
    // The size is compared as well, so a file of another length under this name is not used but
    // replaced below.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == bytes.size()) {
      *hostPath = path;
      return kErrorSuccess;
    }
    // The copy is written under a name of its own, from the pid and the address of the caller's
    // string, so that processes and threads caching the same program do not write into each
    // other's file.
    std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                       std::to_string(reinterpret_cast<std::uintptr_t>(&bytes));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return kErrorAccessDenied;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // One write may take only part of the bytes, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return kErrorDiskFull;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The rename puts the finished file in place in one step; others find either a complete
    // program at path or none of this copy.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return kErrorAccessDenied;
    }
    *hostPath = path;
    return kErrorSuccess;
  }

  Core& core_;
};

}  // namespace

// The path depends only on the machine folder and the tag. The child gets both in its environment,
// so it can work out the same path as its parent.
std::string ExitCodeFile(Core& core, const std::string& tag) {
  std::string dir = core.folder.PathOf("procs");
  ::mkdir(dir.c_str(), 0755);
  return dir + "/" + tag + ".exit";
}

// Never blocks. A child can be reaped only once, so the first call that finds it ended stores the
// code and later calls answer from that.
bool ProcessObject::Ended() {
  std::lock_guard<std::mutex> guard(mutex);
  if (ended) return true;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return false;
  // An interrupted call says nothing about the child, so it counts as still running until the next
  // query.
  if (r < 0 && errno == EINTR) return false;
  std::uint32_t code = 0xFFFFFFFF;
  std::string file = ExitCodeFile(core, tag);
  // The file is read only after the child is known to have ended, so it is not caught half
  // written. If the wait itself failed, there is no status to decode, and without a file the code
  // is 0xFFFFFFFF.
  if (!ReadExitFile(file, &code)) {
    code = r == pid ? CodeFromStatus(status) : 0xFFFFFFFF;
  }
  ::unlink(file.c_str());
  ended = true;
  exitCode = code;
  return true;
}

// The classes are private to this source file; callers own what these two functions return and
// must destroy it before the Core.
std::unique_ptr<Handles> MakeSimHandles(Core& core) { return std::make_unique<SimHandles>(core); }
std::unique_ptr<Processes> MakeSimProcesses(Core& core) {
  return std::make_unique<SimProcesses>(core);
}

}  // namespace qb::sim
