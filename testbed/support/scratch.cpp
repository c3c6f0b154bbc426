#include "testbed/support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

namespace qb::testing {
namespace {

class ScratchCleaner : public ::testing::EmptyTestEventListener {
 public:
  void Add(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& f : folders_) {
      if (f == folder) return;
    }
    folders_.push_back(folder);
  }

  void OnTestEnd(const ::testing::TestInfo& test) override { Settle(!test.result()->Failed()); }
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override { Settle(unit.Passed()); }

 private:
  void Settle(bool passed) {
    std::vector<std::filesystem::path> folders;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      folders.swap(folders_);
    }
    for (const auto& folder : folders) {
      std::error_code error;
      if (!passed) {
        std::printf("scratch kept for a look: %s\n", folder.string().c_str());
      } else if (std::filesystem::remove_all(folder, error), error) {
        std::printf("scratch could not be removed: %s (%s)\n", folder.string().c_str(), error.message().c_str());
      }
    }
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

// Owned by GoogleTest's listener list once appended.
ScratchCleaner* Cleaner() {
  static ScratchCleaner* cleaner = [] {
    auto* c = new ScratchCleaner;
    ::testing::UnitTest::GetInstance()->listeners().Append(c);
    return c;
  }();
  return cleaner;
}

// Registered before main, so that the listener sees every test's end.
[[maybe_unused]] const bool kRegistered = (Cleaner(), true);

}  // namespace

const std::filesystem::path& RemoveWhenPassed(const std::filesystem::path& folder) {
  Cleaner()->Add(folder);
  return folder;
}

std::string TestFolderName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "no-test";
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::filesystem::path ScratchFolder(const std::filesystem::path& base, const std::string& suffix) {
  const std::filesystem::path folder = base / "scratch" / (TestFolderName() + suffix);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return RemoveWhenPassed(folder);
}

}  // namespace qb::testing
