// ZeftMan: the device manager. A hidden window and its message loop; registry change
// notifications and named events lead to the handlers of its tables. WM_QUIT (SIGTERM or
// SIGINT on this host) stops it: notifications closed, the stop event set, threads joined.
#include <stdio.h>

#include <string_view>

#include "devmgr.h"
#include "zeft_svcs.h"

using namespace zeftman;

namespace {

const WCHAR kClassName[] = u"ZEFTMAN";
constexpr DWORD kWindowStyle = 0x02000000;
const char kUsage[] =
    "usage: ZeftMan\n"
    "The handset's device manager: follows registry changes and named events of the device\n"
    "($CEHOST_ROOT) until SIGTERM or SIGINT, then exits 0. Start it after `cehost-sim run`,\n"
    "which makes the shell's readiness events; without them it waits for the shell. Its debug\n"
    "lines go to standard error. Exit codes: 0 stopped, 1 its window could not be made, 2 bad usage.\n";

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
  const std::u16string_view arguments = commandLine ? commandLine : u"";
  if (arguments == u"-h" || arguments == u"--help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (!arguments.empty()) {
    fputs("ZeftMan: takes no arguments; see ZeftMan --help\n", stderr);
    return 2;
  }
  if (!devmgr_start()) {
    debug_line("ZeftMan: cannot make its stop event\r\n");
    return 1;
  }
  start_held_events();
  start_radio_watcher();
  StartBootThreads();
  ZeftWaitShellReady();

  WNDCLASSW wc{};
  wc.lpfnWndProc = ZeftManWndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  if (!RegisterClassW(&wc)) {
    debug_line("ZeftMan: RegisterClass failed (%u)\r\n", static_cast<unsigned>(GetLastError()));
    stop_device_manager();
    return 1;
  }
  HWND window = CreateWindowExW(0, kClassName, u"", kWindowStyle, -2, -2, 1, 1, 0, 0, instance, nullptr);
  if (!window) {
    debug_line("ZeftMan: CreateWindow failed (%u)\r\n", static_cast<unsigned>(GetLastError()));
    stop_device_manager();
    return 1;
  }
  EnableWindow(window, FALSE);
  debug_line("ZeftMan: running\r\n");

  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  debug_line("ZeftMan: stopping\r\n");
  stop_device_manager();
  DestroyWindow(window);
  UnregisterClassW(kClassName, instance);
  debug_line("ZeftMan: stopped\r\n");
  return 0;
}
