/*
 * Starts a program with fork and exec and owns the child until it is reaped. The shared state is
 * pid_: while it is set there is a child to wait for, and -1 turns Running and Kill into no-ops.
 * Both of them reap through Reaped, which records the exit code.
 */
#include "testbed/qemu/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace qb::bootharness {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

ChildProcess ChildProcess::Start(const std::vector<std::string>& argv,
                                 const std::filesystem::path& log) {
  if (argv.empty()) {
    throw std::invalid_argument("ChildProcess::Start: no program");
  }
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const std::string log_path = log.string();
  int error_pipe[2];
  // The pipe reports whether exec worked. Close-on-exec shuts the child's write end when exec
  // succeeds, so the parent reads 0 bytes; on a failure the child writes its errno first.
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(error_pipe[0]);
    close(error_pipe[1]);
    throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    // Linux ties this signal to the thread that forked, so Start must be called from a thread that
    // outlives the child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);  // the parent died before the death signal was armed
    }
    int in = open("/dev/null", O_RDONLY);
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      int e = errno;
      (void)!write(error_pipe[1], &e, sizeof e);
      _exit(127);
    }
    execvp(args[0], args.data());
    int e = errno;
    (void)!write(error_pipe[1], &e, sizeof e);
    _exit(127);
  }
  // Without this close the parent would hold a write end itself, and the read below would never
  // see the end of the pipe.
  close(error_pipe[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(error_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(error_pipe[0]);
  ChildProcess child(pid);
  if (got > 0) {
    // The child is already on its way to _exit; this reaps it, and the destructor would kill it if
    // it took longer.
    child.WaitUntil(Clock::now() + std::chrono::seconds(5));
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(child_errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), exit_code_(other.exit_code_), killed_(other.killed_) {
  // The source must forget the pid, or its destructor would kill the child that now belongs to
  // this object.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far has to end first, since overwriting pid_ would leave nobody to reap
    // it.
    Kill();
    pid_ = other.pid_;
    exit_code_ = other.exit_code_;
    killed_ = other.killed_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Reaped(int wait_status) {
  // Once reaped, the pid may be given to an unrelated process, so it must not be signalled again.
  pid_ = -1;
  if (WIFEXITED(wait_status)) {
    exit_code_ = WEXITSTATUS(wait_status);
  }
}

bool ChildProcess::Running() {
  if (pid_ < 0) {
    return false;
  }
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    Reaped(status);
    return false;
  }
  return true;
}

bool ChildProcess::WaitUntil(Clock::time_point deadline) {
  while (Running()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void ChildProcess::Kill() {
  if (pid_ < 0) {
    return;
  }
  kill(pid_, SIGKILL);
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  // A child that exited just before the signal still reports a normal exit; it keeps its exit code
  // and does not count as killed.
  killed_ = !WIFEXITED(status);
  Reaped(status);
}

std::optional<int> RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& log,
                              std::chrono::milliseconds time_limit) {
  ChildProcess child = ChildProcess::Start(argv, log);
  if (!child.WaitUntil(ChildProcess::Clock::now() + time_limit)) {
    child.Kill();
  }
  return child.exit_code();
}

}  // namespace qb::bootharness
