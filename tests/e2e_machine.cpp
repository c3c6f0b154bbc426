/*
 * Runs the `machine` program as a child process on one machine folder and reads the outcome back
 * from that folder. RunLauncher and Boot both end in Machine(), which logs the child's output and
 * hands it back as a ProgramRun. The file and boot store queries open the folder afresh on each
 * call, so they see what the last child process left in it. For a before-and-after check, Take()
 * flattens drive and registry into a Snapshot, and Compare() turns two of them into readable
 * lines.
 */
#include "tests/e2e_machine.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/case.h"
#include "base/crc32.h"
#include "bootchain/tests/harness/process.h"

namespace qb::e2e {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string. Binary mode keeps line ends as they are,
// so a search for "\r\n" works.
std::string ReadHostText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string Utf8(const std::u16string& text) { return sim::ToUtf8(text); }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character, not by the length of the match, so overlapping matches count: "aa"
  // is found twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::optional<std::uint32_t> ProgramRun::ExitCode() const {
  const std::string tag = "exit code: ";
  // Takes the last match, since the program run inside the machine may print the same words
  // earlier.
  std::size_t at = output.rfind(tag);
  if (at == std::string::npos) return std::nullopt;
  // stoul stops at the first non-digit, so "exit code: 3010\n" gives 3010; it throws when no
  // number follows the tag.
  return static_cast<std::uint32_t>(std::stoul(output.substr(at + tag.size())));
}

// Only forms the path; the logs go beside the machine folder, not into it.
E2eMachine::E2eMachine(const fs::path& scratch) : scratch_(scratch), dir_((scratch / "machine").string()) {}

