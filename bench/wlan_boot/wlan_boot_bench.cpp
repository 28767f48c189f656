// The firmware download the driver makes at every start and after every D0: the boot handshake,
// the whole image and the start command through the bus layer and the simulated module, in CPU
// per download; beside it, the SPI controller's status register read through the register seam
// once per image byte, in the same run. Every byte of the download is a few such accesses and
// the module's own work, so the ratio shows what the seam and the module cost per byte; the
// WLAN tests boot the module once or more per case, which makes this their largest cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_device.h"
#include "bench_run.h"
#include "cehost/wlan_firmware.h"
#include "firmware_boot.h"
#include "spi_context.h"
#include "wlan_bench_bus.h"

namespace {

void BM_Download(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    imsbench::WlanBus bus;
    if (!bus.open()) {
      state.SkipWithError("the simulated bus cannot be opened");
      break;
    }
    state.ResumeTiming();
    const uint32_t rc = DownloadFirmware(nullptr);
    state.PauseTiming();
    bus.close();
    state.ResumeTiming();
    if (rc != 1) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * WlanFirmwareImageSize);
}

// The baseline: one register read through the seam (the module's status word, no byte moved).
void BM_StatusRead(benchmark::State& state) {
  imsbench::WlanBus bus;
  if (!bus.open()) {
    state.SkipWithError("the simulated bus cannot be opened");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(BoardRead16(Block::Spi, kSpiStatus));
  state.SetItemsProcessed(state.iterations());
  bus.close();
}

}  // namespace

BENCHMARK(BM_Download)->MeasureProcessCPUTime()->Iterations(imsbench::rounds(5));
BENCHMARK(BM_StatusRead)->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  if (!imsbench::kDeviceFolder) {
    fprintf(stderr, "bench_wlan_boot: cannot make a device folder in /tmp\n");
    return 1;
  }
  return imsbench::run_benchmarks(argc, argv, "bench_wlan_boot", [](const imsbench::CpuTimeReporter& reporter) {
    auto download = reporter.by_function.find("BM_Download");
    auto read = reporter.by_function.find("BM_StatusRead");
    if (download == reporter.by_function.end() || download->second.cpuNs <= 0) return std::string("BM_Download did not run");
    if (read == reporter.by_function.end() || read->second.cpuNs <= 0) return std::string("no status read baseline");
    const double downloadMs = download->second.cpuNs / 1e6;
    const double readsMs = read->second.cpuNs * WlanFirmwareImageSize / 1e6;
    printf("download: %.1f ms CPU for %u image bytes; a status read %.0f ns CPU\n", downloadMs, WlanFirmwareImageSize,
           read->second.cpuNs);
    imsbench::print_result({"CPU per firmware download", downloadMs, "one status read per image byte", readsMs, "ms",
                            "", true});
    return std::string();
  });
}
