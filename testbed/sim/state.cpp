/*
 * Reads and writes host files and keeps a machine folder's JSON files consistent between threads
 * and processes. The free functions do the raw I/O and report failure by return value, while the
 * MachineFolder methods throw std::runtime_error. Read, Write and Update all go through Locked,
 * which takes a mutex for the threads of this process and then a flock on the folder's lock file
 * for other processes. Locked may be nested, so a caller can group several reads and writes into
 * one step.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qb::sim {

namespace {

// Writes all of `contents` to `fd`, going on after an interrupted call;
// false with errno set on the first failed write.
bool WriteAll(int fd, const std::string& contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    // A write may take only part of the data: if 65536 of 100000 bytes go out, the next call
    // starts at offset 65536 with 34464 left.
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Leaves `contents` untouched on failure, since the data is collected locally and moved out only
// after end of file.
bool ReadHostFile(const std::string& path, std::string* contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  *contents = std::move(data);
  return true;
}

bool WriteHostFileAtomically(const std::string& path, const std::string& contents) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep concurrent writers off each other's temporary file. It
  // lies beside the target because rename cannot cross file systems.
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!WriteAll(fd, contents)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename comes last, so a reader opening `path` finds either the old contents or the
  // complete new ones.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool WriteHostFileInPlace(const std::string& path, const std::string& contents) {
  // O_TRUNC leaves a device or a FIFO as it is; a regular file is emptied
  // and rewritten, as cp does it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!WriteAll(fd, contents)) {
    // close may overwrite errno, and the caller needs the reason the write failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  return ::close(fd) == 0;
}

std::string ReadRegularHostFile(const std::string& path, std::uint64_t maxBytes,
                                std::string* contents) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path + ": " + std::strerror(errno);
  struct stat st;
  // Checking the open descriptor, not the path, ensures that the file examined is the one read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return path + " is not a regular file";
  }
  // A file of exactly `maxBytes` is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return path + " is larger than " + std::to_string(maxBytes) + " bytes";
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::strerror(errno);
      ::close(fd);
      return "cannot read " + path + ": " + error;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is as unbounded as a device.
    if (data.size() > maxBytes) {
      ::close(fd);
      return path + " is larger than " + std::to_string(maxBytes) + " bytes";
    }
  }
  ::close(fd);
  *contents = std::move(data);
  return "";
}

MachineFolder::MachineFolder(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  lockFd_ = ::open(PathOf(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) {
    throw std::runtime_error("machine folder " + dir_ + ": cannot open its lock file: " +
                             std::strerror(errno));
  }
}

MachineFolder::~MachineFolder() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

void MachineFolder::Locked(const std::function<void()>& fn) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Only the outermost call takes the flock. The mutex protects `depth_` and also holds off other
  // threads, which share this descriptor and so would not be blocked by flock.
  if (depth_ == 0) {
    while (::flock(lockFd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        throw std::runtime_error("machine folder " + dir_ + ": cannot lock: " +
                                 std::strerror(errno));
      }
    }
  }
  ++depth_;
  // Unlocks even when `fn` throws. Within Update the depth goes 1, 2 (Read), 1, 2 (Write), 1, 0,
  // and only the step to 0 unlocks; an earlier unlock would let another process in between reading
  // and writing.
  struct Release {
    MachineFolder* self;
    ~Release() {
      if (--self->depth_ == 0) ::flock(self->lockFd_, LOCK_UN);
    }
  } release{this};
  fn();
}

Json MachineFolder::Read(const std::string& name) {
  Json value;
  Locked([&] {
    std::string text;
    // An unreadable file, such as one not yet created, yields a default Json, so `change`
    // callbacks must cope with that.
    if (!ReadHostFile(PathOf(name), &text)) return;
    std::string error;
    if (!Json::Parse(text, &value, &error)) {
      throw std::runtime_error("machine folder " + dir_ + ": " + name + " is not valid JSON (" +
                               error + ")");
    }
  });
  return value;
}

void MachineFolder::Write(const std::string& name, const Json& value) {
  Locked([&] {
    std::string path = PathOf(name);
    std::size_t slash = path.rfind('/');
    // Creates one folder level at most; the result is ignored because the folder usually exists,
    // and a missing one makes the write below fail.
    if (slash != std::string::npos) ::mkdir(path.substr(0, slash).c_str(), 0755);
    if (!WriteHostFileAtomically(path, value.dump())) {
      throw std::runtime_error("machine folder " + dir_ + ": cannot write " + name + ": " +
                               std::strerror(errno));
    }
  });
}

// If `change` throws, Write is not reached and the file keeps its old contents.
void MachineFolder::Update(const std::string& name, const std::function<void(Json&)>& change) {
  Locked([&] {
    Json value = Read(name);
    change(value);
    Write(name, value);
  });
}

}  // namespace qb::sim
