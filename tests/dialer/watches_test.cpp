// The dialer's watches over the recording IMS stand-in: the phone Status, Wi-Fi, zone and
// roaming handlers (each through the call state machine's events), the watches' close cutting
// their waits short, the hang-up of a cellular or video call, the signal indicator's
// notification, the signal query through "UIO1:" and its levels, and the animation thread's
// indicator and weak-signal tone, from the stored values and from the loaded driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "animation_thread.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "cehost/sqlite_stmt.h"
#include "cehost/wlan.h"
#include "debug_log.h"
#include "debug_log_reader.h"
#include "device_helpers.h"
#include "dialer_app.h"
#include "dialer_registry.h"
#include "dialer_session.h"
#include "dialer_watches.h"
#include "dialhub_ids.h"
#include "fake_ims.h"
#include "registry_marker.h"
#include "voip_indicator.h"
#include "wlan_signal.h"
#include "wlan_link.h"

using namespace dialertest;
using imstest::eventually;

namespace {

std::mutex g_toneLock;
std::vector<std::string> g_tones;
int record_play(const WCHAR* path) {
  std::lock_guard<std::mutex> guard(g_toneLock);
  g_tones.push_back("play " + cehost::to_utf8(path));
  return 1;
}
int record_stop() {
  std::lock_guard<std::mutex> guard(g_toneLock);
  g_tones.push_back("stop");
  return 1;
}
size_t tone_count(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_toneLock);
  return static_cast<size_t>(std::count(g_tones.begin(), g_tones.end(), line));
}

DWORD machine_dword(LPCWSTR key, LPCWSTR value) {
  DWORD read = 0xDEADBEEF;
  RegistryGetDWORD(HKEY_LOCAL_MACHINE, key, value, &read);
  return read;
}

std::string input_journal() {
  std::ifstream in(cehost::device_dir("run") + "/input-journal");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The indicator's notification as the shell keeps it; empty when there is none.
struct Notification {
  bool present = false;
  int64_t priority = 0, duration = 0, flags = 0, iconId = 0;
  uint32_t sink = 0;
  std::string title, html;
};
Notification indicator() {
  Notification n;
  cehost::device::with_db(false, [&](sqlite3* db) {
    cehost::Stmt q(db,
                   "SELECT priority, duration, flags, sink, title, html, icon_id FROM notifications"
                   " WHERE clsid = '{1EE011D2-F265-4214-A4ED-F0EA2E827F2A}' AND id = 8001");
    if (q.step() != SQLITE_ROW) return true;
    n.present = true;
    n.priority = q.integer(0);
    n.duration = q.integer(1);
    n.flags = q.integer(2);
    n.sink = static_cast<uint32_t>(q.integer(3));
    n.title = q.text(4);
    n.html = q.text(5);
    n.iconId = q.integer(6);
    return true;
  });
  return n;
}

class Watches : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_toneLock);
      g_tones.clear();
    }
    g_ims.reset(&journal);
    RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, kValueNumber, u"1001");
    RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, kValuePassword, u"pw");
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPhoneStateKey, kValuePhoneStatus, 0);
    ImsApi ims = fake_ims_api();
    ims.QelIms_PlayPcm = record_play;
    ims.QelIms_StopPcm = record_stop;
    ASSERT_TRUE(DebugLogCreate());
    ASSERT_TRUE(CreateDialerObjects(ims));
  }
  void TearDown() override {
    CloseDialerWatches();
    App().animation.Stop();
    HideIndicator(true);
    FreeIndicatorIcons();
    DestroyDialerObjects();
    if (App().window) DestroyWindow(App().window);
    App().window = 0;
    App().madeTopmost = false;
    DebugLogClose();
  }
  void stack_event(unsigned code, const char* data = nullptr) { g_ims.callback.load()(code, data); }
  void registered() {
    stack_event(1);  // started: it logs in
    stack_event(5);
    ASSERT_TRUE(App().adapter->IsRegistered());
  }
  int state() const { return App().callMgr->GetStateId(); }
  // Sets the signal strength and waits for a pass of the animation thread to read it (that pass
  // starts after every pass before the call has ended).
  static bool a_later_pass_read(int32_t dbm) {
    return cehost::wlan::set_rssi(dbm) && eventually([=] { return App().animation.SignalDbm() == dbm; }, 10000);
  }
  void to_talking() {
    App().callMgr->Dial(u"2002");
    ASSERT_EQ(state(), VOIP_STATE_DIALING);
    stack_event(14);
    ASSERT_EQ(state(), VOIP_STATE_TALKING);
  }

  Journal journal;
};

