// Interrupted installs and removals. The silent installer, and the tool
// stand-in it starts, are killed at the points where dying can leave the
// machine half changed (each write that reaches the disk image, each registry save, each
// save of the boot store: the QB_KILL_AT seam of the simulated machine), one
// point per copy of a prepared machine. After each kill:
//   - the volume is clean for fsck.fat, once it has been opened again (an
//     operation the killed process had committed is finished then, as a
//     real file system's kernel finishes its own);
//   - the next start reaches Windows, or the update with a registered
//     uninstaller that removes its entry;
//   - a second install succeeds;
//   - after the next two starts nothing of the product is left.
// The uninstaller is swept the same way: an installed machine's next start
// (the clean-up service, no one logging on) is killed at each point, and
// then the next start reaches Windows or the update with a registered
// uninstaller, and after the two starts after that nothing is left.
// Each system's test prints the number of points tried and of each kind of
// failure. The suite tries a sample of the points: every registry and store
// save and the point after it, the first and last writes, and writes spread
// evenly over the rest. QB_KILL_SWEEP_ALL=1 tries every point, and
// QB_KILL_SWEEP_SHARD=i/n only every n-th of them from the i-th on (the
// bench script runs the shards side by side).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "base/case.h"
#include "bootconfig/boot_entry.h"
#include "common/codepage_codec.h"
#include "common/profile.h"
#include "testbed/sim/bcd_store.h"
#include "testbed/sim/fault.h"
#include "testbed/sim/next_start.h"
#include "sim.h"
#include "testbed/support/disk_tools.h"

