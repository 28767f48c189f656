// 1500-byte frames each way through the bus layer and the simulated module on the DMA path
// (SpiSendFrame mode 1, SpiReceiveFrame), in frames per second and CPU per frame, beside the
// same bytes moved by memcpy alone in the same run; the result line sets the slower way against
// memcpy and the goal of 20000 frames/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_device.h"
#include "bench_run.h"
#include "block_pool.h"
#include "cehost/wlansim.h"
#include "spi_bus.h"
#include "spi_lines.h"
#include "wlan_bench_bus.h"

namespace {

constexpr size_t kFrameBytes = 1500;
constexpr int kDrainEvery = 16;  // the module keeps a few frames from the host; they are taken in turn

// The bus with a running firmware and the frame, as it is and spread over 16-bit words.
struct Bus : imsbench::WlanBus {
  std::vector<uint8_t> frame, spread;

  bool open() {
    if (!WlanBus::open()) return false;
    frame.resize(kFrameBytes);
    for (size_t i = 0; i < kFrameBytes; ++i) frame[i] = static_cast<uint8_t>(i * 13 + 5);
    frame[0] = 0x05;
    spread.assign(2 * kFrameBytes, 0);
    for (size_t i = 0; i < kFrameBytes; ++i) spread[2 * i] = frame[i];
    return cehost::wlansim::preset_firmware_running();
  }
};

void BM_SendFrameDma(benchmark::State& state) {
  Bus bus;
  if (!bus.open()) {
    state.SkipWithError("the simulated bus cannot be opened");
    return;
  }
  std::vector<uint8_t> taken;
  int sent = 0;
  for (auto _ : state) {
    void* block = nullptr;
    BlockAlloc(&bus.pool, 2 * kFrameBytes, 0, &block);
    memcpy(block, bus.spread.data(), bus.spread.size());
    if (SpiSendFrame(kFrameBytes, block, kSpiSendDma) != 0) {
      state.SkipWithError("SpiSendFrame failed");
      break;
    }
    if (++sent % kDrainEvery == 0)
      while (cehost::wlansim::take_frame_from_host(&taken)) {
      }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
  bus.close();
}

void BM_ReceiveFrameDma(benchmark::State& state) {
  Bus bus;
  if (!bus.open()) {
    state.SkipWithError("the simulated bus cannot be opened");
    return;
  }
  std::vector<uint8_t> in = bus.frame;
  in[0] = 0x12;
  for (auto _ : state) {
    if (!cehost::wlansim::queue_frame_to_host(in.data(), in.size()) || SpiReceiveFrame() != 0) {
      state.SkipWithError("a frame did not come through");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
  bus.close();
}

// The baseline: the frame's bytes moved once by memcpy.
void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(kFrameBytes, 0x5A), to(kFrameBytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

}  // namespace

BENCHMARK(BM_SendFrameDma)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReceiveFrameDma)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  if (!imsbench::kDeviceFolder) {
    fprintf(stderr, "bench_wlan_spi: cannot make a device folder in /tmp\n");
    return 1;
  }
  return imsbench::run_benchmarks(argc, argv, "bench_wlan_spi", [](const imsbench::CpuTimeReporter& reporter) {
    auto base = reporter.by_function.find("BM_MemcpyFrame");
    if (base == reporter.by_function.end() || base->second.cpuNs <= 0) return std::string("no memcpy baseline");
    // The slower direction decides the goal.
    const char* slowest = nullptr;
    double slowestFps = 0;
    for (const char* name : {"BM_SendFrameDma", "BM_ReceiveFrameDma"}) {
      auto it = reporter.by_function.find(name);
      if (it == reporter.by_function.end()) return std::string(name) + " did not run";
      double fps = 1e9 / it->second.realNs;
      printf("%s: %.0f frames/s, %.2f us CPU per frame, %.0f x the CPU of memcpy of the same bytes\n", name, fps,
             it->second.cpuNs / 1e3, it->second.cpuNs / base->second.cpuNs);
      if (!slowest || fps < slowestFps) {
        slowest = name;
        slowestFps = fps;
      }
    }
    char goal[96];
    snprintf(goal, sizeof goal, "at least 20000 frames/s each way (slower way %.0f frames/s)", slowestFps);
    imsbench::print_result({std::string(slowest + 3) + " CPU per frame", reporter.by_function.at(slowest).cpuNs / 1e3,
                            "memcpy of the frame", base->second.cpuNs / 1e3, "us", goal, slowestFps >= 20000});
    return std::string();
  });
}
