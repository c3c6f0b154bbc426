// The dialog port on the simulated machine: a headless view of the dialog.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "dialog_view.h"
#include "qb/platform.h"
#include "json.h"
#include "state.h"
#include "text.h"

namespace qb::sim {

namespace {

// Runs dialogs without a screen, driven by scripted presses and posted messages. RunModal collects
// the script, enters a View in a process-wide map so that PostMessage can find it from any thread,
// and stays in View::Run until the dialog ends or has been idle too long. Once a View is built,
// its visible state changes only through Change, which takes the view's mutex and then writes
// dialog.json if there is a machine folder. The DialogEvents callbacks are called without that
// mutex, so they can call back into the window. ReadDialogView and WriteDialogScript are the other
// side of the two JSON files.
constexpr int kStatusLine = 1002;
constexpr int kDetailLine = 1003;
constexpr int kPromptLine = 1004;
constexpr int kCloseButton = 8;

// These words are the file format: scripts are read and written with them, and the "presses" list
// of dialog.json records them.
const char* KeyName(DialogPress::Key key) {
  switch (key) {
    case DialogPress::Key::kEscape: return "escape";
    case DialogPress::Key::kOk: return "ok";
    case DialogPress::Key::kClose: return "close";
    case DialogPress::Key::kShow: return "show";
    case DialogPress::Key::kHide: return "hide";
    case DialogPress::Key::kPost: return "post";
  }
  return "?";
}

bool KeyFromName(const std::string& name, DialogPress::Key* key) {
  // Looks the word up by comparing it with KeyName of each key, so a new key must join this list
  // as well before a script can use it.
  for (DialogPress::Key k : {DialogPress::Key::kEscape, DialogPress::Key::kOk,
                             DialogPress::Key::kClose, DialogPress::Key::kShow,
                             DialogPress::Key::kHide, DialogPress::Key::kPost}) {
    if (name == KeyName(k)) {
      *key = k;
      return true;
    }
  }
  return false;
}

// Must match StateFromJson key for key: a field added to only one of them does not survive the
// trip through dialog.json.
Json StateToJson(const DialogViewState& s) {
  Json j = Json::Object();
  j.set("template", static_cast<int>(s.templateId));
  j.set("title", ToUtf8(s.title));
  j.set("created", s.created);
  j.set("visible", s.visible);
  j.set("everVisible", s.everVisible);
  Json changes = Json::Array();
  for (bool shown : s.visibilityChanges) changes.push(shown);
  j.set("visibilityChanges", changes);
  j.set("ended", s.ended);
  j.set("result", static_cast<std::int64_t>(s.result));
  j.set("abandoned", s.abandoned);
  j.set("bigIcon", static_cast<std::uint64_t>(s.bigIcon));
  j.set("smallIcon", static_cast<std::uint64_t>(s.smallIcon));
  Json controls = Json::Array();
  for (const DialogControlState& c : s.controls) {
    Json control = Json::Object();
    control.set("id", c.id);
    control.set("text", ToUtf8(c.text));
    control.set("visible", c.visible);
    control.set("enabled", c.enabled);
    controls.push(control);
  }
  j.set("controls", controls);
  Json texts = Json::Array();
  for (const DialogTextRecord& t : s.texts) {
    Json text = Json::Object();
    text.set("id", t.id);
    text.set("text", ToUtf8(t.text));
    texts.push(text);
  }
  j.set("texts", texts);
  Json presses = Json::Array();
  for (const std::string& p : s.presses) presses.push(p);
  j.set("presses", presses);
  return j;
}

DialogViewState StateFromJson(const Json& j) {
  DialogViewState s;
  s.templateId = static_cast<std::uint16_t>(j.get("template").asInt());
  s.title = FromUtf8(j.get("title").asString(""));
  s.created = j.get("created").asBool();
  s.visible = j.get("visible").asBool();
  s.everVisible = j.get("everVisible").asBool();
  for (const Json& shown : j.get("visibilityChanges").items()) {
    s.visibilityChanges.push_back(shown.asBool());
  }
  s.ended = j.get("ended").asBool();
  s.result = j.get("result").asInt();
  s.abandoned = j.get("abandoned").asBool();
  s.bigIcon = static_cast<IconHandle>(j.get("bigIcon").asInt());
  s.smallIcon = static_cast<IconHandle>(j.get("smallIcon").asInt());
  for (const Json& c : j.get("controls").items()) {
    s.controls.push_back(DialogControlState{static_cast<int>(c.get("id").asInt()),
                                            FromUtf8(c.get("text").asString("")),
                                            c.get("visible").asBool(), c.get("enabled").asBool()});
  }
  for (const Json& t : j.get("texts").items()) {
    s.texts.push_back(DialogTextRecord{static_cast<int>(t.get("id").asInt()),
                                       FromUtf8(t.get("text").asString(""))});
  }
  for (const Json& p : j.get("presses").items()) s.presses.push_back(p.asString(""));
  return s;
}

// Appends to presses, so those already in the list come first. A missing file counts as an empty
// script. On an error the items before the bad one have already been added, and the caller has to
// drop the list.
bool ReadScript(const std::string& machineDir, std::vector<DialogPress>* presses,
                std::string* error) {
  std::string text;
  if (!ReadHostFile(machineDir + "/dialog_script.json", &text)) return true;  // no script
  Json json;
  if (!Json::Parse(text, &json, error)) return false;
  if (!json.isArray()) {
    *error = "dialog_script.json must hold a list of presses";
    return false;
  }
  for (const Json& item : json.items()) {
    DialogPress press;
    if (!KeyFromName(item.get("press").asString(""), &press.key)) {
      *error = "dialog_script.json: unknown press \"" + item.get("press").asString("") +
               "\" (escape, ok, close, show, hide, post)";
      return false;
    }
    press.message = static_cast<std::uint32_t>(item.get("message").asInt());
    const Json& when = item.get("whenText");
    // Without this object whenTextId stays unset. Due tests the id and not the text, so a press
    // can also wait for a control to become empty.
    if (when.isObject()) {
      press.whenTextId = static_cast<int>(when.get("id").asInt());
      press.whenText = FromUtf8(when.get("text").asString(""));
    }
    press.whenFile = FromUtf8(item.get("whenFile").asString(""));
    presses->push_back(press);
  }
  return true;
}

}  // namespace

// The pointer leads into this state's own vector, so the state must outlive it: keep a copy of
// what state() returns before calling this. Null for an unknown id.
const DialogControlState* DialogViewState::control(int id) const {
  for (const DialogControlState& c : controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// A text set twice in a row appears twice, since SetItemText records each call and not just
// changes.
std::vector<std::u16string> DialogViewState::TextsOf(int id) const {
  std::vector<std::u16string> out;
  for (const DialogTextRecord& t : texts) {
    if (t.id == id) out.push_back(t.text);
  }
  return out;
}

// One dialog window.
class HeadlessDialogHost::View : public DialogWindow {
 public:
  View(const HeadlessDialogOptions& options, const DialogTemplate& t, DialogEvents& events,
       std::vector<DialogPress> script, WindowHandle handle)
      : options_(options), events_(events), script_(std::move(script)), handle_(handle) {
    // Without a folder Change works in memory only.
    if (!options_.machineDir.empty()) folder_ = std::make_unique<MachineFolder>(options_.machineDir);
    state_.templateId = t.resourceId;
    state_.title = t.title;
    for (const DialogControl& c : t.controls) {
      state_.controls.push_back(DialogControlState{c.id, c.text, c.visible, c.enabled});
    }
    // Only remembered here: the window counts as hidden until Run shows it after OnInitDialog.
    showOnCreate_ = t.visible;
  }

  WindowHandle handle() const override { return handle_; }

  void SetItemText(int id, const std::u16string& text) override {
    Change([&] {
      // An id the template lacks is ignored and leaves no text record.
      if (DialogControlState* c = Find(id)) {
        c->text = text;
        state_.texts.push_back(DialogTextRecord{id, text});
      }
    });
    if (options_.echo && !text.empty()) {
      const char* label = id == kStatusLine   ? "status"
                          : id == kDetailLine ? "detail"
                          : id == kPromptLine ? "prompt"
                                              : nullptr;
      if (label) {
        std::printf("%s: %s\n", label, ToUtf8(text).c_str());
        std::fflush(stdout);
      }
    }
  }

  std::u16string GetItemText(int id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const DialogControlState& c : state_.controls) {
      if (c.id == id) return c.text;
    }
    return std::u16string();
  }

  void ShowItem(int id, bool show) override {
    Change([&] {
      if (DialogControlState* c = Find(id)) c->visible = show;
    });
  }

  void EnableItem(int id, bool enable) override {
    Change([&] {
      if (DialogControlState* c = Find(id)) c->enabled = enable;
    });
  }

  void ShowWindow(bool show) override {
    // Every show passes the position-changing hook, which may remove it.
    if (show && !events_.AllowShow()) return;
    Change([&] {
      // Showing a window that is already visible adds no entry, so the list alternates between
      // true and false.
      if (state_.visible != show) state_.visibilityChanges.push_back(show);
      state_.visible = show;
      if (show) state_.everVisible = true;
    });
  }

  bool IsVisible() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.visible;
  }

  void SetIcon(IconHandle icon, bool big) override {
    Change([&] { (big ? state_.bigIcon : state_.smallIcon) = icon; });
  }

  // Only notes the request. It wakes nobody, so it belongs in a callback on the dialog's thread,
  // and Run acts on it once that callback returns. A second call replaces the result.
  void EndDialog(std::intptr_t result) override {
    endRequested_ = true;
    endResult_ = result;
  }

  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the same lock that Run holds to set it and empty the queue, so a message is
    // either seen by Run or refused here, never lost in between.
    if (destroyed_) return false;
    queue_.push_back(Message{message, wParam, lParam});
    wake_.notify_all();
    return true;
  }

