// Simulated machines for the boot configuration and uninstaller tests: a
// fresh machine folder per test, the tool stand-in in its system folder,
// and a view of the machine whose WMI answers "ROOT\WMI" from the
// machine's store.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootconfig/boot_entry.h"
#include "testbed/sim/bcd_store.h"
#include "qb/platform.h"
#include "sim.h"

namespace qb::testing {

// The machine's ports, with two replaced: Handles counts every close, and
// Wmi reaches the store's provider.
class TestPlatform : public Platform {
 public:
  explicit TestPlatform(std::unique_ptr<Platform> machine);
  ~TestPlatform() override;

  Handles& handles() override;
  Files& files() override { return machine_->files(); }
  Device& device() override { return machine_->device(); }
  Registry& registry() override { return machine_->registry(); }
  Processes& processes() override { return machine_->processes(); }
  System& system() override { return machine_->system(); }
  Clock& clock() override { return machine_->clock(); }
  Ui& ui() override { return machine_->ui(); }
  Wmi& wmi() override;
  Resources& resources() override { return machine_->resources(); }
  Services& services() override { return machine_->services(); }

  // Handle value -> how often CloseHandle was called for it, and the
  // closes that failed.
  std::map<std::uintptr_t, int> Closes() const;
  std::vector<std::uintptr_t> FailedCloses() const;
  void ForgetCloses();

 private:
  class CountingHandles;
  class StoreWmi;
  std::unique_ptr<Platform> machine_;
  std::unique_ptr<CountingHandles> handles_;
  std::unique_ptr<StoreWmi> wmi_;
};

class MachineTest : public ::testing::Test {
 protected:
  static constexpr char16_t kInstallFolder[] = u"C:\\KitRoot\\QB\\HD Vaultmark Update";
  static constexpr char16_t kProductText[] = u"HD Vaultmark Update";

  void TearDown() override;

  // Creates the machine (the tool stand-in in its system folder from
  // Windows 6 on) and opens it as a program at `programPath`.
  TestPlatform& CreateMachine(const sim::Knobs& knobs,
                              const std::u16string& programPath = u"C:\\test.exe");
  // Opens the machine again as another program.
  std::unique_ptr<TestPlatform> OpenAs(const std::u16string& programPath,
                                       const std::u16string& commandLine);
  TestPlatform& P() { return *platform_; }
  const std::string& dir() const { return dir_; }

  void Put(const std::string& hostPath, const std::u16string& windowsPath);
  void WriteFile(const std::u16string& path, const std::string& bytes,
                 std::uint32_t attributes = kFileAttributeNormal);
  std::string ReadFile(const std::u16string& path);
  bool Exists(const std::u16string& path);
  std::uint32_t Attributes(const std::u16string& path);
  void MakeFolder(const std::u16string& path);  // with the folders on the way

  // The store as it stands.
  std::vector<sim::BcdObject> StoreObjects();
  std::u16string BootSequenceFirst();
  // The machine opened by a process of a user without administrator
  // rights; the machine itself stays as it is.
  std::unique_ptr<Platform> OpenAsUser();
  // Whether HKLM\<path> exists in the stored (64-bit) registry layout.
  bool RegistryKeyExists(const std::u16string& path);

 private:
  std::string dir_;
  std::unique_ptr<TestPlatform> platform_;
};

// An installation as a boot entry route sees it.
class FakeInstallation : public bootconfig::RouteInstallation {
 public:
  FakeInstallation(Platform& platform, std::u16string folder, std::u16string text)
      : platform_(platform), folder_(std::move(folder)), text_(std::move(text)) {}
  Platform& platform() override { return platform_; }
  std::u16string_view InstallFolder() const override { return folder_; }
  std::u16string_view ProductText() const override { return text_; }
  void RecordError(std::uint32_t code) override {
    if (error == 0) error = code;
  }
  bool RegisterUninstaller() override {
    ++registrations;
    if (onRegister) onRegister();
    return registers;
  }
  void UnregisterUninstaller() override { ++unregistrations; }
  void AskRestart() override { ++restartQuestions; }

  std::uint32_t error = 0;
  int registrations = 0;
  int unregistrations = 0;
  int restartQuestions = 0;
  // What the registration answers, and what a test looks at when it comes.
  bool registers = true;
  std::function<void()> onRegister;

 private:
  Platform& platform_;
  std::u16string folder_;
  std::u16string text_;
};

// COM that works, in front of a namespace that cannot be reached.
class UnreachableWmi : public Wmi {
 public:
  HResult CoInitializeEx(std::uint32_t) override {
    ++initialised;
    return kSOk;
  }
  void CoUninitialize() override { ++uninitialised; }
  HResult CoInitializeSecurity(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return securitySet++ ? kRpcETooLate : kSOk;
  }
  HResult CreateLocator(std::unique_ptr<WmiLocator>* locator) override {
    class Locator : public WmiLocator {
     public:
      HResult ConnectServer(const std::u16string&, std::unique_ptr<WmiServices>*) override {
        return kWbemEInvalidNamespace;
      }
    };
    *locator = std::make_unique<Locator>();
    return kSOk;
  }
  int initialised = 0;
  int uninitialised = 0;
  int securitySet = 0;
};

// The machine's ports, with the registry as a user without administrator
// rights meets it: every write to HKEY_LOCAL_MACHINE is refused.
class UserRegistryPlatform : public TestPlatform {
 public:
  UserRegistryPlatform(std::unique_ptr<Platform> machine, std::unique_ptr<Platform> asUser)
      : TestPlatform(std::move(machine)), user_(std::move(asUser)) {}
  Registry& registry() override { return user_->registry(); }

 private:
  std::unique_ptr<Platform> user_;
};

// The machine's ports with a WMI that cannot reach "ROOT\WMI".
class UnreachableWmiPlatform : public TestPlatform {
 public:
  using TestPlatform::TestPlatform;
  Wmi& wmi() override { return com; }
  UnreachableWmi com;
};

std::string U8(const std::u16string& text);
std::u16string U16(const std::string& text);

}  // namespace qb::testing
