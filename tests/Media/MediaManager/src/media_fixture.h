// Runs the SIP timer service on the stepped clock for media tests: this thread is the
// dialer's UI thread (its window carries window timer 128) and also plays the scheduler
// thread (it applies timer requests and hands media-ring entries on).
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "cehost/host.h"
#include "sipstk_queue.h"
#include "sipstk_timer.h"
#include "windows.h"

namespace mediatest {

inline LRESULT CALLBACK dialer_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == SIPSTACK_OS_TIMER_ID) {
    SIPStack_Timer_ISR();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class SteppedTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool classDone = false;
    if (!classDone) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = dialer_proc;
      wc.lpszClassName = u"VoipDialer";
      ASSERT_NE(RegisterClassW(&wc), 0);
      cehost::clock_set_rate(1e-9);  // the clock moves only when the test steps it
      classDone = true;
    }
    memset(&g_sipQueue, 0, sizeof g_sipQueue);
    memset(&g_mediaQueue, 0, sizeof g_mediaQueue);
    ASSERT_EQ(qel_sched_events_create(), 0);
    hwnd_ = CreateWindowExW(0, u"VoipDialer", u"", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(hwnd_, 0u);
    qel_set_wnd_handle(hwnd_);
    ASSERT_EQ(SIPStack_Timer_Sys_Init(SIPStack_MM_GetTimerCtx()), 0);
  }
  void TearDown() override {
    SIPStack_Timer_Sys_Release(SIPStack_MM_GetTimerCtx());
    RVB_FlushQueue(&g_sipQueue);
    RVB_FlushQueue(&g_mediaQueue);
    DestroyWindow(hwnd_);
    qel_sched_events_close();
  }
  // The scheduler's share: timer requests, then media-ring entries to `onMedia`.
  void serve() {
    SipQueueMsg msg;
    while (RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP) == 1) {
      if (msg.type == SIP_TIMER_REQUEST) SIPStack_Timer_PollRequestQueue(SIPStack_MM_GetTimerCtx());
      free(msg.data);
    }
    while (RVB_DeQMessage(&msg, &g_mediaQueue, SCHED_EVENT_MEDIA) == 1) {
      if (onMedia)
        onMedia(msg);
      else
        free(msg.data);
    }
    if (onIdle) onIdle();
  }
  // Lets `ms` of clock time pass in 1 ms steps, serving the window and the rings.
  void run_for(uint32_t ms) {
    serve();
    for (uint32_t i = 0; i < ms; i++) {
      cehost::clock_advance(1);
      MSG msg;
      while (PeekMessageW(&msg, hwnd_, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      serve();
    }
  }
  std::function<void(SipQueueMsg&)> onMedia;
  std::function<void()> onIdle;
  HWND hwnd_ = 0;
};

}  // namespace mediatest
