// GoogleTest's Notification for the win32 build, whose thread model has no
// std::mutex or std::condition_variable (GoogleTest's own locks there are
// Win32 critical sections). It only lets GoogleTest's helper threads start;
// the tests of this build start none, so a plain wait is enough.
#pragma once

#include <atomic>
#include <thread>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { notified_ = true; }
  void WaitForNotification() {
    while (!notified_) std::this_thread::yield();
  }

 private:
  std::atomic<bool> notified_{false};
};

}  // namespace testing::internal
