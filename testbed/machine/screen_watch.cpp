/*
 * Follows a running guest through its transcript and its screen. TranscriptFollower::Poll fetches
 * the run's whole transcript each time and prints the lines finished since the last call. NewRun
 * belongs between two runs, because the next Poll overwrites the current text.
 * ScreenPictures::Look saves a screen that two looks in a row find unchanged, and queues its dump
 * for Convert.
 */
#include "testbed/machine/screen_watch.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "qb/codepage.h"
#include "sim.h"
#include "testbed/qemu/process.h"

namespace qb::machine {

namespace {

using bootharness::Qemu;
using bootharness::ScreenText;

// The screen as the terminal shows it: code page 437 to UTF-8, control
// bytes and empty cells as blanks.
std::string Printable(const std::string& row) {
  std::string bytes = row;
  for (char& c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  std::u16string wide;
  if (!MultiByteToUtf16(kCodePageUsOem, bytes, wide)) return bytes;
  return sim::ToUtf8(wide);
}

// Raw rows, 80 code-page-437 bytes each (zero cells as blanks), for files.
std::string RawScreen(const ScreenText& screen) {
  std::string out;
  for (int r = 0; r < ScreenText::kRows; ++r) {
    for (int c = 0; c < ScreenText::kColumns; ++c) {
      std::uint8_t ch = screen.Character(r, c);
      out.push_back(ch == 0 ? ' ' : static_cast<char>(ch));
    }
    out.push_back('\n');
  }
  return out;
}

bool Blank(const ScreenText& screen) { return screen.Text().empty(); }

}  // namespace

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// An unfinished last line gets a newline, so the next run's text does not join it. `printed_`
// moves past that line, so only a Flush made before this call prints it.
void TranscriptFollower::NewRun() {
  before_ += current_;
  current_.clear();
  if (!before_.empty() && before_.back() != '\n') before_ += '\n';
  printed_ = before_.size();
}

void TranscriptFollower::Poll(const Qemu& qemu) {
  current_ = qemu.Transcript();
  const std::string all = Text();
  // `printed_` is an offset into the text of all runs. For "ab\ncd" this prints ab and moves to 3;
  // cd waits for its newline or for Flush.
  for (std::size_t end = all.find('\n', printed_); end != std::string::npos; end = all.find('\n', printed_)) {
    if (echo_) Say("| " + Printable(all.substr(printed_, end - printed_)));
    printed_ = end + 1;
  }
  for (const char* text : {kStandInShown, kRestartNotice}) {
    // Searching the whole text finds a mark that arrived split over two polls. The time is that of
    // the first poll to see it.
    if (!marks_.count(text) && all.find(text) != std::string::npos) marks_[text] = Clock::now() - start_;
  }
}

void TranscriptFollower::Flush() {
  const std::string all = Text();
  if (echo_ && printed_ < all.size()) Say("| " + Printable(all.substr(printed_)));
  printed_ = all.size();
}

std::optional<Clock::duration> TranscriptFollower::FirstSeen(const std::string& text) const {
  auto it = marks_.find(text);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

void ScreenPictures::Convert(const std::filesystem::path& log) {
  for (const auto& [ppm, png] : pending_) {
    std::optional<int> status =
        bootharness::RunProgram({"convert", ppm.string(), png.string()}, log, std::chrono::seconds(30));
    std::error_code ignored;
    // An empty status never equals 0, so it counts as a failure and the .ppm stays.
    if (status == 0) std::filesystem::remove(ppm, ignored);
    if (status != 0) Say("boot: convert could not make " + png.string() + " (see " + log.string() + ")");
  }
  pending_.clear();
}

void ScreenPictures::Look(Qemu& qemu) {
  // A guest that cannot be held is read as it runs.
  bool held = false;
  try {
    qemu.Pause();
    held = true;
  } catch (const std::runtime_error&) {
  }
  auto release = [&] {
    if (!held) return;
    try {
      qemu.Resume();
    } catch (const std::runtime_error&) {
    }
  };
  std::optional<ScreenText> read;
  try {
    read = qemu.Screen();
  } catch (...) {
    // The guest must run again before the error leaves.
    release();
    throw;
  }
  std::string text = read->Flat();
  // The first look only remembers the text and the second takes the picture, still with the guest
  // held. `taken_` keeps later looks from repeating it.
  if (text == last_) {
    if (!taken_ && !Blank(*read)) Take(qemu, *read);
  } else {
    last_ = std::move(text);
    taken_ = false;
  }
  release();
}

void ScreenPictures::Take(Qemu& qemu, const ScreenText& screen) {
  taken_ = true;
  char name[32];
  std::snprintf(name, sizeof name, "screen-%02d", ++count_);
  const auto base = folder_ / name;
  std::ofstream(base.string() + ".txt", std::ios::binary) << RawScreen(screen);
  const std::filesystem::path ppm = base.string() + ".ppm", png = base.string() + ".png";
  try {
    qemu.ScreenDumpPpm(ppm);
    pending_.emplace_back(ppm, png);
  } catch (const std::runtime_error&) {
    // The text picture stands alone.
  }
}

}  // namespace qb::machine
