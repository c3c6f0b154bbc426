// The machine folder on the host: its lock and its JSON state files.
//
// Every state change is written through to the folder at once, under one
// lock file shared by every process of the machine, so a parent and its
// child see the same machine and nothing is lost when a process dies.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "json.h"

namespace qb::sim {

class MachineFolder {
 public:
  // `dir` is the machine folder; it must exist.
  explicit MachineFolder(std::string dir);
  ~MachineFolder();
  MachineFolder(const MachineFolder&) = delete;
  MachineFolder& operator=(const MachineFolder&) = delete;

  const std::string& dir() const { return dir_; }
  std::string PathOf(const std::string& relative) const { return dir_ + "/" + relative; }

  // Runs `fn` holding the machine's lock: a file lock against the machine's
  // other processes and a mutex against this process's other threads. The
  // lock may be taken again by the thread that holds it.
  void Locked(const std::function<void()>& fn);

  // Reads state file `name` (a path below the folder); a missing file reads
  // as null. A file that is not valid JSON throws std::runtime_error naming
  // it; the file is left as it is.
  Json Read(const std::string& name);
  // Replaces state file `name` atomically (write to a temporary, rename).
  void Write(const std::string& name, const Json& value);
  // Read, change, write back, all under the lock.
  void Update(const std::string& name, const std::function<void(Json&)>& change);

 private:
  std::string dir_;
  int lockFd_ = -1;
  std::recursive_mutex mutex_;
  int depth_ = 0;
};

// Whole-file helpers for the host side.
bool ReadHostFile(const std::string& path, std::string* contents);
bool WriteHostFileAtomically(const std::string& path, const std::string& contents);
// Writes into `path` as ordinary tools do: an existing target is opened
// and written, never unlinked or renamed over, so a device such as
// /dev/null takes the bytes as devices do. False with errno on failure.
bool WriteHostFileInPlace(const std::string& path, const std::string& contents);
// Reads a regular file of at most `maxBytes` bytes; anything else (a
// device, a FIFO, a folder) is refused without being read. Empty text, or
// what is wrong.
std::string ReadRegularHostFile(const std::string& path, std::uint64_t maxBytes,
                                std::string* contents);

}  // namespace qb::sim
