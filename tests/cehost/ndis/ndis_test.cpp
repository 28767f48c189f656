// The NDIS stand-in with a toy miniport: the stream start reaching DriverEntry and
// MiniportInitialize, OID requests, packets each way with kept packets, status indications,
// the hang check and timers on a stepped clock, rebinds, and clean load/unload cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/ndis.h"
#include "cehost/stream_driver.h"
#include "device_helpers.h"
#include "ndis_ce.h"
#include "proc_counts.h"
#include "thread_marks.h"
#include "toy_miniport.h"
#include "windows.h"

namespace {

using cehost::ndis::AdapterState;
using cehost::ndis::TestProtocol;

constexpr char16_t kInstance[] = u"Toyminiport1";
constexpr uint32_t kWaitMs = 10000;

std::string toy_path() { return std::string(IMS_LIB_DIR) + "/libtoyminiport.so"; }

class NdisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\Toyminiport.dll", toy_path()));
    cehost::ndis::set_offered_media({NdisMedium802_5, NdisMedium802_3});
  }
  void TearDown() override {
    protocol_.reset();
    if (driver_) cehost::drivers::stop_stream_driver(driver_);
    cehost::clock_set_rate(1.0);
  }

  // Starts the toy through its stream shell; true once its adapter runs.
  bool load() {
    uint32_t before = cehost::ndis::adapter_info(kInstance).registrations;
    std::string error;
    driver_ = cehost::drivers::start_stream_driver(u"Toyminiport.dll", u"NDL", &error);
    if (!driver_) {
      ADD_FAILURE() << error;
      return false;
    }
    return cehost::ndis::wait_adapter(kInstance, before, kWaitMs) &&
           cehost::ndis::adapter_info(kInstance).state == AdapterState::Running;
  }
  void unload() {
    ASSERT_TRUE(cehost::drivers::stop_stream_driver(driver_));
    driver_ = nullptr;
  }
  TestProtocol& bind() {
    protocol_ = std::make_unique<TestProtocol>(kInstance);
    EXPECT_TRUE(protocol_->wait_bound(kWaitMs));
    return *protocol_;
  }
  ToyCounters counters() {
    ToyCounters c{};
    ULONG written = 0;
    EXPECT_EQ(protocol_->query(kToyCounters, &c, sizeof(c), &written, nullptr), NDIS_STATUS_SUCCESS);
    return c;
  }
  NDIS_STATUS set_word(NDIS_OID oid, uint32_t value) {
    return protocol_->set(oid, &value, sizeof(value), nullptr, nullptr);
  }
  // Waits (real time) until `ready` holds.
  template <typename Pred>
  bool eventually(Pred ready) {
    return imstest::eventually(ready, 10000);
  }
  // Waits until the adapter's thread waits for its next timer or hang check. The clock may be
  // stepped only then: a step before that wait begins would move its end too.
  bool thread_waits() {
    return eventually([] {
      const HANDLE wake = cehost::ndis::adapter_info(kInstance).wake;
      return wake && cehost::waiting_threads(wake) == 1;
    });
  }
  // Wakes the adapter's thread and waits until it waits again: the timers and the hang check
  // due at the clock as it stands have run by then.
  bool went_round() { return imstest::woken_round(cehost::ndis::adapter_info(kInstance).wake); }

  cehost::drivers::StreamDriver* driver_ = nullptr;
  std::unique_ptr<TestProtocol> protocol_;
};

TEST_F(NdisTest, StreamStartReachesDriverEntryAndInitializeAndHaltEndsTheRegistration) {
  const uint32_t entries = cehost::ndis::adapter_info(kInstance).driverEntries;
  const int64_t mark = imstest::journal_mark();
  auto seen = [&](const std::string& start) { return !imstest::journal_lines_after(mark, {start}).empty(); };
  ASSERT_TRUE(load());
  EXPECT_EQ(cehost::ndis::adapter_info(kInstance).driverEntries, entries + 1);
  EXPECT_TRUE(seen("ndis: Toyminiport1 (Toyminiport) initialised"));
  unload();
  EXPECT_EQ(cehost::ndis::adapter_info(kInstance).state, AdapterState::Absent);
  EXPECT_TRUE(seen("ndis: Toyminiport wrapper terminated"));
  EXPECT_TRUE(seen("ndis: Toyminiport1 halted"));
  // Halt terminated the wrapper, so the next registration runs DriverEntry again.
  ASSERT_TRUE(load());
  EXPECT_EQ(cehost::ndis::adapter_info(kInstance).driverEntries, entries + 2);
}

