// The arrows of the tree as rules: what ships never reaches into the test
// bed or GoogleTest, and no layer reaches up. Read from the tree itself
// (every product file's #include lines) and from the build (every target's
// link libraries and added dependencies as CMake holds them), so a new
// file or target is covered without being listed here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// ---- Where a path sits ----------------------------------------------------------

// Paths relative to the source root, with '/'.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) out.push_back(part);
  return out;
}

// The test bed: its own folders, and the tests, benchmarks and fuzz targets
// that sit beside each product folder.
bool IsTestBed(const std::string& path) {
  const std::vector<std::string> parts = Segments(path);
  if (parts.empty()) return false;
  static const std::set<std::string> kTopLevel = {"testbed", "tests", "bench", "demo", "cmake"};
  if (kTopLevel.count(parts[0])) return true;
  for (const std::string& part : parts) {
    if (part == "tests" || part == "fuzz" || part == "bench") return true;
  }
  return path.rfind("platform/win32/imports/", 0) == 0;
}

// The layer of a product path, top to bottom; -1 outside the layers (the
// root's own files).
enum Layer { kBase = 0, kPorts = 1, kCommon = 2, kFat = 3, kSubsystem = 4, kProgram = 5 };

int LayerOf(const std::string& path) {
  static const std::map<std::string, int> kLayers = {
      {"base", kBase},           {"platform", kPorts},          {"common", kCommon},
      {"fat", kFat},             {"disklayout", kSubsystem},    {"bootconfig", kSubsystem},
      {"bootchain", kSubsystem}, {"updateresult", kSubsystem},  {"launcher", kProgram},
      {"installer", kProgram},   {"uninstaller", kProgram},     {"payload", kProgram},
  };
  const std::vector<std::string> parts = Segments(path);
  if (parts.empty()) return -1;
  // The PC's own facts that the boot programs declare, under everything.
  if (parts.size() >= 2 && parts[0] == "bootchain" && parts[1] == "include") return kBase;
  auto it = kLayers.find(parts[0]);
  return it == kLayers.end() ? -1 : it->second;
}

// The unit whose code may use its own files freely: the top folder
// (bootchain/include apart from the rest of bootchain/).
std::string UnitOf(const std::string& path) {
  const std::vector<std::string> parts = Segments(path);
  if (parts.size() >= 2 && parts[0] == "bootchain" && parts[1] == "include") return "bootchain/include";
  return parts.empty() ? std::string() : parts[0];
}

// Why `from` may not reach `to` (both product paths), or empty.
std::string ArrowFault(const std::string& from, const std::string& to) {
  const int a = LayerOf(from), b = LayerOf(to);
  if (a < 0 || b < 0 || UnitOf(from) == UnitOf(to)) return "";
  if (b > a) return "reaches up";
  // The subsystems stand side by side; the installer joins them. (The
  // programs share what they must, such as the uninstaller's registrations.)
  if (b == a && a == kSubsystem) return "reaches sideways";
  return "";
}

// ---- Includes ---------------------------------------------------------------------

struct Tree {
  fs::path source;     // the source root
  fs::path generated;  // the build's generated headers, one root like the source's
};

// Where a quoted include resolves, relative to the source root: beside the
// file, from the root, from the ports' root, or among the generated headers
// (reported under the folder that generates them). Empty when nowhere.
std::string ResolveInclude(const Tree& tree, const std::string& file, const std::string& name) {
  const fs::path dir = fs::path(file).parent_path();
  for (const fs::path& candidate : {dir / name, fs::path(name), fs::path("platform/include") / name}) {
    if (fs::is_regular_file(tree.source / candidate)) return candidate.lexically_normal().generic_string();
  }
  if (!tree.generated.empty() && fs::is_regular_file(tree.generated / name)) return name;
  return "";
}

bool IsSourceFile(const fs::path& path) {
  static const std::set<std::string> kExtensions = {".h", ".hpp", ".cpp", ".cc", ".inl"};
  return kExtensions.count(path.extension().string()) != 0;
}

