// Runs one console program hidden, with its standard handles on pipes, and
// hands what it prints to a virtual notification on a reader thread.
//
// The caller's thread starts the child and waits for it; the reader thread
// drains the output pipe meanwhile and, once the child's end of the pipe is
// closed, sends the end notice and closes the runner by itself. Close may
// run on both threads for the same run: each handle is closed exactly once.
// A derived class that collects the output reads it only after Close has
// returned on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "qb/platform.h"
#include "qb/threads.h"

namespace qb::bootconfig {

class CRedirector {
 public:
  // The child's time limit, the reader's stop wait and the largest chunk.
  static constexpr std::uint32_t kChildWait = 120000;
  static constexpr std::uint32_t kStopWait = 5000;
  static constexpr std::uint32_t kChunkBytes = 255;
  // What a reader thread that had to be abandoned counts as having ended with.
  static constexpr std::uint32_t kDeadReaderExitCode = 0xFFFFFFFE;

  static constexpr char kEndNotice[] = "\r\n<TEST INFO>: Child process ended\r\n";
  static constexpr char kReadError[] = "Read stdout pipe error\r\n";
  static constexpr char kDeadThread[] = "The redir thread is dead\r\n";

  explicit CRedirector(Platform& platform);
  CRedirector(const CRedirector&) = delete;
  CRedirector& operator=(const CRedirector&) = delete;
  virtual ~CRedirector();

  // Each chunk of the child's output (at most 255 bytes, zero-terminated),
  // then the end notice. Runs on the reader thread.
  virtual void OnOutput(const char* text);
  // The runner's own error texts. Runs on either thread.
  virtual void OnError(const char* text);
  // Stops the reader and closes the handles; never ends the child and never
  // changes exitCode.
  virtual void Close();

  // Starts `commandLine` (program path and arguments) and waits for it at
  // most 120 s. True when it ended in time and the reader runs. On false,
  // "Redirect console error: %x" has gone to OnError and lastError() tells
  // the Windows error.
  bool Open(std::u16string_view commandLine);

  // The child's exit code; 1 when it could not be started or did not end in
  // time. Stays readable after Close until the next Open.
  std::uint32_t exitCode() const { return exitCode_; }
  WinError lastError() const { return lastError_; }
  // How the last reader thread ended (0, 1, a negative read result, or
  // kDeadReaderExitCode).
  std::uint32_t readerExitCode() const { return readerExitCode_; }

 protected:
  Platform& platform_;

 private:
  // What the reader thread starts with; it owns the record.
  struct ReaderStart {
    CRedirector* runner;
    Handle process;
    Handle outputRead;
    Handle stop;
    Handle ended;
  };
  void ReaderMain(Handle process, Handle outputRead, Handle stop, Handle ended);
  int ReadAvailable(Handle outputRead);
  int PipeEnded(WinError error);

  // A handle that both threads may close: whichever takes it first does.
  class SharedHandle {
   public:
    void Set(Handle handle) { value_ = handle.value(); }
    Handle Get() const { return Handle(value_); }
    Handle Take() { return Handle(value_.exchange(Handle().value())); }

   private:
    std::atomic<std::uintptr_t> value_{Handle().value()};
  };

  static void ReaderEntry(void* self);

  // The reader thread and its two events belong to the caller's thread.
  Thread thread_;
  Handle stopEvent_;
  Handle endedEvent_;  // set by the reader as its last act
  // Written by the reader as its first act, so that Close knows the thread
  // it runs on.
  std::atomic<std::uint32_t> readerThreadId_{0};
  SharedHandle inputWrite_;
  SharedHandle outputRead_;
  SharedHandle process_;
  // Milliseconds between the reader's looks at the pipe while the child runs.
  std::uint32_t pollInterval_;
  std::atomic<std::uint32_t> exitCode_{1};
  std::atomic<std::uint32_t> readerExitCode_{0};
  WinError lastError_ = 0;
};

}  // namespace qb::bootconfig
