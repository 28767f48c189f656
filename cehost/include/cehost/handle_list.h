// The machine-wide handle table looked at across processes (diagnostics for tests).
#pragma once
#include <cstdint>
#include <vector>

#include "cehost/host.h"

namespace cehost {

// The live handles of `kind` that process `pid` holds: a test finds a thread of another
// process this way (a thread's identifier is its handle).
std::vector<HANDLE> handles_of(uint32_t pid, HandleKind kind);

}  // namespace cehost
