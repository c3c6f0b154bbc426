// qb_test_child: a test program for the simulated machine, with chosen
// behaviour. Run it on a machine (as C:\...\anything.exe) with options,
// done in order:
//
//   --exit N            end with exit code N (decimal or 0x...; default 0)
//   --print TEXT        write TEXT to standard output
//   --print-bytes N     write N bytes ('a' to 'z' repeated) to standard output
//   --stderr TEXT       write TEXT to standard error
//   --echo-stdin        copy standard input to standard output until it ends
//   --sleep MS          Sleep(MS) on the machine's virtual clock
//   --hang MS           block for MS real milliseconds (a program that runs long)
//   --report            print "cwd=", "module=" and "cmdline=" lines
//   --env NAME          print NAME=value (or NAME is not set)
//   --privilege NAME    print "NAME: enabled", "NAME: disabled" or "NAME: not
//                       held", as the process token holds the privilege
//   --write PATH TEXT   create the file PATH on the machine with TEXT in it
//   --message-box TEXT  show a message box (Yes/No) and print the answer
//   --console           AllocConsole twice, FreeConsole twice; print
//                       "console: A B C D", the four answers
//   --run CMDLINE       start CMDLINE on the machine, wait, print its exit code
//   --rcdata ID         print "rcdata ID: N bytes" for the program's own resource
//   --string LANG ID    print "string: TEXT" from its string table
//   --crash             end through abort()
//   --service N         run as the service the manager started it for, the
//                       service reporting N; print "dispatcher: E", the
//                       dispatcher's answer (1063 when not started as one)
//   --station           print "station: F A": the window station's flags and
//                       whether the process is an administrator (1/0)
//
// Its own exit code is the one of the last --exit (the whole 32-bit value).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qb/program.h"
#include "sim.h"