  // Drives the dialog's whole life on the calling thread: creation, initialisation, first show,
  // the loop, the discarding of leftover messages and the final state. Returns the EndDialog
  // result, or -1 after the idle limit.
  std::intptr_t Run() {
    Change([&] { state_.created = true; });
    events_.OnInitDialog(*this);
    // A dialog that ends itself in OnInitDialog is never shown by this step.
    if (showOnCreate_ && !endRequested_) ShowWindow(true);

    while (true) {
      // Presses come before queued messages, and are tried again after each message because its
      // handler may have changed a text or enabled a button.
      PressWhatIsDue();
      if (endRequested_) break;
      Message next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const Woken woken = WaitForMessage(lock);
        // The wait only reports the press and does not use it up. PressWhatIsDue checks it again
        // and performs it.
        if (woken == Woken::kPressDue) continue;
        if (woken == Woken::kIdle) {
          // Change locks the same mutex, which is not recursive, so calling it with the lock held
          // would hang.
          lock.unlock();
          std::fprintf(stderr,
                       "dialog %u: nothing happened for %lld ms and no scripted press is due; "
                       "ending it with -1\n",
                       static_cast<unsigned>(state_.templateId),
                       static_cast<long long>(options_.idleLimit.count()));
          Change([&] { state_.abandoned = true; });
          endResult_ = -1;
          break;
        }
        next = queue_.front();
        queue_.pop_front();
      }
      // Messages below kWmApp are taken off the queue without a callback, but they still cause
      // another look at the script and start a new idle limit.
      if (next.message >= kWmApp) events_.OnAppMessage(next.message, next.wParam, next.lParam);
      if (endRequested_) break;
    }

