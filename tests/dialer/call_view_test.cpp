// The call view on the screen model, driven by the real call manager over recording fakes:
// every screen in English and Korean (texts, rectangles, alignment, bitmaps, the animation
// frame, the mute icon, the bars and their pop-ups, VOIP_CallState), the clock and the
// durations, the tones' audio-state writes, the ended screen's time-out, the home key, the
// media player, the backlight hold and the view's threads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "dialer_fakes.h"
#include "dialer_registry.h"
#include "dialhub_ids.h"
#include "png_picture.h"
#include "proc_counts.h"
#include "registry_marker.h"
#include "stepped_clock.h"
#include "voip_call_mgr.h"
#include "voip_call_view.h"

using namespace dialertest;
using cehost::screen::Frame;
using cehost::screen::Item;
using cehost::screen::ItemKind;

namespace {

// The tone player of the IMS table: what it was asked.
std::mutex g_toneLock;
// Guarded by g_toneLock and shared by every test in the process, because the fakes are plain
// functions with no object to keep a record in. SetUp empties it so that one test's calls don't
// show up in the next.
std::vector<std::string> g_toneCalls;
int fake_play(const WCHAR* path) {
  std::lock_guard<std::mutex> guard(g_toneLock);
  g_toneCalls.push_back("play " + cehost::to_utf8(path));
  return 1;
}
int fake_stop() {
  std::lock_guard<std::mutex> guard(g_toneLock);
  g_toneCalls.push_back("stop");
  return 1;
}
// The swap empties the record under the lock, so each call returns just what was asked since the
// last one, and an empty result proves that no tone function was called in between.
std::vector<std::string> take_tone_calls() {
  std::lock_guard<std::mutex> guard(g_toneLock);
  std::vector<std::string> out;
  out.swap(g_toneCalls);
  return out;
}
// Only play and stop are filled in; the other entries keep their value-initialised state.
ImsApi tone_table() {
  ImsApi ims{};
  ims.QelIms_PlayPcm = fake_play;
  ims.QelIms_StopPcm = fake_stop;
  return ims;
}

// Handles what this thread's queue holds: the bars, their pop-ups and the injected keys all
// post to windows of this thread.
void pump() {
  // A window handle of 0 takes messages for every window of this thread. PeekMessageW returns at
  // once on an empty queue, where GetMessageW would block the test.
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// The result of the read is ignored. The odd starting value keeps a read that stores nothing from
// passing for 0, which is a real call state in these tests.
DWORD machine_dword(LPCWSTR key, LPCWSTR value) {
  DWORD read = 0xDEADBEEF;
  RegistryGetDWORD(HKEY_LOCAL_MACHINE, key, value, &read);
  return read;
}

// A value that can't be read comes back as "(absent)", so it differs from one that is present but
// empty. HomeKeyAndMediaPlayer relies on this when it expects cleared texts.
std::u16string user_text(LPCWSTR key, LPCWSTR value) {
  WCHAR text[300] = u"?";
  if (FAILED(RegistryGetString(HKEY_CURRENT_USER, key, value, text, 300))) return u"(absent)";
  return text;
}

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string describe(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// Returns the first item whose text matches exactly, or null. The pointer goes into frame.items,
// so it is valid only until that frame is assigned again or destroyed; don't pass a temporary
// frame and keep the result.
const Item* text_item(const Frame& frame, const std::u16string& text) {
  for (const Item& item : frame.items)
    if (item.kind == ItemKind::Text && item.text == text) return &item;
  return nullptr;
}

// Ids come in the order of the frame's items, and contact pictures are not among them because they
// have a kind of their own. Comparing with a one-element vector therefore also proves that no
// other bitmap was drawn.
std::vector<int> bitmaps(const Frame& frame) {
  std::vector<int> ids;
  for (const Item& item : frame.items)
    if (item.kind == ItemKind::Bitmap) ids.push_back(item.id);
  return ids;
}

// Lists each text with its rectangle and format. The tests stream it into failure messages, to
// show what was drawn instead of the expected text.
std::string texts(const Frame& frame) {
  std::string out;
  for (const Item& item : frame.items)
    if (item.kind == ItemKind::Text)
      out += "[" + cehost::to_utf8(item.text) + "] " + describe(item.rect) + " fmt " + std::to_string(item.format) + "\n";
  return out;
}

// The texts of one language.
struct Language {
  bool english;
  const char16_t* connected;
  const char16_t* ended;
  const char16_t* failed;
  const char16_t* busy;
  // The clock puts this before an hour that runs from 0 to 11, so five past noon reads "PM 0:05".
  const char16_t* pm;
  const char16_t* menu;
  const char16_t* answer;
  const char16_t* ignore;
  const char16_t* mute;
  const char16_t* unmute;
  const char16_t* callStatus;
  // The dialing and talking pop-ups are kept apart although the English rows are equal: the Korean
  // dialing rows are written "일정보기" and "통화기록", the talking ones "일정 보기" and "통화 기록".
  std::vector<std::u16string> dialingPopup;
  std::vector<std::u16string> talkingPopup;
  std::vector<std::u16string> mutedPopup;
};

// The initialisers are positional and most fields have the same type, so two swapped texts would
// still compile. Keep the order of the struct, here and in kKorean.
const Language kEnglish{true,
                        u"Connected:",
                        u"Call Ended",
                        u"Call Failed",
                        u"User Busy",
                        u"PM",
                        u"Menu",
                        u"Answer",
                        u"Ignore",
                        u"Mute",
                        u"Unmute",
                        u"Call Status",
                        {u"Mute", u"Contacts", u"Save to Contacts", u"View Calendar", u"Call History"},
                        {u"Mute", u"Contacts", u"Save to Contacts", u"View Calendar", u"Call History"},
                        {u"Unmute", u"Contacts", u"Save to Contacts", u"View Calendar", u"Call History"}};
const Language kKorean{false,
                       u"연결됨:",
                       u"통화가 끝났습니다.",
                       u"통화에 실패했습니다.",
                       u"통화 중 입니다..",
                       u"오후",
                       u"메뉴",
                       u"응답",
                       u"무시",
                       u"음소거",
                       u"음소거 해제",
                       u"통화 상태",
                       {u"음소거", u"연락처", u"연락처에 저장", u"일정보기", u"통화기록"},
                       {u"음소거", u"연락처", u"연락처에 저장", u"일정 보기", u"통화 기록"},
                       {u"음소거 해제", u"연락처", u"연락처에 저장", u"일정 보기", u"통화 기록"}};

// Adds no handling of its own, so nothing here answers WM_PAINT with a call screen; the tests call
// view->Paint themselves.
LRESULT CALLBACK plain_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The view over a window of this thread and the real call manager over recording fakes.
class CallView : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetSystemTime takes UTC while the screen shows a clock text. With the zone fixed to UTC the
    // two agree, and the expected texts don't depend on the machine's zone; tzset makes the change
    // take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
    // The fixture is set up anew for each test, but a window class can be registered only once per
    // process. The static keeps the first result for all later tests.
    static bool registered = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = plain_proc;
      wc.lpszClassName = u"CallViewTest";
      return RegisterClassW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    // Created without WS_VISIBLE, so a later IsWindowVisible proves that the view showed the
    // window.
    window = CreateWindowExW(0, u"CallViewTest", u"", 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             0, 0, 0, nullptr);
    ASSERT_NE(window, 0u);
    take_tone_calls();
  }

  void TearDown() override {
    // The manager holds a plain pointer to the view, so it goes first, and the window they work on
    // goes last. Tests that have already reset either one are fine, since resetting an empty
    // pointer does nothing. The final pump clears messages that would otherwise reach the next
    // test.
    mgr.reset();
    view.reset();
    if (window) DestroyWindow(window);
    pump();
  }

  // Without a tick source the fixture's own fake ticks are used. The view and the manager need
  // each other: the manager gets the view when it is built, and the view gets the manager
  // afterwards through Attach.
  void make(bool english, IVoipTickSource* tickSource = nullptr) {
    view = std::make_unique<VoipCallView>(tone_table());
    mgr = std::make_unique<VoipCallMgr>(&ring, view.get(), &log, &adapter, &finder, tickSource ? tickSource : &ticks);
    view->Attach(window, mgr.get());
    ASSERT_TRUE(view->CreateBars(english));
    ASSERT_TRUE(view->LoadScreenResources(english));
  }

  // Paints straight into the window's DC and reads the result back. Every call counts as a paint
  // for the dialing and incoming animations, so an extra one shifts the bitmap that the next check
  // sees.
  Frame paint() {
    HDC dc = GetDC(window);
    view->Paint(dc);
    ReleaseDC(window, dc);
    Frame frame;
    EXPECT_TRUE(cehost::screen::read_frame(window, &frame));
    return frame;
  }

  // The current bar's texts, and its pop-up's rows (opened with the right soft key, closed
  // again).
  void bar_texts(std::vector<std::u16string>* keys, std::vector<std::u16string>* rows) {
    // A bar change may still be waiting in the queue, so messages are handled before the screen is
    // composed.
    pump();
    cehost::screen::Screen screen;
    ASSERT_TRUE(cehost::screen::compose(&screen));
    ASSERT_NE(screen.softKeyBar, 0u);
    Frame bar;
    ASSERT_TRUE(cehost::screen::read_frame(screen.softKeyBar, &bar));
    // Keys without a text are skipped, so a bar with one labelled key gives one entry. Texts are
    // appended, which is why callers that reuse their vectors clear them first.
    for (const Item& item : bar.items)
      if (item.kind == ItemKind::Text && !item.text.empty()) keys->push_back(item.text);
    if (!rows) return;
    // The same key opens the pop-up here and closes it below, so the helper leaves the screen as
    // it found it. The press only takes effect once pump has handled it.
    keybd_event(VK_F2, 0, 0, 0);
    pump();
    // The first composition was made before the pop-up existed, so its window has to be looked up
    // again.
    ASSERT_TRUE(cehost::screen::compose(&screen));
    ASSERT_NE(screen.popup, 0u);
    Frame popup;
    ASSERT_TRUE(cehost::screen::read_frame(screen.popup, &popup));
    for (const Item& item : popup.items)
      if (item.kind == ItemKind::Text) rows->push_back(item.text);
    keybd_event(VK_F2, 0, 0, 0);
    pump();
  }

  HWND window = 0;
  // The fakes below take the address of this journal, so it must be declared before them and thus
  // outlive them.
  Journal journal;
  FakeRingTone ring{&journal};
  FakeCallLog log{&journal};
  FakeAdapter adapter{&journal};
  FakeFinder finder;
  FakeTicks ticks{&journal};
  std::unique_ptr<VoipCallView> view;
  std::unique_ptr<VoipCallMgr> mgr;
};

// Each row of a pop-up reads "N text".
std::vector<std::u16string> numbered(const std::vector<std::u16string>& items) {
  std::vector<std::u16string> out;
  // The number is a single character counted up from '1', so index 0 with "Mute" gives "1 Mute".
  // This works for up to nine rows.
  for (size_t i = 0; i < items.size(); ++i) out.push_back(std::u16string(1, u'1' + i) + u" " + items[i]);
  return out;
}

// The parameter is a pointer to a language's texts, so each test of this suite runs once in
// English and once in Korean.
class CallViewScreens : public CallView, public ::testing::WithParamInterface<const Language*> {};

TEST_P(CallViewScreens, DialTalkMuteAndEnd) {
  const Language& lang = *GetParam();
  make(lang.english);
  // 12:05 UTC: "PM 0:05".
  SYSTEMTIME noon{2007, 10, 1, 15, 12, 5, 0, 0};
  // The fields are year, month, day of week, day, hour and minute: Monday 15 October 2007, 12:05.
  // The 1 is the weekday, not the day.
  ASSERT_TRUE(SetSystemTime(&noon));

  mgr->Dial(u"02-1234-5678");
  EXPECT_EQ(view->ScreenState(), SCREEN_DIALING);
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueCallState), 1u);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);
  Frame frame = paint();
  // This first paint shows frame 0, and the loop below counts on from it: i = 1 to 4 expect the
  // next four bitmaps, and i = 5 expects the first again. Another paint in between would break the
  // count.
  EXPECT_EQ(bitmaps(frame), std::vector<int>{IDB_DIALING_FIRST});
  const Item* caller = text_item(frame, u"02-1234-5678");
  ASSERT_NE(caller, nullptr) << texts(frame);
  EXPECT_EQ(caller->format, static_cast<uint32_t>(DT_CENTER));
  EXPECT_EQ(caller->color, RGB(255, 255, 255));
  EXPECT_EQ(caller->height, 18);
  EXPECT_EQ(caller->weight, FW_BOLD);
  // One line of 18, centred in the top 186 lines.
  EXPECT_EQ(caller->rect.left, 0);
  EXPECT_EQ(caller->rect.right, 320);
  // The top depends on the measured height of the text: a rectangle 18 high would start at (186 -
  // 18) / 2 = 84.
  EXPECT_EQ(caller->rect.top, (186 - (caller->rect.bottom - caller->rect.top)) / 2) << describe(caller->rect);
  // The animation advances at each paint and wraps after five frames.
  for (int i = 1; i < 6; ++i) EXPECT_EQ(bitmaps(paint()), std::vector<int>{IDB_DIALING_FIRST + i % 5});
  std::vector<std::u16string> keys, rows;
  bar_texts(&keys, &rows);
  EXPECT_EQ(keys, std::vector<std::u16string>{lang.menu});
  EXPECT_EQ(rows, numbered(lang.dialingPopup));

  mgr->OnReceiverAccept();
  EXPECT_EQ(view->ScreenState(), SCREEN_TALKING);
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueCallState), 3u);
  // The digit 1 and the pound key, each pressed and released, fill the dial buffer that the layout
  // below expects as "1#".
  mgr->OnKeyDown(0x31);
  mgr->OnKeyUp(0x31);
  mgr->OnKeyDown(DIALER_KEY_POUND);
  mgr->OnKeyUp(DIALER_KEY_POUND);
  // The duration runs from the accept, so the "00:00" expected below needs this paint to fall
  // within the first second of the call.
  frame = paint();
  EXPECT_EQ(bitmaps(frame), std::vector<int>{IDB_CALL_BACKGROUND});
  struct Expected {
    std::u16string text;
    RECT rect;
    // Compared as a whole, so an additional DT_ flag fails the test as much as a wrong alignment
    // does.
    uint32_t format;
  };
  // Clipped to the window, 320 x 186.
  const Expected layout[] = {
      {u"Qmt", {6, 6, 226, 106}, DT_LEFT},
      {lang.connected, {7, 31, 247, 186}, DT_LEFT},
      {u"00:00", {0, 32, 313, 62}, DT_RIGHT},
      {std::u16string(lang.pm) + u" 0:05", {0, 8, 313, 38}, DT_RIGHT},
      {u"1#", {5, 158, 305, 186}, DT_RIGHT},
      {u"02-1234-5678", {5, 76, 320, 186}, DT_LEFT},
  };
  for (const Expected& e : layout) {
    const Item* item = text_item(frame, e.text);
    ASSERT_NE(item, nullptr) << cehost::to_utf8(e.text) << "\n" << texts(frame);
    EXPECT_TRUE(same(item->rect, e.rect)) << cehost::to_utf8(e.text) << " " << describe(item->rect);
    EXPECT_EQ(item->format, e.format) << cehost::to_utf8(e.text);
  }
  keys.clear();
  rows.clear();
  bar_texts(&keys, &rows);
  EXPECT_EQ(keys, (std::vector<std::u16string>{lang.mute, lang.menu}));
  EXPECT_EQ(rows, numbered(lang.talkingPopup));

  // Mute: the icon at (193, 4), 22 x 20, and the muted bar.
  view->SetMuteMark(true);
  // The mark and the bar are separate calls on the view, made here without the manager; neither is
  // expected to bring the other along.
  view->ShowBar(BAR_TALKING_MUTED, false);
  frame = paint();
  // The icon is searched for by id and rectangle instead of comparing the whole bitmap list,
  // because the call background is drawn in the same frame.
  bool icon = false;
  for (const Item& item : frame.items)
    icon = icon || (item.kind == ItemKind::Bitmap && item.id == IDB_MUTE && same(item.rect, RECT{193, 4, 215, 24}));
  EXPECT_TRUE(icon) << "mute icon";
  keys.clear();
  rows.clear();
  bar_texts(&keys, &rows);
  EXPECT_EQ(keys, (std::vector<std::u16string>{lang.unmute, lang.menu}));
  EXPECT_EQ(rows, numbered(lang.mutedPopup));

  mgr->Hangup();
  EXPECT_EQ(view->ScreenState(), SCREEN_ENDED);
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueCallState), 0u);
  frame = paint();
  EXPECT_NE(text_item(frame, lang.ended), nullptr) << texts(frame);
  EXPECT_EQ(text_item(frame, u"1#"), nullptr) << "the dial buffer shows only while talking";
  keys.clear();
  bar_texts(&keys, nullptr);
  EXPECT_EQ(keys, std::vector<std::u16string>{lang.menu});
}

