/*
 * Connects a dialog's handlers to the window the host runs for it. DoModal passes the template and
 * this object to the host, whose callbacks are looked up in the message and command maps. The two
 * sides meet in window_, which is set when the dialog initialises and cleared when RunModal
 * returns; outside that span the window calls do nothing or answer 0, false or an empty string.
 */
#include "launcher/framework/dialog.h"

#include "launcher/framework/win_app.h"

namespace qb::framework {

Dialog::Dialog(WinApp& app, DialogTemplate dialogTemplate)
    : app_(&app), template_(std::move(dialogTemplate)) {}

Dialog::~Dialog() = default;

std::intptr_t Dialog::DoModal() {
  const std::intptr_t result = app_->dialogHost().RunModal(template_, *this);
  // This object can outlive its window, so the borrowed pointer must not stay behind for later
  // calls.
  window_ = nullptr;
  return result;
}

WindowHandle Dialog::GetSafeHwnd() const { return window_ ? window_->handle() : 0; }

void Dialog::EndDialog(std::intptr_t result) {
  if (window_) window_->EndDialog(result);
}

void Dialog::SetDlgItemText(int id, const std::u16string& text) {
  if (window_) window_->SetItemText(id, text);
}

std::u16string Dialog::GetDlgItemText(int id) const {
  return window_ ? window_->GetItemText(id) : std::u16string();
}

void Dialog::ShowItem(int id, bool show) {
  if (window_) window_->ShowItem(id, show);
}

void Dialog::EnableItem(int id, bool enable) {
  if (window_) window_->EnableItem(id, enable);
}

void Dialog::ShowWindow(bool show) {
  if (window_) window_->ShowWindow(show);
}

bool Dialog::IsWindowVisible() const { return window_ && window_->IsVisible(); }

void Dialog::SetIcon(IconHandle icon, bool big) {
  if (window_) window_->SetIcon(icon, big);
}

void Dialog::MapMessage(std::uint32_t message, MessageHandler handler, MessageHandler discard) {
  messages_[message] = std::move(handler);
  if (discard) discards_[message] = std::move(discard);
}

void Dialog::MapCommand(int id, CommandHandler handler) { commands_[id] = std::move(handler); }

bool Dialog::OnInitDialog() { return true; }

void Dialog::OnOK() { EndDialog(kIdOk); }

void Dialog::OnCancel() { EndDialog(kIdCancel); }

bool Dialog::OnInitDialog(DialogWindow& window) {
  // Stored before the virtual call, because overrides already use the window: the main dialog
  // reads GetSafeHwnd there.
  window_ = &window;
  return OnInitDialog();
}

void Dialog::OnCommand(int id) {
  // The dialog's own map first, then the base dialog's, then the
  // application's.
  if (const auto entry = commands_.find(id); entry != commands_.end()) {
    // A mapped id wins even over kIdOk and kIdCancel; OnOK or OnCancel then runs only if the
    // handler calls it.
    entry->second();
  } else if (id == kIdOk) {
    OnOK();
  } else if (id == kIdCancel) {
    OnCancel();
  } else {
    app_->OnCmdMsg(id);
  }
}

void Dialog::OnAppMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (const auto entry = messages_.find(message); entry != messages_.end()) {
    entry->second(wParam, lParam);
  }
}

void Dialog::OnAppMessageDiscarded(std::uint32_t message, std::uintptr_t wParam,
                                   std::intptr_t lParam) {
  // A message mapped without a discard is dropped here, so one that carries a payload needs a
  // discard to release it.
  if (const auto entry = discards_.find(message); entry != discards_.end()) {
    entry->second(wParam, lParam);
  }
}

bool Dialog::AllowShow() { return OnShowRequest(); }

}  // namespace qb::framework