    std::deque<Message> left;
    {
      // From here on posts fail; what is still queued never gets handled.
      std::lock_guard<std::mutex> lock(mutex_);
      destroyed_ = true;
      left.swap(queue_);
    }
    // Called outside the lock, so a handler that posts again gets a plain failure instead of a
    // deadlock.
    for (const Message& m : left) {
      if (m.message >= kWmApp) events_.OnAppMessageDiscarded(m.message, m.wParam, m.lParam);
    }
    Change([&] {
      state_.ended = true;
      // Ending a visible window counts as hiding it: one shown once and then ended leaves true,
      // false.
      if (state_.visible) state_.visibilityChanges.push_back(false);
      state_.visible = false;
      state_.result = endResult_;
    });
    if (options_.echo) {
      std::printf("dialog ended: %lld\n", static_cast<long long>(endResult_));
      std::fflush(stdout);
    }
    return endResult_;
  }

  DialogViewState Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  struct Message {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
  };

  DialogControlState* Find(int id) {
    for (DialogControlState& c : state_.controls) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  // Applies a change and takes its JSON under one lock, then writes the file after unlocking, so
  // posting threads don't wait for the disk. The change passed in must not call Post, IsVisible,
  // GetItemText or another Change, which lock the same mutex.
  template <class F>
  void Change(F change) {
    Json json;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
      if (folder_) json = StateToJson(state_);
    }
    if (folder_) folder_->Write("dialog.json", json);
  }

  // All conditions of a press must hold together. The file is asked about first, before the mutex
  // is taken, because fileExists is outside code that may be slow.
  bool Due(const DialogPress& press) {
    if (!press.whenFile.empty() &&
        !(options_.fileExists && options_.fileExists(press.whenFile))) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (press.whenTextId) {
      const DialogControlState* c = Find(*press.whenTextId);
      if (!c || c->text != press.whenText) return false;
    }
    if (press.key == DialogPress::Key::kOk || press.key == DialogPress::Key::kClose) {
      const DialogControlState* button =
          Find(press.key == DialogPress::Key::kOk ? kIdOk : kCloseButton);
      // A button the template lacks never becomes due, so such a press holds up the script behind
      // it until the idle limit ends the dialog.
      return button && button->enabled && button->visible;
    }
    return true;
  }

  enum class Woken { kMessage, kPressDue, kIdle };

  // Waits for a message. A press that waits for a file is looked at again
  // every few milliseconds meanwhile, since nothing posts when a file
  // appears. kIdle once the idle limit passed with neither.
  Woken WaitForMessage(std::unique_lock<std::mutex>& lock) {
    const auto hasMessage = [this] { return !queue_.empty(); };
    // Only the next press counts, since presses go strictly in order. One without a file condition
    // needs no polling: its text and button are looked at again after the next message.
    const bool filePending = next_ < script_.size() && !script_[next_].whenFile.empty();
    if (!filePending) {
      return wake_.wait_for(lock, options_.idleLimit, hasMessage) ? Woken::kMessage : Woken::kIdle;
    }
    // Set once per call, so the polling rounds don't extend the limit, but each handled message
    // begins a new one.
    const auto deadline = std::chrono::steady_clock::now() + options_.idleLimit;
    while (!wake_.wait_for(lock, std::chrono::milliseconds(5), hasMessage)) {
      // Due locks the mutex itself. A message posted during this gap stays queued, and the next
      // wait finds it at once.
      lock.unlock();
      const bool due = Due(script_[next_]);
      lock.lock();
      if (due) return Woken::kPressDue;
      if (std::chrono::steady_clock::now() >= deadline) return Woken::kIdle;
    }
    return Woken::kMessage;
  }

  void PressWhatIsDue() {
    // Several presses can go in one pass. The end request is tested each time, so presses after
    // the one that ended the dialog are left undone.
    while (!endRequested_ && next_ < script_.size() && Due(script_[next_])) {
      // Copied and counted as used before its callback runs, so it cannot be pressed twice.
      const DialogPress press = script_[next_++];
      Change([&] { state_.presses.push_back(KeyName(press.key)); });
      switch (press.key) {
        case DialogPress::Key::kEscape: events_.OnCommand(kIdCancel); break;
        case DialogPress::Key::kOk: events_.OnCommand(kIdOk); break;
        case DialogPress::Key::kClose: events_.OnCommand(kCloseButton); break;
        case DialogPress::Key::kShow: ShowWindow(true); break;
        case DialogPress::Key::kHide: ShowWindow(false); break;
        // Only queues the message, and the pass goes on. With the script "post", "escape" the
        // escape is pressed before the message is handled; if that ends the dialog, the message
        // goes to OnAppMessageDiscarded.
        case DialogPress::Key::kPost: Post(press.message, 0, 0); break;
      }
    }
  }

  // Refers to the host's own options, so a View must not be used after its host is gone.
  const HeadlessDialogOptions& options_;
  DialogEvents& events_;
  std::vector<DialogPress> script_;
  std::size_t next_ = 0;
  const WindowHandle handle_;
  std::unique_ptr<MachineFolder> folder_;
  bool showOnCreate_ = true;

  // Guards the queue, destroyed_ and state_. The script and next_ have no lock and belong to the
  // dialog's thread.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  bool destroyed_ = false;
  DialogViewState state_;
  // Touched on the dialog's thread only.
  bool endRequested_ = false;
  std::intptr_t endResult_ = 0;
};

