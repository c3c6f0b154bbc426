/*
 * Two independent seams, each of which reads its settings once, on first use, and keeps them for
 * the life of the process. FaultPoint shares its count between processes through a file, and an
 * exclusive lock on that file spans the read, the increment and the kill. FailPoint keeps its
 * counts in memory, behind a mutex for the threads of one process.
 */
#include "fault.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core.h"
#include "state.h"

namespace qb::sim {

namespace {

struct Seam {
  bool armed = false;
  unsigned long killAt = 0;
  std::string dir;
};

const Seam& TheSeam() {
  static const Seam seam = [] {
    Seam s;
    const char* at = std::getenv(kEnvKillAt);
    const char* dir = std::getenv(kEnvMachine);
    if (!at || !*at || !dir || !*dir) return s;
    char* end = nullptr;
    s.killAt = std::strtoul(at, &end, 10);
    // The whole value must parse: "12x" leaves the seam unarmed instead of killing at point 12.
    if (*end != '\0') return s;
    s.armed = true;
    s.dir = dir;
    return s;
  }();
  return seam;
}

}  // namespace

void FaultPoint(const char* what) {
  const Seam& seam = TheSeam();
  if (!seam.armed) return;
  // A lock of its own: the point may come while this process holds the
  // machine's lock through another descriptor.
  const std::string path = seam.dir + "/" + kFaultPointsFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A signal can interrupt the wait, so EINTR retries; on another error the point passes
  // uncounted.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return;
    }
  }
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  // A newly created file reads as zero bytes, so the first point gets number 1.
  const unsigned long count = (got > 0 ? std::strtoul(text, nullptr, 10) : 0) + 1;
  const std::string next = std::to_string(count) + "\n";
  const bool counted = ::ftruncate(fd, 0) == 0 &&
                       ::pwrite(fd, next.data(), next.size(), 0) == static_cast<ssize_t>(next.size());
  if (counted && seam.killAt == 0) {
    const std::string line = std::to_string(count) + " " + what + "\n";
    const int trace = ::open((seam.dir + "/" + kFaultTraceFile).c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (trace >= 0) {
      if (::write(trace, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        // A trace line short is a trace line lost; the count stands.
      }
      ::close(trace);
    }
  }
  // The new count is already stored, so a later process continues at killAt + 1 and is not killed.
  // The note comes first because nothing runs after SIGKILL; the kernel then closes fd, which
  // drops the lock.
  if (counted && count == seam.killAt) {
    WriteHostFileAtomically(seam.dir + "/" + kFaultHitFile,
                            std::to_string(count) + " " + what + " " + std::to_string(::getpid()) + "\n");
    ::raise(SIGKILL);
  }
  ::close(fd);
}

bool FailPoint(const std::string& point) {
  struct Listed {
    std::string point;
    unsigned long at = 1;
  };
  static const std::vector<Listed> listed = [] {
    std::vector<Listed> points;
    const char* dir = std::getenv(kEnvMachine);
    if (!dir || !*dir) return points;
    std::ifstream in(std::string(dir) + "/" + kFailPointsFile);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      Listed entry{line, 1};
      // "registry set A #3" splits into "registry set A" and 3. Without digits alone after the
      // last " #", the whole line stays the name, with at = 1.
      const std::size_t mark = line.rfind(" #");
      if (mark != std::string::npos && mark + 2 < line.size() &&
          line.find_first_not_of("0123456789", mark + 2) == std::string::npos) {
        entry.point = line.substr(0, mark);
        entry.at = std::strtoul(line.c_str() + mark + 2, nullptr, 10);
      }
      points.push_back(entry);
    }
    return points;
  }();
  if (listed.empty()) return false;
  static std::mutex mutex;
  static std::map<std::string, unsigned long> reached;
  std::lock_guard<std::mutex> guard(mutex);
  // A new key starts at 0, so the first call counts as 1 and an entry with "#0" never matches.
  // Listing a point with both #1 and #3 fails its first and third calls.
  const unsigned long count = ++reached[point];
  for (const Listed& entry : listed) {
    if (entry.point == point && entry.at == count) return true;
  }
  return false;
}

}  // namespace qb::sim
