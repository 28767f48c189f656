// The board's bring-up as the WLAN driver does it, for the tests of the simulated board: the
// pin functions, then the GPIO words of the module's lines, each a read-modify-write.
#pragma once

#include <cstdint>

namespace wlansim_test {

struct BitStep {
  uint32_t offset, clear, set;
};

// Pin-function words (offsets into the pin mux).
constexpr BitStep kBringUpPins[] = {
    {188, 0, 0xAC000000}, {52, 0x30E3E, 0x8001}, {40, 0, 0x38000},       {148, 0, 0x7000},  {24, 0, 0x38000000},
    {272, 0x200000, 0},   {12, 0xFFFFFFFF, 0xEAEF}, {64, 0x20000000, 0}, {180, 0x20000000, 0},
};

}  // namespace wlansim_test
