// A user-interface thread: a thread with its own message queue, a message
// map and a message loop.
//
// The thread object is created by its owner and lives as long as the
// process: once started, the thread is never asked to quit, and it ends
// with the process. Where the end of the process does not stop threads by
// itself (the host build), the application parks every such thread before
// it returns: a parked thread finishes nothing further, and a thread that
// is busy stops at its next post or sleep.
//
// Threads are started, parked and destroyed on the application's thread;
// the two sides share nothing but the ending and parked flags (and the
// queue, which is the platform's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "qb/clock.h"
#include "qb/dialog.h"
#include "qb/threads.h"

namespace qb::framework {

class WinThread {
 public:
  WinThread();
  virtual ~WinThread();
  WinThread(const WinThread&) = delete;
  WinThread& operator=(const WinThread&) = delete;

  // Starts the thread (normal priority, default stack size, not
  // suspended). It runs InitInstance, and its message loop when that
  // answers true.
  bool CreateThread();

  // PostThreadMessage: queues a message for the thread's loop. False when
  // the thread is parked or was never started; the payload then stays the
  // caller's.
  bool PostThreadMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  // Parks every started thread of the process; returns once none of them
  // runs a handler any more.
  static void ParkAllThreads();

 protected:
  // Runs on the new thread before its loop; true lets the loop run.
  virtual bool InitInstance() { return false; }

  using MessageHandler = std::function<void(std::uintptr_t wParam, std::intptr_t lParam)>;
  // An entry of the message map.
  void MapMessage(std::uint32_t message, MessageHandler handler);

  // The thread's ways out to the rest of the program. Both stop a thread
  // whose process is ending: they do not return then.
  WinError PostToWindow(DialogHost& host, WindowHandle window, std::uint32_t message,
                        std::uintptr_t wParam, std::intptr_t lParam);
  void Sleep(Clock& clock, std::uint32_t milliseconds);

 private:
  struct Ending {};

  static void Main(void* self);
  void Run();
  void StopIfEnding();

  std::unordered_map<std::uint32_t, MessageHandler> map_;
  Thread thread_;
  std::atomic<bool> ending_{false};
  // Set by the thread once it runs no handler and never will again.
  std::atomic<bool> parked_{false};
};

}  // namespace qb::framework