// A cellular call that becomes active (in a call, not ringing) ends a talking VoIP call,
// turns down a ringing one and stops a dialling one without the ended screen.
TEST_F(Watches, ActiveCellularCallEndsTheVoipCall) {
  const struct {
    const char* name;
    int from;
    DWORD status;
    std::vector<std::string> sent;
    int to;
  } cases[] = {
      {"talking", VOIP_STATE_TALKING, 0x20000000, {"QelIms_StopVoipCall"}, VOIP_STATE_DISCONNECT},
      {"ringing", VOIP_STATE_INCOMING, 0x20000000, {"QelIms_RejectVoipCall"}, VOIP_STATE_INIT},
      {"dialling", VOIP_STATE_DIALING, 0x20000000, {"QelIms_StopVoipCall"}, VOIP_STATE_INIT},
      {"talking, all bits", VOIP_STATE_TALKING, 0xFFFFFFFF, {}, VOIP_STATE_TALKING},
      {"talking, cellular ringing", VOIP_STATE_TALKING, 0x20010000, {}, VOIP_STATE_TALKING},
      {"talking, cellular dialling", VOIP_STATE_TALKING, 0x00020000, {}, VOIP_STATE_TALKING},
      {"ringing, no call", VOIP_STATE_INCOMING, 0, {}, VOIP_STATE_INCOMING},
      {"idle", VOIP_STATE_INIT, 0x20000000, {}, VOIP_STATE_INIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from == VOIP_STATE_TALKING) to_talking();
    if (c.from == VOIP_STATE_DIALING) App().callMgr->Dial(u"2002");
    if (c.from == VOIP_STATE_INCOMING) stack_event(9, "01012345678");
    ASSERT_EQ(state(), c.from);
    journal.take();
    OnPhoneStatusChanged(c.status);
    EXPECT_EQ(journal.take(), c.sent);
    EXPECT_EQ(state(), c.to);
    // Back to idle for the next case.
    if (state() == VOIP_STATE_TALKING) App().callMgr->Hangup();
    if (state() == VOIP_STATE_INCOMING) App().callMgr->Ignore();
    if (state() == VOIP_STATE_DIALING) App().callMgr->OnKeyDown(VK_END);
    App().callMgr->ChangeState(App().callMgr->InitState(), nullptr);
    journal.take();
  }
}

// The handler racing the stack's own end of the call: whichever comes first, the call ends
// once, on the ended screen, with at most one request to the stack (and no deadlock between
// the global section and the call manager's).
TEST_F(Watches, ActiveCellularCallRacingTheCallsEnd) {
  for (int round = 0; round < 50; ++round) {
    to_talking();
    journal.take();
    std::atomic<int> ready{0};
    auto go = [&ready](const std::function<void()>& f) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      f();
    };
    std::thread cellular(go, [] { OnPhoneStatusChanged(0x20000000); });
    std::thread stack(go, [this] { stack_event(18); });
    cellular.join();
    stack.join();
    ASSERT_EQ(state(), VOIP_STATE_DISCONNECT) << round;
    ASSERT_LE(journal.count("QelIms_StopVoipCall"), 1u) << round;
    App().callMgr->ChangeState(App().callMgr->InitState(), nullptr);
  }
}

