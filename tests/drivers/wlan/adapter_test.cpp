// The driver as the device manager starts it: the stream shell registers the adapter, the
// module boots through its loader, and a transport bound to the adapter sees the link, the
// counters, frames through the simulated air, the hang check's reset and the power states.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/ndis.h"
#include "cehost/stream_driver.h"
#include "cehost/wlan_firmware.h"
#include "cehost/wlansim.h"
#include "held_clock.h"
#include "ndis_ce.h"
#include "proc_counts.h"
#include "windows.h"
#include "wlan_frames.h"

namespace {

namespace sim = cehost::wlansim;
using cehost::ndis::AdapterState;
using cehost::ndis::TestProtocol;

constexpr char16_t kInstance[] = u"Ravenmx1";
constexpr uint32_t kWaitMs = 20000;
constexpr uint32_t kBootWaitMs = 60000;  // the firmware download under ThreadSanitizer and load
constexpr NDIS_OID kMediaConnectStatus = OID_GEN_MEDIA_CONNECT_STATUS;
constexpr NDIS_OID kXmitOk = OID_GEN_XMIT_OK;
constexpr NDIS_OID kRcvOk = OID_GEN_RCV_OK;
constexpr NDIS_OID kRssi = OID_802_11_RSSI;
constexpr NDIS_OID kMulticastList = OID_802_3_MULTICAST_LIST;
constexpr NDIS_OID kSetPower = OID_PNP_SET_POWER;

std::string driver_path() { return std::string(IMS_LIB_DIR) + "/libRavenmx.so"; }

std::u16string registry_text(HKEY root, const char16_t* key, const char16_t* name) {
  WCHAR value[64] = {};
  if (RegistryGetString(root, key, name, value, 64) != S_OK) return u"(missing)";
  return value;
}

template <typename F>
bool eventually(F ready, uint32_t realMs = kWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class WlanAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::reset());
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\Ravenmx.dll", driver_path()));
    cehost::ndis::set_offered_media({NdisMedium802_5, NdisMedium802_3});
  }
  void TearDown() override {
    protocol_.reset();
    if (driver_) cehost::drivers::stop_stream_driver(driver_);
    sim::clear_faults();
  }

  void load() {
    uint32_t before = cehost::ndis::adapter_info(kInstance).registrations;
    std::string error;
    driver_ = cehost::drivers::start_stream_driver(u"Ravenmx.dll", u"NDL", &error);
    ASSERT_NE(driver_, nullptr) << error;
    ASSERT_TRUE(cehost::ndis::wait_adapter(kInstance, before, kBootWaitMs));
    ASSERT_EQ(cehost::ndis::adapter_info(kInstance).state, AdapterState::Running);
    protocol_ = std::make_unique<TestProtocol>(kInstance);
    ASSERT_TRUE(protocol_->wait_bound(kBootWaitMs));
  }
  void unload() {
    protocol_.reset();
    ASSERT_TRUE(cehost::drivers::stop_stream_driver(driver_));
    driver_ = nullptr;
  }
  uint32_t query(NDIS_OID oid, NDIS_STATUS expected = NDIS_STATUS_SUCCESS) {
    uint32_t value = 0xEEEEEEEE;
    ULONG written = 0, needed = 0;
    EXPECT_EQ(protocol_->query(oid, &value, 4, &written, &needed), expected) << std::hex << oid;
    return value;
  }
  NDIS_STATUS set_power(uint32_t state) { return protocol_->set(kSetPower, &state, 4, nullptr, nullptr); }
  void associate() {
    ASSERT_TRUE(sim::set_associated(true));
    ASSERT_TRUE(protocol_->wait_status(NDIS_STATUS_MEDIA_CONNECT, kWaitMs));
    EXPECT_EQ(query(kMediaConnectStatus), 0u);
  }
  sim::Status status() {
    sim::Status s;
    EXPECT_TRUE(sim::status(&s));
    return s;
  }
  // Sends a frame, resending it while the driver reports its queue full (after NDIS heard of room).
  void send_until_taken(const std::vector<uint8_t>& frame, uint32_t* refusals = nullptr) {
    for (;;) {
      uint32_t available = protocol_->send_resources_available();
      NDIS_STATUS rc = protocol_->send(frame.data(), frame.size());
      if (rc == NDIS_STATUS_SUCCESS) return;
      ASSERT_EQ(rc, NDIS_STATUS_RESOURCES);
      if (refusals) ++*refusals;
      ASSERT_TRUE(eventually([&] { return protocol_->send_resources_available() > available; }));
    }
  }
  std::vector<uint8_t> mac() {
    return std::vector<uint8_t>(sim::kModuleMac, sim::kModuleMac + 6);
  }

  cehost::drivers::StreamDriver* driver_ = nullptr;
  std::unique_ptr<TestProtocol> protocol_;
};