namespace {

// The process's live dialog windows, for PostMessage from any thread.
std::mutex& WindowsMutex() {
  // Never deleted, like the map below, so a thread that posts while the process shuts down still
  // finds both intact.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::map<WindowHandle, std::shared_ptr<HeadlessDialogHost::View>>& Windows() {
  static auto* windows = new std::map<WindowHandle, std::shared_ptr<HeadlessDialogHost::View>>;
  return *windows;
}
// Handles go up in steps of 2: 0x10010, then 0x10012. A late post to an ended dialog therefore
// does not reach its successor.
std::atomic<WindowHandle> nextWindow{0x10010};

}  // namespace

HeadlessDialogHost::HeadlessDialogHost(HeadlessDialogOptions options)
    : options_(std::move(options)) {}

HeadlessDialogHost::~HeadlessDialogHost() = default;

IconHandle HeadlessDialogHost::LoadIcon(std::uint16_t id) {
  // The program's icons are not modelled: any number gives a handle that
  // names it.
  return 0x20000 + id;
}

std::intptr_t HeadlessDialogHost::RunModal(const DialogTemplate& dialogTemplate,
                                           DialogEvents& events) {
  // Works on a copy, so each dialog of this host starts with the full list again, followed by the
  // folder's script as it is at that moment.
  std::vector<DialogPress> script = options_.script;
  if (!options_.machineDir.empty()) {
    std::string error;
    if (!ReadScript(options_.machineDir, &script, &error)) {
      std::fprintf(stderr, "dialog: %s\n", error.c_str());
      // The same result as an abandoned dialog, but no View was made, so state() still tells of
      // the dialog before.
      return -1;
    }
  }
  const WindowHandle handle = nextWindow.fetch_add(2);
  auto view = std::make_shared<View>(options_, dialogTemplate, events, std::move(script), handle);
  {
    std::lock_guard<std::mutex> lock(WindowsMutex());
    // Must come before Run, because OnInitDialog may already start threads that post to this
    // handle.
    Windows()[handle] = view;
  }
  // Keeps the View after it leaves the map, so that state() can still answer once the dialog has
  // ended.
  last_ = view;
  const std::intptr_t result = view->Run();
  {
    std::lock_guard<std::mutex> lock(WindowsMutex());
    Windows().erase(handle);
  }
  return result;
}

