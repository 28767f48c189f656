// Which of the module's control lines the board layer drives at power on and off. The lines
// themselves are fixed (enable: GPIO bank A bit 6, reset: bank B bit 0); the GPIO numbers
// read with the options are kept only.
#pragma once
#include <cstdint>

struct SpiLineOptions {
  int32_t useWlanEnable = 1;
  int32_t wlanEnableGpio = 0;
  int32_t useResetEnable = 1;
  int32_t resetEnableGpio = 0;
};

void SpiSetLineOptions(int32_t useWlanEnable, int32_t wlanEnableGpio, int32_t useResetEnable,
                       int32_t resetEnableGpio);
SpiLineOptions SpiGetLineOptions();
