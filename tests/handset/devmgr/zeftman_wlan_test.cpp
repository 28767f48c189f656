// The WLAN idle policy of ZeftMan as a process: with LCDWLANOFF 8 at start the radio goes off
// once the backlight is off and the counters of Ravenmx1 stay still for WLANTIMEOUT, and comes
// back with the backlight. The device clock runs fast: a check every 20 s of device time.
#include <gtest/gtest.h>

#include "zeftman_process_fixture.h"

namespace {

using namespace zefttest;

const char16_t kWlanPower[] = u"Software\\Tarvell\\WlanPower";
const char16_t kRaven[] = u"Comm\\Ravenmx1";
const char16_t kBattery[] = u"\\Drivers\\BuiltIn\\Battery";
constexpr double kRate = 5;

class WlanPolicy : public ZeftManProcess {
 protected:
  // Starts ZeftMan with LCDWLANOFF `policy` and waits for its start-up switch-off.
  void start_with_policy(DWORD policy) {
    set(HKCU, kWlanPower, u"LCDWLANOFF", policy);
    set(HKLM, kBattery, u"BKLState", 1);
    const int64_t mark = imstest::journal_mark();
    start_zeftman();
    // Its last step writes Wifi, then it says which policy it runs.
    std::string seen;
    ASSERT_TRUE(zeftman_->wait_for_output(policy == 8 ? "ZeftMan: WLAN policy on" : "ZeftMan: WLAN policy off", 30000, &seen))
        << seen;
    EXPECT_FALSE(journal_lines(mark, "ChangeRadioState Ravenmx1 0 save").empty());
    EXPECT_EQ(dword(HKLM, kHardware, u"Wifi"), 1u);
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
  // The idle checks ZeftMan made so far (its debug lines).
  size_t checks() { return count_of(zeftman_->read_available(), "WLAN idle check"); }
  // Radio on, backlight off; the checks made before. With the backlight on, the radio is
  // switched on as a user would; with it off (the radio as the policy left it), the backlight
  // comes on and ZeftMan switches the radio on: that switch is waited for, so that it cannot
  // come after the idle check that follows.
  size_t radio_on_then_backlight_off() {
    if (dword(HKLM, kBattery, u"BKLState") == 0) {
      set(HKLM, kHardware, u"Wifi", 1);
      set(HKLM, kRaven, u"BklWLAN", 1);
      sim({"backlight", "on"});
      EXPECT_TRUE(imstest::eventually([&] { return dword(HKLM, kRaven, u"BklWLAN") == 0 && radio_on(); }, 30000))
          << "the backlight brings the radio back";
    } else {
      set(HKLM, kHardware, u"Wifi", 3);
      set(HKLM, kRaven, u"BklWLAN", 0);
    }
    const size_t before = checks();
    sim({"backlight", "off"});
    return before;
  }
  // The check (counted from 1 after `before`) at which the policy switched the radio off; 0
  // when it did not within `limit` checks.
  size_t radio_off_at(size_t before, size_t limit) {
    if (!imstest::eventually([&] { return dword(HKLM, kRaven, u"BklWLAN") == 1 || checks() > before + limit; }, 120000))
      return 0;
    if (dword(HKLM, kRaven, u"BklWLAN") != 1) return 0;
    EXPECT_TRUE(imstest::eventually([&] { return !radio_on(); }, kHangMs));
    return checks() - before;
  }
};

TEST_F(WlanPolicy, TheRadioGoesOffAtTheFourthQuietCheckAndComesBackWithTheBacklight) {
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 60);
  set(HKCU, kWlanPower, u"WLANPKTS", 30);
  start_with_policy(8);
  packets(1200, 3400);
  const size_t before = radio_on_then_backlight_off();
  // Checks at 0 (traffic: it compares with 0), 20, 40 and 60 s.
  EXPECT_EQ(radio_off_at(before, 6), 4u);
  const int64_t mark = imstest::journal_mark();
  sim({"backlight", "on"});
  EXPECT_TRUE(imstest::eventually([&] { return dword(HKLM, kRaven, u"BklWLAN") == 0 && radio_on(); }, kHangMs));
  EXPECT_EQ(journal_lines(mark, "ChangeRadioState").size(), 1u);
}

TEST_F(WlanPolicy, TimeoutZeroTrafficAndTheBacklightDecide) {
  set(HKCU, kWlanPower, u"WLANPKTS", 30);
  start_with_policy(8);
  packets(1200, 3400);

  // WLANTIMEOUT 0: off at the first check.
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 0);
  size_t before = radio_on_then_backlight_off();
  EXPECT_EQ(radio_off_at(before, 3), 1u);

  // Traffic above WLANPKTS between the second and third checks starts the time again.
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 60);
  before = radio_on_then_backlight_off();
  ASSERT_TRUE(imstest::eventually([&] { return checks() >= before + 2; }, 30000));
  packets(1200, 3431);  // 31 more
  EXPECT_EQ(radio_off_at(before, 8), 6u);

  // Traffic at the threshold counts as quiet.
  before = radio_on_then_backlight_off();
  ASSERT_TRUE(imstest::eventually([&] { return checks() >= before + 2; }, 30000));
  packets(1200, 3461);  // 30 more
  EXPECT_EQ(radio_off_at(before, 6), 4u);

  // The backlight back before the time is up: the thread ends, nothing switched.
  before = radio_on_then_backlight_off();
  const int64_t mark = imstest::journal_mark();
  ASSERT_TRUE(imstest::eventually([&] { return checks() >= before + 2; }, 30000));
  sim({"backlight", "on"});
  const uint64_t back = cehost::clock_ms();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - back > 80000; }, 200000));
  EXPECT_LE(checks(), before + 3) << "the checks end with the backlight";
  EXPECT_TRUE(radio_on());
  EXPECT_EQ(dword(HKLM, kRaven, u"BklWLAN"), 0u);
  EXPECT_TRUE(journal_lines(mark, "ChangeRadioState").empty()) << "backlight on while BklWLAN is 0";
}

TEST_F(WlanPolicy, WithoutThePolicyOnlyTheStartUpSwitchOffHappens) {
  set(HKCU, kWlanPower, u"WLANTIMEOUT", 0);
  start_with_policy(0);
  const int64_t mark = imstest::journal_mark();
  radio_on_then_backlight_off();
  const uint64_t off = cehost::clock_ms();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - off > 60000; }, 200000));
  EXPECT_EQ(checks(), 0u);
  EXPECT_TRUE(radio_on());
  EXPECT_EQ(dword(HKLM, kRaven, u"BklWLAN"), 0u);
  EXPECT_TRUE(journal_lines(mark, "ChangeRadioState").empty());
}

}  // namespace
