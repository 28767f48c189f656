// The board layer's line options, set from the adapter's parameters before the bus opens.
#include "spi_lines.h"

#include <mutex>

namespace {
std::mutex g_lock;
SpiLineOptions g_options;
}  // namespace

void SpiSetLineOptions(int32_t useWlanEnable, int32_t wlanEnableGpio, int32_t useResetEnable,
                       int32_t resetEnableGpio) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_options = SpiLineOptions{useWlanEnable, wlanEnableGpio, useResetEnable, resetEnableGpio};
}

SpiLineOptions SpiGetLineOptions() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_options;
}