ProgramRun E2eMachine::Machine(const std::string& verb, const std::vector<std::string>& args,
                               std::chrono::seconds limit) const {
  std::vector<std::string> argv = {QB_PROGRAM_DIR "/machine", verb, dir_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Shared by all objects in the process, so two runs of one verb get separate logs, such as
  // machine-1-run.log and machine-2-run.log.
  static int serial = 0;
  const fs::path log = scratch_ / ("machine-" + std::to_string(++serial) + "-" + verb + ".log");
  ProgramRun run;
  run.status = bootharness::RunProgram(argv, log, limit);
  run.output = ReadHostText(log);
  return run;
}

ProgramRun E2eMachine::RunLauncher(const std::vector<std::string>& args) const {
  ProgramRun put = Machine("put", {QB_E2E_LAUNCHER, Utf8(kLauncherOnC)});
  // An empty status also differs from 0, so a copy that was killed is returned here too and the
  // launcher is not started.
  if (put.status != 0) return put;
  std::vector<std::string> runArgs = {"--cwd", Utf8(kWorkFolder), Utf8(kLauncherOnC)};
  runArgs.insert(runArgs.end(), args.begin(), args.end());
  return Machine("run", runArgs, std::chrono::seconds(240));
}

ProgramRun E2eMachine::Boot(const std::vector<std::string>& args) const {
  // Kept below the 280 seconds allowed for the child process, to let the program end by itself
  // before it is killed.
  std::vector<std::string> all = {"--time-limit", "200"};
  all.insert(all.end(), args.begin(), args.end());
  return Machine("boot", all, std::chrono::seconds(280));
}

bool E2eMachine::Exists(const std::u16string& path) const { return Attributes(path).has_value(); }

std::optional<std::uint32_t> E2eMachine::Attributes(const std::u16string& path) const {
  auto platform = sim::OpenMachine(dir_);
  std::uint32_t attributes = 0;
  // Calls on the port return an error value, so true means failure. Any failure gives no
  // attributes, and Exists() then answers false.
  if (platform->files().GetFileAttributes(path, &attributes)) return std::nullopt;
  return attributes;
}

namespace {

// Takes an open platform so that Take() can read many files through one. An empty file gives an
// empty vector, an unopened one gives nullopt.
std::optional<std::vector<std::uint8_t>> ReadThrough(Platform& platform, const std::u16string& path) {
  Handle file;
  if (platform.files().CreateFile(path, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0,
                                  &file)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    std::uint32_t got = 0;
    if (platform.files().ReadFile(file, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &got) || !got) break;
    // Only the first `got` bytes are fresh; the rest of the chunk may still hold data from the
    // read before.
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  platform.handles().CloseHandle(file);
  return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> E2eMachine::Read(const std::u16string& path) const {
  auto platform = sim::OpenMachine(dir_);
  return ReadThrough(*platform, path);
}

bool E2eMachine::Write(const std::u16string& path, const std::vector<std::uint8_t>& bytes) const {
  auto platform = sim::OpenMachine(dir_);
  Files& files = platform->files();
  std::uint32_t attributes = 0;
  // A read-only file would refuse the open for writing, so the attributes are saved and cleared
  // first. This also makes a missing file fail here.
  if (files.GetFileAttributes(path, &attributes) || files.SetFileAttributes(path, kFileAttributeNormal)) return false;
  Handle file;
  // Truncating keeps the tail of a longer old content from surviving behind the new bytes.
  bool ok = !files.CreateFile(path, kGenericWrite, 0, kTruncateExisting, 0, &file);
  if (ok) {
    std::uint32_t written = 0;
    ok = !files.WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) &&
         written == bytes.size();
    platform->handles().CloseHandle(file);
  }
  // The attributes are put back before `ok` is looked at, so a failed write restores them as well.
  return !files.SetFileAttributes(path, attributes) && ok;
}

std::vector<std::u16string> E2eMachine::List(const std::u16string& folder) const {
  auto platform = sim::OpenMachine(dir_);
  std::vector<std::u16string> names;
  Handle find;
  FindData data;
  // A missing folder and an empty one both give an empty list.
  if (platform->files().FindFirstFile(folder + u"\\*", &find, &data)) return names;
  do {
    if (data.name != u"." && data.name != u"..") names.push_back(data.name);
  } while (!platform->files().FindNextFile(find, &data));
  platform->files().FindClose(find);
  // Sorted so that callers can compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

bool E2eMachine::HasKey(const std::u16string& key) const {
  for (const auto& k : Registry()) {
    if (EqualsIgnoreAsciiCase(k.path, key)) return true;
  }
  return false;
}

// Empty for a missing key as well as for one without values; HasKey() tells them apart.
std::vector<sim::RegistryValueRecord> E2eMachine::Values(const std::u16string& key) const {
  for (const auto& k : Registry()) {
    if (EqualsIgnoreAsciiCase(k.path, key)) return k.values;
  }
  return {};
}

std::optional<std::u16string> E2eMachine::RegSz(const std::u16string& key, const std::u16string& name) const {
  for (const auto& v : Values(key)) {
    if (EqualsIgnoreAsciiCase(v.name, name)) return RegSzText(v.data);
  }
  return std::nullopt;
}

std::vector<sim::BcdObject> E2eMachine::BcdObjects() const {
  auto platform = sim::OpenMachine(dir_);
  sim::BcdStore store(platform->files(), platform->handles());
  if (store.Open()) return {};
  return store.objects();
}

std::vector<std::u16string> E2eMachine::BootSequence() const {
  for (const auto& o : BcdObjects()) {
    if (EqualsIgnoreAsciiCase(o.id, sim::kBootManagerId)) {
      const sim::BcdElement* sequence = o.Find(sim::kBcdBootSequence);
      // The ids are copied out here because `sequence` points into the temporary list the loop
      // runs over.
      return sequence ? sequence->ids : std::vector<std::u16string>{};
    }
  }
  return {};
}

Snapshot E2eMachine::Take() const {
  Snapshot s;
  auto platform = sim::OpenMachine(dir_);
  Files& files = platform->files();
  // No trailing backslash, because the search pattern and the child paths add their own.
  std::vector<std::u16string> folders = {u"C:"};
  while (!folders.empty()) {
    std::u16string folder = folders.back();
    folders.pop_back();
    Handle find;
    FindData data;
    if (files.FindFirstFile(folder + u"\\*", &find, &data)) continue;
    do {
      if (data.name == u"." || data.name == u"..") continue;
      std::u16string path = folder + u"\\" + data.name;
      // Compared without a trailing backslash so that the folder's own entry is left out along
      // with its contents.
      if (StartsWithIgnoreAsciiCase(path, kWorkFolder)) continue;
      // Tests match this wording, for instance "attributes 16" for a plain folder, so a change
      // here must be made there too.
      std::string description = "attributes " + std::to_string(data.attributes);
      if (data.attributes & kFileAttributeDirectory) {
        folders.push_back(path);
      } else if (StartsWithIgnoreAsciiCase(path, u"C:\\filler\\")) {
        // The filler of `machine create --fragment/--leave-free`: hundreds
        // of megabytes, whose sizes and places are what matters.
        description += ", " + std::to_string(data.size) + " bytes";
      } else {
        auto bytes = ReadThrough(*platform, path);
        description += ", " + std::to_string(data.size) + " bytes, CRC-32 " +
                       (bytes ? std::to_string(Crc32(*bytes)) : std::string("unreadable"));
      }
      s.files[path] = description;
    } while (!files.FindNextFile(find, &data));
    files.FindClose(find);
  }
  s.registry = Registry();
  s.delayedDeletions = sim::ReadDelayedDeletions(dir_);
  return s;
}

std::vector<std::string> Compare(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : before.files) {
    auto it = after.files.find(path);
    if (it == after.files.end()) {
      out.push_back("gone: " + Utf8(path));
    } else if (it->second != what) {
      out.push_back("changed: " + Utf8(path) + " (" + what + " -> " + it->second + ")");
    }
  }
  for (const auto& [path, what] : after.files) {
    if (!before.files.count(path)) out.push_back("new: " + Utf8(path) + " (" + what + ")");
  }
  // Flattens a key and its values into one line, so a single changed value shows up twice: once as
  // "before only" and once as "after only".
  auto keyText = [](const sim::RegistryKeyRecord& k) {
    std::string text = Utf8(k.path);
    for (const auto& v : k.values) {
      // The launcher's working folder gets qb.log, which is deleted at
      // the restart; that record is checked on its own.
      if (EqualsIgnoreAsciiCase(v.name, u"PendingFileRenameOperations")) continue;
      text += " | " + Utf8(v.name) + " = " + Utf8(RegSzText(v.data));
    }
    return text;
  };
  std::vector<std::string> a, b;
  for (const auto& k : before.registry) a.push_back(keyText(k));
  for (const auto& k : after.registry) b.push_back(keyText(k));
  // binary_search needs sorted input; sorting also makes the order of the stored keys irrelevant.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  for (const auto& k : a) {
    if (!std::binary_search(b.begin(), b.end(), k)) out.push_back("registry before only: " + k);
  }
  for (const auto& k : b) {
    if (!std::binary_search(a.begin(), a.end(), k)) out.push_back("registry after only: " + k);
  }
  auto outside = [](const std::vector<std::u16string>& paths) {
    std::vector<std::u16string> kept;
    for (const auto& p : paths) {
      if (!StartsWithIgnoreAsciiCase(p, std::u16string(kWorkFolder) + u"\\")) kept.push_back(p);
    }
    return kept;
  };
  // Reports additions only.
  for (const auto& p : outside(after.delayedDeletions)) {
    auto was = outside(before.delayedDeletions);
    if (std::find(was.begin(), was.end(), p) == was.end()) out.push_back("new deletion at the restart: " + Utf8(p));
  }
  return out;
}

// The bytes are not UTF-8, so text with umlauts has to be converted to the OEM code page before
// searching for it.
std::string E2eMachine::Transcript() const {
  return ReadHostText(fs::path(dir_) / "qemu" / "transcript.txt");
}

std::string E2eMachine::Serial() const { return ReadHostText(fs::path(dir_) / "qemu" / "serial.log"); }

}  // namespace qb::e2e
