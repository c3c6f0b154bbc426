// The simulated machine behind the contract suites of this build and the
// simulated-machine suites, one scratch folder per machine.
#include "test_machine.h"

#include <string>

#include "sim_machine_test.h"
#include "testbed/support/scratch.h"

namespace qb::test {

namespace {

class SimTestMachine : public TestMachine {
 public:
  explicit SimTestMachine(const sim::Knobs& knobs) {
    // A case may make several machines: each has a folder of its own.
    static unsigned made = 0;
    dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR, "-" + std::to_string(made++)).string();
    std::string error = sim::CreateMachine(dir_, knobs);
    if (!error.empty()) throw std::runtime_error(error);
    platform_ = sim::OpenMachine(dir_);
  }
  ~SimTestMachine() override { platform_.reset(); }
  Platform& platform() override { return *platform_; }
  void Put(const std::string& hostPath, const std::u16string& windowsPath) override {
    std::string error = sim::PutFile(dir_, hostPath, windowsPath);
    if (!error.empty()) throw std::runtime_error(error);
  }
  std::string simDir() const override { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace

std::unique_ptr<TestMachine> CreateSimTestMachine(const sim::Knobs& knobs) {
  return std::make_unique<SimTestMachine>(knobs);
}

std::vector<AdapterFactory> TestAdapters() {
  return {AdapterFactory{"Sim", [] { return CreateSimTestMachine(sim::Knobs()); }}};
}

}  // namespace qb::test
