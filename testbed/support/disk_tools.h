// Host commands of tests through the shell, and with them the independent
// checks of disk images: dosfstools' fsck.fat and mtools, run on an image
// file (or a partition inside one) that our code wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::testing {

struct ToolResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line (arguments already quoted by the caller).
ToolResult RunTool(const std::string& commandLine);
// `text` in single quotes for the shell, its own single quotes kept.
std::string Quote(const std::string& text);

// `fsck.fat -n` on the image, or on the partition at `offsetBytes` of
// `sizeBytes` (0: to the end of the image).
ToolResult CheckWithFsck(const std::string& image, uint64_t offsetBytes = 0, uint64_t sizeBytes = 0);

// The configuration file RunMtools gives mtools, made in the image's folder
// (a test's scratch folder) when it is not there yet.
inline constexpr char kMtoolsRcName[] = "mtools.rc";

// An mtools command on "::path" of the image (or of the partition at
// `offsetBytes`), with MTOOLS_SKIP_CHECK set, the configuration file above
// and the C locale.
ToolResult RunMtools(const std::string& tool, const std::string& args, const std::string& image,
                     uint64_t offsetBytes = 0);

struct MdirLine {
  std::string shortName;  // "HDVAUL~1", "README.TXT"
  std::string longName;   // empty when mdir shows none
  bool isDirectory = false;
  uint64_t size = 0;
};
// The entries of one directory as `mdir -a` lists them, "." and ".." left out.
std::vector<MdirLine> ParseMdir(const std::string& output);

// "<4-7> <9>" as [(4, 4), (9, 1)], from `mshowfat`.
std::vector<std::pair<uint32_t, uint32_t>> ParseShowfat(const std::string& output);

// The attribute letters `mattrib` shows for one file: a subset of "ASHR".
std::string ParseMattrib(const std::string& output);

}  // namespace qb::testing
