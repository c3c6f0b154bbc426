// A simulated machine for the launcher's tests, and the launcher run on it
// inside the test process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/sim/dialog_view.h"
#include "testbed/sim/sim.h"
#include "qb/platform.h"

namespace qb::launcher::testing {

// The working folder of most runs.
inline constexpr char16_t kWork[] = u"C:\\Work";

struct RunResult {
  std::uint32_t exitCode = 0;
  sim::DialogViewState view;
};

class LauncherMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the machine; tests that change knobs call it again before use.
  void MakeMachine(const sim::Knobs& knobs = sim::Knobs());

  // The machine as one process sees it.
  std::unique_ptr<Platform> Open(const std::u16string& commandLine = u"test.exe",
                                 const std::u16string& currentDirectory = u"C:\\");

  // Runs the launcher in this process: the program's entry, with the
  // headless dialog pressed by `script`. The platform may be wrapped by
  // `wrap` (a test's fault injection).
  RunResult Run(const std::u16string& arguments, const std::vector<sim::DialogPress>& script = {},
                const std::u16string& workingFolder = kWork);
  RunResult RunOn(Platform& platform, const std::u16string& arguments,
                  const std::vector<sim::DialogPress>& script);

  // Files on the machine's C:.
  void Put(const std::u16string& windowsPath, const std::string& bytes);
  std::optional<std::string> Get(const std::u16string& windowsPath);
  void MakeFolder(const std::u16string& windowsPath);
  bool Exists(const std::u16string& windowsPath);
  // Tells the test installer what to do: "exit=N\n", "hold=MS\n".
  void ConfigureInstaller(const std::string& config, const std::u16string& folder = kWork);

  // The launcher log of `folder`: its lines, after checking that it is
  // UTF-16LE with its byte-order mark and that every line ends in CR LF.
  std::vector<std::u16string> LogLines(const std::u16string& folder = kWork);

  // Polls for a file on C: for up to `seconds` of real time.
  bool WaitForFile(const std::u16string& windowsPath, int seconds = 30);

  std::vector<std::uint32_t> SleepsOf(const std::u16string& program);
  // The "consoles" records of ui.json: "alloc" and "free".
  std::vector<std::string> Consoles();

  std::string dir_;
  std::string scratch_;
};

// Presses.
sim::DialogPress Press(sim::DialogPress::Key key);
sim::DialogPress PressWhen(sim::DialogPress::Key key, int id, const std::u16string& text);
// Pressed once `windowsPath` exists on the machine.
sim::DialogPress PressWhenFile(sim::DialogPress::Key key, const std::u16string& windowsPath);

std::string Narrow(const std::u16string& text);

}  // namespace qb::launcher::testing
