// Threads of the running process and their message queues.
//
// Every thread of a Win32 program can have a message queue; a thread that
// a program starts here has one before its function runs, so a message
// posted to it as soon as Start returns is kept. The Win32 build passes
// through to _beginthreadex, PostThreadMessage and GetMessage; the host
// build keeps the same behaviour with its own threads and queues.
//
// Unlike the other ports these calls are not per machine: threads belong
// to the process, whatever machine it runs on.
#pragma once

#include <cstdint>

#include "qb/win_values.h"

namespace qb {

// A posted thread message.
struct ThreadMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

// The message that ends a thread's GetThreadMessage loop (WM_QUIT).
constexpr std::uint32_t kWmQuit = 0x0012;

// A started thread as its starter holds it (in the Win32 build, its handle).
// Dropping the object lets the thread run on.
class Thread {
 public:
  using Function = void (*)(void* argument);

  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { Detach(); }

  // Starts `function(argument)` on a new thread: normal priority, default
  // stack size, not suspended. 0, or the Windows error when no thread could
  // be made (the object stays empty then).
  WinError Start(Function function, void* argument);

  bool started() const { return value_ != 0; }
  std::uint32_t id() const { return id_; }

  // Waits until the thread's function has returned, then lets the object go.
  void Join();
  // Ends the thread from outside with `exitCode` where the platform can
  // (TerminateThread in the Win32 build); true then. Where it cannot (the
  // host build) the thread is left running and the answer is false. Either
  // way the object is empty afterwards.
  bool Terminate(std::uint32_t exitCode);
  // Lets the thread run on without its starter.
  void Detach();

 private:
  std::uintptr_t value_ = 0;
  std::uint32_t id_ = 0;
};

inline Thread::Thread(Thread&& other) noexcept : value_(other.value_), id_(other.id_) {
  other.value_ = 0;
  other.id_ = 0;
}

inline Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Detach();
    value_ = other.value_;
    id_ = other.id_;
    other.value_ = 0;
    other.id_ = 0;
  }
  return *this;
}

// GetCurrentThreadId: never 0.
std::uint32_t CurrentThreadId();

// PostThreadMessage: queues the message for the thread with that id.
// kErrorInvalidThreadId when there is no such thread or it has no queue
// (it ended, or it was not started through Thread).
WinError PostThreadMessage(std::uint32_t threadId, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam);

// GetMessage for the calling thread's queue: waits for the next message.
// False when it is kWmQuit (the thread should end its loop).
bool GetThreadMessage(ThreadMessage* message);

// Sleep(INFINITE) for the calling thread: it never returns, and what it
// holds (its stack, its queue) stays as it is until the process ends.
[[noreturn]] void SleepForever();

}  // namespace qb
