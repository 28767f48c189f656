#include "settings_shell.h"

#include <atomic>
#include <mutex>

#include "form_conventions.h"
#include "settings_shell_test_support.h"

namespace {

HINSTANCE g_instance = 0;
HWND g_emptyBar = 0;  // the dialog-based programs' main window bar
HWND g_mainWindow = 0;
constexpr DWORD kLastActivePopup = 0x01;
constexpr int kReplaceWaitMs = 5000;
constexpr UINT kRedrawOnResize = 0x0003;  // CS_HREDRAW | CS_VREDRAW

// Brings a running instance (with its last active pop-up) forward: true when there is one.
bool forward_running(const ProgramNames& names) {
  HWND running = FindWindowW(names.windowClass, names.title);
  if (!running) return false;
  SetForegroundWindow(static_cast<HWND>(running | kLastActivePopup));
  return true;
}

HWND create_main_window(HINSTANCE instance, const ProgramNames& names, WNDPROC windowProc, DWORD extraStyle = 0) {
  if (!RegisterMainWindowClass(instance, names.windowClass, windowProc)) return 0;
  g_mainWindow = CreateWindowExW(0, names.windowClass, names.title, WS_VISIBLE | extraStyle, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, instance, nullptr);
  return g_mainWindow;
}

}  // namespace

HWND CreateSoftKeyMenuBar(HWND parent, UINT menuId, HINSTANCE instance) {
  SHMENUBARINFO info{};
  info.cbSize = sizeof info;
  info.hwndParent = parent;
  info.dwFlags = SHCMBF_HMENU;
  info.nToolBarId = menuId;
  info.hInstRes = instance;
  if (!SHCreateMenuBar(&info)) {
    WCHAR line[40];
    StringCchPrintfW(line, 40, u"errorcode : %d\r\n", static_cast<int>(GetLastError()));
    OutputDebugStringW(line);
    return 0;
  }
  return info.hwndMB;
}

namespace {
// The language asked once per run: -1 not asked yet, else whether it is English.
std::atomic<int> g_english{-1};
}  // namespace

bool IsEnglishUi() {
  int english = g_english.load();
  if (english < 0) {
    // Threads asking at once all get the same answer; the last one keeps it.
    english = GetUserDefaultUILanguage() == kEnglishUi ? 1 : 0;
    g_english.store(english);
  }
  return english == 1;
}

void ForgetUiLanguageForTests() { g_english = -1; }

ATOM RegisterMainWindowClass(HINSTANCE instance, LPCWSTR className, WNDPROC windowProc) {
  WNDCLASSW wc{};
  wc.style = kRedrawOnResize;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_PROGRAM));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = className;
  return RegisterClassW(&wc);
}

ProgramNames LoadProgramNames(HINSTANCE instance) {
  ProgramNames names;
  LoadStringW(instance, IDS_TITLE, names.title, kNameChars);
  LoadStringW(instance, IDS_CLASS, names.windowClass, kNameChars);
  return names;
}

HINSTANCE ProgramInstance() { return g_instance; }

HWND InitFormInstance(HINSTANCE instance, int showCommand, WNDPROC windowProc, DWORD extraStyle) {
  g_instance = instance;
  SHInitExtraControls();
  const ProgramNames names = LoadProgramNames(instance);
  if (forward_running(names)) return 0;
  HWND window = create_main_window(instance, names, windowProc, extraStyle);
  if (!window) return 0;
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  return window;
}

bool InitDialogInstance(HINSTANCE instance, int showCommand, DLGPROC formProc) {
  HKEY key = 0;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kVoipProfileKey, 0, nullptr, 0, 0, nullptr, &key, &disposition) ==
      ERROR_SUCCESS)
    RegCloseKey(key);
  g_instance = instance;
  SHInitExtraControls();
  const ProgramNames names = LoadProgramNames(instance);
  if (forward_running(names)) return false;
  HWND window = create_main_window(instance, names, DialogProgramWndProc);
  if (!window) return false;
  DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_FORM), window, formProc, 0);
  if (IsWindow(window)) {
    ShowWindow(window, showCommand);
    UpdateWindow(window);
  }
  return true;
}

HWND InitReplacingInstance(HINSTANCE instance, int showCommand, WNDPROC windowProc, DWORD extraStyle) {
  const ProgramNames names = LoadProgramNames(instance);
  // The running instance is asked to close (a window of another process is not ours to
  // destroy) and given a moment to go.
  if (HWND running = FindWindowW(names.windowClass, names.title)) {
    SendMessageTimeoutW(running, WM_CLOSE, 0, 0, SMTO_NORMAL, kReplaceWaitMs, nullptr);
    for (int waited = 0; IsWindow(running) && waited < kReplaceWaitMs; waited += 10) Sleep(10);
  }
  return InitFormInstance(instance, showCommand, windowProc, extraStyle);
}

int RunMessageLoop() {
  MSG msg{};
  while (GetMessageW(&msg, 0, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // A quit that came before the main window's end (SIGTERM or SIGINT here) ends the window
  // now, as a close does: its watches go and what it keeps is written before the program ends.
  if (GetWindowThreadProcessId(g_mainWindow, nullptr) == GetCurrentThreadId()) DestroyWindow(g_mainWindow);
  g_mainWindow = 0;
  return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK DialogProgramWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      SHMENUBARINFO info{};
      info.cbSize = sizeof info;
      info.hwndParent = hwnd;
      info.dwFlags = SHCMBF_EMPTYBAR;
      info.hInstRes = g_instance;
      g_emptyBar = SHCreateMenuBar(&info) ? info.hwndMB : 0;
      return 0;
    }
    case WM_DESTROY:
      if (g_emptyBar) DestroyWindow(g_emptyBar);
      g_emptyBar = 0;
      PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDM_OK) {
        DestroyWindow(hwnd);
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}