// Every fault of the product files' #include lines: into the test bed,
// GoogleTest, <windows.h> outside the Win32 adapter, up or sideways, or an
// include that resolves nowhere a product file may look.
std::vector<std::string> IncludeFaults(const Tree& tree, std::size_t* filesRead = nullptr) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<std::string> faults;
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(tree.source); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), tree.source).generic_string();
    if (it->is_directory()) {
      // Build outputs, version control and the test bed hold no product file.
      if (rel == "out" || rel == ".git" || IsTestBed(rel)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && IsSourceFile(it->path()) && LayerOf(rel) >= 0) files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  if (filesRead) *filesRead = files.size();
  for (const std::string& file : files) {
    std::ifstream in(tree.source / file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string where = file + ":" + std::to_string(number) + ": ";
      const std::string name = m[2];
      if (m[1] == "<") {
        if (name.rfind("gtest/", 0) == 0 || name.rfind("gmock/", 0) == 0) {
          faults.push_back(where + "includes GoogleTest <" + name + ">");
        } else if (name == "windows.h" && file.rfind("platform/win32/", 0) != 0) {
          faults.push_back(where + "includes <windows.h> outside the Win32 adapter");
        }
        continue;
      }
      const std::string target = ResolveInclude(tree, file, name);
      if (target.empty()) {
        faults.push_back(where + "includes \"" + name + "\", found nowhere a product file may look");
      } else if (IsTestBed(target)) {
        faults.push_back(where + "includes the test bed's " + target);
      } else if (const std::string why = ArrowFault(file, target); !why.empty()) {
        faults.push_back(where + why + " into " + target);
      }
    }
  }
  return faults;
}

// ---- Targets ------------------------------------------------------------------------

struct Target {
  std::string name, type, dir;
  std::vector<std::string> sources, links, depends;
  bool shipped = false;
};

std::map<std::string, Target> ReadTargets(const fs::path& list) {
  std::map<std::string, Target> targets;
  std::ifstream in(list);
  Target* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "target") {
      current = &targets[value];
      current->name = value;
    } else if (current == nullptr) {
      continue;
    } else if (key == "type") {
      current->type = value;
    } else if (key == "dir") {
      current->dir = value;
    } else if (key == "source") {
      current->sources.push_back(value);
    } else if (key == "link") {
      current->links.push_back(value);
    } else if (key == "depends") {
      current->depends.push_back(value);
    } else if (key == "shipped") {
      current->shipped = true;
    }
  }
  return targets;
}

// A link item as a name: CMake's private-dependency wrapper taken off, its
// directory markers and other generator expressions left as they are.
std::string LinkName(const std::string& item) {
  static const std::string kLinkOnly = "$<LINK_ONLY:";
  if (item.rfind(kLinkOnly, 0) == 0 && item.back() == '>') {
    return item.substr(kLinkOnly.size(), item.size() - kLinkOnly.size() - 1);
  }
  return item;
}

// Where a target's code lives, relative to the source root: its first
// source file inside the tree (a program made by a helper elsewhere belongs
// to the folder of its main file), else the folder that made it.
std::string FolderOf(const fs::path& source, const Target& t) {
  for (const std::string& s : t.sources) {
    if (s.rfind("$<", 0) == 0) continue;
    fs::path p(s);
    if (p.is_relative()) p = fs::path(t.dir) / p;
    const fs::path rel = p.lexically_normal().lexically_relative(source);
    if (!rel.empty() && *rel.begin() != "..") return rel.parent_path().generic_string();
  }
  const fs::path rel = fs::path(t.dir).lexically_normal().lexically_relative(source);
  return rel.generic_string() == "." ? "" : rel.generic_string();
}

bool IsGoogleTest(const std::string& name) {
  return name.rfind("GTest::", 0) == 0 || name == "gtest" || name == "gmock" || name == "gtest_main" ||
         name == "gmock_main";
}

// The adapter of this build: the programs pick it, nothing else links it.
// In the host build it is the simulated machine with its tools.
bool IsAdapter(const std::string& folder) {
  if (folder == "platform/win32") return true;
  const std::vector<std::string> parts = Segments(folder);
  const bool tests = std::find(parts.begin(), parts.end(), "tests") != parts.end();
  return parts.size() >= 2 && parts[0] == "testbed" && parts[1] == "sim" && !tests;
}

