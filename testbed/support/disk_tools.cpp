#include "testbed/support/disk_tools.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qb::testing {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ToolResult RunTool(const std::string& commandLine) {
  ToolResult result;
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ToolResult CheckWithFsck(const std::string& image, uint64_t offsetBytes, uint64_t sizeBytes) {
  if (offsetBytes == 0 && sizeBytes == 0) return RunTool("fsck.fat -n " + Quote(image));
  // fsck.fat has no offset option: check a copy of the partition (sparse,
  // as the disk images are).
  const std::string part = image + ".part";
  ToolResult dd = RunTool("dd if=" + Quote(image) + " of=" + Quote(part) +
                          " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offsetBytes) +
                          (sizeBytes ? " count=" + std::to_string(sizeBytes) : std::string()) +
                          " conv=sparse status=none");
  if (dd.exitCode != 0) {
    std::remove(part.c_str());
    return dd;
  }
  ToolResult r = RunTool("fsck.fat -n " + Quote(part));
  std::remove(part.c_str());
  return r;
}

ToolResult RunMtools(const std::string& tool, const std::string& args, const std::string& image,
                     uint64_t offsetBytes) {
  std::string target = image;
  if (offsetBytes != 0) target += "@@" + std::to_string(offsetBytes);
  // A configuration of the tests' own beside the image, in the test's
  // scratch folder, so that no user or system file changes what the tools
  // show and nothing outside the test is relied on.
  const std::string rc = (std::filesystem::path(image).parent_path() / kMtoolsRcName).string();
  const int fd = ::open(rc.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    static constexpr char kSettings[] = "# mtools settings of the tests\nmtools_skip_check=1\n";
    const bool written = ::write(fd, kSettings, sizeof kSettings - 1) == static_cast<ssize_t>(sizeof kSettings - 1);
    if (::close(fd) != 0 || !written) {
      ToolResult failed;
      failed.output = "cannot write " + rc;
      return failed;
    }
  }
  return RunTool("MTOOLS_SKIP_CHECK=1 MTOOLSRC=" + Quote(rc) + " LC_ALL=C " + tool + " -i " + Quote(target) + " " +
                 args);
}

std::vector<MdirLine> ParseMdir(const std::string& output) {
  static const std::regex line(R"(^(\S{1,8}) *( \S{1,3})? +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d{1,2}:\d\d( +(.*\S))? *$)");
  std::vector<MdirLine> entries;
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    MdirLine e;
    e.shortName = m[1].str();
    if (m[2].matched) e.shortName += "." + m[2].str().substr(1);
    if (e.shortName == "." || e.shortName == "..") continue;
    e.isDirectory = m[3].str() == "<DIR>";
    if (!e.isDirectory) e.size = std::stoull(m[3].str());
    if (m[5].matched) e.longName = m[5].str();
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::pair<uint32_t, uint32_t>> ParseShowfat(const std::string& output) {
  static const std::regex run(R"(<(\d+)(-(\d+))?>)");
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), run); it != std::sregex_iterator(); ++it) {
    const uint32_t first = static_cast<uint32_t>(std::stoul((*it)[1].str()));
    const uint32_t last = (*it)[3].matched ? static_cast<uint32_t>(std::stoul((*it)[3].str())) : first;
    runs.emplace_back(first, last - first + 1);
  }
  return runs;
}

std::string ParseMattrib(const std::string& output) {
  const size_t colon = output.find("::");
  std::string letters;
  for (char c : output.substr(0, colon)) {
    if (c == 'A' || c == 'S' || c == 'H' || c == 'R') letters += c;
  }
  return letters;
}

}  // namespace qb::testing
