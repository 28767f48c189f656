// Twenty cycles of everything the window system makes leave nothing behind: table entries,
// handles, threads, descriptors, sockets, published frames.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "proc_counts.h"
#include "test_support.h"
#include "windows.h"

namespace {

INT_PTR CALLBACK ending_form(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    SHMENUBARINFO info{sizeof(SHMENUBARINFO), dialog, SHCMBF_HMENU, 103, 0, 0, 0, 0, 0};
    SHCreateMenuBar(&info);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(wParam) == 32771) return EndDialog(dialog, 3);
  return FALSE;
}

int files_in(const std::string& folder, const char* suffix) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > strlen(suffix) && name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0) n++;
    }
    closedir(d);
  }
  return n;
}

LRESULT CALLBACK painted_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wParam, lParam);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r{0, 0, 100, 20};
  DrawTextW(dc, u"cycle", -1, &r, DT_LEFT);
  EndPaint(hwnd, &ps);
  return 0;
}

TEST(WindowCycles, TwentyCyclesLeaveNothingBehind) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = painted_proc;
  wc.lpszClassName = u"CycleWindow";
  ASSERT_TRUE(RegisterClassW(&wc));
  std::vector<HANDLE> made;
  std::vector<HWND> windows;
  int threads = 0, descriptors = 0;
  // The first cycle warms up what a process keeps once made: the transport's receiver and
  // socket, the font files, the registry and device databases.
  for (int cycle = 0; cycle <= 20; cycle++) {
    if (cycle == 1) {
      threads = imstest::settled_thread_count();
      descriptors = imstest::open_descriptors();
    }
    HWND hwnd = CreateWindowExW(0, u"CycleWindow", u"Cycle", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, 0, 0, 0, nullptr);
    ASSERT_NE(hwnd, 0u);
    UpdateWindow(hwnd);
    HDC dc = GetDC(hwnd);
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 32, 32);
    HBITMAP stripes = LoadBitmapW(0, MAKEINTRESOURCEW(138));
    HICON dot = LoadIconW(0, MAKEINTRESOURCEW(101));
    LOGFONTW lf{-18, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, {u'굴', u'림', u'체', 0}};
    HFONT font = CreateFontIndirectW(&lf);
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    HGDIOBJ old = SelectObject(memory, bitmap);
    SelectObject(memory, font);
    RECT all{0, 0, 32, 32};
    FillRect(memory, &all, brush);
    BitBlt(dc, 0, 0, 32, 32, memory, 0, 0, SRCCOPY);
    DrawIcon(dc, 40, 0, dot);
    SelectObject(memory, old);
    for (HANDLE h : {(HANDLE)dc, (HANDLE)memory, (HANDLE)bitmap, (HANDLE)stripes, (HANDLE)dot, (HANDLE)font,
                     (HANDLE)brush})
      made.push_back(h);
    ReleaseDC(hwnd, dc);
    DeleteDC(memory);
    DeleteObject(bitmap);
    DeleteObject(stripes);
    DestroyIcon(dot);
    DeleteObject(font);
    DeleteObject(brush);

    SHMENUBARINFO info{sizeof(SHMENUBARINFO), hwnd, SHCMBF_HMENU, 103, 0, 0, 0, 0, 0};
    ASSERT_TRUE(SHCreateMenuBar(&info));
    windows.push_back(info.hwndMB);

    // A dialog on a thread of its own, ended by its soft key.
    std::atomic<INT_PTR> result{-100};
    std::thread runner([&] { result = DialogBoxParamW(0, MAKEINTRESOURCEW(135), hwnd, ending_form, 0); });
    HWND dialog = 0;
    ASSERT_TRUE(imstest::eventually(
        [&] { return (dialog = FindWindowW(u"Dialog", u"Form")) != 0 && GetForegroundWindow() == dialog; },
        imstest::kHangMs));
    windows.push_back(dialog);
    windows.push_back(GetDlgItem(dialog, 1003));
    keybd_event(VK_F1, 0, 0, 0);
    runner.join();
    ASSERT_EQ(result, 3);

    // A whole program: cehost-hello, ended by its Exit soft key.
    {
      imstest::ChildProcess hello(imstest::bin_path("cehost-hello"), {});
      HWND other = 0;
      ASSERT_TRUE(imstest::eventually(
          [&] { return (other = FindWindowW(u"CEHOSTHELLO", nullptr)) != 0 && GetForegroundWindow() == other; },
          imstest::kHangMs));
      cehost::screen::Screen shown;
      ASSERT_TRUE(cehost::screen::wait_for_text(u"Exit", 10000, &shown));
      keybd_event(VK_F1, 0, 0, 0);
      ASSERT_EQ(hello.wait(10000), 0);
      windows.push_back(other);
    }
    windows.push_back(hwnd);
    ASSERT_TRUE(DestroyWindow(hwnd));
  }
  for (HWND w : windows) EXPECT_FALSE(IsWindow(w)) << w;
  for (HANDLE h : made) EXPECT_EQ(cehost::handle_kind(h), cehost::HandleKind::None) << h;
  cehost::screen::Screen s;
  cehost::screen::compose(&s);
  EXPECT_TRUE(s.windows.empty());
  EXPECT_EQ(files_in(cehost::device_dir("run/screen"), ".frame"), 0);
  EXPECT_EQ(files_in(cehost::device_dir("run"), ".sock"), 1);  // this process's own
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  EXPECT_EQ(imstest::zombie_children(), 0);
}

}  // namespace
