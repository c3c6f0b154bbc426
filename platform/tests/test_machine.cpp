/*
 * Builds simulated machines for the tests, each in a fresh folder of its own under the build's
 * machines directory. The adapter list carries a creator rather than a machine, so each call makes
 * a new folder and opens a platform on it, and the folder goes when the object is destroyed.
 */
#include "test_machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "sim_machine_test.h"

namespace qb::test {

namespace {

class SimTestMachine : public TestMachine {
 public:
  explicit SimTestMachine(const sim::Knobs& knobs) {
    std::string base = std::string(QB_TEST_BINARY_DIR) + "/machines";
    std::filesystem::create_directories(base);
    std::string pattern = base + "/m-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    std::string error = sim::CreateMachine(dir_, knobs);
    if (!error.empty()) throw std::runtime_error(error);
    platform_ = sim::OpenMachine(dir_);
  }
  ~SimTestMachine() override {
    // The platform is released before the folder it was opened on is deleted.
    platform_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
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