TEST_P(CallViewScreens, IncomingFailedAndBusy) {
  const Language& lang = *GetParam();
  // Given as first name, last name and label. The same joined "홍길동" is expected under both
  // languages, so the form of the name doesn't follow the screen's language; ContactPicture
  // expects "Hong, Gildong" for a Latin name.
  finder.contacts[u"010-1234-5678"] = {u"길동", u"홍", u""};
  make(lang.english);
  mgr->OnIncoming(u"010-1234-5678");
  EXPECT_EQ(view->ScreenState(), SCREEN_INCOMING);
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueCallState), 2u);
  Frame frame = paint();
  EXPECT_EQ(bitmaps(frame), std::vector<int>{IDB_INCOMING_FIRST});
  // The contact's name, then the number and its (empty) label: two lines, centred.
  const Item* caller = text_item(frame, u"홍길동\r\n010-1234-5678 ");
  // The match is exact: the space after the number remains even though the label is empty.
  ASSERT_NE(caller, nullptr) << texts(frame);
  EXPECT_EQ(caller->rect.top, (186 - (caller->rect.bottom - caller->rect.top)) / 2) << describe(caller->rect);
  EXPECT_EQ(bitmaps(paint()), std::vector<int>{IDB_INCOMING_FIRST + 1});
  std::vector<std::u16string> keys;
  bar_texts(&keys, nullptr);
  EXPECT_EQ(keys, (std::vector<std::u16string>{lang.answer, lang.ignore}));
  mgr->Ignore();
  // An ignored call goes straight to no screen and a hidden window; it doesn't pass through the
  // ended screen.
  EXPECT_EQ(view->ScreenState(), SCREEN_NONE);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueCallState), 0u);

  // With this set the failure screen is already up when Dial returns; the test sends no further
  // event.
  adapter.failDialInside = true;
  mgr->Dial(u"02-1234-5678");
  EXPECT_EQ(view->ScreenState(), SCREEN_DIAL_FAILED);
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueCallState), 0u);
  frame = paint();
  EXPECT_NE(text_item(frame, lang.failed), nullptr) << texts(frame);
  EXPECT_NE(text_item(frame, u"02-1234-5678"), nullptr) << texts(frame);

  // Cleared so that the next dial stays alive until OnDialRejected. It also shows that a new call
  // can start directly from the failure screen.
  adapter.failDialInside = false;
  mgr->Dial(u"02-1234-5678");
  mgr->OnDialRejected();
  EXPECT_EQ(view->ScreenState(), SCREEN_USER_BUSY);
  // A busy line keeps the dialing value 1, unlike the failed dial above, which writes 0.
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueCallState), 1u);
  frame = paint();
  EXPECT_NE(text_item(frame, lang.busy), nullptr) << texts(frame);
}

