// The machines behind the ports' tests.
//
// The contract suites (PortTest) run against every adapter that can run
// here, each on a fresh machine exactly as that adapter comes: the
// simulated machine with its default knobs everywhere, the Win32 adapter on
// the machine it runs on under Wine (added by the Windows-build tests). A
// contract case asks nothing of the machine beyond what both are: an
// administrator's process on 32-bit Windows (the Wine prefix is made so).
//
// What depends on the simulated machine's knobs (other Windows versions, a
// user without administrator rights, 64-bit Windows, scripted message
// boxes, the virtual clock ...) is tested in the simulated-machine suites
// (SimMachineTest, sim_machine_test.h), on machines made with those knobs.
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
  std::function<std::unique_ptr<TestMachine>()> create;
};

// The adapters of this build (defined once per build, beside its machine).
std::vector<AdapterFactory> TestAdapters();
inline void PrintTo(const AdapterFactory& factory, std::ostream* os) { *os << factory.name; }

// What every test on a machine uses: its ports and putting programs on it.
class MachineTest : public ::testing::Test {
 protected:
  Platform& P() { return machine_->platform(); }
  // Whether the machine is the simulated one, whose own records (the
  // message-box transcript, the restart requests ...) a test may read too.
  bool RequireSim() const { return !machine_->simDir().empty(); }
  // The simulated machine's folder.
  std::string SimDir() const { return machine_->simDir(); }
  // The test child, copied to C:\tools\child.exe.
  std::u16string PutTestChild() {
    PutTestChildAt(u"C:\\tools\\child.exe");
    return u"C:\\tools\\child.exe";
  }
  void PutHostFile(const std::string& host, const std::u16string& windowsPath) { machine_->Put(host, windowsPath); }
  void PutTestChildAt(const std::u16string& windowsPath) { machine_->Put(QB_TEST_CHILD, windowsPath); }

  // A fresh machine in place of the test's previous one.
  TestMachine& Use(std::unique_ptr<TestMachine> machine) {
    machine_.reset();
    machine_ = std::move(machine);
    return *machine_;
  }

 private:
  std::unique_ptr<TestMachine> machine_;
};

// A contract suite: a fresh machine of the adapter under test, as it comes.
class PortTest : public MachineTest, public ::testing::WithParamInterface<AdapterFactory> {
 protected:
  TestMachine& Machine() { return Use(GetParam().create()); }
};

inline std::string AdapterName(const ::testing::TestParamInfo<AdapterFactory>& info) { return info.param.name; }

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