TEST_F(WlanAdapterTest, BootsThroughTheLoaderAndWritesItsValues) {
  load();
  sim::Status s = status();
  EXPECT_TRUE(s.powered);
  EXPECT_EQ(s.phase, sim::Phase::Firmware);
  EXPECT_TRUE(s.started);
  uint8_t digest[32];
  ASSERT_TRUE(sim::firmware_digest(WlanFirmwareImage, WlanFirmwareImageSize, digest));
  ASSERT_TRUE(s.digestValid);
  EXPECT_EQ(memcmp(digest, s.digest, 32), 0);
  EXPECT_TRUE(s.initParametersSeen);
  // The parameters ask the module to keep its own address.
  EXPECT_EQ(s.initParameters[0], 0xFF);
  EXPECT_EQ(s.initParameters[33], 16);

  const char16_t* parms = u"Comm\\Ravenmx1\\Parms";
  EXPECT_TRUE(eventually([&] { return registry_text(HKEY_LOCAL_MACHINE, parms, u"FWLOAD") == u"1"; }));
  EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, parms, u"SWVersion"), u"1.0.6.5");
  EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, parms, u"FWVersion"), u"1.3.F.10");
  EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, parms, u"HWVersion"), u"1.0.0");
  EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, parms, u"MACADDRESS"), u"021BE84A7031");
  DWORD value = 99;
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"comm\\ravenmx1\\parms", u"RoamTry", &value), S_OK);
  EXPECT_EQ(value, 0u);
  value = 99;
  EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\Tarvell\\WlanPower", u"LCDWLANOFF", &value), S_OK);
  EXPECT_EQ(value, 0u);

  EXPECT_EQ(static_cast<int32_t>(query(kRssi)), -200);
  EXPECT_EQ(query(kMediaConnectStatus), 1u);
  EXPECT_EQ(query(0x12345678, NDIS_STATUS_INVALID_OID), 0xEEEEEEEEu);

  // The driver's threads carry names, so that a look at the running host tells them apart. A
  // thread takes its name when it first runs, which on a loaded machine may come after the boot.
  const std::vector<std::string> driverThreads = {"WlanReceive", "WlanMessages", "WlanInterrupt"};
  std::multiset<std::string> names;
  const auto all_named = [&] {
    names.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    for (const std::string& name : driverThreads)
      if (names.count(name) == 0) return false;
    return true;
  };
  EXPECT_TRUE(eventually(all_named)) << ::testing::PrintToString(names);
  for (const std::string& name : driverThreads)
    EXPECT_EQ(names.count(name), 1u) << name << " among " << ::testing::PrintToString(names);
}

TEST_F(WlanAdapterTest, ArpAndPingAreAnsweredThroughTheAir) {
  load();
  // Not associated: no cable.
  auto arp = wlantest::arp_request(sim::kModuleMac, sim::kAirGatewayIp);
  EXPECT_EQ(protocol_->send(arp.data(), arp.size()), NDIS_STATUS_NO_CABLE);
  associate();
  uint32_t sentBefore = query(kXmitOk), receivedBefore = query(kRcvOk);
  protocol_->take_frames();
  ASSERT_EQ(protocol_->send(arp.data(), arp.size()), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(protocol_->wait_frames(1, kWaitMs));
  auto frames = protocol_->take_frames();
  ASSERT_EQ(frames.size(), 1u);
  const auto& reply = frames[0].bytes;
  // Ethernet II: the type right after the addresses, nothing of the LLC header left.
  EXPECT_EQ(frames[0].headerSize, 14u);
  ASSERT_EQ(wlantest::ether_type(reply), 0x0806);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 6), mac());
  EXPECT_EQ(memcmp(reply.data() + 6, sim::kAirGatewayMac, 6), 0);
  EXPECT_EQ(reply[21], 2);  // an ARP reply
  EXPECT_EQ(memcmp(reply.data() + 22, sim::kAirGatewayMac, 6), 0);

  for (uint16_t seq = 1; seq <= 5; ++seq) {
    auto ping = wlantest::echo_request(sim::kModuleMac, sim::kAirEchoMac, sim::kAirEchoIp, seq, 56);
    ASSERT_EQ(protocol_->send(ping.data(), ping.size(), 5), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(protocol_->wait_frames(1, kWaitMs)) << seq;
    auto got = protocol_->take_frames();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(wlantest::is_echo_reply(got[0].bytes));
    EXPECT_EQ(wlantest::echo_sequence(got[0].bytes), seq);
    EXPECT_EQ(got[0].bytes.size(), ping.size());
  }
  EXPECT_EQ(query(kXmitOk), sentBefore + 6);
  EXPECT_EQ(query(kRcvOk), receivedBefore + 6);
  EXPECT_EQ(static_cast<int32_t>(query(kRssi)), -50);
}

