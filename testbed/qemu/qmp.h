#pragma once

// A client of QEMU's QMP monitor on a unix socket: one JSON command per
// line, one answer line back, asynchronous event lines passed over.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qb::bootharness {

class QmpClient {
 public:
  explicit QmpClient(std::filesystem::path socket) : socket_(std::move(socket)) {}
  // Closes the connection and removes the socket file.
  ~QmpClient();
  QmpClient(const QmpClient&) = delete;
  QmpClient& operator=(const QmpClient&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  // Connects once (later calls return at once) and enters command mode.
  // QEMU makes the socket a moment after it starts, so the connection is
  // tried again while `alive` holds, until `timeout`. Throws
  // std::runtime_error when the monitor cannot be reached.
  void Connect(const std::function<bool()>& alive, std::chrono::milliseconds timeout);
  bool connected() const { return fd_ >= 0; }

  // Sends one command and returns its answer line. Throws
  // std::runtime_error when QEMU refuses it ("error"), does not answer
  // within the timeout, or closes the monitor.
  std::string Execute(const std::string& json);

  // `text` as a JSON string, quotes included.
  static std::string JsonString(const std::string& text);

 private:
  void Send(const std::string& json);
  std::string AnswerTo(const std::string& json);

  std::filesystem::path socket_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace qb::bootharness
