// What tests and tools see of the simulation: its status record and the register-file dump.
#pragma once
#include <string>
#include <vector>

#include "board.h"
#include "cehost/wlansim.h"

namespace cehost::wlansim {

void sim_status(const Sim& sim, Status* out);
// One item a line: power, phase, the 32 registers, the boot state, frames, faults, board.
void sim_lines(const Sim& sim, std::vector<std::string>* out);

}  // namespace cehost::wlansim
