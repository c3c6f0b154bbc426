// Kernel object handles and the calls that work on every kind of them:
// files, volumes, pipes, processes, threads, events, tokens, mappings and
// find handles.
#pragma once

#include <cstdint>
#include <vector>

#include "qb/win_values.h"

namespace qb {

// An opaque kernel handle. In the Win32 build it is the HANDLE's value, so it
// can be written into a request buffer (FSCTL_MOVE_FILE carries a file handle
// as a 32-bit field of its input). A default-constructed handle is invalid.
class Handle {
 public:
  constexpr Handle() = default;
  constexpr explicit Handle(std::uintptr_t value) : value_(value) {}

  constexpr std::uintptr_t value() const { return value_; }
  // Neither 0 (what CreateProcess-style calls use for "none") nor
  // INVALID_HANDLE_VALUE (what CreateFile-style calls use).
  constexpr bool valid() const { return value_ != 0 && value_ != kInvalidValue; }

  friend constexpr bool operator==(Handle a, Handle b) { return a.value_ == b.value_; }

 private:
  static constexpr std::uintptr_t kInvalidValue = ~static_cast<std::uintptr_t>(0);
  std::uintptr_t value_ = kInvalidValue;
};

// CloseHandle, DuplicateHandle and the waits.
class Handles {
 public:
  virtual ~Handles() = default;

  // CloseHandle. 0, or kErrorInvalidHandle for a handle that is not open.
  // Closing the last handle of a pipe's write end makes its reader see
  // kErrorBrokenPipe once the pipe is drained.
  virtual WinError CloseHandle(Handle handle) = 0;

  // DuplicateHandle within the current process, with the same access
  // (DUPLICATE_SAME_ACCESS); `inheritable` sets the new handle's inherit flag.
  // *duplicate is untouched on failure.
  virtual WinError DuplicateHandle(Handle source, bool inheritable,
                                   Handle* duplicate) = 0;

  // WaitForSingleObject on a process, thread or event handle. Returns
  // kWaitObject0 when signalled, kWaitTimeout (258) when `milliseconds` ran
  // out (kInfinite waits without limit), kWaitFailed for a handle that cannot
  // be waited on.
  virtual std::uint32_t WaitForSingleObject(Handle handle,
                                            std::uint32_t milliseconds) = 0;

  // WaitForMultipleObjects with bWaitAll = FALSE: kWaitObject0 + the index
  // of the first signalled handle, kWaitTimeout or kWaitFailed.
  virtual std::uint32_t WaitForAnyObject(const std::vector<Handle>& handles,
                                         std::uint32_t milliseconds) = 0;
};

// Closes its handle through the port when it goes out of scope.
class ScopedHandle {
 public:
  ScopedHandle(Handles& handles, Handle handle = Handle())
      : handles_(&handles), handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept
      : handles_(other.handles_), handle_(other.release()) {}
  ~ScopedHandle() { reset(); }

  Handle get() const { return handle_; }
  Handle* receive() {
    reset();
    return &handle_;
  }
  Handle release() {
    Handle h = handle_;
    handle_ = Handle();
    return h;
  }
  void reset(Handle handle = Handle()) {
    if (handle_.valid()) handles_->CloseHandle(handle_);
    handle_ = handle;
  }
  bool valid() const { return handle_.valid(); }

 private:
  Handles* handles_;
  Handle handle_;
};

}  // namespace qb