WinError HeadlessDialogHost::PostMessage(WindowHandle window, std::uint32_t message,
                                         std::uintptr_t wParam, std::intptr_t lParam) {
  // This reference keeps the View alive once the map is unlocked. If the dialog ends in between,
  // Post refuses and the caller gets the same error as for an unknown window.
  std::shared_ptr<View> view;
  {
    std::lock_guard<std::mutex> lock(WindowsMutex());
    const auto found = Windows().find(window);
    if (found != Windows().end()) view = found->second;
  }
  if (!view || !view->Post(message, wParam, lParam)) return kErrorInvalidWindowHandle;
  return kErrorSuccess;
}

DialogViewState HeadlessDialogHost::state() const {
  return last_ ? last_->Snapshot() : DialogViewState();
}

std::optional<DialogViewState> ReadDialogView(const std::string& machineDir) {
  std::string text;
  if (!ReadHostFile(machineDir + "/dialog.json", &text)) return std::nullopt;
  Json json;
  std::string error;
  // A file that does not parse gives the same answer as no file.
  if (!Json::Parse(text, &json, &error)) return std::nullopt;
  return StateFromJson(json);
}

std::string WriteDialogScript(const std::string& machineDir,
                              const std::vector<DialogPress>& presses) {
  Json list = Json::Array();
  for (const DialogPress& press : presses) {
    Json item = Json::Object();
    item.set("press", KeyName(press.key));
    // The message and the conditions are written only where they apply, and ReadScript takes a
    // missing condition as none.
    if (press.key == DialogPress::Key::kPost) item.set("message", Json(press.message));
    if (press.whenTextId) {
      Json when = Json::Object();
      when.set("id", *press.whenTextId);
      when.set("text", ToUtf8(press.whenText));
      item.set("whenText", when);
    }
    if (!press.whenFile.empty()) item.set("whenFile", ToUtf8(press.whenFile));
    list.push(item);
  }
  if (!WriteHostFileAtomically(machineDir + "/dialog_script.json", list.dump())) {
    return "cannot write " + machineDir + "/dialog_script.json";
  }
  return std::string();
}

}  // namespace qb::sim

namespace qb {

std::unique_ptr<DialogHost> CreateDialogHost(Platform& platform) {
  // A program on a simulated machine learns its machine folder from the
  // environment its starter set up.
  sim::HeadlessDialogOptions options;
  if (const char* dir = std::getenv("QB_MACHINE")) options.machineDir = dir;
  const char* echo = std::getenv("QB_DIALOG_ECHO");
  // On unless the variable is exactly "0": unset, empty or "false" all leave the echo on.
  options.echo = !(echo && std::string(echo) == "0");
  if (const char* limit = std::getenv("QB_DIALOG_IDLE_LIMIT_MS")) {
    // Text that is no number gives 0, and the dialog then gives up at its first wait with an empty
    // queue.
    options.idleLimit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
  }
  // Holds the platform by reference, so it must outlive the host. A directory at the path counts
  // as existing too if its attributes can be read.
  options.fileExists = [&platform](const std::u16string& path) {
    std::uint32_t attributes = 0;
    return platform.files().GetFileAttributes(path, &attributes) == kErrorSuccess;
  };
  return std::make_unique<sim::HeadlessDialogHost>(std::move(options));
}

}  // namespace qb