INSTANTIATE_TEST_SUITE_P(Languages, CallViewScreens, ::testing::Values(&kEnglish, &kKorean),
                         [](const ::testing::TestParamInfo<const Language*>& param) {
                           // The returned text becomes part of the test's name, so it has to be
                           // unique for each parameter and made of letters, digits or underscores.
                           return param.param->english ? "English" : "Korean";
                         });

// Contacts with pictures, each picture decoded anew for each lookup.
class PictureFinder : public IVoipContactFinder {
 public:
  // Every number is found under the same name and only the picture differs. Because each result
  // carries a newly decoded picture, the pixels are the way to tell whether the view shows the
  // right one.
  std::unique_ptr<VoipContactInfo> Lookup(const std::u16string& number) override {
    auto info = std::make_unique<VoipContactInfo>(number);
    info->found = true;
    info->firstName = u"Gildong";
    info->lastName = u"Hong";
    const char* file = number == u"1111" ? "/dialer/art/dialhub_icon.png" : "/dialer/art/signal_4.png";
    info->picture = imstest::load_picture(std::string(IMS_SOURCE_DIR) + file);
    return info;
  }
};

TEST_F(CallView, ContactPicture) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  PictureFinder pictures;
  // Built by hand instead of with make, because the manager needs this test's finder. The bars are
  // left out, as nothing here reads them.
  view = std::make_unique<VoipCallView>(tone_table());
  mgr = std::make_unique<VoipCallMgr>(&ring, view.get(), &log, &adapter, &pictures, &ticks);
  view->Attach(window, mgr.get());
  ASSERT_TRUE(view->LoadScreenResources(true));
  uint32_t firstPixel = 0;
  // The order matters: the second number must replace the picture kept for the first, and the
  // return to the first must replace it again.
  for (const char16_t* number : {u"1111", u"2222", u"1111"}) {
    SCOPED_TRACE(cehost::to_utf8(number));
    mgr->Dial(number);
    mgr->OnReceiverAccept();
    Frame frame = paint();
    frame = paint();  // the picture kept from the first paint
    int shown = 0;
    for (const Item& item : frame.items)
      shown += item.kind == ItemKind::Picture && same(item.rect, RECT{238, 59, 312, 114});
    EXPECT_EQ(shown, 1);
    EXPECT_NE(text_item(frame, std::u16string(u"Hong, Gildong\r\n") + number + u" "), nullptr) << texts(frame);
    // The picture's middle shows the contact's own picture.
    const uint32_t middle = frame.pixels[static_cast<size_t>(86) * frame.cx + 275];
    if (std::u16string(number) == u"1111") {
      if (firstPixel) {
        EXPECT_EQ(middle, firstPixel) << "the same contact's picture again";
      }
      firstPixel = middle;
    } else {
      EXPECT_NE(middle, firstPixel) << "another contact's picture replaces the kept one";
    }
    mgr->Hangup();
  }
  // Done here and not left to TearDown: the manager points to the local finder, and pictures still
  // held should be released before COM is shut down.
  mgr.reset();
  view.reset();
  CoUninitialize();
}

