// The dialer's call-screen painter on a window of the benchmark's own, as the dialer's view
// runs it for one screen: each draw reads the clock, paints and publishes the frame when the
// window's DC is released. The caller fills in the screen (its state, texts, picture).
#pragma once
#include "call_screen_painter.h"
#include "talking_frame.h"
#include "windows.h"

namespace imsbench {

class DialerScreenPaint {
 public:
  explicit DialerScreenPaint(const CallScreenInput& input) : input_(input) {
    window_ = plain_window(u"BenchDialer", u"");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    loaded_ = painter_.Load(false);
  }
  ~DialerScreenPaint() {
    painter_.Free();
    CoUninitialize();
    if (window_) DestroyWindow(window_);
    UnregisterClassW(u"BenchDialer", 0);
  }
  DialerScreenPaint(const DialerScreenPaint&) = delete;
  DialerScreenPaint& operator=(const DialerScreenPaint&) = delete;

  bool ready() const { return window_ && loaded_; }
  void draw() {
    GetLocalTime(&input_.localTime);
    HDC dc = GetDC(window_);
    painter_.Paint(dc, input_);
    ReleaseDC(window_, dc);
  }

 private:
  HWND window_ = 0;
  bool loaded_ = false;
  CallScreenPainter painter_;
  CallScreenInput input_;
};

}  // namespace imsbench
