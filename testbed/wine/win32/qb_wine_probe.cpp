// A Windows test tool for the Wine tests: it looks at what Wine really does
// and prints it, one fact a line, for the host-side drivers to judge.
//
//   qb_wine_probe exit N
//       ends with exit code N (checks that codes above 255 arrive whole)
//   qb_wine_probe token
//       "member=0|1 elevation=N admins=0xATTR": CheckTokenMembership for the
//       Administrators group, the token's elevation type and the group's
//       attributes in the token's group list
//   qb_wine_probe retrieval FILE
//       "retrieval ok=0|1 error=N bytes=N": the retrieval-pointers control
//       on FILE, the first volume control call the installer makes
//   qb_wine_probe short PATH
//       "short=..." the short (8.3) form of PATH
//   qb_wine_probe resource EXE TYPE ID OUT
//       maps EXE as an image and writes resource TYPE/ID as Windows' loader
//       serves it to OUT
//   qb_wine_probe window TITLE TIMEOUT_MS [--template EXE ID] [--until-enabled ID]
//                        [--press ID]
//       waits for a top-level window with that title (or one of "A|B") to
//       be shown and prints
//       it and its controls ("snapshot", "window", "control" lines; with
//       --template also "units", the base units of dialog ID of EXE); with
//       --until-enabled it prints a second snapshot once control ID is
//       enabled; with --press it then clicks button ID (and waits for a
//       message box to be gone)
//
// Exit codes: 0 done, 1 not found or timed out, 2 bad usage. The tool is
// built for the win32 build only, so it speaks to Windows directly.
#define _WIN32_WINNT 0x0601
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return "";
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// Quotes a text for one output line: backslash, quote, CR and LF escaped.
std::string Quoted(const std::wstring& text) {
  std::string out = "\"";
  for (char c : Utf8(text)) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "\"";
}

std::wstring WindowText(HWND window) {
  wchar_t buffer[1024];
  int length = ::GetWindowTextW(window, buffer, 1024);
  return std::wstring(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::wstring ClassName(HWND window) {
  wchar_t buffer[256];
  int length = ::GetClassNameW(window, buffer, 256);
  return std::wstring(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::wstring Wide(const char* text) {
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  return out;
}

// The base units of a dialog template, measured on a hidden copy of it in
// this process (MapDialogRect only works on a dialog of the calling
// process): pixels for 4 horizontal and 8 vertical dialog units.
RECT g_units{0, 0, 0, 0};

INT_PTR CALLBACK QuietDialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

bool MeasureTemplate(const char* exe, int id) {
  HMODULE module = ::LoadLibraryExW(Wide(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC found = module ? ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5)) : nullptr;
  HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
  const auto* bytes = static_cast<const unsigned char*>(loaded ? ::LockResource(loaded) : nullptr);
  if (!bytes) return false;
  std::vector<unsigned char> copy(bytes, bytes + ::SizeofResource(module, found));
  // DLGTEMPLATEEX: the style is the 32-bit field at offset 12. Hidden, and
  // without its controls' icon lookups mattering: only the font counts.
  if (copy.size() < 16) return false;
  copy[15] &= static_cast<unsigned char>(~(WS_VISIBLE >> 24));
  HWND dialog = ::CreateDialogIndirectParamW(::GetModuleHandleW(nullptr),
                                             reinterpret_cast<LPCDLGTEMPLATEW>(copy.data()), nullptr,
                                             QuietDialog, 0);
  if (!dialog) return false;
  g_units = RECT{0, 0, 4, 8};
  ::MapDialogRect(dialog, &g_units);
  ::DestroyWindow(dialog);
  return true;
}

BOOL CALLBACK CollectChild(HWND child, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
  return TRUE;
}

void PrintSnapshot(HWND window, int number) {
  std::printf("snapshot %d\n", number);
  RECT rect{};
  ::GetWindowRect(window, &rect);
  RECT client{};
  ::GetClientRect(window, &client);
  std::printf("window title=%s class=%s visible=%d enabled=%d style=0x%08lx exstyle=0x%08lx "
              "width=%ld height=%ld client=%ld,%ld\n",
              Quoted(WindowText(window)).c_str(), Quoted(ClassName(window)).c_str(),
              ::IsWindowVisible(window) ? 1 : 0, ::IsWindowEnabled(window) ? 1 : 0,
              static_cast<unsigned long>(::GetWindowLongW(window, GWL_STYLE)),
              static_cast<unsigned long>(::GetWindowLongW(window, GWL_EXSTYLE)),
              rect.right - rect.left, rect.bottom - rect.top, client.right, client.bottom);
  if (g_units.right) std::printf("units x4=%ld y8=%ld\n", g_units.right, g_units.bottom);
  std::vector<HWND> children;
  ::EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&children));
  for (HWND child : children) {
    RECT r{};
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    std::printf("control id=%d class=%s text=%s x=%ld y=%ld width=%ld height=%ld visible=%d enabled=%d "
                "style=0x%08lx\n",
                static_cast<int>(static_cast<short>(::GetDlgCtrlID(child))), Quoted(ClassName(child)).c_str(),
                Quoted(WindowText(child)).c_str(), r.left, r.top, r.right - r.left, r.bottom - r.top,
                ::IsWindowVisible(child) ? 1 : 0, ::IsWindowEnabled(child) ? 1 : 0,
                static_cast<unsigned long>(::GetWindowLongW(child, GWL_STYLE)));
  }
  std::fflush(stdout);
}

int Window(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::wstring title = Wide(argv[2]);
  const DWORD limit = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  int untilEnabled = 0, press = 0;
  bool waitEnabled = false, doPress = false;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--template" && i + 2 < argc) {
      if (!MeasureTemplate(argv[i + 1], std::atoi(argv[i + 2]))) {
        std::printf("cannot measure dialog %s of %s\n", argv[i + 2], argv[i + 1]);
        return 1;
      }
      ++i;
    } else if (std::string(argv[i]) == "--until-enabled") waitEnabled = true, untilEnabled = std::atoi(argv[i + 1]);
    else if (std::string(argv[i]) == "--press") doPress = true, press = std::atoi(argv[i + 1]);
    else return 2;
  }
  // TITLE may name several windows, "A|B": the first one found is taken.
  std::vector<std::wstring> titles;
  for (std::size_t from = 0;;) {
    const std::size_t bar = title.find(L'|', from);
    titles.push_back(title.substr(from, bar == std::wstring::npos ? std::wstring::npos : bar - from));
    if (bar == std::wstring::npos) break;
    from = bar + 1;
  }
  auto find = [&]() -> HWND {
    for (const auto& t : titles) {
      if (HWND w = ::FindWindowW(nullptr, t.c_str())) return w;
    }
    return nullptr;
  };
  const DWORD start = ::GetTickCount();
  HWND window = nullptr;
  while (!(window = find())) {
    if (::GetTickCount() - start > limit) {
      std::printf("timeout waiting for window %s\n", Quoted(title).c_str());
      return 1;
    }
    ::Sleep(10);
  }
  // The dialog shows itself once its controls exist and its init handler
  // has run.
  while (!::IsWindowVisible(window)) {
    if (!::IsWindow(window) || ::GetTickCount() - start > limit) {
      std::printf("timeout waiting for window %s to be shown\n", Quoted(title).c_str());
      return 1;
    }
    ::Sleep(10);
  }
  PrintSnapshot(window, 1);
  if (waitEnabled) {
    for (;;) {
      HWND control = ::GetDlgItem(window, untilEnabled);
      if (control && ::IsWindowEnabled(control)) break;
      if (!::IsWindow(window) || ::GetTickCount() - start > limit) {
        std::printf("timeout waiting for control %d to be enabled\n", untilEnabled);
        return 1;
      }
      ::Sleep(20);
    }
    // Let the handler that enabled it finish its other changes.
    ::Sleep(300);
    PrintSnapshot(window, 2);
  }
  if (doPress) {
    HWND button = ::GetDlgItem(window, press);
    if (!button) {
      std::printf("no control %d to press\n", press);
      return 1;
    }
    ::PostMessageW(button, BM_CLICK, 0, 0);
    std::printf("pressed %d\n", press);
    std::fflush(stdout);
    // A message box is gone before the next one of its program may come.
    if (::GetWindowLongW(window, GWL_STYLE) & DS_MODALFRAME) {
      while (::IsWindow(window) && ::GetTickCount() - start < limit) ::Sleep(10);
    }
  }
  return 0;
}