TEST_F(CallView, ClockAndDurations) {
  make(true);
  CallScreenPainter painter;
  ASSERT_TRUE(painter.Load(true));
  SYSTEMTIME t{2007, 10, 1, 15, 12, 5, 0, 0};
  // The hour is shown modulo 12 without turning 0 into 12: 12 gives "PM 0", 0 gives "AM 0" and 23
  // gives "PM 11".
  EXPECT_EQ(painter.FormatClock(t), u"PM 0:05");
  t.wHour = 0;
  EXPECT_EQ(painter.FormatClock(t), u"AM 0:05");
  t.wHour = 23;
  t.wMinute = 59;
  EXPECT_EQ(painter.FormatClock(t), u"PM 11:59");
  ASSERT_TRUE(painter.Load(false));
  t.wHour = 12;
  t.wMinute = 5;
  EXPECT_EQ(painter.FormatClock(t), u"오후 0:05");
  t.wHour = 0;
  EXPECT_EQ(painter.FormatClock(t), u"오전 0:05");
  // Milliseconds: 3725 s is 1 h, 2 min and 5 s. The hour appears only once there is one, and parts
  // of a second are cut off, so 3599999 still reads "59:59".
  EXPECT_EQ(CallScreenPainter::FormatDuration(3725000), u"1:02:05");
  EXPECT_EQ(CallScreenPainter::FormatDuration(65000), u"01:05");
  EXPECT_EQ(CallScreenPainter::FormatDuration(3599999), u"59:59");
  EXPECT_EQ(CallScreenPainter::FormatDuration(0), u"00:00");

  // A talking call of 65 s on the screen, and the clock read at 00:05.
  SYSTEMTIME midnight{2007, 10, 1, 15, 0, 5, 0, 0};
  ASSERT_TRUE(SetSystemTime(&midnight));
  mgr->Dial(u"0212345678");
  mgr->OnReceiverAccept();
  // This moves the call's duration and the wall clock together: 65 s after 0:05:00 is 0:06:05,
  // hence "AM 0:06" next to "01:05".
  cehost::clock_advance(65000);
  Frame frame = paint();
  EXPECT_NE(text_item(frame, u"01:05"), nullptr) << texts(frame);
  EXPECT_NE(text_item(frame, u"AM 0:06"), nullptr) << texts(frame);
  mgr->Hangup();
  // Three seconds stay below the ended screen's 6.5 s time-out, so the screen is still up. A
  // duration that kept running would now read "01:08".
  cehost::clock_advance(3000);
  frame = paint();
  EXPECT_NE(text_item(frame, kEnglish.ended), nullptr) << texts(frame);
  EXPECT_NE(text_item(frame, u"01:05"), nullptr) << "the ended screen's duration stops\n" << texts(frame);
}

