// Results of the FAT library: a code that callers branch on and a text that
// says what exactly went wrong. No exception leaves the library.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qb::fat {

enum class Errc {
  ok = 0,
  io,               // the sector device failed or the request lies outside it
  corrupt,          // the on-disk structures contradict themselves
  unsupported,      // a valid layout this library does not handle
  invalid_argument,
  invalid_name,
  not_found,        // the last component of a path is missing
  path_not_found,   // a directory on the way is missing
  exists,
  not_a_directory,
  is_a_directory,
  not_empty,
  no_space,         // no free cluster (or run) left, or the directory is full
  target_not_free,  // a cluster move whose target run is not free
};

// The code's own name ("not_found", ...), for messages and test output.
const char* ErrcName(Errc code);

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Errc code, std::string message) : code_(code), message_(std::move(message)) {}
  static Status Ok() { return {}; }

  bool ok() const { return code_ == Errc::ok; }
  explicit operator bool() const { return ok(); }
  Errc code() const { return code_; }
  const std::string& message() const { return message_; }
  // "not_found: \\KitRoot\\QB: no such file or directory"
  std::string ToString() const;

 private:
  Errc code_ = Errc::ok;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // A failed result; `status` must not be ok.
  Result(Status status) : status_(std::move(status)) {}
  Result(Errc code, std::string message) : status_(code, std::move(message)) {}

  bool ok() const { return status_.ok(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  // Only on success.
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace qb::fat
