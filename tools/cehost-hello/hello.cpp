// cehost-hello: one window with an icon, a bitmap and a greeting in English, Korean or both,
// chosen from the right soft key's pop-up; the left soft key (Exit) ends it.
#include <stdio.h>
#include <windows.h>

#include <string>

#include "cehost/host.h"
#include "tool_common.h"

namespace {

constexpr int kExit = 40001;
constexpr int kEnglish = 40010;
constexpr int kKorean = 40011;
constexpr int kBoth = 40012;

int g_language = kBoth;
HBITMAP g_landscape = 0;
HICON g_bubble = 0;

std::u16string load(int id) {
  WCHAR text[256];
  int n = LoadStringW(0, (UINT)id, text, 256);
  return std::u16string(text, (size_t)n);
}

HFONT make_font(const char16_t* face, int height, int weight) {
  LOGFONTW lf{};
  lf.lfHeight = -height;
  lf.lfWeight = weight;
  for (int i = 0; face[i] && i < LF_FACESIZE - 1; i++) lf.lfFaceName[i] = face[i];
  return CreateFontIndirectW(&lf);
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  DrawIcon(dc, 12, 12, g_bubble);
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, g_landscape);
  BitBlt(dc, 112, 8, 96, 64, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteDC(memory);
  SetBkMode(dc, TRANSPARENT);
  HFONT english = make_font(u"MS Shell Dlg", 18, FW_NORMAL);
  HFONT korean = make_font(u"굴림체", 18, FW_BOLD);
  std::u16string hello = load(3), annyeong = load(4);
  RECT top{0, 84, 320, 120}, bottom{0, 124, 320, 160};
  HGDIOBJ oldFont = SelectObject(dc, english);
  if (g_language != kKorean) DrawTextW(dc, hello.c_str(), -1, &top, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, korean);
  SetTextColor(dc, RGB(0, 0, 160));
  if (g_language != kEnglish)
    DrawTextW(dc, annyeong.c_str(), -1, g_language == kKorean ? &top : &bottom, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, oldFont);
  DeleteObject(english);
  DeleteObject(korean);
  EndPaint(hwnd, &ps);
}

LRESULT CALLBACK hello_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      SHMENUBARINFO bar{sizeof(SHMENUBARINFO), hwnd, SHCMBF_HMENU, 102, 0, 0, 0, 0, 0};
      return SHCreateMenuBar(&bar) ? 0 : -1;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kExit:
          DestroyWindow(hwnd);
          return 0;
        case kEnglish:
        case kKorean:
        case kBoth:
          g_language = LOWORD(wParam);
          InvalidateRect(hwnd, nullptr, TRUE);
          return 0;
      }
      return 0;
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showCommand) {
  const std::string asked = cehost::to_utf8(commandLine);
  if (asked == "-h" || asked == "--help") {
    fputs("usage: cehost-hello\n"
          "       cehost-hello -h | --help | --version\n"
          "Shows one window (\"Hello\", class CEHOSTHELLO) on the device of $CEHOST_ROOT: an icon, a\n"
          "bitmap and a greeting; the right soft key's pop-up chooses English, Korean or both, the\n"
          "left soft key (Exit) ends it. Drive it with cehost-screen.\n",
          stdout);
    return 0;
  }
  if (asked == "--version") {
    tool::print_version("cehost-hello");
    return 0;
  }
  if (!asked.empty()) {
    fprintf(stderr, "cehost-hello: unknown argument %s (see cehost-hello --help)\n", asked.c_str());
    return 2;
  }
  std::u16string title = load(1), cls = load(2);
  SHInitExtraControls();
  g_landscape = LoadBitmapW(instance, MAKEINTRESOURCEW(130));
  g_bubble = LoadIconW(instance, MAKEINTRESOURCEW(101));
  WNDCLASSW wc{};
  wc.lpfnWndProc = hello_proc;
  wc.hInstance = instance;
  wc.hIcon = g_bubble;
  wc.lpszClassName = cls.c_str();
  if (!g_landscape || !g_bubble || !RegisterClassW(&wc)) return 1;
  HWND hwnd = CreateWindowExW(0, cls.c_str(), title.c_str(), WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, 0, 0, instance, nullptr);
  if (!hwnd) return 1;
  ShowWindow(hwnd, showCommand);
  UpdateWindow(hwnd);
  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DeleteObject(g_landscape);
  DestroyIcon(g_bubble);
  return (int)msg.wParam;
}
