// The dialog port on Windows: DialogBoxParamW over the program's own
// template resource, with the window messages passed through to the
// program's dialog.

#include "win32.h"
// Two more names that <windows.h> turns into macros and the port uses.
#undef LoadIcon
#undef PostMessage

#include <string>

#include "qb/dialog.h"
#include "qb/platform.h"

namespace qb {

namespace {

HWND W(WindowHandle window) { return reinterpret_cast<HWND>(window); }

struct DialogContext;

class Win32DialogWindow final : public DialogWindow {
 public:
  Win32DialogWindow(HWND hwnd, DialogContext& context) : hwnd_(hwnd), context_(context) {}

  WindowHandle handle() const override { return reinterpret_cast<WindowHandle>(hwnd_); }

  void SetItemText(int id, const std::u16string& text) override {
    ::SetDlgItemTextW(hwnd_, id, reinterpret_cast<const wchar_t*>(text.c_str()));
  }

  std::u16string GetItemText(int id) const override {
    const HWND item = ::GetDlgItem(hwnd_, id);
    if (!item) return std::u16string();
    const int length = ::GetWindowTextLengthW(item);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(item, text.data(), length + 1);
    return std::u16string(reinterpret_cast<const char16_t*>(text.data()),
                          static_cast<std::size_t>(copied > 0 ? copied : 0));
  }

  void ShowItem(int id, bool show) override {
    ::ShowWindow(::GetDlgItem(hwnd_, id), show ? SW_SHOW : SW_HIDE);
  }

  void EnableItem(int id, bool enable) override {
    ::EnableWindow(::GetDlgItem(hwnd_, id), enable ? TRUE : FALSE);
  }

  // The show request passes WM_WINDOWPOSCHANGING, where the program may
  // remove it.
  void ShowWindow(bool show) override { ::ShowWindow(hwnd_, show ? SW_SHOW : SW_HIDE); }

  bool IsVisible() const override { return ::IsWindowVisible(hwnd_) != FALSE; }

  void SetIcon(IconHandle icon, bool big) override;

  void EndDialog(std::intptr_t result) override { ::EndDialog(hwnd_, result); }

 private:
  HWND hwnd_;
  DialogContext& context_;
};

struct DialogContext {
  DialogEvents* events = nullptr;
  Win32DialogWindow* window = nullptr;
  HICON bigIcon = nullptr;
};

void Win32DialogWindow::SetIcon(IconHandle icon, bool big) {
  if (big) context_.bigIcon = reinterpret_cast<HICON>(icon);
  ::SendMessageW(hwnd_, WM_SETICON, big ? ICON_BIG : ICON_SMALL, static_cast<LPARAM>(icon));
}

// A minimised dialog draws its icon centred in the client area.
void PaintMinimised(HWND hwnd, HICON icon) {
  PAINTSTRUCT paint;
  const HDC dc = ::BeginPaint(hwnd, &paint);
  ::SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  ::GetClientRect(hwnd, &client);
  const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
  ::DrawIcon(dc, x, y, icon);
  ::EndPaint(hwnd, &paint);
}

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* context = reinterpret_cast<DialogContext*>(lParam);
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    context->window = new Win32DialogWindow(hwnd, *context);
    return context->events->OnInitDialog(*context->window) ? TRUE : FALSE;
  }
  auto* context = reinterpret_cast<DialogContext*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!context || !context->window) return FALSE;

  switch (message) {
    case WM_COMMAND: {
      // Enter reaches the dialog as the default button's command even
      // while that button is disabled; a disabled button has no say.
      const int id = LOWORD(wParam);
      const HWND item = ::GetDlgItem(hwnd, id);
      if (item && !::IsWindowEnabled(item)) return TRUE;
      context->events->OnCommand(id);
      return TRUE;
    }
    case WM_HELP:
      context->events->OnCommand(kIdHelp);
      return TRUE;
    case WM_WINDOWPOSCHANGING: {
      auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
      if ((position->flags & SWP_SHOWWINDOW) && !context->events->AllowShow()) {
        position->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
      }
      return FALSE;
    }
    case WM_PAINT:
      if (::IsIconic(hwnd) && context->bigIcon) {
        PaintMinimised(hwnd, context->bigIcon);
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY: {
      // Posted messages still queued for the window would be dropped with
      // it; hand them over so that their payloads are released.
      MSG left;
      while (::PeekMessageW(&left, hwnd, WM_APP, 0xBFFF, PM_REMOVE)) {
        context->events->OnAppMessageDiscarded(left.message, left.wParam, left.lParam);
      }
      return FALSE;
    }
    case WM_QUERYDRAGICON:
      // One of the messages whose answer a dialog procedure returns itself.
      return reinterpret_cast<INT_PTR>(context->bigIcon);
    default:
      if (message >= WM_APP && message <= 0xBFFF) {
        context->events->OnAppMessage(message, wParam, lParam);
        return TRUE;
      }
      return FALSE;
  }
}

class Win32DialogHost final : public DialogHost {
 public:
  IconHandle LoadIcon(std::uint16_t id) override {
    return reinterpret_cast<IconHandle>(
        ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id)));
  }

  std::intptr_t RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) override {
    DialogContext context;
    context.events = &events;
    const INT_PTR result =
        ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(dialogTemplate.resourceId),
                          /*hWndParent=*/nullptr, &DialogProc, reinterpret_cast<LPARAM>(&context));
    delete context.window;
    return result;
  }

  WinError PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) override {
    if (!::PostMessageW(W(window), message, wParam, lParam)) return ::GetLastError();
    return ERROR_SUCCESS;
  }

  // ExitProcess ends every thread wherever it is.
  bool ProcessEndStopsThreads() const override { return true; }
};

}  // namespace

std::unique_ptr<DialogHost> CreateDialogHost(Platform&) {
  return std::make_unique<Win32DialogHost>();
}

}  // namespace qb
