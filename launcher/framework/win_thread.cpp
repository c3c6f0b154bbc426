#include "launcher/framework/win_thread.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace qb::framework {

namespace {

// The started threads of the process, for ParkAllThreads; touched on the
// application's thread only.
std::vector<WinThread*>& Registry() {
  static std::vector<WinThread*>* threads = new std::vector<WinThread*>;
  return *threads;
}

}  // namespace

WinThread::WinThread() = default;

WinThread::~WinThread() { std::erase(Registry(), this); }

bool WinThread::CreateThread() {
  if (thread_.started()) return false;
  // The map and the flags are complete before the thread starts, and the
  // thread's queue exists when Start returns.
  if (thread_.Start(&WinThread::Main, this) != kErrorSuccess) return false;
  Registry().push_back(this);
  return true;
}

bool WinThread::PostThreadMessage(std::uint32_t message, std::uintptr_t wParam,
                                  std::intptr_t lParam) {
  if (!thread_.started() || ending_) return false;
  return qb::PostThreadMessage(thread_.id(), message, wParam, lParam) == kErrorSuccess;
}

void WinThread::MapMessage(std::uint32_t message, MessageHandler handler) {
  map_[message] = std::move(handler);
}

void WinThread::StopIfEnding() {
  if (ending_) throw Ending{};
}

WinError WinThread::PostToWindow(DialogHost& host, WindowHandle window, std::uint32_t message,
                                 std::uintptr_t wParam, std::intptr_t lParam) {
  StopIfEnding();
  return host.PostMessage(window, message, wParam, lParam);
}

void WinThread::Sleep(Clock& clock, std::uint32_t milliseconds) {
  StopIfEnding();
  clock.Sleep(milliseconds);
  StopIfEnding();
}

void WinThread::Main(void* self) { static_cast<WinThread*>(self)->Run(); }

void WinThread::Run() {
  bool loop = false;
  try {
    loop = InitInstance();
  } catch (const Ending&) {
  }
  if (!loop) {
    parked_ = true;
    return;
  }
  ThreadMessage next;
  while (!ending_ && GetThreadMessage(&next)) {
    if (ending_) break;
    const auto entry = map_.find(next.message);
    if (entry == map_.end()) continue;
    try {
      entry->second(next.wParam, next.lParam);
    } catch (const Ending&) {
      break;
    }
  }
  // The thread stays here until the process ends, with what its queue
  // still holds (payloads that were posted to it and never taken).
  parked_ = true;
  SleepForever();
}

void WinThread::ParkAllThreads() {
  const std::vector<WinThread*> threads = Registry();
  for (WinThread* thread : threads) {
    thread->ending_ = true;
    // Wakes a thread that waits for its next message.
    qb::PostThreadMessage(thread->thread_.id(), kWmQuit, 0, 0);
  }
  for (WinThread* thread : threads) {
    while (!thread->parked_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qb::framework