namespace qb::killsweep {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kWork[] = u"C:\\Work";
constexpr char16_t kProduct[] = u"HD Vaultmark Update";
constexpr char16_t kInstallFolder[] = u"C:\\KitRoot\\QB\\HD Vaultmark Update";
constexpr char16_t kRunOnce[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr char16_t kUninstallKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HD Vaultmark Update";
const char* const kPayload[] = {"Setup.exe",    "Setup.ini",   "Unins.exe",  "LoadQB.bin",
                                "QuillDrv.bin", "KD60814.ima", "KD60814v.ima"};

std::string Utf8(const std::u16string& text) { return sim::ToUtf8(text); }

bool EndsWithText(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && EqualsIgnoreAsciiCase(text.substr(text.size() - tail.size()), tail);
}

std::string ReadHostText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using qb::testing::Quote;

// One system of the sweep: its knobs and its views.
struct System {
  const char* name;
  sim::Knobs knobs;
  std::uint32_t view() const { return knobs.wow64 ? kKeyWow64_64Key : 0; }
  bool bcd() const { return knobs.majorVersion >= 6; }
};

System Windows7On32Bit() { return {"Windows 7 32-bit", sim::Knobs()}; }
System Windows7On64Bit() {
  System s{"Windows 7 64-bit", sim::Knobs()};
  s.knobs.wow64 = true;
  return s;
}
System WindowsXp() {
  System s{"Windows XP", sim::Knobs()};
  s.knobs.majorVersion = 5;
  return s;
}

struct Census {
  unsigned entries = 0;        // store entries of the boot-sector kinds, or boot.ini lines
  unsigned copies = 0;         // uninstaller copies
  unsigned registrations = 0;  // RunOnce values of the product
  unsigned services = 0;       // clean-up services of the product
  unsigned records = 0;        // record keys
  std::string text;
};

// A machine folder and what the sweep does with it.
class SweepMachine {
 public:
  SweepMachine(const System& system, std::string dir) : system_(system), dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // Runs "C:\Work\Setup.exe -s", killed at point `killAt` when given (0
  // only counts). The whole exit code, or none when it did not end by
  // itself.
  std::optional<std::uint32_t> RunSetup(std::optional<unsigned long> killAt) {
    if (killAt) ::setenv(sim::kEnvKillAt, std::to_string(*killAt).c_str(), 1);
    std::optional<std::uint32_t> code;
    {
      auto platform = sim::OpenMachine(dir_);
      const std::u16string program = std::u16string(kWork) + u"\\Setup.exe";
      StartupInfo startup;
      ProcessInformation child;
      if (platform->processes().CreateProcess(program, u"\"" + program + u"\" -s", false, 0, kWork,
                                              startup, &child) == kErrorSuccess) {
        platform->handles().WaitForSingleObject(child.process, kInfinite);
        std::uint32_t exit = kStillActive;
        platform->processes().GetExitCodeProcess(child.process, &exit);
        platform->handles().CloseHandle(child.thread);
        platform->handles().CloseHandle(child.process);
        code = exit;
      }
    }
    ::unsetenv(sim::kEnvKillAt);
    return code;
  }

  // The next start after the update's boot, no one logging on, killed at
  // point `killAt` when given (0 only counts). Empty, or what went wrong
  // with the machine.
  std::string RunClean(std::optional<unsigned long> killAt) {
    if (killAt) ::setenv(sim::kEnvKillAt, std::to_string(*killAt).c_str(), 1);
    sim::NextStartReport report;
    const std::string error = sim::PlayNextWindowsStart(dir_, &report, {}, sim::Logon::kNone);
    ::unsetenv(sim::kEnvKillAt);
    return error;
  }

  // The boot that runs the update: the boot manager takes its one-time entry.
  void ConsumeBootTarget() {
    if (!system_.bcd()) return;
    auto platform = sim::OpenMachine(dir_);
    sim::NextBootTarget(platform->files(), platform->handles(), /*consume=*/true);
  }

  // fsck.fat -n over C: after the volume was opened once more.
  std::string Fsck() {
    {
      auto platform = sim::OpenMachine(dir_);
      std::uint32_t attributes = 0;
      platform->files().GetFileAttributes(u"C:\\WINDOWS", &attributes);
    }
    // C: starts at sector 2048, 1 MiB into the disk.
    const qb::testing::ToolResult fsck = qb::testing::CheckWithFsck(dir_ + "/disk.img", 1 << 20);
    return fsck.exitCode == 0 ? "" : fsck.output;
  }

  // What the next start would run, judged before anything else happens:
  // empty when it reaches Windows, or the update with a registered
  // uninstaller that removes the entry.
  std::string BootProblem() {
    auto platform = sim::OpenMachine(dir_);
    Files& files = platform->files();
    std::u16string loader;
    std::u16string entryId;
    if (!system_.bcd()) {
      std::vector<std::uint8_t> bytes;
      if (!ReadAll(*platform, u"c:\\boot.ini", &bytes)) return "c:\\boot.ini is unreadable";
      ProfileFile profile(bytes, CodePageCodec(1252));
      WideText current;
      profile.GetString(u"boot loader", u"default", u"", current);
      if (!EndsWithText(current.view(), u"\\LoadQB.bin")) return "";
      loader = std::u16string(current.view());
    } else {
      WinError error = 0;
      const auto target = sim::NextBootTarget(files, platform->handles(), /*consume=*/false, &error);
      if (error) return "the boot store is unreadable (" + std::to_string(error) + ")";
      if (!target || !EndsWithText(target->path, u"\\LoadQB.bin")) return "";
      loader = u"C:" + target->path;
      entryId = target->id;
    }
    std::uint32_t attributes = 0;
    if (files.GetFileAttributes(loader, &attributes)) return "the boot entry names a missing " + Utf8(loader);
    const auto command = RegisteredCommand(*platform);
    if (!command) return "the update starts, and no uninstaller is registered";
    const std::size_t close = command->find(u'"', 1);
    if (command->empty() || (*command)[0] != u'"' || close == std::u16string::npos ||
        files.GetFileAttributes(command->substr(1, close - 1), &attributes)) {
      return "the registered uninstaller is missing: " + Utf8(*command);
    }
    if (system_.bcd() &&
        !EqualsIgnoreAsciiCase(bootconfig::ReadEntryId(platform->registry(), system_.view()), entryId)) {
      return "the entry that starts is not the one the record names";
    }
    return "";
  }

  // The restart: the boot manager takes its one-time entry, the update (if
  // that was it) runs and restarts, and Windows starts. Empty, or what
  // went wrong.
  std::string NextStart() {
    ConsumeBootTarget();
    sim::NextStartReport report;
    const std::string error = sim::PlayNextWindowsStart(dir_, &report);
    if (!error.empty()) return error;
    for (const auto& run : report.runOnce) {
      if (run.startError) return "a RunOnce command could not start: " + Utf8(run.command);
    }
    for (const auto& run : report.services) {
      if (run.startError) return "a service could not start: " + Utf8(run.command);
    }
    return "";
  }

  // How many of each thing of the product the machine holds; a copy whose
  // deletion at the restart is recorded (the earlier uninstaller's, after
  // it ran) no longer counts.
  Census Count() {
    Census c;
    std::string pending;
    for (const auto& path : sim::ReadDelayedDeletions(dir_)) pending += ToAsciiUpper(Utf8(path)) + "|";
    for (const auto& l : Leftovers()) {
      c.text += l + "; ";
      const std::string copy = "uninstaller copy ";
      if (l.rfind(copy, 0) == 0 && pending.find(ToAsciiUpper("\\" + l.substr(copy.size()) + "|")) == std::string::npos) {
        ++c.copies;
      }
      if (l.rfind("RunOnce value", 0) == 0) ++c.registrations;
      if (l.rfind("service", 0) == 0) ++c.services;
      if (l.rfind("registry key", 0) == 0 && EndsWithText(sim::FromUtf8(l), u"Norvane\\QB")) ++c.records;
      if (l.rfind("store entry", 0) == 0 || l.rfind("a boot.ini line", 0) == 0) ++c.entries;
    }
    return c;
  }

  // What is left of the product, one line each.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    auto platform = sim::OpenMachine(dir_);
    Files& files = platform->files();
    std::uint32_t attributes = 0;
    if (!files.GetFileAttributes(u"C:\\KitRoot", &attributes)) left.push_back("C:\\KitRoot");
    std::u16string appData;
    platform->files().GetCommonAppDataFolder(false, &appData);
    Handle find;
    FindData data;
    if (!files.FindFirstFile(appData + u"\\Norvane\\QB\\*.*", &find, &data)) {
      do {
        if (!(data.attributes & kFileAttributeDirectory)) left.push_back("uninstaller copy " + Utf8(data.name));
      } while (!files.FindNextFile(find, &data));
      files.FindClose(find);
    }
    for (const auto& key : sim::ReadRegistry(dir_)) {
      const bool runOnce = EndsWithText(key.path, kRunOnce);
      for (const auto& value : key.values) {
        if (runOnce && EqualsIgnoreAsciiCase(value.name, kProduct)) left.push_back("RunOnce value in " + Utf8(key.path));
      }
      if (EndsWithText(key.path, kUninstallKey) || EndsWithText(key.path, u"Norvane\\QB")) {
        left.push_back("registry key " + Utf8(key.path));
      }
    }
    for (const auto& service : sim::ReadServices(dir_)) {
      left.push_back("service " + Utf8(service.name) + (service.deletePending ? " (deleted)" : ""));
    }
    if (system_.bcd()) {
      sim::BcdStore store(files, platform->handles());
      if (store.Open()) {
        left.push_back("the boot store is unreadable");
      } else {
        for (const auto& object : store.objects()) {
          if (object.type == sim::kBcdBootSector || object.type == sim::kBcdStartup) {
            left.push_back("store entry " + Utf8(object.id));
          }
          if (EqualsIgnoreAsciiCase(object.id, sim::kBootManagerId)) {
            const sim::BcdElement* sequence = object.Find(sim::kBcdBootSequence);
            if (sequence && !sequence->ids.empty()) left.push_back("a one-time boot sequence");
          }
        }
      }
    } else {
      std::vector<std::uint8_t> bytes;
      ReadAll(*platform, u"c:\\boot.ini", &bytes);
      std::istringstream lines(std::string(bytes.begin(), bytes.end()));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("LoadQB.bin=") != std::string::npos) left.push_back("a boot.ini line");
      }
    }
    return left;
  }

 private:
  static bool ReadAll(Platform& platform, const std::u16string& path, std::vector<std::uint8_t>* bytes) {
    Handle file;
    if (platform.files().CreateFile(path, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0,
                                    &file)) {
      return false;
    }
    std::uint8_t chunk[4096];
    for (;;) {
      std::uint32_t got = 0;
      if (platform.files().ReadFile(file, chunk, sizeof chunk, &got) || got == 0) break;
      bytes->insert(bytes->end(), chunk, chunk + got);
    }
    platform.handles().CloseHandle(file);
    return true;
  }

  // The command of the RunOnce value, or else of the clean-up service.
  std::optional<std::u16string> RegisteredCommand(Platform& platform) {
    for (const auto& service : sim::ReadServices(dir_)) {
      if (!service.deletePending && EndsWithText(service.name, kProduct)) return service.binaryPath;
    }
    Registry& registry = platform.registry();
    for (std::uint32_t view : {system_.view(), 0u}) {
      RegKey key;
      if (registry.OpenKey(kHkeyLocalMachine, kRunOnce, kKeyRead | view, &key)) continue;
      std::vector<std::uint8_t> data;
      std::uint32_t type = 0;
      const bool found = !registry.QueryValue(key, kProduct, &type, &data, 0xFFFF);
      registry.CloseKey(key);
      if (found) return RegSzText(data);
    }
    return std::nullopt;
  }

  System system_;
  std::string dir_;
};

