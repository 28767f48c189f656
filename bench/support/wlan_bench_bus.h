// The WLAN driver's bus layer opened over a fresh simulated module, powered and in its boot
// loader, for the benchmarks that drive the bus without the rest of the driver.
#pragma once
#include "block_pool.h"
#include "cehost/wlansim.h"
#include "spi_bus.h"
#include "spi_lines.h"

namespace imsbench {

struct WlanBus {
  BlockPool pool{};
  SpiContext* spi = nullptr;

  bool open() {
    if (!cehost::wlansim::reset()) return false;
    SpiSetLineOptions(1, 0, 1, 0);
    if (BlockPoolCreate(&pool) != 0) return false;
    static const SpiCallbacks callbacks = {nullptr, [](void*, const uint8_t*, uint32_t) {}, nullptr, nullptr,
                                           nullptr};
    spi = SpiCreate(nullptr, &callbacks, &pool);
    if (!spi) return false;
    ChipPowerOn();
    return true;
  }
  void close() {
    SpiClose(spi);
    BlockPoolDestroy(&pool);
  }
};

}  // namespace imsbench