// Through the registry: one action per change of the connection bit; losing Wi-Fi logs off
// and says why; leaving the zone likewise; the zone's return starts IMS again.
TEST_F(Watches, WifiAndZoneChangesLogInAndOff) {
  RegisterDialerWatches();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueFailureReason, VOIP_FAILURE_NO_WIFI);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0x10);
  ASSERT_TRUE(eventually([&] { return journal.count("QelIms_Init") == 1; }, 10000));
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueFailureReason), 0u) << "the reason 1 is cleared";
  registered();
  // The same connection bit again, and other bits beside it: nothing (once the watches have
  // handled those changes).
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0xFFFFFFFF);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0x11);
  ASSERT_TRUE(imstest::registry_callbacks_caught_up());
  EXPECT_EQ(journal.count("QelIms_Init"), 1u);
  EXPECT_EQ(journal.count("QelIms_DeInit"), 0u);
  const std::vector<std::string> lines = debug_log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("noti broker: WIFI") != std::string::npos; }),
            1)
      << "a change that kept the connection bit was taken for a new connection";
  // Lost while talking: the call ends through the state machine, then IMS goes.
  to_talking();
  journal.take();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0);
  ASSERT_TRUE(eventually([&] { return journal.count("QelIms_DeInit") == 1; }, 10000));
  ASSERT_TRUE(eventually([&] { return machine_dword(kVoipStateKey, kValueFailureReason) == 1; }, 5000));
  const std::vector<std::string> sent = journal.lines();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "QelIms_StopVoipCall");
  EXPECT_EQ(state(), VOIP_STATE_DISCONNECT);

  // A string where the DWORD should be reads as 0: no connection.
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0x10);
  ASSERT_TRUE(eventually([&] { return journal.count("QelIms_Init") == 1; }, 10000));
  registered();
  journal.take();
  RegistrySetString(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, u"16");
  ASSERT_TRUE(eventually([&] { return journal.count("QelIms_DeInit") == 1; }, 10000));

  // The zone: leaving logs off with reason 4; entering starts IMS once Wi-Fi is there.
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0x10);
  ASSERT_TRUE(eventually([&] { return journal.count("QelIms_Init") == 1; }, 10000));
  registered();
  journal.take();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueZoneState, 0);
  ASSERT_TRUE(eventually([&] { return journal.count("QelIms_DeInit") == 1; }, 10000));
  ASSERT_TRUE(eventually([&] { return machine_dword(kVoipStateKey, kValueFailureReason) == 4; }, 5000));
  journal.take();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueZoneState, 0xFFFFFFFF);
  ASSERT_TRUE(eventually([&] { return journal.count("QelIms_Init") == 1; }, 10000));
  EXPECT_EQ(machine_dword(kVoipStateKey, kValueFailureReason), 4u) << "only the reason 1 is cleared";
}

TEST_F(Watches, RoamingSetsTheWeakSignalFlag) {
  RegisterDialerWatches();
  EXPECT_FALSE(WeakSignal());
  const struct {
    DWORD value;
    bool weak;
  } cases[] = {{1, true}, {0, false}, {1, true}, {2, false}, {0xFFFFFFFF, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Written as the driver writes it, under its own spelling of the key.
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"Comm\\Ravenmx1\\Parms", kValueRoamTry, c.value);
    EXPECT_TRUE(eventually([&] { return WeakSignal() == c.weak; }, 5000));
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Comm\\Ravenmx1\\Parms");
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\Ravenmx1\\Parms", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, kValueRoamTry);
    RegCloseKey(key);
  }
  EXPECT_TRUE(eventually([&] { return !WeakSignal(); }, 5000)) << "a value that goes reads as 0";
}

// Closing the watches (the window's destruction) while the Wi-Fi handler waits after a
// connection: the close returns at once, and the handler never starts IMS afterwards.
TEST_F(Watches, CloseCutsAWaitingHandlerShort) {
  RegisterDialerWatches();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0x10);
  ASSERT_TRUE(eventually([] { return in_order(debug_log_lines(), {"noti broker: WIFI Connected"}); }, 5000));
  // The device clock stands: a close that waited for the handler's settling wait to run out
  // would never return.
  cehost::clock_set_rate(1e-6);
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    CloseDialerWatches();
    closed = true;
  });
  const bool cutShort = eventually([&] { return closed.load(); }, 20000);
  cehost::clock_set_rate(1);
  if (!cutShort) cehost::clock_advance(kWifiSettleMs);
  closing.join();
  EXPECT_TRUE(cutShort) << "the close waited out the handler's wait";
  // Nothing of the handler runs after the close (it has ended with it), and changes after the
  // close reach nobody: judged once the process's registry callbacks have caught up.
  DestroyDialerObjects();
  EXPECT_EQ(journal.count("QelIms_Init"), 0u);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPhoneStateKey, kValuePhoneStatus, 0x20000000);
  ASSERT_TRUE(imstest::registry_callbacks_caught_up());
  EXPECT_EQ(journal.lines(), std::vector<std::string>{});
}

