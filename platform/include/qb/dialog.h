// Modal dialogs built from a dialog template, and the window messages that
// reach them from other threads.
//
// The Win32 adapter creates the dialog from the program's own template
// resource (DialogBoxParamW) and passes the window messages through; the
// template description below is then only a check of what the resource
// holds. The simulated adapter has no windows: it keeps a headless view of
// the dialog built from the description, records every control's text,
// visibility and enabled state (written through to the machine folder as
// DIR/dialog.json), and takes the user's presses from a script.
//
// All DialogWindow calls and all DialogEvents callbacks happen on the
// dialog's own thread; PostMessage may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qb/win_values.h"

namespace qb {

class Platform;

// An HWND's value; 0 is no window.
using WindowHandle = std::uintptr_t;
// An HICON's value; 0 is no icon.
using IconHandle = std::uintptr_t;

// Windows' own numbers for the dialog calls.
constexpr std::uint32_t kWmApp = 0x8000;
constexpr int kIdHelp = 57670;  // the framework's help command (ID_HELP)
constexpr WinError kErrorInvalidWindowHandle = 1400;

// One control of a dialog template (the part of a DIALOGEX item that the
// programs and the tests rely on).
struct DialogControl {
  enum class Kind { kIcon, kText, kTextRight, kPushButton };
  int id = -1;
  Kind kind = Kind::kText;
  std::u16string text;        // for kIcon: empty; the icon is `iconId`
  std::uint16_t iconId = 0;
  int x = 0, y = 0, width = 0, height = 0;  // dialog units
  bool visible = true;
  bool enabled = true;
  bool tabStop = false;
};

struct DialogTemplate {
  std::uint16_t resourceId = 0;
  std::u16string title;
  std::u16string fontName;
  int fontPoints = 8;
  int width = 0, height = 0;  // dialog units
  bool visible = true;        // WS_VISIBLE: shown once initialised
  bool systemMenu = false;    // WS_SYSMENU (the caption's close box)
  bool appWindow = false;     // WS_EX_APPWINDOW (a taskbar button)
  std::vector<DialogControl> controls;
};

// The live dialog window, handed to the events while the dialog runs.
class DialogWindow {
 public:
  virtual ~DialogWindow() = default;
  virtual WindowHandle handle() const = 0;
  // SetDlgItemTextW / GetDlgItemTextW.
  virtual void SetItemText(int id, const std::u16string& text) = 0;
  virtual std::u16string GetItemText(int id) const = 0;
  // ShowWindow(GetDlgItem(id), SW_SHOW or SW_HIDE).
  virtual void ShowItem(int id, bool show) = 0;
  // EnableWindow(GetDlgItem(id), enable).
  virtual void EnableItem(int id, bool enable) = 0;
  // ShowWindow(SW_SHOW or SW_HIDE) on the dialog itself. A show goes
  // through DialogEvents::AllowShow, as every position change does.
  virtual void ShowWindow(bool show) = 0;
  virtual bool IsVisible() const = 0;
  // WM_SETICON with ICON_BIG or ICON_SMALL.
  virtual void SetIcon(IconHandle icon, bool big) = 0;
  // EndDialog: the modal loop returns `result` once the current message has
  // been handled.
  virtual void EndDialog(std::intptr_t result) = 0;
};

// What the program's dialog answers to.
class DialogEvents {
 public:
  virtual ~DialogEvents() = default;
  // WM_INITDIALOG. True lets the system set the default focus.
  virtual bool OnInitDialog(DialogWindow& window) = 0;
  // WM_COMMAND from a control, the Escape key (kIdCancel), Enter (the
  // default button) or F1 (kIdHelp).
  virtual void OnCommand(int id) = 0;
  // A posted message in the application range (kWmApp and above).
  virtual void OnAppMessage(std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam) = 0;
  // A message in the application range that was posted but never handled
  // because the dialog ended first; its payload, if it has one, is the
  // receiver's to release here.
  virtual void OnAppMessageDiscarded(std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam) = 0;
  // WM_WINDOWPOSCHANGING carrying a show request: false removes the
  // request, so the window stays invisible.
  virtual bool AllowShow() = 0;
};

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  // LoadIconW(own module, id): 0 when the program has no such icon.
  virtual IconHandle LoadIcon(std::uint16_t id) = 0;

  // DialogBoxParamW: creates the dialog, runs its modal loop on the calling
  // thread until EndDialog, and returns EndDialog's result; -1 when the
  // dialog could not be created.
  virtual std::intptr_t RunModal(const DialogTemplate& dialogTemplate,
                                 DialogEvents& events) = 0;

  // PostMessageW(window, message, wParam, lParam), from any thread.
  // kErrorInvalidWindowHandle when the window does not exist (any more);
  // the message is then not delivered and its payload stays the caller's.
  virtual WinError PostMessage(WindowHandle window, std::uint32_t message,
                               std::uintptr_t wParam, std::intptr_t lParam) = 0;

  // Whether the end of the process also ends its other threads wherever
  // they are (ExitProcess on Windows). When it does not, the program parks
  // its other threads before it returns.
  virtual bool ProcessEndStopsThreads() const = 0;
};

// The dialog host of this build for the program running on `platform`.
std::unique_ptr<DialogHost> CreateDialogHost(Platform& platform);

}  // namespace qb
