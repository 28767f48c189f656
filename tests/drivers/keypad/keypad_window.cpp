// Helper for the keypad's tests and benchmark, a separate process of the device:
//   keypad-window serve    the shell's window ("DesktopExplorerWindow", which takes Home, Talk
//                          and End) and a window in front; prints "ready", then a line per key
//                          either of them gets: "keydown|keyup 0xVK 0xSCAN USEC" (USEC: the
//                          host's monotonic clock in microseconds)
//   keypad-window dialer MS [CLASS]   a window of the dialer's class ("VoipDialer", or CLASS);
//                          prints "dialer HWND", then "dialerkey WPARAM LPARAM USEC" for each
//                          WM_DIALER_KEY (1124), answering it MS milliseconds later
//   keypad-window inject   reads one virtual key a line (decimal or 0x..) from standard input,
//                          prints "sent USEC" and injects its press and release (keybd_event)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "windows.h"
#include "dialer_window.h"

namespace {

unsigned long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000u;
}

unsigned g_answerMs = 0;

LRESULT CALLBACK dialer_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DIALER_KEY) {
    printf("dialerkey %u %ld %llu\n", static_cast<unsigned>(wParam), static_cast<long>(lParam), now_us());
    fflush(stdout);
    if (g_answerMs) Sleep(g_answerMs);
    return 1;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK key_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_KEYDOWN || message == WM_KEYUP) {
    const unsigned long long at = now_us();
    printf("%s 0x%02X 0x%02X %llu\n", message == WM_KEYDOWN ? "keydown" : "keyup", static_cast<unsigned>(wParam),
           static_cast<unsigned>((static_cast<unsigned long>(lParam) >> 16) & 0xFF), at);
    fflush(stdout);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND make_window(const char16_t* cls, const char16_t* title, WNDPROC proc = key_proc) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = cls;
  if (!RegisterClassW(&wc)) return 0;
  return CreateWindowExW(0, cls, title, WS_VISIBLE, 0, 0, 320, 240, 0, 0, 0, nullptr);
}

int serve() {
  HWND home = make_window(u"DesktopExplorerWindow", u"Desktop");
  if (!home) return 1;
  HWND front = make_window(u"KeypadFront", u"Keypad Front");
  if (!front || !SetForegroundWindow(front)) return 1;
  printf("ready\n");
  fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

int dialer(unsigned answerMs, const char* className) {
  g_answerMs = answerMs;
  char16_t cls[64] = {};
  for (size_t i = 0; className[i] && i + 1 < 64; ++i) cls[i] = static_cast<char16_t>(className[i]);
  HWND window = make_window(cls, u"Dialer", dialer_proc);
  if (!window) return 1;
  printf("dialer %u\n", static_cast<unsigned>(window));
  fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

int inject() {
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    const unsigned long vk = strtoul(line, nullptr, 0);
    if (vk == 0 || vk > 0xFF) continue;
    printf("sent %llu\n", now_us());
    fflush(stdout);
    keybd_event(static_cast<BYTE>(vk), 0, 0, 0);
    keybd_event(static_cast<BYTE>(vk), 0, KEYEVENTF_KEYUP, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && !strcmp(argv[1], "serve")) return serve();
  if ((argc == 3 || argc == 4) && !strcmp(argv[1], "dialer"))
    return dialer(static_cast<unsigned>(strtoul(argv[2], nullptr, 10)), argc == 4 ? argv[3] : "VoipDialer");
  if (argc == 2 && !strcmp(argv[1], "inject")) return inject();
  fprintf(stderr, "usage: keypad-window serve | dialer MS [CLASS] | inject\n");
  return 2;
}