TEST_F(CallView, BlankScreenPaintsNothing) {
  make(false);
  // Painted without the paint helper, which expects a frame to exist. With no call yet there may
  // be none, and either no frame or an empty one is accepted.
  HDC dc = GetDC(window);
  view->Paint(dc);
  ReleaseDC(window, dc);
  Frame frame;
  if (cehost::screen::read_frame(window, &frame)) {
    EXPECT_TRUE(frame.items.empty());
  }
}

// ---- tones ----

class AudioWatch {
 public:
  AudioWatch() {
    const LPCWSTR names[] = {kValueEchoCancellor, kValueVoipSound};
    for (DWORD which = 0; which < 2; ++which) {
      HREGNOTIFY watch = 0;
      // The index is passed along as user data and comes back to on_change as `which`, which is
      // how one callback tells the two values apart.
      EXPECT_EQ(RegistryNotifyCallback(HKEY_CURRENT_USER, kVoipProfileKey, names[which], on_change, which, nullptr,
                                       &watch),
                S_OK);
      watches_.push_back(watch);
    }
  }
  ~AudioWatch() {
    for (HREGNOTIFY w : watches_) RegistryCloseNotification(w);
  }
  // The changes so far ("EchoCancellor=1"), once `count` have come (or after 5 s) and the
  // callbacks of every change written before have run: nothing more is to come.
  std::vector<std::string> take(size_t count) {
    // The outcome of the wait is ignored: after a time-out the caller's comparison fails and
    // prints what did arrive. With a count of 0 the condition holds at once, and only the catch-up
    // below guards against a late change.
    imstest::eventually([&] { return size() >= count; }, 5000);
    EXPECT_TRUE(imstest::registry_callbacks_caught_up());
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(changes_);
    return out;
  }

