#include "qb/threads.h"

#include <process.h>

#include "win32.h"

namespace qb {
namespace {

struct StartRequest {
  Thread::Function function;
  void* argument;
  HANDLE ready;
};

unsigned __stdcall ThreadMain(void* raw) {
  const StartRequest request = *static_cast<StartRequest*>(raw);
  // Windows gives a thread its message queue at its first message call; a
  // PostThreadMessage before that fails, so the queue is made here, before
  // the starter is let go.
  MSG peek;
  ::PeekMessageW(&peek, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  ::SetEvent(request.ready);
  request.function(request.argument);
  return 0;
}

}  // namespace

// _beginthreadex rather than CreateThread: the thread uses the C runtime,
// whose per-thread data it then sets up and frees.
WinError Thread::Start(Function function, void* argument) {
  Detach();
  StartRequest request{function, argument,
                       ::CreateEventW(nullptr, /*bManualReset=*/TRUE, FALSE, nullptr)};
  if (request.ready == nullptr) return ::GetLastError();
  unsigned id = 0;
  const std::uintptr_t handle = ::_beginthreadex(nullptr, /*stack_size=*/0, &ThreadMain, &request,
                                                 /*initflag=*/0, &id);
  if (handle == 0) {
    const WinError error = ::GetLastError();
    ::CloseHandle(request.ready);
    return error ? error : kErrorNotEnoughMemory;
  }
  ::WaitForSingleObject(request.ready, INFINITE);
  ::CloseHandle(request.ready);
  value_ = handle;
  id_ = id;
  return 0;
}

void Thread::Join() {
  if (!started()) return;
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(value_), INFINITE);
  Detach();
}

bool Thread::Terminate(std::uint32_t exitCode) {
  if (!started()) return false;
  const bool ended = ::TerminateThread(reinterpret_cast<HANDLE>(value_), exitCode) != FALSE;
  Detach();
  return ended;
}

void Thread::Detach() {
  if (started()) ::CloseHandle(reinterpret_cast<HANDLE>(value_));
  value_ = 0;
  id_ = 0;
}

std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

WinError PostThreadMessage(std::uint32_t threadId, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
  return ::PostThreadMessageW(threadId, message, wParam, lParam) ? 0 : ::GetLastError();
}

bool GetThreadMessage(ThreadMessage* message) {
  MSG msg;
  // -1 (a failed call) ends the loop as well: there is nothing left to wait for.
  if (::GetMessageW(&msg, nullptr, 0, 0) <= 0) return false;
  message->message = msg.message;
  message->wParam = msg.wParam;
  message->lParam = msg.lParam;
  return true;
}

void SleepForever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace qb
