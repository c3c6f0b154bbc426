#include "launcher/framework/win_thread.h"

#include <thread>
#include <vector>

namespace qb::framework {

namespace {

// The started threads of the process, for ParkAllThreads.
std::mutex& RegistryMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::vector<WinThread*>& Registry() {
  static std::vector<WinThread*>* threads = new std::vector<WinThread*>;
  return *threads;
}

}  // namespace

WinThread::WinThread() = default;

WinThread::~WinThread() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::erase(Registry(), this);
}

bool WinThread::CreateThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return false;
    started_ = true;
    busy_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(this);
  }
  std::thread([this] { Run(); }).detach();
  return true;
}

bool WinThread::PostThreadMessage(std::uint32_t message, std::uintptr_t wParam,
                                  std::intptr_t lParam) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ || ending_) return false;
  queue_.push_back(Message{message, wParam, lParam});
  wake_.notify_all();
  return true;
}

void WinThread::MapMessage(std::uint32_t message, MessageHandler handler) {
  map_[message] = std::move(handler);
}

void WinThread::StopIfEnding() {
  std::lock_guard<std::mutex> lock(mutex_);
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

void WinThread::Run() {
  bool loop = false;
  try {
    loop = InitInstance();
  } catch (const Ending&) {
  }
  std::unique_lock<std::mutex> lock(mutex_);
  busy_ = false;
  wake_.notify_all();
  if (!loop) {
    parked_ = true;
    return;
  }
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (ending_) break;
    const Message next = queue_.front();
    queue_.pop_front();
    const auto entry = map_.find(next.message);
    if (entry == map_.end()) continue;
    busy_ = true;
    lock.unlock();
    bool stopped = false;
    try {
      entry->second(next.wParam, next.lParam);
    } catch (const Ending&) {
      stopped = true;
    }
    lock.lock();
    busy_ = false;
    wake_.notify_all();
    if (stopped) break;
  }
  parked_ = true;
  wake_.notify_all();
  // The thread stays here until the process ends; its object is never
  // destroyed while it runs.
  wake_.wait(lock, [] { return false; });
}

void WinThread::ParkAllThreads() {
  std::vector<WinThread*> threads;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    threads = Registry();
  }
  for (WinThread* thread : threads) {
    std::unique_lock<std::mutex> lock(thread->mutex_);
    thread->ending_ = true;
    thread->wake_.notify_all();
    thread->wake_.wait(lock, [thread] { return !thread->busy_; });
  }
}

}  // namespace qb::framework