 private:
  // Takes the lock only for the moment of reading. Holding it through the whole wait would block
  // on_change, and the awaited changes could never be added.
  size_t size() {
    std::lock_guard<std::mutex> guard(lock_);
    return changes_.size();
  }
  static void on_change(HREGNOTIFY, DWORD which, const PBYTE data, const UINT size) {
    std::lock_guard<std::mutex> guard(lock_);
    DWORD value = 0;
    // Missing data, or data that is not the size of a DWORD, is recorded as 0.
    if (data && size == sizeof value) memcpy(&value, data, sizeof value);
    changes_.push_back(std::string(which == 0 ? "EchoCancellor=" : "VoipSound=") + std::to_string(value));
  }
  // Static because the callback has no object to reach. All watches would share this list, so use
  // one at a time and take its changes before it goes.
  static std::mutex lock_;
  static std::vector<std::string> changes_;
  std::vector<HREGNOTIFY> watches_;
};
std::mutex AudioWatch::lock_;
std::vector<std::string> AudioWatch::changes_;

using Changes = std::vector<std::string>;

TEST_F(CallView, TonesWriteTheAudioStateInOrder) {
  make(true);
  // Both values are set before the watch is registered, so that these writes are not meant to
  // appear among its changes.
  RegistrySetDWORD(HKEY_CURRENT_USER, kVoipProfileKey, kValueEchoCancellor, 1);
  RegistrySetDWORD(HKEY_CURRENT_USER, kVoipProfileKey, kValueVoipSound, 1);
  AudioWatch watch;
  // From 1 and 1, every value is seen to change.
  view->PlayRingBack();
  EXPECT_EQ(watch.take(4), (Changes{"EchoCancellor=0", "VoipSound=0", "EchoCancellor=1", "VoipSound=1"}));
  EXPECT_EQ(take_tone_calls(), (Changes{"play \\windows\\Ringback.wav"}));
  EXPECT_TRUE(view->ToneFlag());
  view->StopTone();
  EXPECT_EQ(watch.take(2), (Changes{"EchoCancellor=0", "VoipSound=0"}));
  EXPECT_EQ(take_tone_calls(), Changes{"stop"});
  // A stop with no tone playing does nothing.
  view->StopTone();
  EXPECT_EQ(watch.take(0), Changes{});
  EXPECT_EQ(take_tone_calls(), Changes{});

  // The 183 path: the ring-back stops and the values stay on; the next tone's stop turns
  // them off again.
  view->PlayBusy();
  EXPECT_EQ(watch.take(2), (Changes{"EchoCancellor=1", "VoipSound=1"})) << "from 0 and 0 only the last two change";
  // Holds for one stop only: the next StopTone silences the tone but leaves both values at 1.
  view->KeepAudioOnNextToneStop();
  view->StopTone();
  EXPECT_EQ(watch.take(0), Changes{}) << "after KeepAudioOnNextToneStop the stop writes nothing";
  EXPECT_EQ(take_tone_calls(), (Changes{"play \\windows\\Busy.wav", "stop"}));
  view->PlayRingBack();
  view->StopTone();
  // The kept stop left 1 and 1, so the ring-back changes four values again and its stop two more.
  // Fewer than six would mean that the exemption had outlived its one stop.
  EXPECT_EQ(watch.take(4 + 2).size(), 4u + 2u);
}