TEST_F(Watches, HangupOfACellularOrVideoCall) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.lpszClassName = u"WatchTestDialer";
  RegisterClassW(&windowClass);
  App().window = CreateWindowExW(0, u"WatchTestDialer", u"", 0, 0, 0, 320, 240, 0, 0, 0, nullptr);
  ASSERT_NE(App().window, 0u);
  const struct {
    const char* name;
    DWORD status;
    DWORD videoMode;
    bool library;
    int result;
    bool hungUp;    // OrtelHangup 1 journaled
    bool endKey;    // the platform's End key pressed
    bool waits;     // 3000 ms for the video call
  } cases[] = {
      {"no call", 0, 0, true, 0, false, false, false},
      {"in a call", 0x20000000, 0, true, 1, true, false, false},
      {"ringing", 0x10000, 0, true, 1, true, false, false},
      {"dialling", 0x20000, 0, true, 1, true, false, false},
      {"all bits", 0xFFFFFFFF, 0, true, 1, true, false, false},
      {"other bits only", 0xDFFCFFFF, 0, true, 0, false, false, false},
      {"video mode", 0, 1, true, 1, true, false, true},
      {"video mode 2", 0, 2, true, 0, false, false, false},
      {"no telephony library", 0x20000000, 0, false, 0, false, true, false},
      {"no telephony library, video", 0, 1, false, 0, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string library = c.library ? std::string(IMS_BIN_DIR) + "/../lib/libortellib.so" : "/nonexistent/libortellib.so";
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\ortellib.dll", library));
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPhoneStateKey, kValuePhoneStatus, c.status);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVideoKeyValueKey, kValueVideoMode, c.videoMode);
    App().madeTopmost = false;
    int64_t mark = 0;
    std::vector<cehost::device::JournalLine> lines;
    cehost::device::journal_after(0, 100000, &lines);
    if (!lines.empty()) mark = lines.back().seq;
    const size_t keysBefore = input_journal().size();
    const DWORD start = GetTickCount();
    EXPECT_EQ(HangupWcdmaCall(), c.result);
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(cehost::device::journal_contains("OrtelHangup 1", mark), c.hungUp);
    const std::string keys = input_journal().substr(keysBefore);
    EXPECT_EQ(keys.find("0x73 down silent") != std::string::npos, c.endKey) << keys;
    EXPECT_EQ(keys.find("0x73 up silent") != std::string::npos, c.endKey) << keys;
    EXPECT_EQ(App().madeTopmost.load(), c.hungUp || c.endKey);
    if (c.waits) {
      EXPECT_GE(took, 3000u);
    }
  }
}

TEST_F(Watches, IndicatorNotification) {
  App().window = 0x1234;
  const struct {
    int level;
    int64_t icon;
  } cases[] = {{0, 171}, {1, 172}, {2, 173}, {3, 174}, {4, 175}, {-5, 171}, {99, 175}, {3, 174}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ShowIndicator(c.level);
    EXPECT_TRUE(IndicatorShown());
    const Notification n = indicator();
    ASSERT_TRUE(n.present);
    EXPECT_EQ(n.iconId, c.icon);
    EXPECT_EQ(n.priority, 0x1B2);
    EXPECT_EQ(n.duration, 0xFFFFFFFF);
    EXPECT_EQ(n.flags, 8);
    EXPECT_EQ(n.sink, 0x1234u);
    EXPECT_EQ(n.title, "OEM Notification III");
    EXPECT_EQ(n.html,
              "<BODY><p>This is OEM Notification III which actually just uses the Notification slot on PPC</p></BODY>");
  }
  // Removed by someone else: the next show adds it again.
  SHNotificationRemove(&kVoipIndicatorClsid, kIndicatorId);
  ShowIndicator(2);
  EXPECT_EQ(indicator().iconId, 173);
  HideIndicator(false);
  EXPECT_FALSE(indicator().present);
  EXPECT_FALSE(IndicatorShown());
  App().window = 0;
}

// How bright a screen pixel (0x00RRGGBB) looks, 0 to 255.
int brightness(uint32_t pixel) {
  return (299 * (int)((pixel >> 16) & 0xFF) + 587 * (int)((pixel >> 8) & 0xFF) + 114 * (int)(pixel & 0xFF)) / 1000;
}