struct Figures {
  unsigned tried = 0;
  unsigned notReached = 0;
  unsigned notKilled = 0;
  unsigned fsck = 0;
  unsigned boot = 0;
  unsigned secondInstall = 0;
  unsigned nextStart = 0;
  unsigned leftovers = 0;
  std::vector<std::string> examples;
  unsigned failures() const { return notKilled + fsck + boot + secondInstall + nextStart + leftovers; }
};

class KillSweep : public ::testing::Test {
 protected:
  // A new machine of `system` in `base` with the tool and the payload in
  // the launcher's folder, as the launcher leaves them.
  static void MakeBase(const System& system, const std::string& base) {
    ASSERT_EQ(sim::CreateMachine(base, system.knobs), "");
    if (system.bcd()) {
      ASSERT_EQ(sim::PutFile(base, QB_PROGRAM_DIR "/bcdedit", u"C:\\WINDOWS\\system32\\BCDEdit.exe"), "");
    }
    for (const char* name : kPayload) {
      ASSERT_EQ(sim::PutFile(base, std::string(QB_PAYLOAD_DIR "/") + name,
                             std::u16string(kWork) + u"\\" + sim::FromUtf8(name)),
                "");
    }
  }

  void Sweep(const System& system) {
    // Shards of one system run side by side, each in its own folder.
    std::string folder = system.name;
    if (const char* shard = std::getenv("QB_KILL_SWEEP_SHARD")) {
      folder += std::string(" shard ") + shard;
      std::replace(folder.begin(), folder.end(), '/', '-');
    }
    const fs::path scratch = fs::path(QB_TEST_BINARY_DIR) / "kill_sweep" / folder;
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const std::string base = (scratch / "base").string();
    ASSERT_NO_FATAL_FAILURE(MakeBase(system, base));

    // The points of one undisturbed run, in order.
    SweepMachine counted(system, Copy(base, scratch / "count"));
    ASSERT_EQ(counted.RunSetup(0), 0u);
    std::vector<std::string> kinds;
    std::istringstream trace(ReadHostText(fs::path(counted.dir()) / sim::kFaultTraceFile));
    for (std::string line; std::getline(trace, line);) kinds.push_back(line.substr(line.find(' ') + 1));
    ASSERT_FALSE(kinds.empty()) << "the seam counted nothing";
    fs::remove_all(counted.dir());

    Report(system.name, kinds, SweepPoints(system, base, scratch, kinds, [](SweepMachine& m, unsigned long k) {
      return m.RunSetup(k) == 0u;
    }));
    fs::remove_all(scratch);
  }

