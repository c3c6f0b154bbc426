// A console program for the runner's tests, run on a simulated machine.
// Its arguments, done in order:
//
//   text             print "hello from the child\r\n"
//   bytes N          print N bytes, 'a' to 'z' repeated
//   exit N           end with exit code N (decimal, the whole 32 bits)
//   linger MS PATH   wait MS real milliseconds, then create PATH on the machine
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qb/program.h"

namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

// The words after the program's name; the tests use no quotes.
std::vector<std::u16string> Words(const std::u16string& commandLine) {
  std::vector<std::u16string> words;
  std::u16string word;
  for (char16_t c : commandLine + u" ") {
    if (c != u' ') {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

std::uint32_t ChildMain(const std::u16string& commandLine, qb::Platform& platform) {
  const std::vector<std::u16string> args = Words(commandLine);
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = Narrow(args[i]);
    if (arg == "text") {
      std::fputs("hello from the child\r\n", stdout);
    } else if (arg == "bytes" && i + 1 < args.size()) {
      const unsigned long n = std::stoul(Narrow(args[++i]));
      for (unsigned long k = 0; k < n; ++k) std::fputc('a' + static_cast<int>(k % 26), stdout);
    } else if (arg == "exit" && i + 1 < args.size()) {
      code = static_cast<std::uint32_t>(std::stoull(Narrow(args[++i])));
    } else if (arg == "linger" && i + 2 < args.size()) {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(Narrow(args[++i]))));
      qb::Handle file;
      if (platform.files().CreateFile(args[++i], qb::kGenericWrite, 0, qb::kCreateAlways,
                                      qb::kFileAttributeNormal, &file) == qb::kErrorSuccess) {
        platform.handles().CloseHandle(file);
      }
    }
  }
  std::fflush(stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &ChildMain); }