// The file-system control the installer needs first from a volume: the
// retrieval pointers (cluster runs) of a file.
int Retrieval(const char* path) {
  HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: error %lu\n", path, static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  STARTING_VCN_INPUT_BUFFER in{};
  unsigned char out[4096];
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, out, sizeof out, &got, nullptr);
  std::printf("retrieval ok=%d error=%lu bytes=%lu\n", ok ? 1 : 0, static_cast<unsigned long>(ok ? 0 : ::GetLastError()),
              static_cast<unsigned long>(got));
  ::CloseHandle(file);
  return 0;
}

int ShortPath(const char* path) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetShortPathNameW(Wide(path).c_str(), buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    std::printf("no short path: error %lu\n", static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  std::printf("short=%s\n", Utf8(std::wstring(buffer, length)).c_str());
  return 0;
}

int Token() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
    return 1;
  }
  BOOL member = FALSE;
  const BOOL checked = ::CheckTokenMembership(/*TokenHandle=*/nullptr, admins, &member);
  HANDLE token = nullptr;
  DWORD elevation = 0, attributes = 0xFFFFFFFF, size = 0;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION_TYPE type{};
    if (::GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size)) elevation = type;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size && ::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
      auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
      for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (::EqualSid(groups->Groups[i].Sid, admins)) attributes = groups->Groups[i].Attributes;
      }
    }
    ::CloseHandle(token);
  }
  ::FreeSid(admins);
  std::printf("checked=%d member=%d elevation=%lu admins=0x%lx\n", checked ? 1 : 0, member ? 1 : 0,
              static_cast<unsigned long>(elevation), static_cast<unsigned long>(attributes));
  return 0;
}

int Resource(int argc, char** argv) {
  if (argc != 6) return 2;
  HMODULE module = ::LoadLibraryExW(Wide(argv[2]).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) {
    std::printf("cannot map %s: error %lu\n", argv[2], static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(std::atoi(argv[4])), MAKEINTRESOURCEW(std::atoi(argv[3])));
  HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  if (!bytes) {
    std::printf("resource %s/%s not found: error %lu\n", argv[3], argv[4], static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  const DWORD size = ::SizeofResource(module, found);
  FILE* out = std::fopen(argv[5], "wb");
  if (!out || std::fwrite(bytes, 1, size, out) != size || std::fclose(out) != 0) return 1;
  std::printf("resource %s/%s size=%lu\n", argv[3], argv[4], static_cast<unsigned long>(size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "exit" && argc == 3) return static_cast<int>(std::strtoul(argv[2], nullptr, 10));
  if (command == "token") return Token();
  if (command == "retrieval" && argc == 3) return Retrieval(argv[2]);
  if (command == "short" && argc == 3) return ShortPath(argv[2]);
  if (command == "resource") return Resource(argc, argv);
  if (command == "window") return Window(argc, argv);
  std::fprintf(stderr, "qb_wine_probe: unknown command %s\n", command.c_str());
  return 2;
}