// Every fault of the product targets' link libraries, and of what the
// shipped programs depend on.
std::vector<std::string> TargetFaults(const fs::path& source, const std::map<std::string, Target>& targets) {
  std::vector<std::string> faults;
  auto folder = [&](const std::string& name) -> std::string {
    auto it = targets.find(name);
    return it == targets.end() ? std::string() : FolderOf(source, it->second);
  };
  for (const auto& [name, t] : targets) {
    const std::string from = FolderOf(source, t);
    if (IsTestBed(from) || LayerOf(from) < 0) continue;
    const bool program = t.type == "EXECUTABLE";
    for (const std::string& item : t.links) {
      const std::string link = LinkName(item);
      if (IsGoogleTest(link)) {
        faults.push_back(name + " (" + from + ") links GoogleTest " + link);
        continue;
      }
      if (!targets.count(link)) continue;  // a system library such as Threads::Threads
      const std::string to = folder(link);
      if (IsAdapter(to)) {
        if (!program) faults.push_back(name + " (" + from + ") links the adapter " + link + "; the programs pick it");
      } else if (IsTestBed(to)) {
        faults.push_back(name + " (" + from + ") links the test bed's " + link + " (" + to + ")");
      } else if (const std::string why = ArrowFault(from, to); !why.empty()) {
        faults.push_back(name + " (" + from + ") " + why + " into " + link + " (" + to + ")");
      }
    }
    if (!t.shipped) continue;
    // What the build makes before a shipped program, through links and added
    // dependencies, stays in the product (the adapter aside).
    std::vector<std::string> queue = {name};
    std::set<std::string> seen = {name};
    while (!queue.empty()) {
      const Target& at = targets.at(queue.back());
      queue.pop_back();
      std::vector<std::string> next = at.depends;
      for (const std::string& item : at.links) next.push_back(LinkName(item));
      for (const std::string& dep : next) {
        if (!targets.count(dep) || !seen.insert(dep).second) continue;
        const std::string to = folder(dep);
        if (IsAdapter(to)) continue;
        if (IsTestBed(to)) {
          faults.push_back("shipped " + name + " depends on the test bed's " + dep + " (" + to + ")");
          continue;
        }
        queue.push_back(dep);
      }
    }
  }
  return faults;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "  " + line + "\n";
  return out;
}

// ---- The tree as it is ------------------------------------------------------------

TEST(Layers, NoProductFileIncludesTheTestBedGoogleTestOrAnUpperLayer) {
  std::size_t files = 0;
  const std::vector<std::string> faults = IncludeFaults({QB_SOURCE_DIR, QB_GENERATED_DIR}, &files);
  // Every product folder holds C++ files: the walk found them.
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(faults.empty()) << Lines(faults);
}

TEST(Layers, NoProductTargetLinksTheTestBedGoogleTestOrAnUpperLayer) {
  const std::map<std::string, Target> targets = ReadTargets(QB_TARGET_LIST);
  // The list holds the tree, the shipped programs marked.
  ASSERT_TRUE(targets.count("qb_bootconfig")) << "no target list at " << QB_TARGET_LIST;
  for (const char* shipped : {"launcher", "setup", "unins"}) {
    ASSERT_TRUE(targets.count(shipped)) << shipped;
    EXPECT_TRUE(targets.at(shipped).shipped) << shipped;
  }
  const std::vector<std::string> faults = TargetFaults(QB_SOURCE_DIR, targets);
  EXPECT_TRUE(faults.empty()) << Lines(faults);
}

// ---- The rules catch what they are for ----------------------------------------------

