// An open join through the loaded driver: a scan result with the access point is offered, the
// SSID is set (OID_802_11_SSID: the driver chooses the BSS and sends the join), and an ARP
// request to the air's gateway is answered: data flows. Leaving again is not timed. Beside it,
// the simulation alone takes the same join message and answers the same ARP request without a
// driver. Device-clock time and process CPU per join; the driver's CPU is the difference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_device.h"
#include "cpu_time_reporter.h"
#include "block_pool.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/ndis.h"
#include "cehost/stream_driver.h"
#include "cehost/wlansim.h"
#include "ndis80211_ce.h"
#include "spi_bus.h"
#include "spi_lines.h"
#include "wlan_bss.h"
#include "wlan_bss_frames.h"
#include "wlan_frames.h"

namespace {

namespace sim = cehost::wlansim;
constexpr uint32_t kWaitMs = 5000;
constexpr NDIS_OID kOidSsid = 0x0D010102, kOidDisassociate = 0x0D010115;
const uint8_t kGatewayIp[4] = {192, 168, 50, 1};

wlantest::Bss access_point() {
  wlantest::Bss b;
  memcpy(b.bssid, sim::kAirBssid, 6);
  b.ssid = "lab-open";
  return b;
}

bool is_arp_reply(const std::vector<uint8_t>& f) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2; }

double device_ms() { return static_cast<double>(cehost::clock_us()) / 1000.0; }

// Device time per join of the last run of each benchmark.
double g_aloneDeviceMs = 0, g_driverDeviceMs = 0;

// The module's messages for a join, as the driver would send them, spread to 16-bit elements
// where they go by DMA.
std::vector<uint8_t> module_message(uint8_t type, uint8_t kind, uint8_t sub, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m(13, 0);
  m[0] = type;
  m[11] = kind;
  m[12] = sub;
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

void BM_SimulationAlone(benchmark::State& state) {
  if (!sim::reset()) return state.SkipWithError("no simulation");
  SpiSetLineOptions(1, 0, 1, 0);
  BlockPool pool{};
  if (BlockPoolCreate(&pool) != 0) return state.SkipWithError("no pool");
  static const SpiCallbacks callbacks = {nullptr, [](void*, const uint8_t*, uint32_t) {}, nullptr, nullptr, nullptr};
  SpiContext* spi = SpiCreate(nullptr, &callbacks, &pool);
  if (!spi) return state.SkipWithError("no bus");
  ChipPowerOn();
  uint8_t mailbox = 0;
  bool ready = sim::preset_firmware_running() && ChipWriteRegister(5, 1) == 0 && ChipReadRegister(15, &mailbox) == 0 &&
               ChipWriteRegister(13, 0xAA) == 0;
  auto scan = wlantest::scan_message(1, {access_point()});
  std::vector<uint8_t> join(kJoinRequestBytes, 0);
  memcpy(join.data() + 53, sim::kAirBssid, 6);
  auto joinMessage = module_message(128, 1, 5, join);
  auto arp = wlantest::arp_request(sim::kModuleMac, kGatewayIp);
  std::vector<uint8_t> data = {5, 0, 0, 0};
  data.insert(data.end(), arp.begin(), arp.begin() + 14);
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06};
  data.insert(data.end(), snap, snap + 8);
  data.insert(data.end(), arp.begin() + 14, arp.end());
  data[2] = static_cast<uint8_t>(data.size() - 18);
  auto send = [&](const std::vector<uint8_t>& m) {
    void* block = nullptr;
    BlockAlloc(&pool, static_cast<uint32_t>(m.size()), 0, &block);
    memcpy(block, m.data(), m.size());
    return SpiSendFrame(static_cast<uint32_t>(m.size()), block, kSpiSendPio) == 0;
  };
  std::vector<uint8_t> taken;
  double deviceSpent = 0;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("the module did not start");
      break;
    }
    double start = device_ms();
    // The scan result, the join and its answer, one data frame out and its answer in.
    sim::queue_frame_to_host(scan.data(), scan.size());
    bool ok = SpiReceiveFrame() == 0 && send(joinMessage) && SpiReceiveFrame() == 0 && send(data) &&
              SpiReceiveFrame() == 0;
    deviceSpent += device_ms() - start;
    if (!ok) {
      state.SkipWithError("a message did not go through");
      break;
    }
    state.PauseTiming();
    while (sim::take_frame_from_host(&taken)) {
    }
    state.ResumeTiming();
  }
  if (state.iterations()) g_aloneDeviceMs = deviceSpent / static_cast<double>(state.iterations());
  SpiClose(spi);
  BlockPoolDestroy(&pool);
}

