/*
 * Builds the simulated machines that the tests run on. TestPlatform takes over a machine's
 * Platform and replaces two of its services: handles, so that closes made through it are counted,
 * and WMI, so that the ROOT\WMI namespace is served from the simulated boot store. MachineTest
 * creates a machine in a scratch folder, opens it as a TestPlatform and offers helpers for files,
 * folders, the registry and the boot store. CreateMachine has to run before the helpers, since it
 * sets both the folder and the platform they use.
 */
#include "bootconfig/tests/testing.h"

#include <chrono>
#include <filesystem>

#include "testbed/sim/wmi_bcd.h"
#include "testbed/support/scratch.h"

namespace qb::testing {

std::string U8(const std::u16string& text) { return sim::ToUtf8(text); }
std::u16string U16(const std::string& text) { return sim::FromUtf8(text); }

class TestPlatform::CountingHandles : public Handles {
 public:
  explicit CountingHandles(Handles& inner) : inner_(inner) {}
  WinError CloseHandle(Handle handle) override {
    const WinError error = inner_.CloseHandle(handle);
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed close is counted as well, so closing one handle twice shows up as a count of 2 even
    // when the machine refuses the second.
    ++closes_[handle.value()];
    if (error) failed_.push_back(handle.value());
    return error;
  }
  WinError DuplicateHandle(Handle source, bool inheritable, Handle* duplicate) override {
    return inner_.DuplicateHandle(source, inheritable, duplicate);
  }
  std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) override {
    return inner_.WaitForSingleObject(handle, milliseconds);
  }
  std::uint32_t WaitForAnyObject(const std::vector<Handle>& handles,
                                 std::uint32_t milliseconds) override {
    return inner_.WaitForAnyObject(handles, milliseconds);
  }

  // Guards both records, because a runner and its reader close handles on different threads.
  // TestPlatform takes it too when it copies or clears them.
  mutable std::mutex mutex_;
  std::map<std::uintptr_t, int> closes_;
  std::vector<std::uintptr_t> failed_;

 private:
  Handles& inner_;
};

namespace {

class StoreLocator : public WmiLocator {
 public:
  StoreLocator(std::unique_ptr<WmiLocator> inner, Files& files, Handles& handles, System& system)
      : inner_(std::move(inner)), files_(files), handles_(handles), system_(system) {}
  HResult ConnectServer(const std::u16string& nameSpace,
                        std::unique_ptr<WmiServices>* services) override {
    // Just these two spellings are served here; any other name goes to the machine's own locator.
    if (nameSpace == u"ROOT\\WMI" || nameSpace == u"root\\wmi") {
      *services = sim::MakeNamespaceServices(sim::MakeBcdNamespace(files_, handles_, system_));
      return kWbemSNoError;
    }
    return inner_->ConnectServer(nameSpace, services);
  }

 private:
  std::unique_ptr<WmiLocator> inner_;
  Files& files_;
  Handles& handles_;
  System& system_;
};

}  // namespace

class TestPlatform::StoreWmi : public Wmi {
 public:
  StoreWmi(Wmi& inner, Files& files, Handles& handles, System& system)
      : inner_(inner), files_(files), handles_(handles), system_(system) {}
  HResult CoInitializeEx(std::uint32_t flags) override { return inner_.CoInitializeEx(flags); }
  void CoUninitialize() override { inner_.CoUninitialize(); }
  HResult CoInitializeSecurity(std::int32_t services, std::uint32_t level, std::uint32_t imp,
                               std::uint32_t capabilities) override {
    return inner_.CoInitializeSecurity(services, level, imp, capabilities);
  }
  HResult CreateLocator(std::unique_ptr<WmiLocator>* locator) override {
    std::unique_ptr<WmiLocator> inner;
    const HResult result = inner_.CreateLocator(&inner);
    // A negative HResult means failure, and then the caller's locator is left untouched. Zero and
    // positive results count as success and are passed on unchanged.
    if (result < 0) return result;
    *locator = std::make_unique<StoreLocator>(std::move(inner), files_, handles_, system_);
    return result;
  }

 private:
  Wmi& inner_;
  Files& files_;
  Handles& handles_;
  System& system_;
};

// The wrappers keep references into the machine, so machine_ has to be initialised before them,
// which the order of declaration in the class decides. StoreWmi receives the machine's own
// handles, not the counting ones, so closes made by the simulated store do not appear in a test's
// counts.
TestPlatform::TestPlatform(std::unique_ptr<Platform> machine)
    : machine_(std::move(machine)),
      handles_(std::make_unique<CountingHandles>(machine_->handles())),
      wmi_(std::make_unique<StoreWmi>(machine_->wmi(), machine_->files(), machine_->handles(),
                                      machine_->system())) {}

// Defined here because the two nested classes are complete only in this file, and unique_ptr needs
// the complete type to delete them.
TestPlatform::~TestPlatform() = default;

Handles& TestPlatform::handles() { return *handles_; }
Wmi& TestPlatform::wmi() { return *wmi_; }

// Returns a copy made under the lock, so a test can walk through it while another thread still
// closes handles.
std::map<std::uintptr_t, int> TestPlatform::Closes() const {
  std::lock_guard<std::mutex> lock(handles_->mutex_);
  return handles_->closes_;
}

std::vector<std::uintptr_t> TestPlatform::FailedCloses() const {
  std::lock_guard<std::mutex> lock(handles_->mutex_);
  return handles_->failed_;
}

void TestPlatform::ForgetCloses() {
  std::lock_guard<std::mutex> lock(handles_->mutex_);
  handles_->closes_.clear();
  handles_->failed_.clear();
}

