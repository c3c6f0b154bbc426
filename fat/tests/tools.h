// The independent checks: dosfstools' fsck.fat and mtools, run on an image
// file the library wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::fat::testing {

struct ToolResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line (arguments already quoted by the caller).
ToolResult RunTool(const std::string& commandLine);
std::string Quote(const std::string& text);

// `fsck.fat -n` on the image (or the partition at `offsetBytes`).
ToolResult CheckWithFsck(const std::string& image, uint64_t offsetBytes = 0);

// An mtools command on "::path" of the image, with MTOOLS_SKIP_CHECK set and
// a private, empty configuration.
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

}  // namespace qb::fat::testing
