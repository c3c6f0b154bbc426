// One simulated machine of an end-to-end test, driven through the real
// programs as child processes (`machine`, the launcher and what it starts)
// and looked at through the simulated machine's own records.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testbed/sim/bcd_store.h"
#include "sim.h"

namespace qb::e2e {

inline constexpr char16_t kWorkFolder[] = u"C:\\Update";
inline constexpr char16_t kLauncherOnC[] = u"C:\\Update\\StellixHDUpdate.exe";
inline constexpr char16_t kInstallFolder[] = u"C:\\KitRoot\\QB\\HD Vaultmark Update";
inline constexpr char16_t kRecordKey[] = u"SOFTWARE\\Norvane\\QB";
inline constexpr char16_t kRunOnceKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

struct ProgramRun {
  std::optional<int> status;  // the program's exit status; none when killed
  std::string output;         // stdout and stderr
  // The "exit code: N" line of `machine run`.
  std::optional<std::uint32_t> ExitCode() const;
};

// What a failed run must not change: every file of C: outside the
// launcher's working folder (path, attributes, size, CRC-32), the registry
// and the deletions recorded for the restart.
struct Snapshot {
  std::map<std::u16string, std::string> files;
  std::vector<sim::RegistryKeyRecord> registry;
  std::vector<std::u16string> delayedDeletions;
};
// Differences, one line each; empty when equal.
std::vector<std::string> Compare(const Snapshot& before, const Snapshot& after);

class E2eMachine {
 public:
  // A fresh machine folder under the test's scratch folder.
  explicit E2eMachine(const std::filesystem::path& scratch);

  const std::string& dir() const { return dir_; }
  std::filesystem::path disk() const { return std::filesystem::path(dir_) / "disk.img"; }
  bool HasDisk() const { return std::filesystem::exists(disk()); }

  // `machine VERB DIR ARGS...`
  ProgramRun Machine(const std::string& verb, const std::vector<std::string>& args = {},
                     std::chrono::seconds limit = std::chrono::seconds(120)) const;
  ProgramRun Create(const std::vector<std::string>& options) const { return Machine("create", options); }
  // Puts the tests' launcher (this build's, with an image that restarts
  // after 1 second) into the working folder and runs it there with `args`.
  ProgramRun RunLauncher(const std::vector<std::string>& args = {"-s"}) const;
  // `machine boot DIR` with its screens in DIR/screens.
  ProgramRun Boot(const std::vector<std::string>& args = {}) const;

  // Through the machine's Files port.
  bool Exists(const std::u16string& path) const;
  std::optional<std::vector<std::uint8_t>> Read(const std::u16string& path) const;
  std::optional<std::uint32_t> Attributes(const std::u16string& path) const;
  // Replaces a file's bytes (its attributes are kept).
  bool Write(const std::u16string& path, const std::vector<std::uint8_t>& bytes) const;
  // Names in a folder, without "." and "..".
  std::vector<std::u16string> List(const std::u16string& folder) const;

  // Registry as stored (the 64-bit layout on a 64-bit machine).
  std::vector<sim::RegistryKeyRecord> Registry() const { return sim::ReadRegistry(dir_); }
  std::optional<std::u16string> RegSz(const std::u16string& key, const std::u16string& name) const;
  bool HasKey(const std::u16string& key) const;
  std::vector<sim::RegistryValueRecord> Values(const std::u16string& key) const;

  std::vector<sim::BcdObject> BcdObjects() const;
  std::vector<std::u16string> BootSequence() const;

  Snapshot Take() const;
  // What the guest wrote through the BIOS in the last `machine boot`, all
  // of it, code page 437.
  std::string Transcript() const;
  std::string Serial() const;

 private:
  std::filesystem::path scratch_;
  std::string dir_;
};

// Text helpers.
std::string Utf8(const std::u16string& text);
int Count(const std::string& text, const std::string& what);

}  // namespace qb::e2e
