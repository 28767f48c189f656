// The timed message box: shown once the shell is ready, ended by its time-out, never twice
// under one caption, kept in front when top-most, and closed with its threads joined by its
// owner (the services library closes its boxes when it is unloaded).
#include <gtest/gtest.h>

#include <thread>

#include "blinkers.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "cehost/seam.h"
#include "device_helpers.h"
#include "library_state.h"
#include "proc_counts.h"
#include "timed_box.h"
#include "zeft_svcs.h"

namespace {

using zeft::TimedBoxes;

HWND box_window(const char16_t* caption) { return FindWindowW(nullptr, caption); }

// The box under `caption` once it is shown, in front and recorded for the screen; 0 when it
// never is.
HWND shown_box(const char16_t* caption) {
  HWND box = 0;
  cehost::screen::MessageBoxRecord record;
  const bool shown = imstest::eventually([&] {
    box = box_window(caption);
    return box && GetForegroundWindow() == box && cehost::screen::last_message_box(&record) &&
           record.caption == cehost::to_utf8(caption);
  }, 10000);
  return shown ? box : 0;
}

// A window of this thread to take the foreground from the box.
class OtherWindow {
 public:
  OtherWindow() {
    static const bool registered = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.lpszClassName = u"BoxTestWindow";
      return RegisterClassW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    hwnd_ = CreateWindowExW(0, u"BoxTestWindow", u"Other", WS_VISIBLE, 0, 0, 100, 100, 0, 0, 0, nullptr);
  }
  ~OtherWindow() { DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  // Takes the foreground, handling what this thread's window receives meanwhile.
  void to_front() {
    SetForegroundWindow(hwnd_);
    pump();
  }
  static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  HWND hwnd_ = 0;
};

class TimedBox : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The window system's own threads start with the first window: not the boxes'.
      OtherWindow warm;
      warm.to_front();
    }
    threads_ = imstest::settled_thread_count();
    cehost::api_set_ready(21, true);
  }
  void TearDown() override {
    boxes_.close_all();
    EXPECT_EQ(boxes_.threads(), 0u);
    EXPECT_EQ(imstest::settled_thread_count(), threads_) << "every box thread joined";
  }
  TimedBoxes boxes_;
  int threads_ = 0;
};

TEST_F(TimedBox, EndsAtItsTimeOut) {
  const DWORD start = GetTickCount();
  ASSERT_TRUE(boxes_.show(0, u"Only 2G coverage", u"Band Selection Error", 0x10040, 1500));
  ASSERT_NE(shown_box(u"Band Selection Error"), 0u);
  cehost::screen::MessageBoxRecord shown;
  ASSERT_TRUE(cehost::screen::last_message_box(&shown));
  EXPECT_EQ(shown.text, "Only 2G coverage");
  EXPECT_EQ(shown.result, -1) << "open";
  ASSERT_TRUE(imstest::eventually([] { return box_window(u"Band Selection Error") == 0; }, 20000));
  EXPECT_GE(GetTickCount() - start, 1500u);
  ASSERT_TRUE(cehost::screen::last_message_box(&shown));
  EXPECT_EQ(shown.result, 0) << "ended by its time-out, not answered";
  EXPECT_EQ(imstest::settled_thread_count(), threads_) << "the box's thread ended with it";
}

TEST_F(TimedBox, ASecondBoxWithTheSameCaptionBringsTheFirstForward) {
  OtherWindow other;
  ASSERT_TRUE(boxes_.show(0, u"first", u"Info", 0x10040, 0));
  const HWND first = shown_box(u"Info");
  ASSERT_NE(first, 0u);
  other.to_front();
  ASSERT_EQ(GetForegroundWindow(), other.hwnd());
  ASSERT_TRUE(boxes_.show(0, u"second", u"Info", 0x10040, 0));
  EXPECT_TRUE(imstest::eventually([&] {
    OtherWindow::pump();
    return GetForegroundWindow() == first;
  }, 10000));
  cehost::screen::MessageBoxRecord shown;
  ASSERT_TRUE(cehost::screen::last_message_box(&shown));
  EXPECT_EQ(shown.text, "first") << "no second box";
  // Answering the first leaves no box under that caption.
  ASSERT_TRUE(cehost::screen::answer_message_box(IDOK));
  EXPECT_TRUE(imstest::eventually([] { return box_window(u"Info") == 0; }, 10000));
  ASSERT_TRUE(cehost::screen::last_message_box(&shown));
  EXPECT_EQ(shown.text, "first");
  EXPECT_EQ(shown.result, IDOK);
}

TEST_F(TimedBox, ATopMostBoxIsBroughtBackInFront) {
  OtherWindow other;
  ASSERT_TRUE(boxes_.show(0, u"stay in front", u"Notice", 0x40040, 0));
  const HWND box = shown_box(u"Notice");
  ASSERT_NE(box, 0u);
  for (int i = 0; i < 3; ++i) {
    other.to_front();
    EXPECT_TRUE(imstest::eventually([&] {
      OtherWindow::pump();
      return GetForegroundWindow() == box;
    }, 10000)) << i;
  }
  // Answered, the box goes and its watcher with it.
  ASSERT_TRUE(cehost::screen::answer_message_box(IDOK));
  EXPECT_TRUE(imstest::eventually([] { return box_window(u"Notice") == 0; }, 10000));
  EXPECT_EQ(imstest::settled_thread_count(), threads_);
}