// The indicator's icon as the top strip shows it: at every level it stands out from the strip
// around it, and each bar that lights up from one level to the next looks unlike itself unlit.
TEST_F(Watches, IndicatorIconSeenOnTheStrip) {
  constexpr int kSeen = 64;  // a difference in brightness a person sees at a glance
  App().window = 0x1234;
  std::vector<uint32_t> shown[kSignalLevels];  // the icon's area of the screen at each level
  uint32_t strip = 0;
  for (int level = 0; level < kSignalLevels; ++level) {
    SCOPED_TRACE(level);
    ShowIndicator(level);
    cehost::screen::Screen screen;
    ASSERT_TRUE(cehost::screen::compose(&screen));
    const cehost::screen::Item* icon = nullptr;
    for (const auto& item : screen.items)
      if (item.kind == cehost::screen::ItemKind::Icon && item.id == IDI_SIGNAL_0 + level) icon = &item;
    ASSERT_NE(icon, nullptr);
    const RECT r = icon->rect;
    ASSERT_EQ(r.right - r.left, 20);
    ASSERT_EQ(r.bottom - r.top, 20);
    strip = screen.pixels[(size_t)r.top * CEHOST_SCREEN_WIDTH + (size_t)r.left - 2];  // just left of it
    int seen = 0;
    for (LONG y = r.top; y < r.bottom; y++)
      for (LONG x = r.left; x < r.right; x++) {
        const uint32_t pixel = screen.pixels[(size_t)y * CEHOST_SCREEN_WIDTH + (size_t)x];
        shown[level].push_back(pixel);
        seen += std::abs(brightness(pixel) - brightness(strip)) >= kSeen;
      }
    EXPECT_GE(seen, 20) << "the icon hardly shows on the strip";
  }
  for (int level = 0; level + 1 < kSignalLevels; ++level) {
    SCOPED_TRACE(level + 1);
    // The pixels that change when one more bar lights: lit against unlit, lit against the strip.
    long changed = 0, litUnlit = 0, litStrip = 0;
    for (size_t i = 0; i < shown[level].size(); i++) {
      if (shown[level][i] == shown[level + 1][i]) continue;
      changed++;
      litUnlit += std::abs(brightness(shown[level + 1][i]) - brightness(shown[level][i]));
      litStrip += std::abs(brightness(shown[level + 1][i]) - brightness(strip));
    }
    ASSERT_GE(changed, 10) << "the bars look the same";
    EXPECT_GE(litUnlit / changed, kSeen) << "a lit bar looks like an unlit one";
    EXPECT_GE(litStrip / changed, kSeen) << "a lit bar looks like the strip";
  }
  HideIndicator(true);
  App().window = 0;
}

TEST(SignalLevels, ByStrength) {
  const struct {
    int32_t dbm;
    int level;
  } cases[] = {{-200, 0}, {-91, 0}, {-90, 1}, {-82, 1}, {-81, 2}, {-72, 2}, {-71, 3},
               {-68, 3},  {-67, 4}, {0, 4},   {50, 4},  {INT32_MIN, 0}, {INT32_MAX, 4}};
  for (const auto& c : cases) EXPECT_EQ(SignalLevel(c.dbm), c.level) << c.dbm;
}

TEST(SignalLevels, IndicatorPacing) {
  IndicatorPacer pacer;
  EXPECT_TRUE(pacer.Due(3)) << "the first pass shows";
  for (int pass = 1; pass < kIndicatorPasses; ++pass) EXPECT_FALSE(pacer.Due(3)) << pass;
  EXPECT_TRUE(pacer.Due(3)) << "every 20th pass shows again";
  EXPECT_FALSE(pacer.Due(3));
  EXPECT_TRUE(pacer.Due(2)) << "a new level shows at once";
  EXPECT_FALSE(pacer.Due(2));
  pacer.Forget();
  EXPECT_TRUE(pacer.Due(2)) << "after a pass unregistered it shows at once";
}

// The query hands "UIO1:" its whole record: the adapter's strength comes back as set.
TEST(SignalMeter, ReadsTheAdapterThroughUio) {
  ASSERT_TRUE(cehost::wlan::clear_state());  // earlier tests of the process set a strength
  WlanSignalMeter meter;
  int32_t dbm = 7;
  EXPECT_FALSE(meter.Query(&dbm)) << "not open";
  ASSERT_TRUE(meter.Open());
  EXPECT_FALSE(meter.Query(&dbm)) << "the adapter has given no strength yet";
  for (int32_t set : {-67, -68, -91, -200, 50, 0}) {
    ASSERT_TRUE(cehost::wlan::set_rssi(set));
    ASSERT_TRUE(meter.Query(&dbm)) << set;
    EXPECT_EQ(dbm, set);
  }
  meter.Close();
  EXPECT_FALSE(meter.Query(&dbm));
}

