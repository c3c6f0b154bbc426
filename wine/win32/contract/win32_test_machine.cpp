// The adapter factory of the contract suites in the win32 build: the
// Win32 adapter on the machine the program runs on (a Wine prefix made for
// the run, 32-bit Windows with an administrator). The cases that Wine
// cannot pass are left out by the driver under Wine, each with its reason
// beside the call in the port header.

#include <gtest/gtest.h>

#include <algorithm>

#include "qb/program.h"
#include "test_machine.h"

namespace qb::test {
namespace {

Platform* g_platform = nullptr;

// The key under which the suites keep their registry values.
constexpr char16_t kSuitesKey[] = u"SOFTWARE\\Norvane";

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

// Deletes a key of HKLM with its subkeys, deepest first.
void RemoveKeyTree(Registry& registry, const std::u16string& path) {
  RegKey key;
  if (registry.OpenKey(kHkeyLocalMachine, path, kKeyRead, &key) != kErrorSuccess) return;
  std::vector<std::u16string> subkeys;
  std::u16string name;
  for (std::uint32_t i = 0; registry.EnumKey(key, i, &name) == kErrorSuccess; ++i) subkeys.push_back(name);
  registry.CloseKey(key);
  for (const auto& subkey : subkeys) RemoveKeyTree(registry, path + u"\\" + subkey);
  registry.DeleteKey(kHkeyLocalMachine, path, 0);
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
// what a test leaves at the top of C: and the suites' registry key are
// removed again when it ends, so the next test finds the machine as the
// prefix had it.
class Win32TestMachine : public TestMachine {
 public:
  Win32TestMachine() : before_(TopLevelOfC(g_platform->files())) {}
  ~Win32TestMachine() override {
    Files& files = g_platform->files();
    files.SetCurrentDirectory(u"C:\\qbtest");
    for (const auto& name : TopLevelOfC(files)) {
      if (std::find(before_.begin(), before_.end(), name) == before_.end()) RemoveTree(files, u"C:\\" + name);
    }
    RemoveKeyTree(g_platform->registry(), kSuitesKey);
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
  return {AdapterFactory{"Win32", [] { return std::unique_ptr<TestMachine>(std::make_unique<Win32TestMachine>()); }}};
}

}  // namespace qb::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return qb::RunWindowsProgram(argc, argv, &qb::test::ContractMain);
}
