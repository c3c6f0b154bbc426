// A stand-in installer for the launcher's tests: it does what the file
// "TestSetup.cfg" in its current directory says, and records how it was
// started.
//
// TestSetup.cfg, 8-bit text, one "key=value" per line:
//   exit=N      the exit code (decimal, the whole 32 bits); 0 without the key
//   hold=MS     before exiting, wait MS milliseconds on an event nobody sets
//               (a wait on the machine's scaled clock, so the run outlives a
//               parent's time limit for real)
// It writes "TestSetupRun.txt" (command line and current directory, one per
// line) when it starts and "TestSetupDone.txt" just before it exits.

#include <cstdint>
#include <string>

#include "base/utf.h"
#include "qb/program.h"

namespace {

bool ReadAll(qb::Platform& platform, const std::u16string& path, std::string* text) {
  qb::Handle file;
  if (platform.files().CreateFile(path, qb::kGenericRead, qb::kFileShareRead, qb::kOpenExisting,
                                  qb::kFileAttributeNormal, &file) != qb::kErrorSuccess) {
    return false;
  }
  char buffer[512];
  std::uint32_t got = 0;
  while (platform.files().ReadFile(file, buffer, sizeof buffer, &got) == qb::kErrorSuccess &&
         got > 0) {
    text->append(buffer, got);
  }
  platform.handles().CloseHandle(file);
  return true;
}

void WriteAll(qb::Platform& platform, const std::u16string& path, const std::string& text) {
  qb::Handle file;
  if (platform.files().CreateFile(path, qb::kGenericWrite, 0, qb::kCreateAlways,
                                  qb::kFileAttributeNormal, &file) != qb::kErrorSuccess) {
    return;
  }
  std::uint32_t written = 0;
  platform.files().WriteFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &written);
  platform.handles().CloseHandle(file);
}

std::uint64_t Number(const std::string& config, const std::string& key) {
  const std::string prefix = key + "=";
  std::size_t at = 0;
  while (at < config.size()) {
    std::size_t end = config.find('\n', at);
    if (end == std::string::npos) end = config.size();
    const std::string line = config.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) {
      std::uint64_t value = 0;
      for (std::size_t i = prefix.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
      }
      return value;
    }
    at = end + 1;
  }
  return 0;
}

std::uint32_t ProgramMain(const std::u16string& commandLine, qb::Platform& platform) {
  std::u16string folder;
  platform.files().GetCurrentDirectory(&folder);
  const std::u16string base = folder.back() == u'\\' ? folder : folder + u"\\";
  WriteAll(platform, base + u"TestSetupRun.txt",
           qb::Utf16ToUtf8(commandLine) + "\n" + qb::Utf16ToUtf8(folder) + "\n");

  std::string config;
  ReadAll(platform, base + u"TestSetup.cfg", &config);
  const auto exitCode = static_cast<std::uint32_t>(Number(config, "exit"));
  if (const std::uint64_t hold = Number(config, "hold"); hold > 0) {
    qb::Handle never;
    platform.processes().CreateEvent(/*manualReset=*/true, /*initiallySignalled=*/false, &never);
    platform.handles().WaitForSingleObject(never, static_cast<std::uint32_t>(hold));
    platform.handles().CloseHandle(never);
  }
  WriteAll(platform, base + u"TestSetupDone.txt", std::to_string(exitCode) + "\n");
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &ProgramMain); }