// A box answered before its watcher first looks (here the device answers every box at once)
// must not leave the watcher looking for ever.
TEST_F(TimedBox, ATopMostBoxGoneBeforeItWasSeenLeavesNoWatcher) {
  ASSERT_TRUE(cehost::device::set_setting("messagebox.auto", "on"));
  ASSERT_TRUE(boxes_.show(0, u"answered at once", u"Quick", 0x40040, 0));
  ASSERT_TRUE(imstest::eventually([] {
    cehost::screen::MessageBoxRecord record;
    return cehost::screen::last_message_box(&record) && record.caption == "Quick" && record.result == IDOK;
  }, 10000));
  // The watcher ends at its next look.
  EXPECT_TRUE(imstest::eventually([&] { return imstest::thread_count() == threads_; }, 10000))
      << "the box's thread and its watcher ended";
  ASSERT_TRUE(cehost::device::set_setting("messagebox.auto", "off"));
}

TEST_F(TimedBox, WaitsForTheShellUnlessItsEventIsMissing) {
  cehost::api_set_ready(21, false);
  HANDLE shell = CreateEventW(nullptr, TRUE, FALSE, u"SYSTEM/ShellAPIReady");
  ASSERT_TRUE(boxes_.show(0, u"later", u"Waiting", 0, 0));
  // Its thread waits for the shell's event.
  ASSERT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(shell) == 1; }, 10000));
  EXPECT_EQ(box_window(u"Waiting"), 0u) << "not before the shell is ready";
  SetEvent(shell);
  EXPECT_TRUE(imstest::eventually([] { return box_window(u"Waiting") != 0; }, 10000));
  CloseHandle(shell);
  boxes_.close_all();
  EXPECT_EQ(box_window(u"Waiting"), 0u);
  // Without the event the box comes at once.
  ASSERT_TRUE(boxes_.show(0, u"now", u"At once", 0, 0));
  EXPECT_TRUE(imstest::eventually([] { return box_window(u"At once") != 0; }, 10000));
}

TEST_F(TimedBox, CloseAllEndsBoxesShowingWaitingAndWatchedAndJoinsThem) {
  ASSERT_TRUE(boxes_.show(0, u"a", u"Showing", 0, 0));
  ASSERT_NE(shown_box(u"Showing"), 0u);
  ASSERT_TRUE(boxes_.show(0, u"b", u"Watched", 0x40040, 0));
  ASSERT_NE(shown_box(u"Watched"), 0u);
  cehost::api_set_ready(21, false);
  HANDLE shell = CreateEventW(nullptr, TRUE, FALSE, u"SYSTEM/ShellAPIReady");
  ASSERT_TRUE(boxes_.show(0, u"c", u"Waiting", 0, 0));
  EXPECT_EQ(boxes_.threads(), 3u);
  boxes_.close_all();
  EXPECT_EQ(boxes_.threads(), 0u);
  EXPECT_EQ(box_window(u"Showing"), 0u);
  EXPECT_EQ(box_window(u"Watched"), 0u);
  EXPECT_EQ(imstest::settled_thread_count(), threads_);
  // Its thread was joined (above): nothing is left to show the waiting box.
  SetEvent(shell);
  EXPECT_EQ(box_window(u"Waiting"), 0u) << "the waiting box never shows";
  CloseHandle(shell);
  // A closed set can show again; a quit left by the close does not end the next box.
  ASSERT_TRUE(boxes_.show(0, u"again", u"Again", 0, 0));
  EXPECT_TRUE(imstest::eventually([] { return box_window(u"Again") != 0; }, 10000));
  // It ends by its answer (a quit would have ended it with 0). The box's record can follow its
  // window: the answer is tried until the box is open for it.
  EXPECT_TRUE(imstest::eventually([] { return cehost::screen::answer_message_box(IDOK); }, 10000));
  EXPECT_TRUE(imstest::eventually([] { return box_window(u"Again") == 0; }, 10000));
  cehost::screen::MessageBoxRecord shown;
  ASSERT_TRUE(cehost::screen::last_message_box(&shown));
  EXPECT_EQ(shown.text, "again");
  EXPECT_EQ(shown.result, IDOK);
}

TEST_F(TimedBox, RefusesAMissingTextOrCaption) {
  EXPECT_FALSE(boxes_.show(0, nullptr, u"Caption", 0, 0));
  EXPECT_FALSE(boxes_.show(0, u"text", nullptr, 0, 0));
  EXPECT_FALSE(boxes_.show(0, u"text", u"", 0, 0));
  EXPECT_EQ(boxes_.threads(), 0u);
}

// The services library's own entry point, run on its objects linked into this test: unloading
// stops the blinkers and closes the open boxes before the blocks go.
TEST_F(TimedBox, TheLibraryClosesItsBoxesAndStopsItsBlinkersWhenUnloaded) {
  ASSERT_TRUE(DllMain(0, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(cehost::seam::live_mappings(), 4u);
  ZeftVibBlinkOn();
  ZeftKeyLightBlinkOn();
  ASSERT_TRUE(zeft::library_boxes().show(0, u"open at unload", u"Unload", 0x40040, 0));
  ASSERT_NE(shown_box(u"Unload"), 0u);
  EXPECT_EQ(imstest::settled_thread_count(), threads_ + 4) << "two blinkers, the box and its watcher";
  ASSERT_TRUE(DllMain(0, DLL_PROCESS_DETACH, nullptr));
  EXPECT_EQ(box_window(u"Unload"), 0u);
  EXPECT_EQ(zeft::library_boxes().threads(), 0u);
  EXPECT_EQ(cehost::seam::live_mappings(), 0u);
  EXPECT_EQ(imstest::settled_thread_count(), threads_);
}

}  // namespace
