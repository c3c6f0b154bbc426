/*
 * Talks to QEMU's monitor over a unix stream socket, blocking the caller for each exchange.
 * Connect retries until the socket accepts, then reads the greeting and negotiates capabilities,
 * because QMP takes no other command before that. Execute writes one line through Send and takes
 * the next non-event line from AnswerTo as its answer, so one exchange must finish before the next
 * begins. Bytes received beyond a line stay in buffer_ for the following call, and an fd_ of -1
 * means not connected.
 */
#include "testbed/qemu/qmp.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace qb::bootharness {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

}  // namespace

QmpClient::~QmpClient() {
  if (fd_ >= 0) {
    close(fd_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

void QmpClient::Connect(const std::function<bool()>& alive, std::chrono::milliseconds timeout) {
  if (fd_ >= 0) {
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_.string();
  // An equal size is refused too: the copy below also needs room for the terminating zero.
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("monitor socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // Each attempt gets a new descriptor, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      break;
    }
    close(fd);
    // Checked after the attempt, so even a zero timeout tries once.
    if (!alive() || Clock::now() >= deadline) {
      throw std::runtime_error("cannot reach the QEMU monitor at " + path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The greeting comes first; capabilities negotiation enters command mode.
  try {
    AnswerTo("the greeting");
    Execute(R"({"execute":"qmp_capabilities"})");
  } catch (...) {
    // A failed handshake goes back to the unconnected state, so a later Connect starts over
    // without stale bytes in the buffer.
    close(fd_);
    fd_ = -1;
    buffer_.clear();
    throw;
  }
}

std::string QmpClient::Execute(const std::string& json) {
  if (fd_ < 0) {
    throw std::runtime_error("QEMU monitor not connected for " + json);
  }
  Send(json);
  std::string line = AnswerTo(json);
  if (line.find("\"error\"") != std::string::npos) {
    throw std::runtime_error("QEMU monitor refused " + json + ": " + line);
  }
  return line;
}

void QmpClient::Send(const std::string& json) {
  const std::string line = json + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a monitor that has gone away into an EPIPE error; without it SIGPIPE
    // would end the test process. A short send is continued by the loop.
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("QEMU monitor: " + std::string(std::strerror(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
}

// The next line that is not an event; `what` names the command in errors.
std::string QmpClient::AnswerTo(const std::string& what) {
  const Clock::time_point deadline = Clock::now() + kAnswerTimeout;
  while (true) {
    // Buffered lines come before poll, which cannot report bytes that an earlier recv already
    // took.
    for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (line.find("\"event\"") == std::string::npos) {
        return line;
      }
    }
    pollfd ready{fd_, POLLIN, 0};
    // One deadline covers the whole wait, so a stream of events cannot prolong it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("QEMU monitor did not answer " + what);
    }
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      throw std::runtime_error("QEMU monitor closed while waiting for " + what);
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string QmpClient::JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace qb::bootharness