TEST_F(NdisTest, RegistrationFailuresLeaveNoAdapterRunning) {
  struct Case {
    const char* what;
    std::vector<NDIS_MEDIUM> media;
    DWORD major;
    NDIS_STATUS expected;
  };
  // In this order: a failed initialisation leaves the miniport registered, a refused
  // DriverEntry does not.
  const Case cases[] = {
      {"NDIS 4 characteristics", {NdisMedium802_3}, 4, NDIS_STATUS_BAD_VERSION},
      {"no 802.3 offered", {NdisMedium802_5, NdisMediumWan}, 5, NDIS_STATUS_UNSUPPORTED_MEDIA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cehost::ndis::set_offered_media(c.media);
    ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"Comm\\Toyminiport", u"Major", c.major), S_OK);
    EXPECT_FALSE(load());
    auto info = cehost::ndis::adapter_info(kInstance);
    EXPECT_EQ(info.state, AdapterState::Failed);
    EXPECT_EQ(info.initStatus, c.expected);
    unload();  // NdisDeregisterAdapter finds nothing to halt
  }
  TestProtocol late(kInstance);
  EXPECT_FALSE(late.bound());
  ULONG value = 0;
  EXPECT_EQ(late.query(kToyValue, &value, 4, nullptr, nullptr), NDIS_STATUS_ADAPTER_REMOVED);

  // The miniport whose initialisation failed stays registered, and its library stays loaded
  // after the stream shell let it go: the registration's handlers point into it. The next
  // adapter comes up without DriverEntry, and its halt ends the registration.
  EXPECT_GT(imstest::mappings_of("libtoyminiport.so"), 0);
  const uint32_t entries = cehost::ndis::adapter_info(kInstance).driverEntries;
  cehost::ndis::set_offered_media({NdisMedium802_3});
  ASSERT_TRUE(load());
  EXPECT_EQ(cehost::ndis::adapter_info(kInstance).driverEntries, entries);
  unload();
  EXPECT_EQ(imstest::mappings_of("libtoyminiport.so"), 0);
}

