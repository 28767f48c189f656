// cehost-app: stands in for a platform application started by its CE path (the program map
// maps "\Windows\calendar.exe" and "\Windows\contacts.exe" here). It shows one window titled
// with the file name it was started by ("calendar"), journals its start, and ends on Back or
// WM_CLOSE.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <windows.h>

#include "cehost/device.h"
#include "cehost/host.h"
#include "tool_common.h"

namespace {

constexpr WCHAR kClass[] = u"CEHOSTAPP";
constexpr int kFindAttempts = 100;  // the starter lists the process just after it starts

const char kUsage[] =
    "usage: cehost-app [COMMAND-LINE]\n"
    "       cehost-app -h | --help | --version\n"
    "\n"
    "Stands in for a platform application started through the device's program map (for\n"
    "example \"\\Windows\\calendar.exe\"): one window titled with the file name it was\n"
    "started by, \"calendar\", until Back or WM_CLOSE. Its start (with the command line it\n"
    "was given, which it takes as it stands) and its end are journaled.\n"
    "Exit status: 0 done, 1 the window could not be made or the device folder cannot be used.\n";

std::u16string g_name;

// The file name, without folder and extension, of the CE path this process was started by;
// "cehost-app" when it was started by hand.
std::u16string started_as() {
  for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::u16string path;
    for (BOOL more = snapshot && Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
      if (entry.th32ProcessID == static_cast<DWORD>(getpid())) path = entry.szExeFile;
    if (snapshot) CloseToolhelp32Snapshot(snapshot);
    if (!path.empty()) {
      const size_t slash = path.find_last_of(u"\\/");
      std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
      const size_t dot = name.rfind(u'.');
      return dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot);
    }
    usleep(10 * 1000);
  }
  return u"cehost-app";
}

LRESULT CALLBACK app_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
      if (wParam == VK_BACK) DestroyWindow(hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      RECT all{};
      GetClientRect(hwnd, &all);
      SetBkMode(dc, TRANSPARENT);
      DrawTextW(dc, g_name.c_str(), static_cast<int>(g_name.size()), &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showCommand) {
  const std::string arguments = cehost::to_utf8(commandLine);
  if (arguments == "-h" || arguments == "--help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (arguments == "--version") {
    tool::print_version("cehost-app");
    return 0;
  }
  if (!tool::device_ready("cehost-app")) return 1;
  g_name = started_as();
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = app_proc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClass;
  HWND window = RegisterClassW(&windowClass)
                    ? CreateWindowExW(0, kClass, g_name.c_str(), WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                      CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, instance, nullptr)
                    : 0;
  if (!window) {
    fprintf(stderr, "cehost-app: cannot make the window\n");
    return 1;
  }
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  SetFocus(window);
  const std::string name = cehost::to_utf8(g_name);
  cehost::device::journal("cehost-app \"%s\" started with \"%s\", window 0x%x", name.c_str(), arguments.c_str(),
                          window);
  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  cehost::device::journal("cehost-app \"%s\" ended", name.c_str());
  return static_cast<int>(msg.wParam);
}