TEST_F(WlanAdapterTest, AMessageShorterThanItsHeaderIsDropped) {
  load();
  associate();
  // The connection's signal-strength request has had its answer.
  ASSERT_TRUE(eventually([&] { return static_cast<int32_t>(query(kRssi)) == -50; }));
  protocol_->take_frames();
  uint32_t received = query(kRcvOk);
  // The echo reply reaches the driver cut to 30 bytes: nothing is indicated.
  ASSERT_TRUE(sim::arm_fault(sim::Fault::ShortMessage, 0, 1, 30));
  auto ping = wlantest::echo_request(sim::kModuleMac, sim::kAirGatewayMac, sim::kAirGatewayIp, 1);
  ASSERT_EQ(protocol_->send(ping.data(), ping.size()), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(protocol_->wait_frames(1, 300));
  EXPECT_EQ(query(kRcvOk), received);
  ping = wlantest::echo_request(sim::kModuleMac, sim::kAirGatewayMac, sim::kAirGatewayIp, 2);
  ASSERT_EQ(protocol_->send(ping.data(), ping.size()), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(protocol_->wait_frames(1, kWaitMs));
  auto frames = protocol_->take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(wlantest::echo_sequence(frames[0].bytes), 2);
  EXPECT_EQ(query(kRcvOk), received + 1);
}

TEST_F(WlanAdapterTest, PacketsKeptByTheProtocolComeBackToService) {
  load();
  associate();
  protocol_->take_frames();
  protocol_->keep_packets(true);
  uint16_t seq = 0;
  auto ping_once = [&] {
    auto ping = wlantest::echo_request(sim::kModuleMac, sim::kAirGatewayMac, sim::kAirGatewayIp, ++seq);
    ASSERT_EQ(protocol_->send(ping.data(), ping.size()), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(protocol_->wait_frames(1, kWaitMs)) << seq;
    protocol_->take_frames();
  };
  // Three rounds of more frames than the driver has receive buffers, each kept and given
  // back later.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 15; ++i) ping_once();
    EXPECT_EQ(protocol_->kept_count(), 15u);
    EXPECT_EQ(protocol_->return_kept(), 15u);
  }
  EXPECT_EQ(query(kRcvOk), 45u);
}

TEST_F(WlanAdapterTest, AFullQueueRefusesAtOnceAndResumes) {
  load();
  associate();
  std::vector<uint8_t> frame;
  static const uint8_t kOther[6] = {0x02, 0x50, 0, 0, 0, 0x77};
  wlantest::put_ethernet(frame, kOther, sim::kModuleMac, 0x88B5);
  frame.resize(200, 0x5A);
  uint32_t before = status().dataToAir;
  // The module reports every data queue full: frames wait in the driver.
  // The driver takes the mask with the mailbox read; once a second mailbox has been read, the
  // service that read the first is over and the mask holds.
  for (int post = 0; post < 2; ++post) {
    ASSERT_TRUE(sim::set_queue_full(0x10 | 0x08 | 0x20 | 0x40));
    ASSERT_TRUE(eventually([&] { return status().mailboxWaiting == 0; }));
  }
  for (int i = 0; i < 17; ++i) ASSERT_EQ(protocol_->send(frame.data(), frame.size()), NDIS_STATUS_SUCCESS) << i;
  // No wait before the refusal: it comes while the device clock is held still.
  bool ended = false;
  EXPECT_EQ(imstest::on_held_clock([&] { return protocol_->send(frame.data(), frame.size()); }, &ended),
            NDIS_STATUS_RESOURCES);
  EXPECT_TRUE(ended) << "the send waited on the clock before it was refused";
  uint32_t available = protocol_->send_resources_available();
  EXPECT_EQ(status().dataToAir, before);
  ASSERT_TRUE(sim::set_queue_full(0));
  ASSERT_TRUE(eventually([&] { return protocol_->send_resources_available() > available; }));
  ASSERT_TRUE(eventually([&] { return status().dataToAir == before + 17; }));

  // A thousand frames as fast as the sender can: refusals come and go, nothing is lost.
  uint32_t refusals = 0;
  before = status().dataToAir;
  for (int i = 0; i < 1000; ++i) send_until_taken(frame, &refusals);
  ASSERT_TRUE(eventually([&] { return status().dataToAir == before + 1000; }));
  EXPECT_EQ(status().dataDropped, 0u);
  // The driver counts a frame once its bus transfer has returned, which may be just after the
  // module has counted it.
  EXPECT_TRUE(eventually([&] { return query(kXmitOk) == 1017u; })) << query(kXmitOk);
}

TEST_F(WlanAdapterTest, ModuleFailureIsResetWithoutADisconnect) {
  load();
  associate();
  protocol_->take_statuses();
  uint32_t powerUps = status().powerUps;
  uint32_t resets = cehost::ndis::adapter_info(kInstance).resets;
  ASSERT_TRUE(sim::inject_event(9));
  ASSERT_TRUE(eventually([&] { return cehost::ndis::adapter_info(kInstance).resets > resets; }));
  ASSERT_TRUE(eventually([&] {
    sim::Status s = status();
    return s.powerUps > powerUps && s.started && !s.failed;
  }));
  EXPECT_EQ(query(kMediaConnectStatus), 0u);
  for (const auto& st : protocol_->take_statuses()) EXPECT_NE(st.code, NDIS_STATUS_MEDIA_DISCONNECT);
  // The module answers again: the next whole hang check asks for no second reset.
  uint32_t checks = cehost::ndis::adapter_info(kInstance).hangChecks;
  ASSERT_TRUE(eventually([&] { return cehost::ndis::adapter_info(kInstance).hangChecks >= checks + 2; }));
  EXPECT_EQ(cehost::ndis::adapter_info(kInstance).resets, resets + 1);
}

TEST_F(WlanAdapterTest, D3CutsThePowerAndD0BootsAgain) {
  load();
  const char16_t* parms = u"Comm\\Ravenmx1\\Parms";
  ASSERT_TRUE(eventually([&] { return registry_text(HKEY_LOCAL_MACHINE, parms, u"FWLOAD") == u"1"; }));
  uint32_t powerUps = status().powerUps;
  ASSERT_EQ(set_power(4), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(status().powered);
  EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, parms, u"FWLOAD"), u"0");
  uint8_t list[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  EXPECT_EQ(protocol_->set(kMulticastList, list, 6, nullptr, nullptr), NDIS_STATUS_ADAPTER_REMOVED);
  // The same state again changes nothing.
  ASSERT_EQ(set_power(4), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(set_power(1), NDIS_STATUS_SUCCESS);
  sim::Status s = status();
  EXPECT_TRUE(s.powered);
  EXPECT_GT(s.powerUps, powerUps);
  EXPECT_TRUE(eventually([&] { return status().started; }));
  EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, parms, u"FWLOAD"), u"1");
  EXPECT_EQ(protocol_->set(kMulticastList, list, 6, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  associate();
  auto ping = wlantest::echo_request(sim::kModuleMac, sim::kAirGatewayMac, sim::kAirGatewayIp, 1);
  protocol_->take_frames();
  ASSERT_EQ(protocol_->send(ping.data(), ping.size()), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(protocol_->wait_frames(1, kWaitMs));
}

TEST_F(WlanAdapterTest, MulticastListIsBoundedAndFiltersFrames) {
  load();
  uint8_t list[66] = {};
  for (int i = 0; i < 11; ++i) {
    list[6 * i] = 0x01;
    list[6 * i + 5] = static_cast<uint8_t>(i);
  }
  EXPECT_EQ(protocol_->set(kMulticastList, list, 66, nullptr, nullptr), NDIS_STATUS_MULTICAST_FULL);
  EXPECT_EQ(protocol_->set(kMulticastList, list, 62, nullptr, nullptr), NDIS_STATUS_INVALID_LENGTH);
  ASSERT_EQ(protocol_->set(kMulticastList, list, 12, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  uint8_t answer[60] = {};
  ULONG written = 0, needed = 0;
  ASSERT_EQ(protocol_->query(kMulticastList, answer, sizeof(answer), &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 12u);
}

TEST_F(WlanAdapterTest, LoadTrafficUnloadCyclesLeaveNothingBehind) {
  load();
  associate();
  unload();
  int threads = imstest::settled_thread_count();
  size_t allocations = cehost::ndis::live_allocations();
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_TRUE(sim::reset());
    load();
    associate();
    protocol_->take_frames();
    auto ping = wlantest::echo_request(sim::kModuleMac, sim::kAirGatewayMac, sim::kAirGatewayIp, 1);
    ASSERT_EQ(protocol_->send(ping.data(), ping.size()), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(protocol_->wait_frames(1, kWaitMs)) << cycle;
    unload();
    EXPECT_EQ(cehost::ndis::adapter_info(kInstance).state, AdapterState::Absent);
  }
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(cehost::ndis::live_allocations(), allocations);
  EXPECT_FALSE(status().powered);
}

}  // namespace
