// The adapter factory behind the contract tests: each suite runs against
// every adapter that can run here (the simulated machine everywhere; the
// Win32 adapter under Wine is added by the Windows-build tests).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qb/platform.h"
#include "sim.h"

namespace qb::test {

class TestMachine {
 public:
  virtual ~TestMachine() = default;
  virtual Platform& platform() = 0;
  // Copies a host file onto the machine's C: (for programs to start).
  virtual void Put(const std::string& hostPath, const std::u16string& windowsPath) = 0;
  // The machine folder of a simulated machine; empty for a real Windows.
  virtual std::string simDir() const = 0;
};

struct AdapterFactory {
  std::string name;
  std::function<std::unique_ptr<TestMachine>(const sim::Knobs&)> create;
};

std::vector<AdapterFactory> TestAdapters();
inline void PrintTo(const AdapterFactory& factory, std::ostream* os) { *os << factory.name; }

// A fresh machine per test, with the knobs the test asks for.
class PortTest : public ::testing::TestWithParam<AdapterFactory> {
 protected:
  TestMachine& Machine(const sim::Knobs& knobs = sim::Knobs());
  Platform& P() { return machine_->platform(); }
  // Skips the test on an adapter that is not the simulated machine.
  bool RequireSim();
  // The simulated machine's folder.
  std::string SimDir() const { return machine_->simDir(); }
  // The test child, copied to C:\tools\child.exe.
  std::u16string PutTestChild();
  void PutHostFile(const std::string& host, const std::u16string& windowsPath) { machine_->Put(host, windowsPath); }
  void PutTestChildAt(const std::u16string& windowsPath) { machine_->Put(QB_TEST_CHILD, windowsPath); }

 private:
  std::unique_ptr<TestMachine> machine_;
};

std::string AdapterName(const ::testing::TestParamInfo<AdapterFactory>& info);

// Text helpers.
inline std::string U8(const std::u16string& s) { return sim::ToUtf8(s); }

}  // namespace qb::test

#define QB_EXPECT_OK(expr)                                                     \
  do {                                                                         \
    ::qb::WinError qb_error_ = (expr);                                         \
    EXPECT_EQ(qb_error_, ::qb::kErrorSuccess)                                  \
        << #expr << " answered " << ::qb::sim::DescribeError(qb_error_);       \
  } while (0)

#define QB_ASSERT_OK(expr)                                                     \
  do {                                                                         \
    ::qb::WinError qb_error_ = (expr);                                         \
    ASSERT_EQ(qb_error_, ::qb::kErrorSuccess)                                  \
        << #expr << " answered " << ::qb::sim::DescribeError(qb_error_);       \
  } while (0)

#define QB_INSTANTIATE(suite) \
  INSTANTIATE_TEST_SUITE_P(Adapters, suite, ::testing::ValuesIn(::qb::test::TestAdapters()), \
                           ::qb::test::AdapterName)
