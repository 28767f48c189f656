// The WLAN idle policy of ZeftMan as a process: with LCDWLANOFF 8 at start the radio goes off
// once the backlight is off and the counters of Ravenmx1 stay still for WLANTIMEOUT, and comes
// back with the backlight. The device clock runs fast: a check every 20 s of device time.
#include <gtest/gtest.h>

#include "zeftman_process_fixture.h"

namespace {

using namespace zefttest;

const char16_t kWlanPower[] = u"Software\\Tarvell\\WlanPower";
const char16_t kRaven[] = u"Comm\\Ravenmx1";
constexpr double kRate = 10;

class WlanPolicy : public ZeftManProcess {
 protected:
  // Starts ZeftMan with LCDWLANOFF `policy` and waits for its start-up switch-off.
  void start_with_policy(DWORD policy) {
    set(HKCU, kWlanPower, u"LCDWLANOFF", policy);
    set(HKLM, u"\\Drivers\\BuiltIn\\Battery", u"BKLState", 1);
    const int64_t mark = imstest::journal_mark();
    start_zeftman();
    ASSERT_TRUE(imstest::eventually([&] { return !journal_lines(mark, "ChangeRadioState Ravenmx1 0 save").empty(); }, 30000));
    ASSERT_TRUE(imstest::eventually([&] { return dword(HKLM, kHardware, u"Wifi") == 1; }, 10000));
    cehost::clock_set_rate(kRate);
  }
  void TearDown() override {
    cehost::clock_set_rate(1);
    ZeftManProcess::TearDown();
  }
  static void sim(const std::vector<std::string>& args) {
    ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-sim"), args), 0);
  }
  static void packets(DWORD sent, DWORD received) {
    shell({"wlan", "packets", std::to_string(sent), std::to_string(received)});
  }
  static bool radio_on() { return (dword(HKLM, kHardware, u"Wifi") & 0x2) != 0; }
  // Radio on (as a user would switch it), backlight off; the device time it went off.
  uint64_t radio_on_then_backlight_off() {
    set(HKLM, kHardware, u"Wifi", 3);
    set(HKLM, kRaven, u"BklWLAN", 0);
    sim({"backlight", "on"});
    Sleep(200);
    const uint64_t off = cehost::clock_ms();
    sim({"backlight", "off"});
    return off;
  }
  // Device ms from `since` until the policy switched the radio off (0: not within `limitMs`).
  uint64_t radio_off_after(uint64_t since, uint64_t limitMs) {
    if (!imstest::eventually([&] { return dword(HKLM, kRaven, u"BklWLAN") == 1 || cehost::clock_ms() - since > limitMs; }, 60000))
      return 0;
    if (dword(HKLM, kRaven, u"BklWLAN") != 1) return 0;
    const uint64_t at = cehost::clock_ms() - since;
    EXPECT_TRUE(imstest::eventually([&] { return !radio_on(); }, 10000));
    return at;
  }
};

TEST_F(WlanPolicy, TheRadioGoesOffAtTheFourthQuietCheckAndComesBackWithTheBacklight) {
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 60);
  set(HKCU, kWlanPower, u"WLANPKTS", 30);
  start_with_policy(8);
  packets(1200, 3400);
  const uint64_t off = radio_on_then_backlight_off();
  // Checks at 0 (traffic: it compares with 0), 20, 40 and 60 s.
  const uint64_t at = radio_off_after(off, 120000);
  EXPECT_GE(at, 60000u);
  EXPECT_LE(at, 78000u);
  const int64_t mark = imstest::journal_mark();
  sim({"backlight", "on"});
  EXPECT_TRUE(imstest::eventually([&] { return dword(HKLM, kRaven, u"BklWLAN") == 0 && radio_on(); }, 10000));
  EXPECT_EQ(journal_lines(mark, "ChangeRadioState").size(), 1u);
}

TEST_F(WlanPolicy, TimeoutZeroTrafficAndTheBacklightDecide) {
  set(HKCU, kWlanPower, u"WLANPKTS", 30);
  start_with_policy(8);
  packets(1200, 3400);

  // WLANTIMEOUT 0: off at the first check.
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 0);
  uint64_t off = radio_on_then_backlight_off();
  EXPECT_LT(radio_off_after(off, 60000), 15000u);

  // Traffic above WLANPKTS between the second and third checks starts the time again.
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 60);
  off = radio_on_then_backlight_off();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - off > 30000; }, 30000));
  packets(1200, 3431);  // 31 more
  EXPECT_GE(radio_off_after(off, 150000), 100000u);

  // Traffic at the threshold counts as quiet.
  off = radio_on_then_backlight_off();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - off > 30000; }, 30000));
  packets(1200, 3461);  // 30 more
  const uint64_t at = radio_off_after(off, 150000);
  EXPECT_GE(at, 60000u);
  EXPECT_LE(at, 78000u);

  // The backlight back before the time is up: the thread ends, nothing switched.
  int64_t mark = imstest::journal_mark();
  off = radio_on_then_backlight_off();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - off > 25000; }, 30000));
  sim({"backlight", "on"});
  const uint64_t back = cehost::clock_ms();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - back > 80000; }, 30000));
  EXPECT_TRUE(radio_on());
  EXPECT_EQ(dword(HKLM, kRaven, u"BklWLAN"), 0u);
  EXPECT_TRUE(journal_lines(mark, "ChangeRadioState").empty()) << "backlight on while BklWLAN is 0";
}

TEST_F(WlanPolicy, WithoutThePolicyOnlyTheStartUpSwitchOffHappens) {
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 0);
  start_with_policy(0);
  const int64_t mark = imstest::journal_mark();
  const uint64_t off = radio_on_then_backlight_off();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - off > 60000; }, 30000));
  EXPECT_TRUE(radio_on());
  EXPECT_EQ(dword(HKLM, kRaven, u"BklWLAN"), 0u);
  EXPECT_TRUE(journal_lines(mark, "ChangeRadioState").empty());
}

}  // namespace
