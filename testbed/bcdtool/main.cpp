#include <cstdio>

#include "testbed/bcdtool/bcd_tool.h"
#include "qb/program.h"

namespace {

std::uint32_t BcdToolMain(const std::u16string& commandLine, qb::Platform& platform) {
  std::string out, err;
  const std::uint32_t code = qb::bcdtool::RunBcdTool(commandLine, platform, &out, &err);
  // Line by line, each line written through at once, as the real tool's
  // console output reaches a pipe: a reader meets the chunk boundaries a
  // real run gives it.
  auto writeLines = [](const std::string& text, std::FILE* stream) {
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      std::fwrite(text.data() + start, 1, end - start, stream);
      std::fflush(stream);
      start = end;
    }
  };
  writeLines(out, stdout);
  writeLines(err, stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &BcdToolMain); }
