// mkdosimage: writes the DOS update image under both of its names.
//
//   mkdosimage --out DIR --vendor DIR [--scripts DIR]
//   mkdosimage --out DIR --standin DIR [--scripts DIR]
//
// --vendor names the folder with the vendor's DOS and tools; every file in
// it goes into the image. --standin names the folder with the stand-in boot
// program (BOOTSECT.BIN, STANDIN.SYS), used when there is no vendor DOS.
// --scripts takes CONFIG.SYS and AUTOEXEC.BAT from DIR instead of the ones
// built into this program.
//
// Exit codes: 0 written, 1 an input is missing or unusable, 2 bad usage.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/case.h"
#include "fat/volume.h"
#include "payload/dosimage/builder/dos_image.h"
#include "payload/dosimage/builder/scripts.h"

namespace fs = std::filesystem;

namespace qb::dosimage {
namespace {

constexpr int kExitWritten = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;

constexpr uint8_t kSystemAttributes = fat::kAttrHidden | fat::kAttrSystem | fat::kAttrReadOnly;
constexpr const char* kBootSectorFile = "BOOTSECT.BIN";
constexpr const char* kStandinFile = "STANDIN.SYS";
constexpr const char* kConfigFile = "CONFIG.SYS";
constexpr const char* kAutoexecFile = "AUTOEXEC.BAT";

struct Role {
  const char* name;
  const char* what;
};

// The vendor files the start-up needs, in the order they enter the image
// after the two system files.
constexpr Role kVendorSystemFiles[] = {
    {"IO.SYS", "the DOS system file that the boot sector loads"},
    {"MSDOS.SYS", "the second DOS system file"},
};
constexpr Role kVendorTools[] = {
    {"COMMAND.COM", "the DOS command interpreter"},
    {"HIMEM.SYS", "the extended-memory manager"},
    {"RAMDRIVE.SYS", "the RAM disk driver"},
    {"FINDRAMD.EXE", "the tool that reports the RAM disk's drive"},
    {"SXU_4168.EXE", "the drive vendor's firmware update tool"},
    {"CYCLE.EXE", "the tool that restarts or shuts down the machine"},
};

class InputError {
 public:
  explicit InputError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

struct Options {
  fs::path out;
  std::optional<fs::path> vendor;
  std::optional<fs::path> standin;
  std::optional<fs::path> scripts;
};

void PrintUsage(std::ostream& to) {
  to << "usage: mkdosimage --out DIR --vendor DIR [--scripts DIR]\n"
        "       mkdosimage --out DIR --standin DIR [--scripts DIR]\n"
        "Writes " << kImageName << " and " << kVistaImageName << " into --out.\n"
        "  --vendor DIR   the vendor's DOS and tools: IO.SYS, MSDOS.SYS, COMMAND.COM,\n"
        "                 HIMEM.SYS, RAMDRIVE.SYS, FINDRAMD.EXE, SXU_4168.EXE, CYCLE.EXE,\n"
        "                 BOOTSECT.BIN (the DOS boot sector, whose code is kept)\n"
        "                 and any further files, all with 8.3 names\n"
        "  --standin DIR  the stand-in boot program (BOOTSECT.BIN, STANDIN.SYS), for an\n"
        "                 image without the vendor's DOS\n"
        "  --scripts DIR  CONFIG.SYS and AUTOEXEC.BAT from DIR instead of the built-in ones\n";
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  bool haveOut = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(std::cout);
      std::exit(kExitWritten);
    }
    if (i + 1 >= argc) {
      std::cerr << "mkdosimage: " << arg << (arg.starts_with("--") ? " needs a folder\n" : ": unknown argument\n");
      return std::nullopt;
    }
    const fs::path value = fs::path(argv[++i]);
    if (arg == "--out") {
      options.out = value;
      haveOut = true;
    } else if (arg == "--vendor") {
      options.vendor = value;
    } else if (arg == "--standin") {
      options.standin = value;
    } else if (arg == "--scripts") {
      options.scripts = value;
    } else {
      std::cerr << "mkdosimage: unknown argument " << arg << "\n";
      return std::nullopt;
    }
  }
  if (!haveOut) {
    std::cerr << "mkdosimage: --out is required\n";
    return std::nullopt;
  }
  if (options.vendor.has_value() == options.standin.has_value()) {
    std::cerr << "mkdosimage: give exactly one of --vendor and --standin\n";
    return std::nullopt;
  }
  return options;
}

// DOS keeps these names for its devices, whatever the extension: a file
// called CON.TXT cannot be opened as a file.
bool IsDeviceName(const std::string& upperName) {
  const std::string base = upperName.substr(0, upperName.find('.'));
  for (const char* device : {"CON", "AUX", "PRN", "NUL", "CLOCK$"}) {
    if (base == device) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
         base[3] <= '9';
}

// The most a file can have and still fit the image beside the boot sector,
// the two FATs and the root directory.
constexpr uintmax_t kLargestFile = (kImageSectors - 1 - 2 * 9 - 14) * uintmax_t{kSectorBytes};

// DOS reads only 8.3 names; the characters are those its directory allows.
bool IsShortName(const std::string& name) {
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  constexpr std::string_view kAllowed = "!#$%&'()-@^_`{}~";
  for (char c : base + ext) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kAllowed.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::vector<uint8_t> ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot read " + path.string());
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError("cannot read " + path.string());
  return data;
}

// The regular files of a folder by their upper-case names.
std::map<std::string, fs::path> ListFolder(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw InputError(folder.string() + " is not a folder");
  std::map<std::string, fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = ToAsciiUpper(entry.path().filename().string());
    // A link would put whatever it points at into the image.
    if (entry.is_symlink(error)) {
      throw InputError(entry.path().string() + " is a symbolic link; put the file itself in the folder");
    }
    if (!entry.is_regular_file(error)) {
      throw InputError(entry.path().string() + " is not a plain file; the image holds no folders");
    }
    if (!IsShortName(name)) {
      throw InputError(entry.path().string() + ": DOS can only read 8.3 names such as TOOL.EXE");
    }
    if (IsDeviceName(name)) {
      throw InputError(entry.path().string() + ": DOS keeps the name " + name.substr(0, name.find('.')) +
                       " for a device, so the file could not be opened");
    }
    // Checked before anything is read, so a huge file costs nothing.
    const uintmax_t size = entry.file_size(error);
    if (error) throw InputError("cannot read " + entry.path().string() + ": " + error.message());
    if (size > kLargestFile) {
      throw InputError(entry.path().string() + " has " + std::to_string(size) +
                       " bytes; the image holds at most " + std::to_string(kLargestFile));
    }
    if (!files.emplace(name, entry.path()).second) {
      throw InputError(folder.string() + " holds " + name + " twice (names differing only in case)");
    }
  }
  if (error) throw InputError("cannot list " + folder.string() + ": " + error.message());
  return files;
}

// Takes the named files out of `files`; notes every missing and every empty
// one, so that one message can name them all.
std::vector<ImageFile> TakeRequired(std::map<std::string, fs::path>& files, std::span<const Role> roles,
                                    uint8_t attributes, std::vector<std::string>& missing,
                                    std::vector<std::string>& empty) {
  std::vector<ImageFile> taken;
  for (const Role& role : roles) {
    auto found = files.find(role.name);
    if (found == files.end()) {
      missing.push_back(std::string(role.name) + " (" + role.what + ")");
      continue;
    }
    taken.push_back({role.name, ReadHostFile(found->second), attributes});
    files.erase(found);
    if (taken.back().data.empty()) empty.push_back(std::string(role.name) + " (" + role.what + ")");
  }
  return taken;
}

std::vector<ImageFile> StartScripts(const Options& options) {
  if (!options.scripts) {
    return {{kConfigFile, BuiltInConfigSys(), fat::kAttrArchive},
            {kAutoexecFile, BuiltInAutoexecBat(), fat::kAttrArchive}};
  }
  std::map<std::string, fs::path> files = ListFolder(*options.scripts);
  std::vector<ImageFile> scripts;
  for (const char* name : {kConfigFile, kAutoexecFile}) {
    auto found = files.find(name);
    if (found == files.end()) throw InputError(options.scripts->string() + " lacks " + name);
    scripts.push_back({name, ReadHostFile(found->second), fat::kAttrArchive});
  }
  return scripts;
}

ImageContents VendorContents(const Options& options) {
  std::map<std::string, fs::path> files = ListFolder(*options.vendor);
  for (const char* script : {kConfigFile, kAutoexecFile}) {
    if (files.contains(script)) {
      throw InputError(options.vendor->string() + " holds " + script +
                       "; the image's start scripts are its own, remove it from the vendor folder");
    }
  }
  ImageContents contents;
  std::vector<std::string> missing;
  std::vector<std::string> empty;
  contents.systemFiles = TakeRequired(files, kVendorSystemFiles, kSystemAttributes, missing, empty);
  std::vector<ImageFile> tools = TakeRequired(files, kVendorTools, fat::kAttrArchive, missing, empty);
  // Every required file is code that must run; an empty one cannot.
  if (!missing.empty() || !empty.empty()) {
    std::string message;
    if (!missing.empty()) message = options.vendor->string() + " lacks:";
    for (const std::string& m : missing) message += "\n  " + m;
    if (!empty.empty()) message += (message.empty() ? "" : "\n") + options.vendor->string() + " holds empty files:";
    for (const std::string& e : empty) message += "\n  " + e;
    throw InputError(message);
  }

  // Without the DOS boot sector the image could not start the computer.
  auto boot = files.find(kBootSectorFile);
  if (boot == files.end()) {
    throw InputError(options.vendor->string() + " lacks " + kBootSectorFile +
                     " (the DOS boot sector; without it the image cannot start DOS)");
  }
  contents.bootSector = ReadHostFile(boot->second);
  if (fat::Status s = CheckDonorBootSector(contents.bootSector); !s) {
    throw InputError(boot->second.string() + ": " + s.message());
  }
  files.erase(boot);

  std::vector<ImageFile> scripts = StartScripts(options);
  contents.files.push_back(std::move(tools[0]));  // COMMAND.COM next to the system files, as DOS installs it
  for (ImageFile& script : scripts) contents.files.push_back(std::move(script));
  for (size_t i = 1; i < tools.size(); ++i) contents.files.push_back(std::move(tools[i]));
  for (const auto& [name, path] : files) contents.files.push_back({name, ReadHostFile(path), fat::kAttrArchive});
  return contents;
}

ImageContents StandinContents(const Options& options) {
  std::map<std::string, fs::path> files = ListFolder(*options.standin);
  ImageContents contents;
  for (const char* name : {kBootSectorFile, kStandinFile}) {
    if (!files.contains(name)) {
      throw InputError(options.standin->string() + " lacks " + name + " (the stand-in boot program)");
    }
  }
  contents.bootSector = ReadHostFile(files[kBootSectorFile]);
  if (fat::Status s = CheckDonorBootSector(contents.bootSector); !s) {
    throw InputError(files[kBootSectorFile].string() + ": " + s.message());
  }
  contents.systemFiles.push_back({kStandinFile, ReadHostFile(files[kStandinFile]), kSystemAttributes});
  contents.files = StartScripts(options);
  return contents;
}

// Writes beside the target and renames, so a reader never sees half an image.
void WriteImageFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::path temporary = path;
  temporary += ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw InputError("cannot write " + temporary.string());
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    // Some runtimes will not rename over an existing file.
    fs::remove(path, error);
    fs::rename(temporary, path, error);
  }
  if (error) {
    fs::remove(temporary, error);
    throw InputError("cannot write " + path.string());
  }
}

int Run(int argc, char** argv) {
  std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  try {
    ImageContents contents = options->vendor ? VendorContents(*options) : StandinContents(*options);
    fat::Result<std::vector<uint8_t>> image = BuildImage(contents);
    if (!image) {
      std::cerr << "mkdosimage: the files do not make an image: " << image.status().ToString() << "\n";
      return kExitBadInput;
    }
    std::error_code error;
    fs::create_directories(options->out, error);
    if (error) throw InputError("cannot create " + options->out.string() + ": " + error.message());
    WriteImageFile(options->out / kImageName, *image);
    WriteImageFile(options->out / kVistaImageName, *image);
    std::cout << "mkdosimage: wrote " << (options->out / kImageName).string() << " and " << kVistaImageName
              << " (" << (options->vendor ? "vendor DOS" : "stand-in boot program") << ", "
              << contents.systemFiles.size() + contents.files.size() << " files)\n";
    return kExitWritten;
  } catch (const InputError& e) {
    std::cerr << "mkdosimage: " << e.message() << "\n";
    return kExitBadInput;
  }
}

}  // namespace
}  // namespace qb::dosimage

int main(int argc, char** argv) { return qb::dosimage::Run(argc, argv); }
