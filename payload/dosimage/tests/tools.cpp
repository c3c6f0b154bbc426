/*
 * Runs programs through the shell and reads back the files and floppy images they leave.
 * RunCommand is the base: RunBuilder puts the builder's path in front of its arguments, and
 * BuildQuickStandinImage calls that with an edited copy of the start script. The image readers
 * work on bytes already loaded by ReadBytes: RootEntries yields a first cluster, which Chain
 * follows through FatEntry. Failures surface as exit codes, exceptions or gtest failures,
 * depending on the helper.
 */
#include "payload/dosimage/tests/tools.h"

#include <gtest/gtest.h>

#include "base/little_endian.h"
#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace qb::dosimage::testing {

std::string Quote(std::string_view text) { return qb::testing::Quote(std::string(text)); }

std::string Quote(const fs::path& path) { return Quote(std::string_view(path.string())); }
// A std::string converts equally well to a path and to a string_view, so without this overload
// such a call would be ambiguous.
std::string Quote(const std::string& text) { return Quote(std::string_view(text)); }

CommandResult RunCommand(const std::string& command) {
  // The exit status comes back through a file, so that no platform header
  // is needed to decode what std::system returns.
  // Tests run in parallel processes, hence a random name.
  static std::random_device random;
  const fs::path scratch = fs::temp_directory_path() /
                           ("qb-dosimage-" + std::to_string(random()) + "-" + std::to_string(random()));
  fs::create_directories(scratch);
  const fs::path output = scratch / "output";
  const fs::path status = scratch / "status";
  // The parentheses make the redirections cover the whole command, even a list or pipeline, and
  // keep an `exit` inside it from skipping the echo. Input from /dev/null stops a child from
  // waiting for a terminal.
  const std::string wrapped =
      "( " + command + " ) > " + Quote(output) + " 2>&1 < /dev/null; echo $? > " + Quote(status);
  (void)std::system(wrapped.c_str());
  CommandResult result;
  result.output = ReadText(output);
  const std::string code = ReadText(status);
  // An empty or missing status file gives -1; std::stoi stops at the newline echo adds.
  result.exitCode = code.empty() ? -1 : std::stoi(code);
  fs::remove_all(scratch);
  return result;
}

fs::path FreshFolder() { return qb::testing::ScratchFolder(QB_TEST_BINARY_DIR); }

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file looks the same as an empty one, which RunCommand relies on for its status
  // file.
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const fs::path& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteText(const fs::path& path, std::string_view text) {
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\r\nb\n" gives "a" and "b": the last LF moves start to the text's size, so no empty line
  // follows. Empty text gives no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

fs::path BuilderProgram() { return fs::path(QB_PROGRAM_DIR) / "mkdosimage"; }
fs::path StandinFolder() { return fs::path(QB_STANDIN_DIR); }
fs::path ShippedImageFolder() { return fs::path(QB_DOSIMAGE_DIR); }
fs::path SourceFolder() { return fs::path(QB_SOURCE_DIR) / "payload" / "dosimage"; }

CommandResult RunBuilder(const std::string& arguments) {
  // The arguments reach the shell as they are, so callers must quote each path.
  return RunCommand(Quote(BuilderProgram()) + " " + arguments);
}

std::vector<RootEntry> RootEntries(const std::vector<uint8_t>& image) {
  std::vector<RootEntry> entries;
  // 14 sectors of 32-byte entries make 224 slots. A first byte of 0x00 ends the directory, while
  // 0xE5 marks a deleted entry, skipped though its slot number still counts.
  for (size_t slot = 0; slot < kRootSectors * 512 / 32; ++slot) {
    const size_t at = kRootSector * 512 + slot * 32;
    if (image.at(at) == 0x00) break;
    if (image[at] == 0xE5) continue;
    entries.push_back({std::string(image.begin() + at, image.begin() + at + 11), image[at + 11],
                       Load16(image, at + 26), Load32(image, at + 28), slot});
  }
  return entries;
}

uint16_t FatEntry(const std::vector<uint8_t>& image, uint16_t cluster) {
  // Entries are 12 bits, so two share three bytes. Cluster 2 takes the low 12 bits at offset 3 of
  // the FAT, cluster 3 the high 12 bits at offset 4.
  const uint16_t pair = Load16(image, kFatSector * 512 + cluster + cluster / 2);
  return cluster & 1 ? pair >> 4 : pair & 0x0FFF;
}

std::vector<uint16_t> Chain(const std::vector<uint8_t>& image, uint16_t first) {
  std::vector<uint16_t> chain;
  // Values below 2 or from 0xFF8 up end the chain, so a first cluster of 0 gives an empty one. The
  // length limit stops a chain that loops.
  for (uint16_t c = first; c >= 2 && c < 0xFF8 && chain.size() < 2880; c = FatEntry(image, c)) chain.push_back(c);
  return chain;
}

fs::path BuildQuickStandinImage(const fs::path& folder) {
  std::string autoexec = ReadText(SourceFolder() / "AUTOEXEC.BAT");
  // The line breaks on both sides make only the complete line match, not "cycle.exe 300".
  const std::string restart = "\r\ncycle.exe 30\r\n";
  const size_t at = autoexec.find(restart);
  if (at == std::string::npos) {
    ADD_FAILURE() << "AUTOEXEC.BAT has no line \"cycle.exe 30\"";
    return {};
  }
  autoexec.replace(at, restart.size(), "\r\ncycle.exe 1\r\n");
  const fs::path scripts = folder / "scripts";
  fs::create_directories(scripts);
  WriteText(scripts / "CONFIG.SYS", ReadText(SourceFolder() / "CONFIG.SYS"));
  WriteText(scripts / "AUTOEXEC.BAT", autoexec);
  CommandResult r = RunBuilder("--out " + Quote(folder) + " --standin " + Quote(StandinFolder()) + " --scripts " +
                               Quote(scripts));
  if (r.exitCode != 0) {
    ADD_FAILURE() << "mkdosimage: " << r.output;
    return {};
  }
  return folder / "KD60814.ima";
}

// Bounds-checked: a test that reads past its image fails, never reads on.
uint16_t Load16(const std::vector<uint8_t>& bytes, size_t offset) {
  // Checking the last byte covers the one before it; at() throws std::out_of_range.
  static_cast<void>(bytes.at(offset + 1));
  return qb::Load16(bytes.data(), offset);
}

uint32_t Load32(const std::vector<uint8_t>& bytes, size_t offset) {
  static_cast<void>(bytes.at(offset + 3));
  return qb::Load32(bytes.data(), offset);
}

}  // namespace qb::dosimage::testing
