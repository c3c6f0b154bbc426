/*
 * Builds a simulated machine in a scratch folder, fills it with files and runs the installer there
 * as a child process. Put, Get, Tree and RunSetup go through the platform, which is opened on
 * first use and then kept. Boxes, RegistryText, RegistryKeyExists and DelayedDeletions instead
 * read the machine's records straight from dir_, so they need no open platform. A test normally
 * creates a Machine, stages the package, calls RunSetup and then looks at what was left behind.
 */
#include "installer/tests/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/case.h"
#include "installer/file_io.h"
#include "testbed/support/scratch.h"

namespace qb::installer::testing {
namespace {

// The host files a package is made of, read once per test process (the
// programs are large in sanitizer builds).
const std::vector<std::uint8_t>& ReadHost(const std::string& path) {
  static std::map<std::string, std::vector<std::uint8_t>> cache;
  auto found = cache.find(path);
  if (found != cache.end()) return found->second;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  // The stream was opened at its end, so tellg gives the file's size. An unreadable file fails the
  // test and is cached as empty bytes.
  std::vector<std::uint8_t> bytes(in.good() ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // References to map elements stay valid when others are added, so a returned reference can be
  // held while more files are read.
  return cache.emplace(path, std::move(bytes)).first->second;
}

// A test may make several machines: each has a folder of its own.
std::string FreshFolder() {
  // The number keeps two machines of the same test from sharing a folder.
  static std::atomic<unsigned> counter{0};
  return qb::testing::ScratchFolder(QB_TEST_BINARY_DIR, "-" + std::to_string(counter++)).string();
}

}  // namespace

std::vector<std::uint8_t> TestImage(std::uint8_t marker) {
  std::vector<std::uint8_t> image(1474560, 0);
  image[0] = 0xEB;
  image[1] = 0x3C;
  image[2] = 0x90;
  // The one byte that differs between images made here, so a test can tell which copy it finds.
  image[3] = marker;
  image[510] = 0x55;
  image[511] = 0xAA;
  return image;
}

Machine::Machine(const sim::Knobs& knobs, const sim::DiskOptions& disk) : dir_(FreshFolder()) {
  const std::string error = sim::CreateMachine(dir_, knobs, disk);
  EXPECT_EQ(error, "");
}

Machine::~Machine() {
  // The platform works on files in dir_, so it is closed before the folder is deleted.
  platform_.reset();
  // After a failure the folder stays on the host for inspection.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
}

Platform& Machine::platform() {
  if (!platform_) platform_ = sim::OpenMachine(dir_);
  return *platform_;
}

void Machine::Put(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
  Files& files = platform().files();
  // Create the folders on the way, from the drive down.
  for (std::size_t slash = path.find(u'\\', 3); slash != std::u16string::npos;
       slash = path.find(u'\\', slash + 1)) {
    // C:\Work\a\b.txt gives C:\Work, then C:\Work\a; the search starts at index 3 to pass over the
    // drive root. The result is ignored because the folder may already exist.
    files.CreateDirectory(path.substr(0, slash));
  }
  // Clears a read-only attribute that would block overwriting. For a new file the call fails,
  // which does no harm.
  files.SetFileAttributes(path, kFileAttributeNormal);
  // A failed ASSERT leaves this method only; the caller carries on with the test marked as failed.
  ASSERT_TRUE(WriteWholeFile(platform(), path, bytes)) << sim::ToUtf8(path);
}

void Machine::PutText(const std::u16string& path, const std::string& text) {
  Put(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void Machine::PutSetupIni(const std::u16string& folder, const std::string& utf8Lines) {
  std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
  std::u16string text;
  for (char16_t c : sim::FromUtf8(utf8Lines)) {
    // Lines must come in with a bare LF, since an existing CR LF would turn into CR CR LF.
    if (c == u'\n') text += u'\r';
    text += c;
  }
  for (char16_t c : text) {
    // Low byte first: "A" and a line end become 41 00 0D 00 0A 00 after the FF FE mark.
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  Put(folder + u"\\Setup.ini", bytes);
}

std::optional<std::vector<std::uint8_t>> Machine::Get(const std::u16string& path) {
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(platform(), path, &bytes)) return std::nullopt;
  return bytes;
}

// True for folders as well, since they have attributes too.
bool Machine::Exists(const std::u16string& path) { return Attributes(path).has_value(); }

std::optional<std::uint32_t> Machine::Attributes(const std::u16string& path) {
  std::uint32_t attributes = 0;
  if (platform().files().GetFileAttributes(path, &attributes) != kErrorSuccess) return std::nullopt;
  return attributes;
}

void Machine::Remove(const std::u16string& path) {
  // Windows refuses to delete a read-only file, so the attribute is cleared first.
  platform().files().SetFileAttributes(path, kFileAttributeNormal);
  ASSERT_EQ(platform().files().DeleteFile(path), kErrorSuccess) << sim::ToUtf8(path);
}

void Machine::StagePackage(const std::u16string& folder, bool lean) {
  Put(folder + u"\\Setup.exe", ReadHost(QB_SETUP_PROGRAM));
  Put(folder + u"\\Setup.ini", ReadHost(std::string(QB_SOURCE_DIR) + "/payload/Setup.ini"));
  if (lean) {
    // The machine starts only programs of the host build; this one never runs.
    PutText(folder + u"\\Unins.exe", "#!/bin/false\n");
  } else {
    Put(folder + u"\\Unins.exe", ReadHost(QB_TEST_UNINSTALLER));
  }
  Put(folder + u"\\LoadQB.bin", ReadHost(std::string(QB_BOOTCHAIN_DIR) + "/LoadQB.bin"));
  Put(folder + u"\\QuillDrv.bin", ReadHost(std::string(QB_BOOTCHAIN_DIR) + "/QuillDrv.bin"));
  Put(folder + u"\\KD60814.ima", TestImage('X'));
  Put(folder + u"\\KD60814v.ima", TestImage('V'));
  if (lean) return;
  std::u16string system;
  ASSERT_EQ(platform().files().GetSystemDirectory(&system), kErrorSuccess);
  Put(system + u"\\BCDEdit.exe", ReadHost(QB_BCDEDIT_PROGRAM));
}

std::uint32_t Machine::RunSetup(const std::u16string& arguments, const std::u16string& folder) {
  const std::u16string program = folder + u"\\Setup.exe";
  // Quoted so that a folder with spaces stays one argument; without arguments no trailing space is
  // added.
  std::u16string commandLine = u"\"" + program + u"\"";
  if (!arguments.empty()) commandLine += u" " + arguments;
  StartupInfo startup;
  ProcessInformation child;
  Platform& p = platform();
  const WinError started =
      p.processes().CreateProcess(program, commandLine, false, 0, folder, startup, &child);
  EXPECT_EQ(started, kErrorSuccess);
  // No process exists to wait for, so this value stands for a failed start; the EXPECT above has
  // already failed the test.
  if (started != kErrorSuccess) return 0xFFFFFFFF;
  // Must come before the exit code is read, because a process that is still running reports
  // kStillActive.
  EXPECT_EQ(p.handles().WaitForSingleObject(child.process, kInfinite), kWaitObject0);
  std::uint32_t code = kStillActive;
  EXPECT_EQ(p.processes().GetExitCodeProcess(child.process, &code), kErrorSuccess);
  p.handles().CloseHandle(child.thread);
  p.handles().CloseHandle(child.process);
  return code;
}

std::vector<sim::MessageBoxRecord> Machine::Boxes() const {
  return sim::ReadMessageBoxTranscript(dir_);
}

std::optional<std::u16string> Machine::RegistryText(const std::u16string& path,
                                                    const std::u16string& name) const {
  for (const sim::RegistryKeyRecord& key : sim::ReadRegistry(dir_)) {
    if (!EqualsIgnoreAsciiCase(key.path, path)) continue;
    for (const sim::RegistryValueRecord& value : key.values) {
      // A key without the value and a missing key both end in nullopt; RegistryKeyExists tells
      // them apart.
      if (EqualsIgnoreAsciiCase(value.name, name)) return RegSzText(value.data);
    }
  }
  return std::nullopt;
}

bool Machine::RegistryKeyExists(const std::u16string& path) const {
  for (const sim::RegistryKeyRecord& key : sim::ReadRegistry(dir_)) {
    if (EqualsIgnoreAsciiCase(key.path, path)) return true;
  }
  return false;
}

std::vector<std::u16string> Machine::DelayedDeletions() const {
  return sim::ReadDelayedDeletions(dir_);
}

std::vector<std::u16string> Machine::Tree(const std::u16string& folder) {
  std::vector<std::u16string> out;
  Files& files = platform().files();
  // Folders still to be read, relative to `folder`; the empty name is `folder` itself, which is
  // not listed in the result.
  std::vector<std::u16string> pending = {u""};
  while (!pending.empty()) {
    const std::u16string relative = pending.back();
    pending.pop_back();
    const std::u16string base = relative.empty() ? folder : folder + u"\\" + relative;
    Handle find;
    FindData data;
    // A folder that cannot be searched is skipped, so a missing `folder` gives an empty list.
    if (files.FindFirstFile(base + u"\\*.*", &find, &data) != kErrorSuccess) continue;
    do {
      // Following these two entries would lead back to the same or the parent folder without end.
      if (data.name == u"." || data.name == u"..") continue;
      const std::u16string name = relative.empty() ? data.name : relative + u"\\" + data.name;
      if (data.attributes & kFileAttributeDirectory) {
        out.push_back(name + u"\\");
        pending.push_back(name);
      } else {
        out.push_back(name);
      }
    } while (files.FindNextFile(find, &data) == kErrorSuccess);
    files.FindClose(find);
  }
  // The last folder found is read first, so the order is settled here and tests can compare whole
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qb::installer::testing
