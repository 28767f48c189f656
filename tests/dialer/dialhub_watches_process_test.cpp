// Dialhub in its own process: the contacts failing at start (its box, and the program ends
// before its window exists), and the window's destruction while a watch handler waits after
// a Wi-Fi connection. No SIP stack answers here (there is no account); the handset's own
// address is 127.0.178.2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "contacts_failures.h"
#include "dialer_handset.h"
#include "hang_bound.h"
#include "test_support.h"
#include "voip_registry.h"

namespace {

using e2e::DialerHandset;

constexpr const WCHAR* kVoipState = kVoipStateKey;


bool logged(const DialerHandset& handset, const std::string& line) {
  for (const std::string& l : handset.debug_log())
    if (l == line) return true;
  return false;
}

class DialhubWatches : public ::testing::Test {
 protected:
  void prepare() {
    DialerHandset::Setup setup;
    setup.wifi = false;
    setup.audio = false;
    std::string error;
    ASSERT_TRUE(handset.prepare(setup, &error)) << error;
  }
  void TearDown() override {
    if (handset.running()) {
      EXPECT_EQ(handset.stop(), 0) << handset.output();
    }
    EXPECT_EQ(handset.problems(), "") << handset.output();
  }

  DialerHandset handset{"127.0.178.2"};
};

TEST_F(DialhubWatches, ContactsFailureEndsTheProgramBeforeItsWindow) {
  prepare();
  ASSERT_TRUE(cehost::device::set_setting("messagebox.auto", "on"));
  for (const dialertest::ContactsFailure& c : dialertest::kContactsFailures) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(cehost::device::set_setting("contacts.fail", c.step));
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipState, u"Handle", 0);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipState, u"apCount", 0);
    EXPECT_EQ(imstest::run_program(imstest::bin_path("Dialhub"), {}), 0);
    const std::string box = dialertest::last_message_box();
    EXPECT_NE(box.find("caption Warning\ntext " + std::string(c.text) + "\n"), std::string::npos) << box;
    EXPECT_EQ(handset.machine_dword(kVoipState, u"Handle"), 0u) << "no window was published";
    EXPECT_EQ(handset.machine_dword(kVoipState, u"apCount"), 0u);
    EXPECT_EQ(FindWindowW(u"VoipDialer", nullptr), 0u);
  }
  // With the contacts back, the dialer starts.
  ASSERT_TRUE(cehost::device::set_setting("contacts.fail", "none"));
  std::string error;
  ASSERT_TRUE(handset.start(&error)) << error;
  EXPECT_EQ(handset.machine_dword(kVoipState, u"apCount"), 1u);
}

// The Wi-Fi handler waits 2 s after a connection before it starts IMS; the window's
// destruction closes the watches first, which cuts that wait short, so the dialer ends
// quickly and nothing of the handler runs over objects already gone.
TEST_F(DialhubWatches, DestructionDuringAWatchWait) {
  prepare();
  std::string error;
  ASSERT_TRUE(handset.start(&error)) << error;
  // The start has returned once the watches are set: the connection made now is heard. The
  // device clock stands still from before it, so the handler's wait lasts until the stop
  // however slow the machine.
  const double rate = cehost::clock_rate();
  cehost::clock_set_rate(1e-9);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 0);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 0x10);
  const bool seen = handset.wait_log("noti broker: WIFI Connected", imstest::kHangMs);
  if (seen) {
    EXPECT_EQ(handset.stop(), 0) << handset.output();
  }
  cehost::clock_set_rate(rate);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(logged(handset, "ui calls ims init")) << "the handler stopped at its wait";
}

}  // namespace
