// What the DOS side left on drive A:, read out of the floppy image file.
//
// Before the firmware tool runs, the image's start script writes
// QBSTART.TXT ("STARTED") into the image's root directory; right after the
// tool returns it writes QBRESULT.TXT ("RESULT n", n the tool's exit code
// 0-255, or "RESULT NORAMDISK" when no RAM disk could be made and the tool
// was not run). Each file holds that one line, optionally followed by
// blanks, CR, LF and a DOS end-of-file byte (1Ah).
//
// The image may be damaged or written by anyone with access to the disk: the
// reader checks the boot sector as the emulator does, reads only inside the
// image through bounded reads, and answers kUnknown for anything it cannot
// read with certainty, never a guessed code. Pure functions over a byte
// reader, so they can be fuzzed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb::updateresult {

enum class State {
  kNotRun,              // neither file: the update never reached the tool
  kStartedNoResult,     // the start marker only: the tool never returned
  kUpdated,             // RESULT 0
  kToolFailed,          // RESULT n, n > 0
  kNoRamDisk,           // RESULT NORAMDISK
  kUnknown,             // the image or a file could not be read as the format says
};

struct ImageOutcome {
  State state = State::kUnknown;
  // The tool's exit code for kUpdated (0) and kToolFailed.
  std::uint8_t exitCode = 0;
  // For kUnknown: what could not be read, one sentence for the log.
  std::string reason;
};

// Fills `out` with the image's bytes from `offset`; false when they cannot
// be read. Never asked for bytes past the image size given with it.
using ReadImageBytes = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The names in the root directory, 8.3 as the directory entry holds them.
inline constexpr char kStartMarkerName[11] = {'Q', 'B', 'S', 'T', 'A', 'R', 'T', ' ', 'T', 'X', 'T'};
inline constexpr char kResultName[11] = {'Q', 'B', 'R', 'E', 'S', 'U', 'L', 'T', 'T', 'X', 'T'};

// The largest file content read: both lines fit many times over.
inline constexpr std::uint32_t kMaxResultFileBytes = 512;

// Reads the outcome from an image of `imageSize` bytes.
ImageOutcome ReadImageOutcome(std::uint64_t imageSize, const ReadImageBytes& read);
// The same over an image held in memory.
ImageOutcome ReadImageOutcome(std::span<const std::uint8_t> image);

// The emulator's boot-sector test (a FAT boot sector with a plausible
// parameter block), with 512 as the largest sector size.
bool PassesEmulatorBootSectorTest(std::span<const std::uint8_t, 512> sector);

// The contents of the two files: the line with its allowed trailer.
bool IsStartMarker(std::span<const std::uint8_t> content);
// RESULT n -> n (0-255); RESULT NORAMDISK -> kNoRamDiskCode; else none.
inline constexpr int kNoRamDiskCode = -1;
std::optional<int> ParseResultLine(std::span<const std::uint8_t> content);

// The state as an administrator reads it: "updated", "tool failed with
// code 7", "started but no result", "not run", "no RAM disk", "unknown".
std::string DescribeOutcome(const ImageOutcome& outcome);

}  // namespace qb::updateresult