void BM_OpenJoinThroughTheDriver(benchmark::State& state) {
  if (!sim::reset() || !cehost::device::map_set(u"\\Windows\\Ravenmx.dll", std::string(IMS_LIB_DIR) + "/libRavenmx.so"))
    return state.SkipWithError("no simulation");
  uint32_t before = cehost::ndis::adapter_info(u"Ravenmx1").registrations;
  std::string error;
  auto* driver = cehost::drivers::start_stream_driver(u"Ravenmx.dll", u"NDL", &error);
  if (!driver || !cehost::ndis::wait_adapter(u"Ravenmx1", before, kWaitMs)) return state.SkipWithError("no driver");
  auto protocol = std::make_unique<cehost::ndis::TestProtocol>(u"Ravenmx1");
  if (!protocol->wait_bound(kWaitMs)) return state.SkipWithError("not bound");
  auto scan = wlantest::scan_message(1, {access_point()});
  auto arp = wlantest::arp_request(sim::kModuleMac, kGatewayIp);
  NDIS_802_11_SSID ssid{8, {'l', 'a', 'b', '-', 'o', 'p', 'e', 'n'}};
  double deviceSpent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The scan result is in the driver's list before the join starts.
    sim::queue_frame_to_host(scan.data(), scan.size());
    Sleep(20);
    protocol->take_frames();
    state.ResumeTiming();
    double start = device_ms();
    bool ok = protocol->set(kOidSsid, &ssid, sizeof(ssid), nullptr, nullptr) == NDIS_STATUS_SUCCESS &&
              protocol->send(arp.data(), arp.size()) == NDIS_STATUS_SUCCESS;
    bool answered = false;
    for (int i = 0; ok && !answered && i < 500; ++i) {
      protocol->wait_frames(1, 10);
      for (auto& f : protocol->take_frames()) answered |= is_arp_reply(f.bytes);
    }
    deviceSpent += device_ms() - start;
    if (!answered) {
      state.SkipWithError("no data after the join");
      break;
    }
    state.PauseTiming();
    uint32_t none = 0;
    protocol->set(kOidDisassociate, &none, 0, nullptr, nullptr);
    state.ResumeTiming();
  }
  if (state.iterations()) g_driverDeviceMs = deviceSpent / static_cast<double>(state.iterations());
  protocol.reset();
  cehost::drivers::stop_stream_driver(driver);
}

}  // namespace

BENCHMARK(BM_SimulationAlone)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJoinThroughTheDriver)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!imsbench::kDeviceFolder) {
    fprintf(stderr, "bench_wlan_join: cannot make a device folder in /tmp\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  imsbench::CpuTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto alone = reporter.by_function.find("BM_SimulationAlone");
  auto open = reporter.by_function.find("BM_OpenJoinThroughTheDriver");
  if (alone != reporter.by_function.end() && open != reporter.by_function.end() && alone->second.cpuNs > 0) {
    double driverCpuMs = (open->second.cpuNs - alone->second.cpuNs) / 1e6;
    printf("open join to data flowing: %.2f ms of device time (the simulation alone %.2f ms), %.3f ms CPU in all, "
           "of which the simulation's own messages take %.3f ms; the driver's share %.3f ms (%.1f x the "
           "simulation)\n",
           g_driverDeviceMs, g_aloneDeviceMs, open->second.cpuNs / 1e6, alone->second.cpuNs / 1e6, driverCpuMs,
           open->second.cpuNs / alone->second.cpuNs);
  }
  benchmark::Shutdown();
  return 0;
}
