// What `machine boot` shows of the guest while it runs: the lines it writes
// through the BIOS, followed as they come, and pictures of the screens that
// stay for a moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testbed/qemu/qemu.h"

namespace qb::machine {

using Clock = std::chrono::steady_clock;

// Texts on the guest's screen that mark the phases.
inline constexpr char kStandInShown[] = "Stand-in boot program";
inline constexpr char kRestartNotice[] = "The system will restart after";

// One line of the tool for the user, on standard output at once.
void Say(const std::string& line);

// What the guest writes through the BIOS video services, followed as it
// grows: SeaBIOS mirrors every character to a serial port, so nothing that
// scrolls past or is cleared is lost. Each finished line is printed as it
// comes and the whole text is kept, across the guest's restarts.
class TranscriptFollower {
 public:
  TranscriptFollower(bool echo, Clock::time_point start) : echo_(echo), start_(start) {}

  // A new QEMU run begins with an empty mirror.
  void NewRun();
  void Poll(const bootharness::Qemu& qemu);
  // The rest of an unfinished last line, once the run is over.
  void Flush();

  std::string Text() const { return before_ + current_; }
  // When a text first appeared, measured from the start.
  std::optional<Clock::duration> FirstSeen(const std::string& text) const;

 private:
  bool echo_;
  Clock::time_point start_;
  std::string before_;   // the runs before this one
  std::string current_;  // this run's mirror so far
  std::size_t printed_ = 0;
  std::map<std::string, Clock::duration> marks_;
};

// Pictures of the screen for people: one of each screen that stays for a
// moment, saved as text (code page 437) and as a PNG. The transcript, not
// these, is the record of what the guest wrote.
class ScreenPictures {
 public:
  explicit ScreenPictures(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Reads the screen with the guest held, so that no picture catches a
  // scroll half done; the screendump itself is quick, the PNG files are
  // made by Convert after the run. Throws std::runtime_error when the
  // screen cannot be read (QEMU may just have ended).
  void Look(bootharness::Qemu& qemu);
  // The PNG files of the pictures taken; call once QEMU has ended.
  void Convert(const std::filesystem::path& log);

  int count() const { return count_; }
  static constexpr auto kInterval = std::chrono::milliseconds(200);

 private:
  void Take(bootharness::Qemu& qemu, const bootharness::ScreenText& screen);

  std::filesystem::path folder_;
  std::string last_;
  bool taken_ = false;
  int count_ = 0;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending_;
};

}  // namespace qb::machine
