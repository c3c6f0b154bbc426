// The adapter factory of the contract suites in the win32 build: the
// Win32 adapter on the machine the program runs on (a Wine prefix made for
// the run). A real machine cannot take the simulated machine's knobs, so a
// test that asks for other knobs than the machine has is left out by the
// driver (testbed/wine/tests/contract_under_wine_test.cpp), which names each
// one and why.

#include <gtest/gtest.h>

#include <algorithm>

#include "qb/program.h"
#include "test_machine.h"

namespace qb::test {
namespace {

Platform* g_platform = nullptr;

// Deletes a file or a folder with everything in it.
void RemoveTree(Files& files, const std::u16string& path) {
  std::uint32_t attributes = 0;
  if (files.GetFileAttributes(path, &attributes) != kErrorSuccess) return;
  files.SetFileAttributes(path, kFileAttributeNormal);
  if (!(attributes & kFileAttributeDirectory)) {
    files.DeleteFile(path);
    return;
  }
  Handle find;
  FindData data;
  if (files.FindFirstFile(path + u"\\*", &find, &data) == kErrorSuccess) {
    do {
      if (data.name != u"." && data.name != u"..") RemoveTree(files, path + u"\\" + data.name);
    } while (files.FindNextFile(find, &data) == kErrorSuccess);
    files.FindClose(find);
  }
  files.RemoveDirectory(path);
}

std::vector<std::u16string> TopLevelOfC(Files& files) {
  std::vector<std::u16string> names;
  Handle find;
  FindData data;
  if (files.FindFirstFile(u"C:\\*", &find, &data) == kErrorSuccess) {
    do names.push_back(data.name);
    while (files.FindNextFile(find, &data) == kErrorSuccess);
    files.FindClose(find);
  }
  return names;
}

// A real machine is not made afresh for each test as a simulated one is:
// what a test leaves at the top of C: is removed again when it ends, so the
// next test finds C: as the prefix had it.
class Win32TestMachine : public TestMachine {
 public:
  Win32TestMachine() : before_(TopLevelOfC(g_platform->files())) {}
  ~Win32TestMachine() override {
    Files& files = g_platform->files();
    files.SetCurrentDirectory(u"C:\\qbtest");
    for (const auto& name : TopLevelOfC(files)) {
      if (std::find(before_.begin(), before_.end(), name) == before_.end()) RemoveTree(files, u"C:\\" + name);
    }
  }
  Platform& platform() override { return *g_platform; }
  // Both paths are Windows paths here: the "host" file is one beside the
  // test program.
  void Put(const std::string& hostPath, const std::u16string& windowsPath) override {
    Files& files = g_platform->files();
    for (std::size_t at = windowsPath.find(u'\\', 3); at != std::u16string::npos;
         at = windowsPath.find(u'\\', at + 1)) {
      files.CreateDirectory(windowsPath.substr(0, at));
    }
    const WinError e = files.CopyFile(sim::FromUtf8(hostPath), windowsPath, /*failIfExists=*/false);
    if (e != kErrorSuccess) throw std::runtime_error("copying " + hostPath + " failed: " + sim::DescribeError(e));
  }
  std::string simDir() const override { return ""; }

 private:
  std::vector<std::u16string> before_;
};

std::uint32_t ContractMain(const std::u16string&, Platform& platform) {
  g_platform = &platform;
  return static_cast<std::uint32_t>(RUN_ALL_TESTS());
}

}  // namespace

std::vector<AdapterFactory> TestAdapters() {
  return {AdapterFactory{"Win32", [](const sim::Knobs&) -> std::unique_ptr<TestMachine> {
                           return std::make_unique<Win32TestMachine>();
                         }}};
}

std::string AdapterName(const ::testing::TestParamInfo<AdapterFactory>& info) { return info.param.name; }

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

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return qb::RunWindowsProgram(argc, argv, &qb::test::ContractMain);
}
