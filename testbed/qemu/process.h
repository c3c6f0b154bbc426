#pragma once

// A child process of a test, with a time limit. Test-tree code: it uses
// POSIX directly.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qb::bootharness {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] (looked up in PATH) with stdin from /dev/null and stdout
  // and stderr appended to `log`. The child is killed if this process dies
  // first, so a crashed test leaves no child behind. Throws
  // std::runtime_error when the program cannot be started.
  static ChildProcess Start(const std::vector<std::string>& argv, const std::filesystem::path& log);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  // True while the child runs; reaps it once it has ended.
  bool Running();
  // Waits until the child ends or the deadline passes; true when it ended.
  bool WaitUntil(Clock::time_point deadline);
  // Ends the child with SIGKILL and reaps it; nothing when it has ended.
  void Kill();

  // The exit code once the child has exited by itself; empty while it runs
  // and after it was killed by a signal.
  std::optional<int> exit_code() const { return exit_code_; }
  bool killed() const { return killed_; }
  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void Reaped(int wait_status);

  pid_t pid_ = -1;  // -1 once reaped
  std::optional<int> exit_code_;
  bool killed_ = false;
};

// Runs a program to its end, killing it at the time limit. Returns its exit
// code; empty when it was killed or ended by a signal.
std::optional<int> RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& log,
                              std::chrono::milliseconds time_limit);

}  // namespace qb::bootharness
