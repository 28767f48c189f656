// The words the registry's notification threads sleep on, one a process (by its id, several
// processes may share one): a write that logged a change wakes only the processes that watch
// the value it changed, not every process of the device that watches something.
#pragma once
#include <sys/types.h>

#include <cstdint>

namespace cehost::registry {

// Maps the device's wake words (a small file beside the database) into the process; false
// when they cannot be had. Every other call needs it to have succeeded once.
bool wake_open();
// The word of process `pid` as it stands.
uint32_t wake_value(pid_t pid);
// Moves the word of process `pid` and wakes its notification thread.
void wake_post(pid_t pid);
// Sleeps until this process's word differs from `seen` or `realMs` real milliseconds pass
// (kWakeForever: until it moves).
constexpr uint32_t kWakeForever = UINT32_MAX;
void wake_wait(uint32_t seen, uint32_t realMs);

}  // namespace cehost::registry
