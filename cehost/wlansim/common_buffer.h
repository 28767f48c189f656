// Common buffers: memory that DMA reaches, with the fake physical address the driver writes into
// the channels' registers. The table is the process's own: a DMA transfer runs in the process
// that starts it and resolves its addresses there.
#pragma once
#include <cstdint>

namespace cehost::wlansim {

constexpr uint32_t kCommonBufferBase = 0x20000000;  // physical addresses of common buffers
constexpr uint32_t kCommonBufferStride = 0x00400000;  // one slot each; a buffer is at most this
constexpr uint32_t kCommonBufferSlots = 16;

// Zeroed, page-aligned memory of `size` bytes and its physical address; null when the size is
// 0 or above the stride, or every slot is taken.
void* common_buffer_alloc(uint32_t size, uint32_t* physical);
// false when `memory` and `physical` are not one live buffer.
bool common_buffer_free(void* memory, uint32_t physical);
// The memory at a physical address and the bytes left in its buffer from there; null outside
// every live buffer. The signature is MemoryMap's.
uint8_t* common_buffer_resolve(void* context, uint32_t physical, uint32_t* available);
uint32_t common_buffers_live();

}  // namespace cehost::wlansim
