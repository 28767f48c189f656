// The device manager's traffic check through "UIO1:" (the packet counters of Ravenmx1): with
// the WLAN driver loaded in a process of its own the counters are the driver's and rise with
// the traffic it carries; with no driver loaded the stored values answer.
#include <gtest/gtest.h>

#include "cehost/wlan.h"
#include "devmgr.h"
#include "wlan_link.h"

namespace {

TEST(WlanTraffic, CountersComeFromTheLoadedDriverAndRiseWithTraffic) {
  ASSERT_TRUE(cehost::wlan::set_packets(1200, 3400));
  ULONGLONG packets = 0;
  ASSERT_TRUE(zeftman::wlan_packets(&packets));
  EXPECT_EQ(packets, 4600u) << "no driver: the stored counters";

  imstest::WlanLink link;
  ASSERT_NO_FATAL_FAILURE(link.connect(-60));
  ULONGLONG before = 0;
  ASSERT_TRUE(zeftman::wlan_packets(&before));
  EXPECT_GE(before, 4u) << "the handshake's four messages are counted";
  EXPECT_LT(before, 4600u) << "the stored counters answered";
  link.ping(5);
  ULONGLONG after = 0;
  ASSERT_TRUE(zeftman::wlan_packets(&after));
  EXPECT_GE(after, before + 10) << "five echo requests went out and five replies came in";
}

}  // namespace
