#include "common_buffer.h"

#include "cehost/device.h"
#include "windows.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cehost::wlansim {

namespace {

constexpr uint32_t kPage = 4096;

struct Slot {
  uint8_t* memory;
  uint32_t size;
};

std::mutex g_mutex;

size_t rounded(uint32_t size) { return (size + kPage - 1) / kPage * kPage; }
Slot g_slots[kCommonBufferSlots];

}  // namespace

void* common_buffer_alloc(uint32_t size, uint32_t* physical) {
  if (size == 0 || size > kCommonBufferStride || !physical) return nullptr;
  std::lock_guard<std::mutex> guard(g_mutex);
  for (uint32_t i = 0; i < kCommonBufferSlots; i++) {
    if (g_slots[i].memory) continue;
    // Fresh pages of the system read as zeros and cost nothing until written: a driver's
    // pool of blocks it may never use takes only what it touches. A page that cannot be
    // touched follows, so a write past the end faults at once.
    void* memory = mmap(nullptr, rounded(size) + kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    if (mprotect(memory, rounded(size), PROT_READ | PROT_WRITE) != 0) {
      munmap(memory, rounded(size) + kPage);
      return nullptr;
    }
    g_slots[i] = Slot{static_cast<uint8_t*>(memory), size};
    *physical = kCommonBufferBase + i * kCommonBufferStride;
    return memory;
  }
  return nullptr;
}

bool common_buffer_free(void* memory, uint32_t physical) {
  if (physical < kCommonBufferBase || (physical - kCommonBufferBase) % kCommonBufferStride) return false;
  uint32_t i = (physical - kCommonBufferBase) / kCommonBufferStride;
  std::lock_guard<std::mutex> guard(g_mutex);
  if (i >= kCommonBufferSlots || !memory || g_slots[i].memory != memory) return false;
  munmap(g_slots[i].memory, rounded(g_slots[i].size) + kPage);
  g_slots[i] = Slot{};
  return true;
}

uint8_t* common_buffer_resolve(void*, uint32_t physical, uint32_t* available) {
  *available = 0;
  if (physical < kCommonBufferBase) return nullptr;
  uint32_t i = (physical - kCommonBufferBase) / kCommonBufferStride;
  uint32_t offset = (physical - kCommonBufferBase) % kCommonBufferStride;
  std::lock_guard<std::mutex> guard(g_mutex);
  if (i >= kCommonBufferSlots || !g_slots[i].memory || offset >= g_slots[i].size) return nullptr;
  *available = g_slots[i].size - offset;
  return g_slots[i].memory + offset;
}

uint32_t common_buffers_live() {
  std::lock_guard<std::mutex> guard(g_mutex);
  uint32_t live = 0;
  for (const Slot& s : g_slots) live += s.memory != nullptr;
  return live;
}

}  // namespace cehost::wlansim

extern "C" {

PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT, ULONG length, PPHYSICAL_ADDRESS physical, BOOLEAN) {
  using namespace cehost::wlansim;
  if (!physical || length == 0 || length > kCommonBufferStride) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t address = 0;
  void* memory = common_buffer_alloc(length, &address);
  if (!memory) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  physical->QuadPart = address;
  return memory;
}

void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT, ULONG, PHYSICAL_ADDRESS physical, PVOID memory, BOOLEAN) {
  using namespace cehost::wlansim;
  if (physical.QuadPart < 0 || physical.QuadPart > 0xFFFFFFFFLL ||
      !common_buffer_free(memory, static_cast<uint32_t>(physical.QuadPart)))
    cehost::device::journal("HalFreeCommonBuffer 0x%08llX: no such common buffer",
                            static_cast<unsigned long long>(physical.QuadPart));
}

}  // extern "C"