namespace {

// Splits a Windows command line as the C runtime does (blanks separate,
// double quotes group, \" is a quote).
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      if (line[i] == u'\\' && i + 1 < line.size() && line[i + 1] == u'"') {
        arg.push_back(u'"');
        i += 2;
      } else if (line[i] == u'"') {
        quoted = !quoted;
        ++i;
      } else {
        arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::string Utf8(const std::u16string& s) { return qb::sim::ToUtf8(s); }

std::uint32_t TestChildMain(const std::u16string& commandLine, qb::Platform& platform) {
  std::vector<std::u16string> args = SplitCommandLine(commandLine);
  std::uint32_t exitCode = 0;
  auto next = [&](std::size_t& i) -> std::u16string {
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "qb_test_child: %s needs a value\n", Utf8(args[i]).c_str());
      std::exit(2);
    }
    return args[++i];
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    if (a == u"--exit") {
      exitCode = static_cast<std::uint32_t>(std::strtoull(Utf8(next(i)).c_str(), nullptr, 0));
    } else if (a == u"--print") {
      std::fputs(Utf8(next(i)).c_str(), stdout);
      std::fflush(stdout);
    } else if (a == u"--print-bytes") {
      unsigned long n = std::strtoul(Utf8(next(i)).c_str(), nullptr, 0);
      for (unsigned long k = 0; k < n; ++k) std::fputc('a' + static_cast<int>(k % 26), stdout);
      std::fflush(stdout);
    } else if (a == u"--stderr") {
      std::fputs(Utf8(next(i)).c_str(), stderr);
      std::fflush(stderr);
    } else if (a == u"--echo-stdin") {
      int c;
      while ((c = std::fgetc(stdin)) != EOF) std::fputc(c, stdout);
      std::fflush(stdout);
    } else if (a == u"--console") {
      const qb::WinError first = platform.ui().AllocConsole();
      const qb::WinError second = platform.ui().AllocConsole();
      const qb::WinError freed = platform.ui().FreeConsole();
      const qb::WinError again = platform.ui().FreeConsole();
      std::printf("console: %u %u %u %u\n", first, second, freed, again);
      std::fflush(stdout);
    } else if (a == u"--sleep") {
      platform.clock().Sleep(static_cast<std::uint32_t>(std::strtoul(Utf8(next(i)).c_str(), nullptr, 0)));
    } else if (a == u"--hang") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::strtoul(Utf8(next(i)).c_str(), nullptr, 0)));
    } else if (a == u"--report") {
      std::u16string cwd, module;
      platform.files().GetCurrentDirectory(&cwd);
      platform.processes().GetModuleFileName(&module);
      std::printf("cwd=%s\nmodule=%s\ncmdline=%s\n", Utf8(cwd).c_str(), Utf8(module).c_str(),
                  Utf8(commandLine).c_str());
      std::fflush(stdout);
    } else if (a == u"--env") {
      std::u16string name = next(i), value;
      if (platform.system().GetEnvironmentVariable(name, &value) == qb::kErrorSuccess) {
        std::printf("%s=%s\n", Utf8(name).c_str(), Utf8(value).c_str());
      } else {
        std::printf("%s is not set\n", Utf8(name).c_str());
      }
      std::fflush(stdout);
    } else if (a == u"--privilege") {
      const std::u16string name = next(i);
      qb::Luid luid;
      qb::Handle token;
      std::vector<qb::TokenPrivilege> held;
      const char* state = "not held";
      if (platform.system().LookupPrivilegeValue(name, &luid) == qb::kErrorSuccess &&
          platform.system().OpenProcessToken(qb::kTokenQuery, &token) == qb::kErrorSuccess) {
        if (platform.system().GetTokenPrivileges(token, &held) != qb::kErrorSuccess) state = "unreadable";
        for (const qb::TokenPrivilege& p : held) {
          if (p.luid == luid) state = (p.attributes & qb::kSePrivilegeEnabled) ? "enabled" : "disabled";
        }
        platform.handles().CloseHandle(token);
      }
      std::printf("%s: %s\n", Utf8(name).c_str(), state);
      std::fflush(stdout);
    } else if (a == u"--write") {
      std::u16string path = next(i);
      std::string text = Utf8(next(i));
      qb::Handle h;
      qb::WinError e = platform.files().CreateFile(path, qb::kGenericWrite, 0, qb::kCreateAlways,
                                                   qb::kFileAttributeNormal, &h);
      if (e) {
        std::fprintf(stderr, "qb_test_child: cannot create %s: %u\n", Utf8(path).c_str(), e);
        return 1;
      }
      std::uint32_t written = 0;
      platform.files().WriteFile(h, text.data(), static_cast<std::uint32_t>(text.size()), &written);
      platform.handles().CloseHandle(h);
    } else if (a == u"--service") {
      const auto reported = static_cast<std::uint32_t>(std::strtoul(Utf8(next(i)).c_str(), nullptr, 0));
      std::uint32_t code = 0;
      const qb::WinError e = platform.services().RunAsService(
          [&](const std::u16string& name) {
            std::printf("service: %s\n", Utf8(name).c_str());
            std::fflush(stdout);
            return reported;
          },
          &code);
      std::printf("dispatcher: %u\n", e);
      std::fflush(stdout);
    } else if (a == u"--station") {
      std::uint32_t flags = 0xFFFFFFFF;
      platform.system().GetWindowStationFlags(&flags);
      bool admin = false;
      platform.system().CheckTokenMembership(qb::BuiltinAdministratorsSid(), &admin);
      std::printf("station: %u %d\n", flags, admin ? 1 : 0);
      std::fflush(stdout);
    } else if (a == u"--message-box") {
      int answer = platform.ui().MessageBox(next(i), u"qb_test_child", qb::kMbYesNo | qb::kMbIconQuestion);
      std::printf("answer=%d\n", answer);
      std::fflush(stdout);
    } else if (a == u"--run") {
      std::u16string line = next(i);
      qb::ProcessInformation info;
      qb::WinError e = platform.processes().CreateProcess(u"", line, false, 0, u"", qb::StartupInfo(), &info);
      if (e) {
        std::printf("start failed: %u\n", e);
      } else {
        platform.handles().WaitForSingleObject(info.process, qb::kInfinite);
        std::uint32_t code = 0;
        platform.processes().GetExitCodeProcess(info.process, &code);
        std::printf("child exit code: %u\n", code);
        platform.handles().CloseHandle(info.thread);
        platform.handles().CloseHandle(info.process);
      }
      std::fflush(stdout);
    } else if (a == u"--rcdata") {
      auto id = static_cast<std::uint16_t>(std::strtoul(Utf8(next(i)).c_str(), nullptr, 0));
      qb::ResourceInfo info;
      qb::ResourceBytes bytes;
      qb::WinError e = platform.resources().FindResource(id, qb::kRtRcData, &info);
      if (!e) e = platform.resources().LoadResource(info, &bytes);
      if (e) {
        std::printf("rcdata %u: error %u\n", id, e);
      } else {
        std::printf("rcdata %u: %u bytes\n", id, bytes.size);
      }
      std::fflush(stdout);
    } else if (a == u"--string") {
      auto lang = static_cast<qb::LangId>(std::strtoul(Utf8(next(i)).c_str(), nullptr, 0));
      auto id = static_cast<std::uint16_t>(std::strtoul(Utf8(next(i)).c_str(), nullptr, 0));
      qb::StringBlock block;
      qb::WinError e = platform.resources().FindStringBlock(static_cast<std::uint16_t>(id / 16 + 1), lang, &block);
      if (e) {
        std::printf("string: error %u\n", e);
      } else {
        std::printf("string: %s\n", Utf8(block[id % 16]).c_str());
      }
      std::fflush(stdout);
    } else if (a == u"--crash") {
      std::abort();
    } else if (a.rfind(u"--", 0) == 0) {
      std::fprintf(stderr, "qb_test_child: unknown option %s\n", Utf8(a).c_str());
      return 2;
    }
    // Other words are ignored, as a program ignores the rest of a path
    // with blanks that its starter did not quote.
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &TestChildMain); }
