// The window system's cost of one talking-screen frame, drawn with plain calls: a 320 x 240
// background copied into an off-screen bitmap, six text runs on it, the whole copied to a
// window at (0, 0) and published when the window's DC is released. The dialer's own paint is
// measured against it.
#pragma once
#include "windows.h"

namespace imsbench {

// A visible top-level window of a class of its own that paints nothing by itself.
inline HWND plain_window(const WCHAR* className, const WCHAR* title) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = className;
  RegisterClassW(&wc);
  return CreateWindowExW(0, className, title, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         0, 0, 0, nullptr);
}

class TalkingFrame {
 public:
  TalkingFrame() {
    hwnd_ = plain_window(u"BenchTalking", u"talking");
    screenDc_ = GetDC(0);
    background_ = CreateCompatibleDC(screenDc_);
    backgroundBitmap_ = CreateCompatibleBitmap(screenDc_, 320, 240);
    SelectObject(background_, backgroundBitmap_);
    RECT all{0, 0, 320, 240};
    navy_ = CreateSolidBrush(RGB(10, 30, 80));
    FillRect(background_, &all, navy_);
    offscreen_ = CreateCompatibleDC(screenDc_);
    offscreenBitmap_ = CreateCompatibleBitmap(screenDc_, 320, 240);
    SelectObject(offscreen_, offscreenBitmap_);
    LOGFONTW lf{-18, 0, 0, 0, FW_BOLD, 0, 0, 0, 129, 0, 0, 4, 0, {u'굴', u'림', u'체', 0}};
    font_ = CreateFontIndirectW(&lf);
    SelectObject(offscreen_, font_);
    SetTextColor(offscreen_, RGB(255, 255, 255));
    SetBkMode(offscreen_, TRANSPARENT);
  }
  ~TalkingFrame() {
    DeleteDC(offscreen_);
    DeleteDC(background_);
    DeleteObject(offscreenBitmap_);
    DeleteObject(backgroundBitmap_);
    DeleteObject(font_);
    DeleteObject(navy_);
    ReleaseDC(0, screenDc_);
    DestroyWindow(hwnd_);
  }
  TalkingFrame(const TalkingFrame&) = delete;
  TalkingFrame& operator=(const TalkingFrame&) = delete;

  bool ready() const { return hwnd_ && font_; }

  void draw() {
    static const char16_t* const runs[6] = {u"Connected:", u"00:01:23", u"홍길동", u"010-1234-5678", u"1234#", u"VoIP"};
    RECT boxes[6] = {{10, 40, 310, 60},   {10, 62, 310, 82},   {10, 90, 310, 114},
                     {10, 116, 310, 140}, {10, 150, 310, 170}, {240, 4, 316, 24}};
    BitBlt(offscreen_, 0, 0, 320, 240, background_, 0, 0, SRCCOPY);
    for (int i = 0; i < 6; i++) DrawTextW(offscreen_, runs[i], -1, &boxes[i], DT_CENTER | DT_SINGLELINE | DT_VCENTER);
    HDC dc = GetDC(hwnd_);
    BitBlt(dc, 0, 0, 320, 240, offscreen_, 0, 0, SRCCOPY);
    ReleaseDC(hwnd_, dc);
  }

 private:
  HWND hwnd_ = 0;
  HDC screenDc_ = 0, background_ = 0, offscreen_ = 0;
  HBITMAP backgroundBitmap_ = 0, offscreenBitmap_ = 0;
  HBRUSH navy_ = 0;
  HFONT font_ = 0;
};

}  // namespace imsbench
