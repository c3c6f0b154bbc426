// A modal dialog built from a dialog template, with message and command
// maps. The window itself lives behind the DialogHost port; this class is
// the portable part: dispatch, the default OK and Cancel handling, and the
// routing of unhandled commands to the application.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "qb/dialog.h"

namespace qb::framework {

class WinApp;

class Dialog : protected DialogEvents {
 public:
  Dialog(WinApp& app, DialogTemplate dialogTemplate);
  ~Dialog() override;

  // DoModal: creates the dialog and runs it until EndDialog; returns the
  // result (-1 when the dialog could not be created).
  std::intptr_t DoModal();

  // Valid while the dialog runs; 0 before and after.
  WindowHandle GetSafeHwnd() const;

  void EndDialog(std::intptr_t result);
  void SetDlgItemText(int id, const std::u16string& text);
  std::u16string GetDlgItemText(int id) const;
  void ShowItem(int id, bool show);
  void EnableItem(int id, bool enable);
  void ShowWindow(bool show);
  bool IsWindowVisible() const;
  void SetIcon(IconHandle icon, bool big);

  const DialogTemplate& dialogTemplate() const { return template_; }

 protected:
  using MessageHandler = std::function<void(std::uintptr_t wParam, std::intptr_t lParam)>;
  using CommandHandler = std::function<void()>;

  // Entries of the message map (application messages) and the command map.
  // `discard` releases the payload of such a message when the dialog ends
  // before it was handled.
  void MapMessage(std::uint32_t message, MessageHandler handler, MessageHandler discard = {});
  void MapCommand(int id, CommandHandler handler);

  // The base handlers.
  virtual bool OnInitDialog();
  // OK: data exchange (this framework keeps no bound fields), then EndDialog
  // with kIdOk.
  virtual void OnOK();
  // Cancel, also the Escape key: EndDialog with kIdCancel.
  virtual void OnCancel();
  // Whether a request to show the window may go through.
  virtual bool OnShowRequest() { return true; }

  WinApp& app() { return *app_; }

 private:
  bool OnInitDialog(DialogWindow& window) final;
  void OnCommand(int id) final;
  void OnAppMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) final;
  void OnAppMessageDiscarded(std::uint32_t message, std::uintptr_t wParam,
                             std::intptr_t lParam) final;
  bool AllowShow() final;

  WinApp* app_;
  DialogTemplate template_;
  DialogWindow* window_ = nullptr;
  std::unordered_map<std::uint32_t, MessageHandler> messages_;
  std::unordered_map<std::uint32_t, MessageHandler> discards_;
  std::unordered_map<int, CommandHandler> commands_;
};

}  // namespace qb::framework