// ---- the ended screen's time-out ----

TEST_F(CallView, EndedScreenTimesOutOnlyInFront) {
  make(true);
  // The state machine's ticks are left out: only the view's own time-out clears the screen.
  // Its count runs on a thread of its own, and the clock steps in lock-step with it: each
  // step of 500 ms is one the thread has taken, however slow the machine.
  const auto ended_screen = [] {
    long tid = 0;
    // The id is stored inside the condition, so the lambda returns 0 if no such thread shows up in
    // time; callers check for that before stepping the clock.
    imstest::eventually([&] { return (tid = imstest::thread_named("EndedScreen")) != 0; }, imstest::kHangMs);
    return tid;
  };
  mgr->Dial(u"0212345678");
  mgr->OnReceiverAccept();
  mgr->OnReceiverDisconnect();
  ASSERT_EQ(view->ScreenState(), SCREEN_ENDED);
  ASSERT_EQ(GetForegroundWindow(), window);
  const long counter = ended_screen();
  ASSERT_NE(counter, 0) << "no time-out thread";
  {
    // Tied to the id of this one counting thread, which is why the second half of the test builds
    // a new clock for the new thread.
    imstest::SteppedClock clock(getpid(), counter, 500);
    ASSERT_TRUE(clock.run(6000));
    EXPECT_EQ(view->ScreenState(), SCREEN_ENDED) << "still shown at 6 s";
    // Another ended screen starts the 6.5 s again.
    mgr->Dial(u"0212345678");
    mgr->OnReceiverAccept();
    mgr->OnReceiverDisconnect();
    // By the end of this run 12 s have passed since the first ended screen, so a count that had
    // not been restarted would have cleared it. The clock still follows the same thread, which
    // therefore has to take up the restart itself.
    ASSERT_TRUE(clock.run(6000));
    EXPECT_EQ(view->ScreenState(), SCREEN_ENDED) << "restarted count";
    // 6.5 s after the last ended screen: the next step clears it and hides the window.
    EXPECT_TRUE(clock.until([&] { return view->ScreenState() == SCREEN_NONE && !IsWindowVisible(window); }, 500))
        << "cleared after the last ended screen's 6.5 s";
  }
  EXPECT_EQ(view->ScreenState(), SCREEN_NONE);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT) << "the state machine stays";

  // Not in front: the screen stays once the time-out has run out.
  ASSERT_TRUE(imstest::eventually([] { return imstest::thread_named("EndedScreen") == 0; }, imstest::kHangMs));
  mgr->Dial(u"0212345678");
  mgr->OnReceiverAccept();
  mgr->OnReceiverDisconnect();
  // Opened after the call's screens, since dialing brings the view's window to the front and would
  // cover it again.
  HWND other = CreateWindowExW(0, u"CallViewTest", u"other", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, 0, 0, 0, nullptr);
  ASSERT_EQ(GetForegroundWindow(), other);
  // The wait above for the first counting thread to end ensures that the id found here belongs to
  // the new one.
  const long again = ended_screen();
  ASSERT_NE(again, 0) << "no time-out thread";
  {
    imstest::SteppedClock clock(getpid(), again, 500);
    // Waits for the thread to end, with 8 s as the limit for a 6.5 s count. Only then does the
    // unchanged screen prove that the time-out ran and chose to leave it.
    EXPECT_TRUE(clock.until([] { return imstest::thread_named("EndedScreen") == 0; }, 8000)) << "the time-out ran out";
  }
  EXPECT_EQ(view->ScreenState(), SCREEN_ENDED);
  DestroyWindow(other);
}

// ---- the home key, the media player, the backlight ----

std::atomic<int> g_playerPauses{0}, g_playerResumes{0};
// Stands in for the media player: it counts each request and writes the new play status before
// returning, so a sender that waits for the answer can already read it.
LRESULT CALLBACK player_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == 33070) {
    ++g_playerPauses;
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPlayerStateKey, kValuePlayStatus, kPlayStatusPaused);
    return 0;
  }
  if (message == 33068) {
    ++g_playerResumes;
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPlayerStateKey, kValuePlayStatus, kPlayStatusPlaying);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(CallView, HomeKeyAndMediaPlayer) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = player_proc;
  wc.lpszClassName = u"WMPclass";
  RegisterClassW(&wc);
  HWND player = CreateWindowExW(0, u"WMPclass", u"WMPwin", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(player, 0u);
  for (bool english : {true, false}) {
    g_playerPauses = g_playerResumes = 0;
    make(english);
    // The player must be marked as playing before the call, or there would be nothing to pause.
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPlayerStateKey, kValuePlayStatus, kPlayStatusPlaying);
    mgr->Dial(u"0212345678");
    EXPECT_EQ(user_text(kHomeKey113, nullptr), english ? u"Call Status" : u"통화 상태");
    EXPECT_EQ(user_text(kHomeKey113, kValueOpen), u"\\Program Files\\Tarvell\\Zelko Dialer\\Dialhub.exe");
    // The test doesn't pump before this check, so a request merely posted to the player's window
    // could still be waiting in the queue.
    EXPECT_EQ(g_playerPauses.load(), 1);
    mgr->OnReceiverAccept();
    mgr->Hangup();
    // An empty text, not "(absent)": the key's values are cleared but remain readable.
    EXPECT_EQ(user_text(kHomeKey113, nullptr), u"");
    EXPECT_EQ(user_text(kHomeKey113, kValueOpen), u"");
    EXPECT_EQ(g_playerResumes.load(), 1) << "the ended screen resumes the player the dialer paused";
    // A player the dialer did not pause stays as it is.
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPlayerStateKey, kValuePlayStatus, kPlayStatusPaused);
    mgr->OnIncoming(u"1234");
    mgr->Ignore();
    // Still 1 from the first call: a player that was already paused is neither paused again nor
    // resumed when the call goes away.
    EXPECT_EQ(g_playerPauses.load(), 1);
    EXPECT_EQ(g_playerResumes.load(), 1);
    // Cleared before the next round, because make replaces the view first and the old manager
    // would still point to the one being destroyed.
    mgr.reset();
    view.reset();
  }
  DestroyWindow(player);
}

