// What the seam's files share: the device-wide table of interrupt lines, system interrupts,
// refused blocks and live mappings (run/io/seam.shm), and the blocks added in this process.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "cehost/seam.h"

namespace cehost::seam::detail {

constexpr uint32_t kIrqLines = 256;
constexpr uint32_t kSysintrSlots = 64;  // system interrupts SYSINTR_FIRMWARE to +63
constexpr uint32_t kFailSlots = 32;
constexpr uint32_t kMapSlots = 256;

struct IrqState {
  std::atomic<uint32_t> raised;    // changes of the source so far
  std::atomic<uint32_t> repeatMs;  // 0: the line does not repeat
  std::atomic<uint32_t> moved;     // futex word: moves when a repeat starts
  std::atomic<uint32_t> sleepers;  // binding threads asleep on `moved`
};

struct SysintrSlot {
  uint32_t irq;
  int32_t owner;     // process that requested it, 0: free
  int32_t bound;     // process whose event it sets, 0: not bound
  uint32_t event;    // the bound event (a handle of the bound process)
  uint32_t masked;   // delivered, InterruptDone not yet called
  uint32_t pending;  // a delivery came while masked
  uint32_t wake;     // enabled as a wake source
};

struct MapSlot {
  int32_t pid;  // 0: free
  uint32_t base;
  uint32_t count;
};

struct SeamShared {
  uint32_t magic;
  uint32_t layout;
  pthread_mutex_t lock;
  IrqState irqs[kIrqLines];
  SysintrSlot sysintrs[kSysintrSlots];
  uint32_t failing[kFailSlots];  // bases of blocks whose mappings are refused, 0: free
  MapSlot maps[kMapSlots];
};

SeamShared& shared();

// Holds the seam table's lock; slots of processes that ended are freed when it is taken
// (unless `sweep` is false, on the paths that deliver interrupts).
class TableLock {
 public:
  explicit TableLock(bool sweep = true);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// An added block (process-local description; its state is shared).
struct Block {
  BlockModel model;
  bool memory;
};
// The block that holds `address`, or null.
const Block* block_at(uint32_t address);
// Page mappings (VirtualCopy): `length` bytes at `local` reach physical `phys` onwards, and each
// access finds its block by its physical address. The range must hold a register block and no
// memory block; false with the last error otherwise (ERROR_NOT_ENOUGH_MEMORY also when a block
// in it is made to fail, or the table is full).
bool add_page_mapping(uintptr_t local, uint32_t phys, uint32_t length);
// Removes the page mappings that start inside [start, start + length); returns how many.
uint32_t remove_page_mappings(uintptr_t start, size_t length);
// The IRQ line's name, null when the device has no such line.
const char* irq_name(uint32_t irq);

}  // namespace cehost::seam::detail
