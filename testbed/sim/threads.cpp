// Threads of the host process with queues shaped like Win32 thread message
// queues. Threads here are not part of the simulated machine: they are the
// host process's own, as a Windows program's threads are its process's.

#include "qb/threads.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace qb {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<ThreadMessage> messages;
};

// Thread id -> its queue; a queue lives from the thread's start until its
// function has returned.
std::mutex& QueuesMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::map<std::uint32_t, std::shared_ptr<Queue>>& Queues() {
  static auto* queues = new std::map<std::uint32_t, std::shared_ptr<Queue>>;
  return *queues;
}

std::shared_ptr<Queue> FindQueue(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(QueuesMutex());
  const auto found = Queues().find(id);
  return found == Queues().end() ? nullptr : found->second;
}

std::uint32_t NewThreadId() {
  // Windows thread ids are multiples of 4.
  static std::atomic<std::uint32_t> next{0x1000};
  return next.fetch_add(4);
}

thread_local std::uint32_t currentId = 0;

}  // namespace

WinError Thread::Start(Function function, void* argument) {
  Detach();
  const std::uint32_t id = NewThreadId();
  {
    std::lock_guard<std::mutex> lock(QueuesMutex());
    Queues()[id] = std::make_shared<Queue>();
  }
  try {
    auto* thread = new std::thread([function, argument, id] {
      currentId = id;
      function(argument);
      std::lock_guard<std::mutex> lock(QueuesMutex());
      Queues().erase(id);
    });
    value_ = reinterpret_cast<std::uintptr_t>(thread);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(QueuesMutex());
    Queues().erase(id);
    return kErrorNotEnoughMemory;
  }
  id_ = id;
  return 0;
}

void Thread::Join() {
  if (!started()) return;
  std::unique_ptr<std::thread> thread(reinterpret_cast<std::thread*>(value_));
  if (thread->get_id() != std::this_thread::get_id()) {
    thread->join();
  } else {
    thread->detach();
  }
  value_ = 0;
  id_ = 0;
}

bool Thread::Terminate(std::uint32_t) {
  // A host thread cannot be ended from outside.
  Detach();
  return false;
}

void Thread::Detach() {
  if (started()) {
    std::unique_ptr<std::thread> thread(reinterpret_cast<std::thread*>(value_));
    thread->detach();
  }
  value_ = 0;
  id_ = 0;
}

std::uint32_t CurrentThreadId() {
  if (currentId == 0) currentId = NewThreadId();
  return currentId;
}

WinError PostThreadMessage(std::uint32_t threadId, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
  const std::shared_ptr<Queue> queue = FindQueue(threadId);
  if (!queue) return kErrorInvalidThreadId;
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->messages.push_back(ThreadMessage{message, wParam, lParam});
  queue->wake.notify_all();
  return 0;
}

bool GetThreadMessage(ThreadMessage* message) {
  std::shared_ptr<Queue> queue = FindQueue(CurrentThreadId());
  if (!queue) {
    // A thread that was not started through Thread gets its queue at its
    // first message call, as on Windows.
    std::lock_guard<std::mutex> lock(QueuesMutex());
    queue = Queues()[CurrentThreadId()] = std::make_shared<Queue>();
  }
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->wake.wait(lock, [&] { return !queue->messages.empty(); });
  *message = queue->messages.front();
  queue->messages.pop_front();
  return message->message != kWmQuit;
}

void SleepForever() {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) never.wait(lock);
}

}  // namespace qb
