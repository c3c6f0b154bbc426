#include "fault.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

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
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return;
    }
  }
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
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
  if (counted && count == seam.killAt) {
    WriteHostFileAtomically(seam.dir + "/" + kFaultHitFile,
                            std::to_string(count) + " " + what + " " + std::to_string(::getpid()) + "\n");
    ::raise(SIGKILL);
  }
  ::close(fd);
}

}  // namespace qb::sim