  // The removal of an installation: the installed machine's next start,
  // killed at each point of the uninstaller and the tool it starts.
  void SweepUninstaller(const System& system) {
    const fs::path scratch = fs::path(QB_TEST_BINARY_DIR) / "kill_sweep" / (system.name + std::string(" removal"));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const std::string base = (scratch / "base").string();
    ASSERT_NO_FATAL_FAILURE(MakeBase(system, base));
    {
      SweepMachine installed(system, base);
      ASSERT_EQ(installed.RunSetup(std::nullopt), 0u);
      installed.ConsumeBootTarget();
    }

    SweepMachine counted(system, Copy(base, scratch / "count"));
    ASSERT_EQ(counted.RunClean(0), "");
    ASSERT_TRUE(counted.Leftovers().size() <= 1) << "the undisturbed removal left more than its copy";
    std::vector<std::string> kinds;
    std::istringstream trace(ReadHostText(fs::path(counted.dir()) / sim::kFaultTraceFile));
    for (std::string line; std::getline(trace, line);) kinds.push_back(line.substr(line.find(' ') + 1));
    ASSERT_FALSE(kinds.empty()) << "the seam counted nothing";
    fs::remove_all(counted.dir());

    // A killed removal must not stop the machine from reaching Windows,
    // and a machine cannot be installed on again before it is removed, so
    // the second install is left out here.
    Report((system.name + std::string(", removal")).c_str(), kinds,
           SweepPoints(system, base, scratch, kinds, [](SweepMachine& m, unsigned long k) {
             return m.RunClean(k).empty();
           }, /*secondInstall=*/false));
    fs::remove_all(scratch);
  }