TEST_F(NdisTest, OidRoundTripThroughTheTestProtocol) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  EXPECT_EQ(set_word(kToyValue, 7), NDIS_STATUS_SUCCESS);
  uint32_t value = 0;
  ULONG written = 0, needed = 0;
  EXPECT_EQ(p.query(kToyValue, &value, sizeof(value), &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(p.query(kToyValue, &value, 2, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(p.query(0x0D010101, &value, sizeof(value), &written, &needed), NDIS_STATUS_INVALID_OID);
  // A pended request is completed from the miniport's own thread.
  value = 0;
  EXPECT_EQ(p.query(kToyPending, &value, sizeof(value), &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(written, 4u);
}

TEST_F(NdisTest, HandlerWaitingWhileTheMiniportIndicatesDoesNotDeadlock) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  uint32_t value = 0;
  EXPECT_EQ(p.query(kToyWaitIndicate, &value, sizeof(value), nullptr, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(p.wait_status(NDIS_STATUS_MEDIA_CONNECT, kWaitMs));
}

TEST_F(NdisTest, RequestsRunOneAtATime) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  // Several threads set and read back their own value; with requests one at a time every
  // pended query answers with the value of a completed set, never a torn state.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (uint32_t t = 1; t <= 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        uint32_t v = t * 1000 + static_cast<uint32_t>(i), got = 0;
        if (p.set(kToyValue, &v, 4, nullptr, nullptr) != NDIS_STATUS_SUCCESS) ++bad;
        if (p.query(kToyPending, &got, 4, nullptr, nullptr) != NDIS_STATUS_SUCCESS || got < 1000) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(NdisTest, StatusIndicationsReachTheProtocolWithTheirPayload) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  struct Case {
    NDIS_STATUS code;
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {{NDIS_STATUS_MEDIA_CONNECT, {}},
                        {NDIS_STATUS_MEDIA_DISCONNECT, {}},
                        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, {2, 0, 0, 0, 1, 0, 0, 0}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> in(4);
    memcpy(in.data(), &c.code, 4);
    in.insert(in.end(), c.payload.begin(), c.payload.end());
    ASSERT_EQ(p.set(kToyIndicate, in.data(), static_cast<ULONG>(in.size()), nullptr, nullptr), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(p.wait_status(c.code, kWaitMs));
    auto statuses = p.take_statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload, c.payload);
  }
  EXPECT_TRUE(eventually([&] { return p.status_completes() == 3; }));
}

std::vector<uint8_t> frame_of(size_t length, uint8_t seed) {
  std::vector<uint8_t> f(length);
  for (size_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>(seed + i);
  return f;
}

TEST_F(NdisTest, PacketsSentIndicatedKeptAndReturned) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  auto first = frame_of(60, 1), second = frame_of(1514, 9);
  EXPECT_EQ(p.send(first.data(), first.size(), 5), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(p.wait_frames(1, kWaitMs));
  auto frames = p.take_frames();
  EXPECT_EQ(frames[0].bytes, first);
  EXPECT_EQ(frames[0].headerSize, 14u);
  EXPECT_FALSE(frames[0].kept);
  EXPECT_EQ(counters().lastPriority, 5u);
  EXPECT_TRUE(eventually([&] { return counters().recycled == 1; }));

  p.keep_packets(true);
  EXPECT_EQ(p.send(second.data(), second.size(), 0), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(p.wait_frames(1, kWaitMs));
  frames = p.take_frames();
  EXPECT_EQ(frames[0].bytes, second);
  EXPECT_TRUE(frames[0].kept);
  EXPECT_EQ(p.kept_count(), 1u);
  // Given back only once the indication has returned, or the miniport recycles it itself.
  EXPECT_TRUE(eventually([&] { return counters().indicated == 2; }));
  ToyCounters c = counters();
  EXPECT_EQ(c.returned, 0u);  // the miniport does not recycle a kept packet
  EXPECT_EQ(c.recycled, 1u);
  EXPECT_EQ(p.return_kept(), 1u);
  EXPECT_EQ(counters().returned, 1u);
  EXPECT_EQ(p.kept_count(), 0u);
}

TEST_F(NdisTest, KeptPacketsGoBackWhenTheAdapterHalts) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  p.keep_packets(true);
  auto f = frame_of(100, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.send(f.data(), f.size()), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(p.wait_frames(3, kWaitMs));
  EXPECT_EQ(p.kept_count(), 3u);
  unload();  // the toy's halt frees its pools: a packet still out would be a leak or worse
  EXPECT_FALSE(p.bound());
  EXPECT_EQ(p.kept_count(), 0u);
}

TEST_F(NdisTest, RefusedSendIsReportedAndResourcesAvailableFollows) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  // The toy's loop takes four frames while held: the fifth is refused, whatever the pace of
  // its worker.
  ASSERT_EQ(set_word(kToyHoldLoop, 1), NDIS_STATUS_SUCCESS);
  auto f = frame_of(64, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.send(f.data(), f.size()), NDIS_STATUS_SUCCESS) << i;
  EXPECT_EQ(p.send(f.data(), f.size()), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(p.send_resources_available(), 0u);
  ASSERT_EQ(set_word(kToyHoldLoop, 0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return p.send_resources_available() >= 1; }));
  EXPECT_TRUE(p.wait_frames(4, kWaitMs));
}

TEST_F(NdisTest, HangCheckEveryTwoSecondsOnASteppedClockAndResetWhenHung) {
  cehost::clock_set_rate(1e-9);  // the clock stands still unless stepped
  ASSERT_TRUE(load());
  bind();
  // The adapter's counts run on over the registrations of the process.
  const auto before = cehost::ndis::adapter_info(kInstance);
  auto checks = [&] { return cehost::ndis::adapter_info(kInstance).hangChecks - before.hangChecks; };
  auto resets = [&] { return cehost::ndis::adapter_info(kInstance).resets - before.resets; };
  EXPECT_EQ(checks(), 0u);
  ASSERT_TRUE(thread_waits());
  cehost::clock_advance(1999);
  ASSERT_TRUE(went_round());
  EXPECT_EQ(checks(), 0u);
  ASSERT_TRUE(thread_waits());
  cehost::clock_advance(1);
  // The check's handler has answered once the thread went round: the hang set next is not
  // seen by this check.
  ASSERT_TRUE(went_round());
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(resets(), 0u);
  ASSERT_EQ(set_word(kToyHang, 1), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(thread_waits());
  cehost::clock_advance(2000);
  ASSERT_TRUE(went_round());
  EXPECT_EQ(resets(), 1u);
  EXPECT_EQ(counters().resets, 1u);
  EXPECT_EQ(checks(), 2u);
}

TEST_F(NdisTest, PeriodicTimerRunsOnTheSteppedClockUntilCancelled) {
  cehost::clock_set_rate(1e-9);
  ASSERT_TRUE(load());
  bind();
  ASSERT_EQ(set_word(kToyTimer, 500), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(cehost::ndis::adapter_info(kInstance).timersArmed, 1u);
  ASSERT_TRUE(thread_waits());
  cehost::clock_advance(500);
  EXPECT_TRUE(eventually([&] { return counters().timerTicks == 1; }));
  ASSERT_TRUE(thread_waits());
  cehost::clock_advance(1500);  // stepped past three periods: one tick, then every 500 ms again
  EXPECT_TRUE(eventually([&] { return counters().timerTicks == 2; }));
  ASSERT_TRUE(thread_waits());
  cehost::clock_advance(500);
  EXPECT_TRUE(eventually([&] { return counters().timerTicks == 3; }));
  ASSERT_EQ(set_word(kToyTimer, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(cehost::ndis::adapter_info(kInstance).timersArmed, 0u);
  ASSERT_TRUE(thread_waits());
  cehost::clock_advance(2000);
  ASSERT_TRUE(went_round());
  EXPECT_EQ(counters().timerTicks, 3u);
}

TEST_F(NdisTest, RebindUnbindsAndBindsTheProtocolsAgain) {
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  EXPECT_EQ(p.binds(), 1u);
  ASSERT_EQ(p.set(kToyRebind, nullptr, 0, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(eventually([&] { return p.binds() == 2 && p.bound(); }));
}

TEST_F(NdisTest, ProtocolBindsWhenTheAdapterComesAndAgainAfterAReload) {
  TestProtocol early(kInstance);
  EXPECT_FALSE(early.bound());
  ASSERT_TRUE(load());
  EXPECT_TRUE(early.wait_bound(kWaitMs));
  unload();
  EXPECT_FALSE(early.bound());
  ASSERT_TRUE(load());
  EXPECT_TRUE(early.wait_bound(kWaitMs));
  EXPECT_EQ(early.binds(), 2u);
}

TEST_F(NdisTest, ConfigurationValuesAsTheMiniportReadsThem) {
  const char16_t* key = u"Comm\\Toyminiport1\\Parms";
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, key, u"Plain", 2347), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, key, u"Negative", static_cast<DWORD>(-75)), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, key, u"DecimalText", u"-60"), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, key, u"HexText", u"0x1F"), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, key, u"Word", u"washington"), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, key, u"Huge", u"4294967296"), S_OK);
  ASSERT_TRUE(load());
  TestProtocol& p = bind();
  struct Case {
    const char16_t* keyword;
    NDIS_PARAMETER_TYPE type;
    NDIS_STATUS status;
    uint32_t integer;
    std::u16string text;
  };
  const Case cases[] = {
      {u"Plain", NdisParameterInteger, NDIS_STATUS_SUCCESS, 2347, u""},
      {u"Negative", NdisParameterInteger, NDIS_STATUS_SUCCESS, static_cast<uint32_t>(-75), u""},
      {u"DecimalText", NdisParameterInteger, NDIS_STATUS_SUCCESS, static_cast<uint32_t>(-60), u""},
      {u"HexText", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 0x1F, u""},
      {u"HexText", NdisParameterInteger, NDIS_STATUS_FAILURE, 0, u""},
      {u"Word", NdisParameterString, NDIS_STATUS_SUCCESS, 0, u"washington"},
      {u"Word", NdisParameterInteger, NDIS_STATUS_FAILURE, 0, u""},
      {u"Plain", NdisParameterString, NDIS_STATUS_FAILURE, 0, u""},
      {u"Huge", NdisParameterInteger, NDIS_STATUS_FAILURE, 0, u""},
      {u"Missing", NdisParameterInteger, NDIS_STATUS_FAILURE, 0, u""},
      {u"plain", NdisParameterInteger, NDIS_STATUS_SUCCESS, 2347, u""},  // names match without case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cehost::to_utf8(c.keyword));
    union {
      ToyConfigQuery q;
      ToyConfigAnswer a;
    } io{};
    io.q.type = c.type;
    std::char_traits<char16_t>::copy(io.q.keyword, c.keyword, std::char_traits<char16_t>::length(c.keyword));
    ASSERT_EQ(p.query(kToyReadConfig, &io, sizeof(io), nullptr, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(io.a.status, c.status);
    EXPECT_EQ(io.a.integer, c.integer);
    EXPECT_EQ(std::u16string(io.a.text), c.text);
  }
}

TEST_F(NdisTest, TwentyLoadUnloadCyclesLeaveNoThreadDescriptorOrBlock) {
  ASSERT_TRUE(load());
  bind();
  protocol_.reset();
  unload();
  int threads = imstest::settled_thread_count();
  int descriptors = imstest::open_descriptors();
  size_t blocks = cehost::ndis::live_allocations();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(load());
    TestProtocol& p = bind();
    auto f = frame_of(200, static_cast<uint8_t>(i));
    ASSERT_EQ(p.send(f.data(), f.size()), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(p.wait_frames(1, kWaitMs));
    protocol_.reset();
    unload();
  }
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  EXPECT_EQ(cehost::ndis::live_allocations(), blocks);
  EXPECT_EQ(imstest::mappings_of("libtoyminiport.so"), 0);
}

}  // namespace
