// Helpers of the DOS image tests: scratch folders, files, and child
// processes (the builder, mtools, dosfstools, DOSBox, QEMU) run through the
// shell with their output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qb::dosimage::testing {

namespace fs = std::filesystem;

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh and waits for it.
CommandResult RunCommand(const std::string& command);

// The text quoted for the shell.
std::string Quote(const fs::path& path);
std::string Quote(std::string_view text);
std::string Quote(const std::string& text);

// An empty folder of this test's own under the test binary folder, removed
// when the test passes.
fs::path FreshFolder();

std::vector<uint8_t> ReadBytes(const fs::path& path);
std::string ReadText(const fs::path& path);
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes);
void WriteText(const fs::path& path, std::string_view text);

// Splits at LF, dropping one CR before it; a last line without LF counts.
std::vector<std::string> SplitLines(std::string_view text);

// Where the build put things.
fs::path BuilderProgram();     // mkdosimage
fs::path StandinFolder();      // BOOTSECT.BIN and STANDIN.SYS
fs::path ShippedImageFolder(); // KD60814.ima and KD60814v.ima
fs::path SourceFolder();       // payload/dosimage

// mkdosimage with these arguments.
CommandResult RunBuilder(const std::string& arguments);
// The stand-in image built into `folder` (KD60814.ima, returned) with the
// start script's restart after 1 second instead of 30; empty when the
// builder failed (the test has failed then).
fs::path BuildQuickStandinImage(const fs::path& folder);

// The image's FAT12 layout, fixed by its boot sector, for reading it by hand.
inline constexpr size_t kFatSector = 1;
inline constexpr size_t kFatSectors = 9;
inline constexpr size_t kRootSector = 19;
inline constexpr size_t kRootSectors = 14;
inline constexpr size_t kDataSector = 33;  // cluster 2

struct RootEntry {
  std::string name;  // 11 characters as stored
  uint8_t attributes;
  uint16_t firstCluster;
  uint32_t size;
  size_t slot;       // its place in the root directory, from 0
};
// The root directory's entries in use, up to its end mark.
std::vector<RootEntry> RootEntries(const std::vector<uint8_t>& image);
// The first FAT's entry for `cluster`, and the chain from `first`.
uint16_t FatEntry(const std::vector<uint8_t>& image, uint16_t cluster);
std::vector<uint16_t> Chain(const std::vector<uint8_t>& image, uint16_t first);

uint16_t Load16(const std::vector<uint8_t>& bytes, size_t offset);
uint32_t Load32(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace qb::dosimage::testing
