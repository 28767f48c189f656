// Answering a ringing call on a Bluetooth hands-free link after the headset profile's delay:
// the delay as the profile file gives it, and answer threads that never outlive their call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "devmgr.h"
#include "device_helpers.h"
#include "fresh_device.h"
#include "hang_bound.h"
#include "held_clock.h"
#include "proc_counts.h"
#include "zeftman_test_support.h"

namespace {

using namespace zefttest;
using namespace zeftman;
using imstest::kHangMs;

constexpr DWORD kRinging = 0x10000;
constexpr double kClockRate = 10;  // device milliseconds per real millisecond


class AutoAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imstest::clear_registry());
    ASSERT_TRUE(cehost::attach_linked_libraries());
    ASSERT_TRUE(devmgr_start());
    cehost::clock_set_rate(kClockRate);
    set(HKEY_LOCAL_MACHINE, kHardwareKey, u"Bluetooth", 0x10);
    set(HKEY_CURRENT_USER, kProfilesKey, u"ActiveProfile", u"Normal");
  }
  void TearDown() override {
    stop_device_manager();
    cehost::clock_set_rate(1);
    cehost::detach_linked_libraries();
  }
  static void status(DWORD value) {
    set(HKEY_LOCAL_MACHINE, kPhoneKey, u"Status", value);
    OnHeadsetAutoAnswer(0, kRinging, reinterpret_cast<PBYTE>(&value), sizeof value);
  }
  static const std::vector<std::string>& talk() {
    static const std::vector<std::string> keys = {"0x72 down silent", "0x72 up silent"};
    return keys;
  }
};

TEST_F(AutoAnswer, DelayIsOneToTenDecimalDigitsOfTheProfileFile) {
  const struct {
    const char* what;
    const char* content;  // null: no file
    long delay;
  } cases[] = {
      {"3", "3", 3},
      {"0", "0", 0},
      {"10", "10", 10},
      {"11", "11", 11},
      {"ten digits", "0000000004", 4},
      {"eleven digits", "00000000004", -1},
      {"above 32 bits", "9999999999", 11},
      {"negative", "-1", -1},
      {"trailing letter", "3a", -1},
      {"blank before", " 3", -1},
      {"empty", "", -1},
      {"no file", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content)
      write_profile(profile_with_delay(c.content));
    else
      remove_profile();
    const long delay = read_answer_delay();
    // Anything from 11 up never answers: only that it is 11 or more counts.
    EXPECT_EQ(delay > 10 ? 11 : delay, c.delay);
  }
  const struct {
    const char* what;
    const char* content;
  } bad[] = {
      {"one attribute", "<p><s><h><a delay=\"3\"/></h></s></p>"},
      {"too shallow", "<p><s><h name=\"a\" delay=\"3\"/></s></p>"},
      {"not a document", "<p><s><h><a name=\"a\" delay=\"3\"/></h></s>"},
      {"an entity", "<!DOCTYPE p [<!ENTITY d \"3\">]><p><s><h><a name=\"a\" delay=\"&d;\"/></h></s></p>"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    write_profile(c.content);
    EXPECT_EQ(read_answer_delay(), -1);
  }
}

TEST_F(AutoAnswer, TalkIsPressedSilentlyAfterTheDelayOnlyOnAHandsFreeLinkWhileItRings) {
  const struct {
    const char* what;
    const char* delay;  // null: no file
    DWORD bluetooth;
    const char16_t* profile;
    bool endsFirst;
    bool answered;
  } cases[] = {
      {"answered", "3", 0x10, u"Normal", false, true},
      {"ringing ended first", "3", 0x10, u"Normal", true, false},
      {"headset profile", "3", 0x10, u"Headset", false, false},
      {"no hands-free link", "3", 0x20, u"Normal", false, false},
      {"delay 11", "11", 0x10, u"Normal", false, false},
      {"no file", nullptr, 0x10, u"Normal", false, false},
  };
  const int base = imstest::settled_thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.delay)
      write_profile(profile_with_delay(c.delay));
    else
      remove_profile();
    set(HKEY_LOCAL_MACHINE, kHardwareKey, u"Bluetooth", c.bluetooth);
    set(HKEY_CURRENT_USER, kProfilesKey, u"ActiveProfile", c.profile);
    const size_t mark = input_mark();
    const uint64_t start = cehost::clock_ms();
    // A ringing not to be answered runs on a clock that stands still: a thread waiting to
    // answer it would stay, and is counted.
    if (!c.answered) cehost::clock_set_rate(1e-6);
    status(kRinging);
    if (!c.answered) {
      EXPECT_EQ(imstest::settled_thread_count(), base + (c.endsFirst ? 1 : 0));
    }
    if (c.endsFirst) {
      status(0);
      EXPECT_EQ(imstest::settled_thread_count(), base);  // the waiting thread was ended and joined
    }
    if (c.answered) {
      ASSERT_TRUE(imstest::eventually([&] { return keys_since(mark) == talk(); }, kHangMs));
      EXPECT_GE(cehost::clock_ms() - start, 3000u);
    } else {
      EXPECT_TRUE(keys_since(mark).empty());  // no thread is left that could press
      cehost::clock_set_rate(kClockRate);
    }
    status(0);
    EXPECT_EQ(imstest::settled_thread_count(), base);
  }
}

TEST_F(AutoAnswer, ALaterRingingIsNeverAnsweredOnTheEarlierCallsClock) {
  const int base = imstest::settled_thread_count();
  write_profile(profile_with_delay("3"));
  const size_t mark = input_mark();
  const uint64_t start = cehost::clock_ms();
  status(kRinging);
  write_profile(profile_with_delay("8"));
  status(kRinging);  // a second ringing: the first thread is ended and joined
  EXPECT_EQ(imstest::settled_thread_count(), base + 1);
  // Pressed on the earlier call's clock, the keys would come 3000 ms after the start.
  ASSERT_TRUE(imstest::eventually([&] { return keys_since(mark) == talk(); }, kHangMs));
  EXPECT_GE(cehost::clock_ms() - start, 8000u);
  EXPECT_EQ(imstest::settled_thread_count(), base);  // it has ended; the next change joins it
  status(0);
  EXPECT_EQ(imstest::settled_thread_count(), base);
}

TEST_F(AutoAnswer, StopEndsAWaitingAnswerAtOnce) {
  write_profile(profile_with_delay("10"));
  status(kRinging);  // once, so that what the first use keeps open is counted in the base
  status(0);
  const int base = imstest::settled_thread_count();
  const uint32_t handles = cehost::handles_held();
  status(kRinging);
  EXPECT_EQ(imstest::settled_thread_count(), base + 1);
  // With the device clock held still, the answer's 10 s wait cannot run out: only the stop
  // can end it.
  bool ended = false;
  imstest::on_held_clock(
      [] {
        stop_device_manager();
        return true;
      },
      &ended);
  EXPECT_TRUE(ended) << "the stop waited for the answer's time";
  EXPECT_EQ(imstest::settled_thread_count(), base);
  ASSERT_TRUE(devmgr_start());  // for the tear-down
  EXPECT_EQ(cehost::handles_held(), handles);  // the thread joined, its handle and event closed
}

}  // namespace