// Counts the holds that the device layer itself lists, so the test doesn't rely on what the view
// believes it holds. The process id keeps other processes' holds out.
int backlight_holds() {
  std::vector<std::string> lines;
  cehost::device::state_lines(&lines);
  int holds = 0;
  const std::string mine = "pid " + std::to_string(getpid());
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test.
  for (const std::string& line : lines)
    if (line.rfind("requirement BKL1: D0 " + mine, 0) == 0) ++holds;
  return holds;
}

TEST_F(CallView, BacklightHoldIsNeverLost) {
  make(true);
  view->BacklightOn();
  view->BacklightOn();
  EXPECT_EQ(backlight_holds(), 1) << "the second hold replaces the first";
  view->BacklightRelease();
  EXPECT_EQ(backlight_holds(), 0);
  // A release without a hold must be harmless.
  view->BacklightRelease();
  // The ended screen turns the backlight on without keeping a hold.
  mgr->Dial(u"0212345678");
  mgr->OnReceiverAccept();
  mgr->OnReceiverDisconnect();
  EXPECT_EQ(backlight_holds(), 0);
}

TEST_F(CallView, VibeRingToneSwap) {
  make(true);
  RegistrySetString(HKEY_CURRENT_USER, kRingToneKey, kValueSound, u"\\Windows\\Ring.wav");
  view->SetVibeRingTone();
  // The second call finds "*vibrate*" already set. If it saved that as the tone to restore, the
  // release below could not bring back the real one.
  view->SetVibeRingTone();
  EXPECT_EQ(user_text(kRingToneKey, kValueSound), u"*vibrate*");
  view->ReleaseVibeRingTone();
  EXPECT_EQ(user_text(kRingToneKey, kValueSound), u"\\Windows\\Ring.wav");
  // A second release has nothing left to restore and must leave the tone alone.
  view->ReleaseVibeRingTone();
  EXPECT_EQ(user_text(kRingToneKey, kValueSound), u"\\Windows\\Ring.wav");
}

// ---- threads and painters ----

TEST_F(CallView, ThreadsAreJoined) {
  // Taken before the view exists, and only once the count has settled, so that threads of earlier
  // tests still ending don't distort it.
  const int before = imstest::settled_thread_count();
  make(true);
  mgr->Dial(u"0212345678");
  mgr->OnReceiverAccept();
  mgr->OnReceiverDisconnect();
  // The ended screen's time-out runs; a digit opens the platform dialer's thread.
  mgr->OnKeyDown(0x35);
  mgr->OnKeyDown(0x36);  // one opening per ended screen
  // Destroyed here while the time-out may still be running, so the count below can show that no
  // thread outlives the two objects.
  mgr.reset();
  view.reset();
  EXPECT_EQ(imstest::settled_thread_count(), before);
}

// The UI thread's paints, the animation thread's and the screens' changes meet: the paint
// lock lets one painter work at a time (ThreadSanitizer watches this run).
TEST_F(CallView, PaintersAndScreensRace) {
  make(true);
  std::atomic<bool> stop{false};
  // Paints without pause from a second thread while this one changes screens. It captures the flag
  // and the fixture by reference, so it must be joined before either goes away.
  std::thread other([&] {
    while (!stop) {
      HDC dc = GetDC(window);
      view->Paint(dc);
      ReleaseDC(window, dc);
    }
  });
  // Frames are written all the time here, so none is read back.
  auto paint_only = [&] {
    HDC dc = GetDC(window);
    view->Paint(dc);
    ReleaseDC(window, dc);
  };
  // Each round passes through dialing, talking, ended, incoming and no screen, with a paint after
  // nearly every change; the mute mark alternates between rounds.
  for (int i = 0; i < 15; ++i) {
    mgr->Dial(u"0212345678");
    paint_only();
    mgr->OnReceiverAccept();
    view->SetMuteMark(i % 2 == 0);
    paint_only();
    mgr->Hangup();
    paint_only();
    mgr->OnIncoming(u"1234");
    paint_only();
    mgr->Ignore();
  }
  // Set before the join, or the loop would never end. The thread has to be finished before
  // TearDown destroys the view it paints.
  stop = true;
  other.join();
}

}  // namespace
