// What a person does to the handset's own hardware (cehost-sim): the controls below change the
// device models' inputs and raise the interrupts. The register map the drivers use is
// cehost/handset_regs.h.
#pragma once
#include <cstdint>
#include <string_view>

#include "cehost/handset_regs.h"

namespace cehost::hw {

// A matrix position by name: the key names of cehost-screen (0-9 STAR POUND LEFT RIGHT UP
// DOWN ENTER BACK SOFT1 SOFT2 TALK END HOME VK:0xNN), PROFILE, MAIL, HOT, VIDEO, SIDEUP,
// SIDEDOWN, or a position number of two digits or more, 00 to 63 (a single digit is the key
// of that digit). false for anything else.
bool key_position(std::string_view name, unsigned* position);
// Presses or releases the key at a matrix position (raises the matrix interrupt, which then
// repeats while any key is held). The controls do not journal: whoever acts does.
bool key_set(unsigned position, bool pressed);
uint64_t keys_pressed();

bool action_key(bool pressed);
enum class Side { Released, Up, Down };
bool side_key(Side side);
// The detect bit and `Headset` under HKLM System\State\Hardware (1 plugged, 0 not).
bool headset(bool plugged);
bool vibrator_on();

// A word of the boot page by byte offset (a multiple of 4 below the page size).
bool boot_word(uint32_t offset, uint32_t* value);
bool set_boot_word(uint32_t offset, uint32_t value);

}  // namespace cehost::hw
