// A simulated machine with the installer's package in a working folder, and
// the run of the built installer on it as a real child process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/sim/sim.h"
#include "qb/platform.h"

namespace qb::installer::testing {

inline constexpr char16_t kWorkFolder[] = u"C:\\Work";
inline constexpr char16_t kInstallFolder[] = u"C:\\KitRoot\\QB\\HD Vaultmark Update";

// Where a file of C: lies on the machine's disk (DIR/disk.img), read with
// the FAT library independently of the installer: absolute first and last
// sector of its whole clusters and its number of runs. None when the
// machine's C: is no FAT volume on a disk image.
struct DiskLocation {
  std::uint64_t firstSector = 0;
  std::uint64_t lastSector = 0;
  std::size_t runs = 0;
};
std::optional<DiskLocation> LocateOnDisk(const std::string& machineDir, const std::u16string& path);

// The DOS image the tests install: 1,474,560 bytes, the boot signature at
// the end of the first sector, the first bytes marking which copy it is.
std::vector<std::uint8_t> TestImage(std::uint8_t marker);

class Machine {
 public:
  // A fresh machine folder under the test's temporary directory.
  explicit Machine(const sim::Knobs& knobs, const sim::DiskOptions& disk = sim::DiskOptions());
  ~Machine();

  const std::string& dir() const { return dir_; }
  Platform& platform();

  // Setup.exe, Setup.ini (the shipped one), Unins.exe (the test
  // uninstaller), LoadQB.bin, QuillDrv.bin and both images in `folder`, and
  // the bcdedit tool in the system folder. `lean` stages a placeholder Unins.exe and no tool, for disks
  // with little room, in runs that end before either is started.
  void StagePackage(const std::u16string& folder = kWorkFolder, bool lean = false);

  // Writes a file on C: (missing folders are created).
  void Put(const std::u16string& path, const std::vector<std::uint8_t>& bytes);
  void PutText(const std::u16string& path, const std::string& text);
  // Setup.ini as UTF-16LE with a byte-order mark and CR LF line ends.
  void PutSetupIni(const std::u16string& folder, const std::string& utf8Lines);
  std::optional<std::vector<std::uint8_t>> Get(const std::u16string& path);
  bool Exists(const std::u16string& path);
  std::optional<std::uint32_t> Attributes(const std::u16string& path);
  void Remove(const std::u16string& path);

  // Starts "<folder>\Setup.exe <arguments>" with `folder` as its current
  // directory (the launcher's way) and waits for it; the whole exit code.
  std::uint32_t RunSetup(const std::u16string& arguments,
                         const std::u16string& folder = kWorkFolder);

  std::vector<sim::MessageBoxRecord> Boxes() const;
  // A value as stored: `path` below HKEY_LOCAL_MACHINE in the 64-bit layout
  // (a 32-bit program's SOFTWARE is under SOFTWARE\Wow6432Node).
  std::optional<std::u16string> RegistryText(const std::u16string& path,
                                             const std::u16string& name) const;
  bool RegistryKeyExists(const std::u16string& path) const;
  std::vector<std::u16string> DelayedDeletions() const;

  // Files and folders below `folder` (relative names, folders with a
  // trailing "\"), sorted.
  std::vector<std::u16string> Tree(const std::u16string& folder);

 private:
  std::string dir_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace qb::installer::testing