 private:
  // Tries each chosen point on a fresh copy of `base`: `run` runs the
  // program under test killed at the point and answers whether it ended by
  // itself (true) or was stopped there.
  Figures SweepPoints(const System& system, const std::string& base, const fs::path& scratch,
                      const std::vector<std::string>& kinds,
                      const std::function<bool(SweepMachine&, unsigned long)>& run,
                      bool secondInstall = true) {
    Figures f;
    for (unsigned long k : Points(kinds)) {
      ++f.tried;
      SweepMachine m(system, Copy(base, scratch / "point"));
      auto note = [&](unsigned& count, const std::string& what) {
        ++count;
        if (f.examples.size() < 8) {
          f.examples.push_back("point " + std::to_string(k) + " (" + kinds[k - 1] + "): " + what);
        }
      };
      const bool ended = run(m, k);
      const std::string hit = ReadHostText(fs::path(m.dir()) / sim::kFaultHitFile);
      if (hit.rfind(std::to_string(k) + " ", 0) != 0) {
        // A run can take a few writes fewer than the counted one (the
        // uninstaller's copy draws its name from the clock); one that ended
        // well before reaching the point tested nothing.
        if (ended) {
          ++f.notReached;
        } else {
          note(f.notKilled, "no kill at this point");
        }
      }
      if (const std::string fsck = m.Fsck(); !fsck.empty()) note(f.fsck, "fsck: " + fsck);
      if (const std::string boot = m.BootProblem(); !boot.empty()) note(f.boot, boot);
      if (secondInstall) {
        if (const auto second = m.RunSetup(std::nullopt); second != 0u) {
          note(f.secondInstall, "second install ended with " + (second ? std::to_string(*second) : "nothing"));
        }
      }
      std::string start = m.NextStart();
      if (start.empty()) start = m.NextStart();
      if (!start.empty()) note(f.nextStart, start);
      std::string left;
      for (const auto& l : m.Leftovers()) left += (left.empty() ? "" : "; ") + l;
      if (!left.empty()) note(f.leftovers, "left: " + left);
      fs::remove_all(m.dir());
    }
    return f;
  }

  static void Report(const char* name, const std::vector<std::string>& kinds, const Figures& f) {
    std::printf(
        "%s: %zu points, %u tried (%u not reached); failures: not killed %u, fsck %u, "
        "no way back from the next start %u, second install %u, next start %u, leftovers %u\n",
        name, kinds.size(), f.tried, f.notReached, f.notKilled, f.fsck, f.boot, f.secondInstall,
        f.nextStart, f.leftovers);
    for (const auto& e : f.examples) std::printf("  %s\n", e.c_str());
    std::fflush(stdout);
    EXPECT_GT(f.tried, f.notReached);
    EXPECT_EQ(f.failures(), 0u);
  }

  static std::string Copy(const std::string& from, const fs::path& to) {
    fs::remove_all(to);
    const qb::testing::ToolResult copied =
        qb::testing::RunTool("cp -r --sparse=always " + Quote(from) + " " + Quote(to.string()));
    EXPECT_EQ(copied.exitCode, 0) << copied.output;
    return to.string();
  }

