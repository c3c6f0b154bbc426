// The entry of every host program: it finds its machine and its identity
// in the environment that the simulated Processes adapter (or `machine
// run`) set up, runs the program and leaves the whole 32-bit exit code in
// the machine folder for the parent, because a host exit status keeps only
// its low 8 bits.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core.h"
#include "qb/program.h"
#include "text.h"

namespace qb {

int RunWindowsProgram(int argc, char** argv, ProgramMainFunction programMain) {
  const char* dir = std::getenv(sim::kEnvMachine);
  if (!dir || !*dir) {
    std::fprintf(stderr,
                 "%s: this program runs on a simulated Windows machine; start it with\n"
                 "  machine run DIR 'C:\\path\\program' [ARGS...]\n",
                 argc > 0 ? argv[0] : "program");
    return 1;
  }
  sim::ProcessStart start;
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  start.commandLine = sim::FromUtf8(env(sim::kEnvCommandLine));
  start.currentDirectory = sim::FromUtf8(env(sim::kEnvCurrentDirectory));
  start.programPath = sim::FromUtf8(env(sim::kEnvProgramPath));
  start.processTag = env(sim::kEnvProcessTag);
  start.asSystem = env(sim::kEnvAccount) == "system";
  start.interactiveWindowStation = env(sim::kEnvWindowStation) != "service";
  start.serviceName = sim::FromUtf8(env(sim::kEnvService));
  if (start.currentDirectory.empty()) start.currentDirectory = u"C:\\";
  std::string windowsEnv = env(sim::kEnvEnvironment);
  if (!windowsEnv.empty()) {
    sim::Json parsed;
    std::string error;
    if (sim::Json::Parse(windowsEnv, &parsed, &error)) {
      std::vector<std::pair<std::u16string, std::u16string>> vars;
      for (const auto& m : parsed.members()) {
        vars.emplace_back(sim::FromUtf8(m.first), sim::FromUtf8(m.second.asString()));
      }
      start.environment = std::move(vars);
    }
  }

  std::shared_ptr<sim::Core> core;
  std::unique_ptr<Platform> platform;
  try {
    core = std::make_shared<sim::Core>(dir, start);
    platform = sim::MakeSimPlatform(core);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "program", e.what());
    return 1;
  }
  std::uint32_t code = programMain(start.commandLine, *platform);
  std::fflush(stdout);
  std::fflush(stderr);
  if (!start.processTag.empty()) {
    sim::WriteHostFileAtomically(sim::ExitCodeFile(*core, start.processTag), std::to_string(code));
  }
  return static_cast<int>(code & 0xFF);
}

}  // namespace qb