class LayersOnAScratchTree : public ::testing::Test {
 protected:
  void SetUp() override { root_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

TEST_F(LayersOnAScratchTree, EachBadIncludeIsNamed) {
  Write("base/utf.h", "#pragma once\n");
  Write("common/format.h", "#pragma once\n#include \"base/utf.h\"\n");
  Write("bootconfig/boot_ini.h", "#pragma once\n");
  Write("installer/install.h", "#pragma once\n#include \"bootconfig/boot_ini.h\"\n");
  Write("testbed/sim/sim.h", "#pragma once\n");
  Write("platform/include/qb/files.h", "#pragma once\n");
  // Allowed: down, beside itself, the ports' root, a test beside a product folder.
  Write("installer/folders.cpp", "#include \"install.h\"\n#include \"qb/files.h\"\n#include \"common/format.h\"\n");
  Write("installer/tests/run_test.cpp", "#include <gtest/gtest.h>\n#include \"testbed/sim/sim.h\"\n");
  // Each a fault.
  Write("bootconfig/bcdedit.cpp", "#include \"installer/install.h\"\n");
  Write("disklayout/defrag.cpp", "  #  include \"bootconfig/boot_ini.h\"\n");
  Write("common/profile.cpp", "#include <gmock/gmock.h>\n");
  Write("uninstaller/unins.cpp", "#include \"testbed/sim/sim.h\"\n#include <windows.h>\n");
  Write("launcher/main.cpp", "#include \"nowhere.h\"\n");

  std::vector<std::string> faults = IncludeFaults({root_, {}});
  std::sort(faults.begin(), faults.end());
  const std::vector<std::string> expected = {
      "bootconfig/bcdedit.cpp:1: reaches up into installer/install.h",
      "common/profile.cpp:1: includes GoogleTest <gmock/gmock.h>",
      "disklayout/defrag.cpp:1: reaches sideways into bootconfig/boot_ini.h",
      "launcher/main.cpp:1: includes \"nowhere.h\", found nowhere a product file may look",
      "uninstaller/unins.cpp:1: includes the test bed's testbed/sim/sim.h",
      "uninstaller/unins.cpp:2: includes <windows.h> outside the Win32 adapter",
  };
  EXPECT_EQ(faults, expected) << Lines(faults);
}

TEST_F(LayersOnAScratchTree, EachBadLinkIsNamed) {
  const std::string src = root_.string();
  auto target = [&](std::string name, std::string type, std::string dir, std::vector<std::string> links,
                    std::vector<std::string> depends = {}, bool shipped = false) {
    std::string text = "target " + name + "\ntype " + type + "\ndir " + src + "/" + dir + "\n";
    for (const auto& l : links) text += "link " + l + "\n";
    for (const auto& d : depends) text += "depends " + d + "\n";
    if (shipped) text += "shipped\n";
    return text;
  };
  std::string list;
  list += target("qb_ports", "INTERFACE_LIBRARY", "platform", {"qb_base"});
  list += target("qb_base", "STATIC_LIBRARY", "base", {});
  list += target("qb_platform", "STATIC_LIBRARY", "testbed/sim", {"qb_ports", "qb_fat"});
  list += target("qb_fat", "STATIC_LIBRARY", "fat", {"qb_base"});
  list += target("qb_test_support", "STATIC_LIBRARY", "testbed/support", {"GTest::gtest"});
  list += target("qb_installer", "STATIC_LIBRARY", "installer", {"qb_ports"});
  // The program picks the adapter; a test beside a folder may link anything.
  list += target("setup", "EXECUTABLE", "installer", {"qb_installer", "qb_platform"}, {}, true);
  list += target("installer_tests", "EXECUTABLE", "installer/tests", {"qb_platform", "GTest::gtest"});
  // Each a fault.
  list += target("qb_bootconfig", "STATIC_LIBRARY", "bootconfig", {"qb_ports", "$<LINK_ONLY:qb_platform>"});
  list += target("qb_disklayout", "STATIC_LIBRARY", "disklayout", {"qb_installer"});
  list += target("qb_common", "STATIC_LIBRARY", "common", {"GTest::gmock", "qb_test_support"});
  list += target("launcher_test_image", "UTILITY", "launcher/tests", {});
  list += target("launcher", "EXECUTABLE", "launcher", {"qb_platform"}, {"launcher_test_image"}, true);
  Write("targets.txt", list);

  std::vector<std::string> faults = TargetFaults(root_, ReadTargets(root_ / "targets.txt"));
  std::sort(faults.begin(), faults.end());
  const std::vector<std::string> expected = {
      "qb_bootconfig (bootconfig) links the adapter qb_platform; the programs pick it",
      "qb_common (common) links GoogleTest GTest::gmock",
      "qb_common (common) links the test bed's qb_test_support (testbed/support)",
      "qb_disklayout (disklayout) reaches up into qb_installer (installer)",
      "shipped launcher depends on the test bed's launcher_test_image (launcher/tests)",
  };
  EXPECT_EQ(faults, expected) << Lines(faults);
}

}  // namespace