// The animation thread shows the level while registered, follows a change, hides it when
// not registered, and plays the weak-signal tone while talking on a weak signal.
TEST_F(Watches, AnimationThreadIndicatorAndWeakTone) {
  RegisterDialerWatches();
  App().window = 0x4321;
  ASSERT_TRUE(cehost::wlan::set_rssi(-91));
  ASSERT_TRUE(App().animation.Start(0, App().view.get(), App().adapter.get(), App().ims));
  // A pass reads the signal before it decides on the indicator: once a later pass has read a
  // strength set after the first pass's, the first has decided.
  ASSERT_TRUE(eventually([] { return App().animation.SignalDbm() == -91; }, 10000));
  ASSERT_TRUE(a_later_pass_read(-92));
  EXPECT_FALSE(indicator().present) << "not registered: no indicator";
  ASSERT_TRUE(a_later_pass_read(-91));
  registered();
  EXPECT_TRUE(eventually([] { return indicator().iconId == 171; }, 5000));
  ASSERT_TRUE(cehost::wlan::set_rssi(-68));
  EXPECT_TRUE(eventually([] { return indicator().iconId == 174; }, 5000));
  ASSERT_TRUE(cehost::wlan::set_rssi(-67));
  EXPECT_TRUE(eventually([] { return indicator().iconId == 175; }, 5000));
  // Values far out of range are bounded to the ends.
  ASSERT_TRUE(cehost::wlan::set_rssi(-200));
  EXPECT_TRUE(eventually([] { return indicator().iconId == 171; }, 5000));
  ASSERT_TRUE(cehost::wlan::set_rssi(50));
  EXPECT_TRUE(eventually([] { return indicator().iconId == 175; }, 5000));
  EXPECT_EQ(App().animation.SignalDbm(), 50);

  // Talking on a weak signal: the tone, 1 s at a time, and the talking screen's mark.
  to_talking();
  EXPECT_EQ(tone_count("play \\windows\\WIFIWeakSignal.wav"), 0u);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kWlanParmsKey, kValueRoamTry, 1);
  EXPECT_TRUE(eventually([] { return tone_count("play \\windows\\WIFIWeakSignal.wav") >= 2; }, 10000));
  EXPECT_TRUE(eventually([] { return tone_count("stop") >= 2; }, 5000));
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kWlanParmsKey, kValueRoamTry, 0);
  ASSERT_TRUE(imstest::registry_callbacks_caught_up());
  // The pass that reads this strength starts after the roaming's end; the one after it has
  // passed its tone.
  ASSERT_TRUE(a_later_pass_read(49));
  const size_t plays = tone_count("play \\windows\\WIFIWeakSignal.wav");
  ASSERT_TRUE(a_later_pass_read(48));
  ASSERT_TRUE(a_later_pass_read(50));
  EXPECT_EQ(tone_count("play \\windows\\WIFIWeakSignal.wav"), plays) << "the tone stops with the roaming";

  // Not registered any more: the indicator goes.
  stack_event(6);
  EXPECT_TRUE(eventually([] { return !indicator().present; }, 5000));
  App().animation.Stop();
}

// With the driver loaded in a process of its own and a link at -67 dBm, the signal the dialer
// reads through "UIO1:" is the driver's, not the stored one, and the indicator shows level 4.
TEST_F(Watches, IndicatorShowsTheLoadedDriversSignal) {
  ASSERT_TRUE(cehost::wlan::set_rssi(-91));  // what "UIO1:" answers without a driver
  imstest::WlanLink link;
  ASSERT_NO_FATAL_FAILURE(link.connect(-67));
  WlanSignalMeter meter;
  ASSERT_TRUE(meter.Open());
  // The driver's strength is an average over the frames it receives: a few echo replies bring
  // it from its start to the access point's.
  int32_t dbm = 0;
  for (int i = 0; i < 10 && !(meter.Query(&dbm) && dbm == -67); ++i) link.ping(1);
  EXPECT_EQ(dbm, -67);

  App().window = 0x4321;
  ASSERT_TRUE(App().animation.Start(0, App().view.get(), App().adapter.get(), App().ims));
  registered();
  EXPECT_TRUE(eventually([] { return indicator().iconId == 175; }, 5000)) << indicator().iconId;
  EXPECT_EQ(App().animation.SignalDbm(), -67);
  App().animation.Stop();
}

}  // namespace
