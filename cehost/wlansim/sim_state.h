// Where the simulation lives: the shared state of the SPI controller's block on the register
// seam, reached under that block's lock.
#pragma once
#include <functional>

#include "board.h"

namespace cehost::wlansim {

// Runs `work` on the simulation under its lock, with the caller's time and process; false when
// the device's shared state cannot be used.
bool with_sim(const std::function<void(Sim*, const Env&)>& work);
// Raises the interrupt lines the board asked for, once the lock is released.
void deliver(const BoardEffects& fx);
// The module's lines as the GPIO banks drive them now: enable, reset released.
void gpio_lines(bool* enable, bool* resetReleased);
// Takes the banks' direction and edge words of the module's lines into the board.
void gpio_words(Sim* sim, const Env& env);

}  // namespace cehost::wlansim
