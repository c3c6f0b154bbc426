// `machine boot`: the next start of a simulated machine, as far as it leaves
// Windows. The boot configuration is read the way the Windows loaders read
// it, the boot-sector file it names is found on the FAT32 C: inside
// DIR/disk.img, a stand-in boot manager of ours in the MBR's code area
// starts that file's first sector in QEMU, and once the guest has restarted
// into "Windows" the next Windows start is played on the machine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::machine {

// What the machine's boot configuration starts next.
struct BootChoice {
  enum class Source { kBootIni, kBootManager };
  Source source = Source::kBootIni;
  // The boot-sector file, relative to the root of C: ("\KitRoot\QB\...");
  // empty when the configuration starts Windows itself.
  std::u16string file;
  std::u16string description;
  // The boot manager's entry identifier (kBootManager only).
  std::u16string entryId;
  // What the configuration said, for the user: one line each.
  std::vector<std::string> notes;
};

// Reads the boot configuration of machine folder `dir`: on Windows 5.x the
// "default" of c:\boot.ini's "boot loader" section and its line in
// "operating systems"; on 6.x and later the first entry of the Boot
// Manager's one-time sequence, with its device and path. With `consume` the
// one-time sequence is cleared, as the boot manager does when it follows it.
// Returns an empty text, or what is wrong with the configuration.
std::string ReadBootChoice(const std::string& dir, bool consume, BootChoice* choice);

// Where a file of C: begins on the disk image.
struct FileOnDisk {
  std::uint64_t partitionFirstSector = 0;
  std::uint64_t firstSector = 0;  // absolute, in 512-byte sectors of the disk
  std::uint32_t size = 0;
  std::uint32_t firstCluster = 0;
  std::u16string shortPath;       // as the volume stores it, for messages
};

// Opens `diskImage` (an MBR with a FAT partition that is C:), resolves
// `file` (long names or 8.3 aliases) and answers its first sector, checked
// against the file's bytes. Empty text, or what went wrong.
std::string LocateFile(const std::string& diskImage, const std::u16string& file, FileOnDisk* out);

using Sector = std::array<std::uint8_t, 512>;

// The stand-in boot manager's sector, armed to start `sector` once with
// `description` (cut to fit, code page 437), over `mbr`: only the code area
// changes; the disk signature, the partition table and 55h AAh stay.
Sector ArmedBootManager(const Sector& mbr, std::uint64_t sector, const std::u16string& description);
// The stand-in's target as a sector holds it; none when it is not armed.
std::optional<std::uint64_t> ArmedTarget(const Sector& mbr);

// Sector 0 of a disk image; empty text or what went wrong.
std::string ReadMbr(const std::string& diskImage, Sector* mbr);
std::string WriteMbr(const std::string& diskImage, const Sector& mbr);

struct BootOptions {
  std::string dir;
  std::string screens;        // empty: DIR/screens
  std::chrono::seconds timeLimit{240};
  bool nextStart = true;      // play the next Windows start afterwards
  bool echoScreens = true;    // print the guest's lines as it writes them
  std::string timings;        // when set, phase times are written there
  // Who logs on at the next Windows start ("none", "user", "admin").
  std::string logon = "admin";
  // The exit code the DOS image's stand-in boot program records on A: for
  // the firmware tool; none: it records nothing.
  std::optional<int> standinExit;
};

// The whole verb; answers the tool's exit status (0 the guest came back to
// "Windows" and the next start was played, 1 a failure).
int Boot(const BootOptions& options);

// Parses `machine boot`'s arguments (after DIR); empty text or what is wrong.
std::string ParseBootOptions(const std::vector<std::string>& args, BootOptions* options);
extern const char kBootHelp[];

}  // namespace qb::machine
