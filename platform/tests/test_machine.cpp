#include "test_machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace qb::test {

namespace {

class SimTestMachine : public TestMachine {
 public:
  explicit SimTestMachine(const sim::Knobs& knobs) {
    std::string base = std::string(QB_TEST_BINARY_DIR) + "/machines";
    std::filesystem::create_directories(base);
    std::string pattern = base + "/m-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    std::string error = sim::CreateMachine(dir_, knobs);
    if (!error.empty()) throw std::runtime_error(error);
    platform_ = sim::OpenMachine(dir_);
  }
  ~SimTestMachine() override {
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

std::vector<AdapterFactory> TestAdapters() {
  return {AdapterFactory{"Sim", [](const sim::Knobs& knobs) -> std::unique_ptr<TestMachine> {
                           return std::make_unique<SimTestMachine>(knobs);
                         }}};
}

std::string AdapterName(const ::testing::TestParamInfo<AdapterFactory>& info) {
  return info.param.name;
}

TestMachine& PortTest::Machine(const sim::Knobs& knobs) {
  machine_ = GetParam().create(knobs);
  return *machine_;
}

bool PortTest::RequireSim() { return !machine_->simDir().empty(); }

std::u16string PortTest::PutTestChild() {
  machine_->Put(QB_TEST_CHILD, u"C:\\tools\\child.exe");
  return u"C:\\tools\\child.exe";
}

}  // namespace qb::test
