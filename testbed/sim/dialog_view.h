// The headless dialog of the simulated machine, for tests and the
// `machine` tool.
//
// The view keeps what a real dialog would show: the window's visibility and
// every control's text, visibility and enabled state, and the list of texts
// each control was given. With a machine folder it writes all of that
// through to DIR/dialog.json at every change, and takes the user's presses
// from DIR/dialog_script.json (read when the dialog is created); a test in
// the same process can hand a script over directly.
//
// A press waits until its condition holds, checked after the dialog's
// initialisation and after each message it handles: an "ok" or "close"
// press waits for its button to be enabled (a disabled button cannot be
// clicked), an "escape" press goes at once; "whenText" adds the condition
// that a control shows a given text. "show" and "hide" ask the window to
// show or hide itself, and "post" posts `message` to it (wParam and lParam
// 0), as another program could.
//
// DIR/dialog_script.json: [{"press": "close"},
//                          {"press": "escape", "whenText": {"id": 1002, "text": "..."}},
//                          {"press": "post", "message": 32775}]
// DIR/dialog.json: {"template": 101, "title": ..., "visible": false,
//   "everVisible": false, "visibilityChanges": [], "ended": true, "result": 3010, "controls": [{"id": 1002, "text": ...,
//   "visible": true, "enabled": true}, ...], "texts": [{"id": 1002,
//   "text": ...}, ...], "presses": ["close"], "abandoned": false}
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb/dialog.h"

namespace qb::sim {

struct DialogPress {
  enum class Key { kEscape, kOk, kClose, kShow, kHide, kPost };
  Key key = Key::kEscape;
  std::uint32_t message = 0;  // for kPost
  // Pressed only once control `whenTextId` shows exactly `whenText`.
  std::optional<int> whenTextId;
  std::u16string whenText;
  // Pressed only once this file exists on the machine (a Windows path), so
  // that a press can wait for what another process does, not for a moment.
  std::u16string whenFile;
};

struct DialogControlState {
  int id = 0;
  std::u16string text;
  bool visible = true;
  bool enabled = true;
};

struct DialogTextRecord {
  int id = 0;
  std::u16string text;
};

struct DialogViewState {
  std::uint16_t templateId = 0;
  std::u16string title;
  bool created = false;
  bool visible = false;
  // Whether the window was visible at any moment, and each change of its
  // visibility in order (true: shown, false: hidden).
  bool everVisible = false;
  std::vector<bool> visibilityChanges;
  bool ended = false;
  std::int64_t result = 0;
  // Ended by the view itself: the script was used up (or its next press
  // could never happen) while the dialog waited for the user.
  bool abandoned = false;
  IconHandle bigIcon = 0;
  IconHandle smallIcon = 0;
  std::vector<DialogControlState> controls;
  std::vector<DialogTextRecord> texts;
  std::vector<std::string> presses;

  const DialogControlState* control(int id) const;
  // The texts control `id` was given, in order.
  std::vector<std::u16string> TextsOf(int id) const;
};

struct HeadlessDialogOptions {
  // The machine folder to write through to and read the script from;
  // empty: neither.
  std::string machineDir;
  // Print the status, detail and prompt lines (controls 1002 to 1004) and
  // the end to stdout as they change.
  bool echo = false;
  // Presses that come before those of the machine folder's script.
  std::vector<DialogPress> script;
  // How long, in real time, a dialog waits for a message once no scripted
  // press can happen any more before the view gives up on it and ends it
  // with -1.
  std::chrono::milliseconds idleLimit{180000};
  // Answers whether a file exists on the machine, for presses that wait for
  // one; without it such a press never comes due.
  std::function<bool(const std::u16string&)> fileExists;
};

class HeadlessDialogHost : public DialogHost {
 public:
  explicit HeadlessDialogHost(HeadlessDialogOptions options);
  ~HeadlessDialogHost() override;

  IconHandle LoadIcon(std::uint16_t id) override;
  std::intptr_t RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) override;
  WinError PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) override;
  bool ProcessEndStopsThreads() const override { return false; }

  // The state of the dialog that runs now, or of the last one.
  DialogViewState state() const;

  class View;

 private:
  HeadlessDialogOptions options_;
  std::shared_ptr<View> last_;
};

// What DIR/dialog.json holds; nullopt when there is none.
std::optional<DialogViewState> ReadDialogView(const std::string& machineDir);
// Replaces DIR/dialog_script.json. Empty text, or what went wrong.
std::string WriteDialogScript(const std::string& machineDir,
                              const std::vector<DialogPress>& presses);

}  // namespace qb::sim