  // The points to try, numbered from 1.
  static std::vector<unsigned long> Points(const std::vector<std::string>& kinds) {
    const unsigned long count = kinds.size();
    std::set<unsigned long> chosen;
    const char* all = std::getenv("QB_KILL_SWEEP_ALL");
    if (all && std::string(all) == "1") {
      unsigned long shard = 0, shards = 1;
      if (const char* s = std::getenv("QB_KILL_SWEEP_SHARD")) std::sscanf(s, "%lu/%lu", &shard, &shards);
      if (shards == 0) shards = 1;
      for (unsigned long k = 1 + shard; k <= count; k += shards) chosen.insert(k);
      return {chosen.begin(), chosen.end()};
    }
    // Before each save, and just after it.
    for (unsigned long k = 1; k <= count; ++k) {
      if (kinds[k - 1] != "disk write") {
        chosen.insert(k);
        if (k < count) chosen.insert(k + 1);
      }
    }
    for (unsigned long k = 1; k <= std::min(count, 2ul); ++k) chosen.insert(k);
    for (unsigned long k = count > 8 ? count - 7 : 1; k <= count; ++k) chosen.insert(k);
    constexpr unsigned long kSpread = 8;
    for (unsigned long i = 1; i <= kSpread; ++i) chosen.insert(std::max(1ul, i * count / (kSpread + 1)));
    return {chosen.begin(), chosen.end()};
  }
};