void MachineTest::TearDown() { platform_.reset(); }

TestPlatform& MachineTest::CreateMachine(const sim::Knobs& knobs,
                                         const std::u16string& programPath) {
  // A test may make several machines: each has a folder of its own.
  static unsigned made = 0;
  dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR, "-" + std::to_string(made++)).string();
  const std::string error = sim::CreateMachine(dir_, knobs);
  // Throws because the ASSERT macros of GoogleTest work only in functions that return void.
  if (!error.empty()) throw std::runtime_error(error);
  if (knobs.majorVersion >= 6) {
    // A first opening, needed only to ask the machine for its system folder, where bcdedit is
    // placed. The one below replaces it with the program path the test asked for, so references
    // taken from the earlier platform no longer hold.
    platform_ = OpenAs(u"C:\\setup.exe", u"setup.exe");
    std::u16string system;
    platform_->files().GetSystemDirectory(&system);
    Put(QB_PROGRAM_DIR "/bcdedit", system + u"\\BCDEdit.exe");
  }
  platform_ = OpenAs(programPath, programPath);
  return *platform_;
}

// Each call gives a separate platform with close counts of its own, on the same machine folder.
std::unique_ptr<TestPlatform> MachineTest::OpenAs(const std::u16string& programPath,
                                                  const std::u16string& commandLine) {
  sim::ProcessStart start;
  start.programPath = programPath;
  start.commandLine = commandLine;
  return std::make_unique<TestPlatform>(sim::OpenMachine(dir_, start));
}

// Returns the machine's plain platform, without the counting handles and the boot store's WMI.
std::unique_ptr<Platform> MachineTest::OpenAsUser() {
  sim::ProcessStart start;
  start.withoutAdministratorRights = true;
  return sim::OpenMachine(dir_, start);
}

void MachineTest::Put(const std::string& hostPath, const std::u16string& windowsPath) {
  const std::string error = sim::PutFile(dir_, hostPath, windowsPath);
  if (!error.empty()) throw std::runtime_error(error);
}

// A failing ASSERT ends only this function; the test that called it goes on, marked as failed.
void MachineTest::WriteFile(const std::u16string& path, const std::string& bytes,
                            std::uint32_t attributes) {
  Files& files = P().files();
  std::uint32_t old = 0;
  // Windows does not let a read-only, hidden or system file be overwritten with normal attributes,
  // so an existing file is made normal first.
  if (files.GetFileAttributes(path, &old) == kErrorSuccess) {
    files.SetFileAttributes(path, kFileAttributeNormal);
  }
  Handle h;
  ASSERT_EQ(files.CreateFile(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal, &h), 0u)
      << U8(path);
  std::uint32_t written = 0;
  ASSERT_EQ(files.WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written), 0u);
  P().handles().CloseHandle(h);
  ASSERT_EQ(files.SetFileAttributes(path, attributes), 0u);
}

// Gives "<missing>" whenever the file cannot be opened, whatever the cause.
std::string MachineTest::ReadFile(const std::u16string& path) {
  Files& files = P().files();
  Handle h;
  if (files.CreateFile(path, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0, &h)) {
    return "<missing>";
  }
  std::string bytes;
  char buffer[4096];
  std::uint32_t got = 0;
  // A successful read of zero bytes marks the end of the file.
  while (files.ReadFile(h, buffer, sizeof buffer, &got) == kErrorSuccess && got > 0) {
    bytes.append(buffer, got);
  }
  P().handles().CloseHandle(h);
  return bytes;
}

bool MachineTest::Exists(const std::u16string& path) {
  std::uint32_t attributes = 0;
  return P().files().GetFileAttributes(path, &attributes) == kErrorSuccess;
}

std::uint32_t MachineTest::Attributes(const std::u16string& path) {
  std::uint32_t attributes = kInvalidFileAttributes;
  P().files().GetFileAttributes(path, &attributes);
  return attributes;
}

void MachineTest::MakeFolder(const std::u16string& path) {
  // The search starts at index 3, behind "C:\". For C:\KitRoot\QB\Other it creates C:\KitRoot,
  // then C:\KitRoot\QB, then the whole path when no separator is left. The loop must stop there,
  // since npos + 1 is 0 and the search would begin again.
  for (std::size_t cut = path.find(u'\\', 3);; cut = path.find(u'\\', cut + 1)) {
    const WinError error = P().files().CreateDirectory(path.substr(0, cut));
    ASSERT_TRUE(error == kErrorSuccess || error == kErrorAlreadyExists) << U8(path);
    if (cut == std::u16string::npos) break;
  }
}

// Opens the store anew on each call, so the result shows what is on the machine now.
std::vector<sim::BcdObject> MachineTest::StoreObjects() {
  sim::BcdStore store(P().files(), P().handles());
  EXPECT_EQ(store.Open(), 0u);
  return store.objects();
}

std::u16string MachineTest::BootSequenceFirst() {
  // With consume off, the check does not use up the one-time boot target, and a later start still
  // finds it.
  auto target = sim::NextBootTarget(P().files(), P().handles(), /*consume=*/false);
  return target ? target->id : u"";
}

bool MachineTest::RegistryKeyExists(const std::u16string& path) {
  for (const auto& key : sim::ReadRegistry(dir_)) {
    // The comparison is exact, upper and lower case included, so the path must be spelt as
    // ReadRegistry gives it.
    if (key.path == path) return true;
  }
  return false;
}

}  // namespace qb::testing
