// Message boxes answered from the machine's script, each written to the
// transcript in ui.json; console windows counted.

#include "core.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr char kUiFile[] = "ui.json";

std::vector<int> Buttons(std::uint32_t style) {
  switch (style & kMbTypeMask) {
    case kMbOk: return {kIdOk};
    case kMbOkCancel: return {kIdOk, kIdCancel};
    case kMbAbortRetryIgnore: return {kIdAbort, kIdRetry, kIdIgnore};
    case kMbYesNoCancel: return {kIdYes, kIdNo, kIdCancel};
    case kMbYesNo: return {kIdYes, kIdNo};
    case kMbRetryCancel: return {kIdRetry, kIdCancel};
    case kMbCancelTryContinue: return {kIdCancel, kIdTryAgain, kIdContinue};
    default: return {};
  }
}

class SimUi : public Ui {
 public:
  explicit SimUi(Core& core) : core_(core) {}

  int MessageBox(const std::u16string& text, const std::u16string& caption,
                 std::uint32_t style) override {
    std::vector<int> buttons = Buttons(style);
    // An unknown button set is refused, as Windows refuses it.
    if (buttons.empty()) return 0;
    std::size_t defaultIndex = (style & kMbDefMask) >> 8;
    int answer = buttons[defaultIndex < buttons.size() ? defaultIndex : 0];
    bool scripted = false;
    core_.folder.Update(kUiFile, [&](Json& ui) {
      if (!ui.isObject()) ui = Json::Object();
      auto used = static_cast<std::size_t>(ui.get("answers_used").asInt(0));
      // The script lives in machine.json; read it fresh so an edited script
      // applies to the next box.
      Knobs knobs;
      std::string error;
      const auto& script = KnobsFromJson(core_.folder.Read("machine.json"), &knobs, &error)
                               ? knobs.messageBoxAnswers
                               : core_.knobs.messageBoxAnswers;
      if (used < script.size()) {
        int wanted = script[used];
        ui.set("answers_used", Json(static_cast<std::uint64_t>(used + 1)));
        // A scripted answer the box has no button for cannot be given; the
        // box then gets its default button and the record says so.
        for (int b : buttons) {
          if (b == wanted) {
            answer = wanted;
            scripted = true;
          }
        }
      }
      Json record = Json::Object();
      record.set("text", Json(ToUtf8(text)));
      record.set("caption", Json(ToUtf8(caption)));
      record.set("style", Json(style));
      record.set("answer", Json(answer));
      record.set("scripted", Json(scripted));
      record.set("program", Json(ToUtf8(core_.Label())));
      ui["transcript"].push(record);
    });
    return answer;
  }

  WinError AllocConsole() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (hasConsole_) return kErrorAccessDenied;
    hasConsole_ = true;
    Record("alloc");
    return kErrorSuccess;
  }

  WinError FreeConsole() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!hasConsole_) return kErrorInvalidParameter;
    hasConsole_ = false;
    Record("free");
    return kErrorSuccess;
  }

 private:
  void Record(const char* what) {
    Json record = Json::Object();
    record.set("console", Json(what));
    record.set("program", Json(ToUtf8(core_.Label())));
    AppendRecord(core_.folder, kUiFile, "consoles", record);
  }

  Core& core_;
  std::mutex mutex_;
  bool hasConsole_ = false;
};

}  // namespace

std::unique_ptr<Ui> MakeSimUi(Core& core) { return std::make_unique<SimUi>(core); }

}  // namespace qb::sim