// A rerun after the interruptions that the earlier order of the steps
// allowed, and after leftovers of many interrupted runs: each state is
// made from a complete installation, and the rerun must leave one boot
// entry, one uninstaller copy and one registration (and one record).
TEST(Rerun, AfterAnInterruptionLeavesOneOfEach) {
  const std::u16string loaderPath = std::u16string(kInstallFolder).substr(2) + u"\\LoadQB.bin";
  auto deleteValue = [](Platform& p, const std::u16string& key, const std::u16string& name, std::uint32_t view) {
    RegKey opened;
    ASSERT_EQ(p.registry().OpenKey(kHkeyLocalMachine, key, kKeySetValue | view, &opened), 0u) << Utf8(key);
    EXPECT_EQ(p.registry().DeleteValue(opened, name), 0u) << Utf8(name);
    p.registry().CloseKey(opened);
  };
  // The installer's second registration, made right after the RunOnce value.
  auto deleteService = [](Platform& p) {
    Handle manager, service;
    ASSERT_EQ(p.services().OpenServiceManager(kScManagerConnect, &manager), 0u);
    ASSERT_EQ(p.services().OpenService(manager, u"QB Uninstall HD Vaultmark Update", kDelete, &service), 0u);
    EXPECT_EQ(p.services().DeleteService(service), 0u);
    p.services().CloseServiceHandle(service);
    p.services().CloseServiceHandle(manager);
  };
  // Entries of the loader's path on C: are what runs of an earlier order
  // left without a record; one without a path proves nothing and may be
  // someone else's, so it stays.
  auto addEntries = [&](Platform& p, bool withPath) {
    sim::BcdStore store(p.files(), p.handles());
    ASSERT_EQ(store.Open(), 0u);
    for (int n = 0; n < 2; ++n) {
      sim::BcdObject* object = store.Create(sim::kBcdBootSector);
      ASSERT_NE(object, nullptr);
      object->Set({sim::kBcdDescription, u"MS-DOS", {}});
      if (withPath) {
        object->Set({sim::kBcdApplicationDevice, u"partition=C:", {}});
        object->Set({sim::kBcdApplicationPath, loaderPath, {}});
      }
    }
    ASSERT_EQ(store.Save(), 0u);
  };
  struct Case {
    const char* name;
    System system;
    std::function<void(Platform&, const System&)> interrupt;
    // Store entries that are not the product's and stay.
    unsigned others = 0;
  };
  const Case cases[] = {
      {"XP: boot.ini's default set, the uninstaller not yet registered", WindowsXp(),
       [&](Platform& p, const System& s) {
         deleteValue(p, kRunOnce, kProduct, s.view());
         deleteService(p);
       }},
      {"7 32-bit: in the one-time sequence, neither record nor registration", Windows7On32Bit(),
       [&](Platform& p, const System& s) {
         deleteValue(p, kRunOnce, kProduct, s.view());
         deleteService(p);
         deleteValue(p, u"SOFTWARE\\Norvane\\QB", u"DOSEntryGuid", s.view());
       }},
      {"7 64-bit: in the one-time sequence, neither record nor registration", Windows7On64Bit(),
       [&](Platform& p, const System& s) {
         deleteValue(p, kRunOnce, kProduct, s.view());
         deleteService(p);
         deleteValue(p, u"SOFTWARE\\Norvane\\QB", u"DOSEntryGuid", s.view());
       }},
      {"7 32-bit: uninstaller copies that nothing names", Windows7On32Bit(),
       [&](Platform& p, const System&) {
         std::u16string appData;
         ASSERT_GE(p.files().GetCommonAppDataFolder(false, &appData), 0);
         for (const char16_t* name : {u"\\unins001.exe", u"\\unins998.exe"}) {
           EXPECT_EQ(p.files().CopyFile(std::u16string(kWork) + u"\\Unins.exe",
                                        appData + u"\\Norvane\\QB" + name, false),
                     0u);
         }
       }},
      {"7 32-bit: extra MS-DOS entries, with and without a path", Windows7On32Bit(),
       [&](Platform& p, const System&) {
         addEntries(p, true);
         addEntries(p, false);
       },
       2},
      {"7 64-bit: extra entries of the loader's path", Windows7On64Bit(),
       [&](Platform& p, const System&) { addEntries(p, true); }},
  };
  const fs::path scratch = fs::path(QB_TEST_BINARY_DIR) / "kill_sweep" / "rerun";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch);
    fs::create_directories(scratch.parent_path());
    ASSERT_EQ(sim::CreateMachine(scratch.string(), c.system.knobs), "");
    if (c.system.bcd()) {
      ASSERT_EQ(sim::PutFile(scratch.string(), QB_PROGRAM_DIR "/bcdedit", u"C:\\WINDOWS\\system32\\BCDEdit.exe"),
                "");
    }
    for (const char* name : kPayload) {
      ASSERT_EQ(sim::PutFile(scratch.string(), std::string(QB_PAYLOAD_DIR "/") + name,
                             std::u16string(kWork) + u"\\" + sim::FromUtf8(name)),
                "");
    }
    SweepMachine m(c.system, scratch.string());
    ASSERT_EQ(m.RunSetup(std::nullopt), 0u);
    {
      auto platform = sim::OpenMachine(m.dir());
      c.interrupt(*platform, c.system);
    }
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(m.RunSetup(std::nullopt), 0u);
    EXPECT_EQ(m.BootProblem(), "");
    const Census census = m.Count();
    EXPECT_EQ(census.entries, 1u + c.others) << census.text;
    EXPECT_EQ(census.copies, 1u) << census.text;
    EXPECT_EQ(census.registrations, 1u) << census.text;
    EXPECT_EQ(census.services, 1u) << census.text;
    EXPECT_EQ(census.records, c.system.bcd() ? 1u : 0u) << census.text;
    // And the next starts take all of it away.
    EXPECT_EQ(m.NextStart(), "");
    EXPECT_EQ(m.NextStart(), "");
    std::string left;
    unsigned others = 0;
    for (const auto& l : m.Leftovers()) {
      if (l.rfind("store entry ", 0) == 0 && others < c.others) {
        ++others;
        continue;
      }
      left += l + "; ";
    }
    EXPECT_EQ(others, c.others);
    EXPECT_EQ(left, "");
    if (c.others) {
      // What stays is what proved nothing: the entries without a path.
      auto platform = sim::OpenMachine(m.dir());
      sim::BcdStore store(platform->files(), platform->handles());
      ASSERT_EQ(store.Open(), 0u);
      for (const auto& object : store.objects()) {
        if (object.type == sim::kBcdBootSector) {
          EXPECT_EQ(object.Find(sim::kBcdApplicationPath), nullptr) << Utf8(object.id);
        }
      }
    }
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(scratch);
}

TEST_F(KillSweep, Windows7On32Bit) { Sweep(Windows7On32Bit()); }
TEST_F(KillSweep, Windows7On64Bit) { Sweep(Windows7On64Bit()); }
TEST_F(KillSweep, WindowsXp) { Sweep(WindowsXp()); }
TEST_F(KillSweep, RemovalOnWindows7On32Bit) { SweepUninstaller(Windows7On32Bit()); }
TEST_F(KillSweep, RemovalOnWindows7On64Bit) { SweepUninstaller(Windows7On64Bit()); }
TEST_F(KillSweep, RemovalOnWindowsXp) { SweepUninstaller(WindowsXp()); }

}  // namespace
}  // namespace qb::killsweep
