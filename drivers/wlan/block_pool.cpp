// The block pool over one common buffer of the driver kit.
#include "block_pool.h"

#include <cstring>

#include "ceddk_ce.h"
#include "ndis_ce.h"

namespace {

void push(BlockPool* pool, uint32_t cls, void* block) {
  *static_cast<void**>(block) = pool->classes[cls].freeHead;
  pool->classes[cls].freeHead = block;
}

bool in_buffer(const BlockPool* pool, const void* pointer) {
  auto* p = static_cast<const uint8_t*>(pointer);
  return pool->base && p >= pool->base && p < pool->base + pool->size;
}

DMA_ADAPTER_OBJECT dma_adapter() {
  DMA_ADAPTER_OBJECT adapter;
  memset(&adapter, 0, sizeof(adapter));
  adapter.ObjectSize = sizeof(adapter);
  adapter.InterfaceType = Internal;
  adapter.BusNumber = 0;
  return adapter;
}

}  // namespace

uint32_t BlockPoolCreate(BlockPool* pool) {
  memset(pool, 0, sizeof(*pool));
  uint32_t total = 0;
  for (const auto& c : kBlockClassDescs) total += c.regionSize;
  DMA_ADAPTER_OBJECT adapter = dma_adapter();
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = 0;
  void* base = HalAllocateCommonBuffer(&adapter, total, &physical, FALSE);
  if (!base) return 5;
  InitializeCriticalSection(&pool->lock);
  pool->base = static_cast<uint8_t*>(base);
  pool->physical = physical;
  pool->size = total;
  uint8_t* region = pool->base;
  for (uint32_t cls = 0; cls < kBlockClasses; ++cls) {
    // The first block is taken first; a freed block is taken before any never taken.
    pool->classes[cls].region = region;
    pool->classes[cls].untouched = region;
    region += kBlockClassDescs[cls].regionSize;
  }
  return 0;
}

void BlockPoolDestroy(BlockPool* pool) {
  if (!pool->base) return;
  DMA_ADAPTER_OBJECT adapter = dma_adapter();
  HalFreeCommonBuffer(&adapter, pool->size, pool->physical, pool->base, FALSE);
  DeleteCriticalSection(&pool->lock);
  memset(pool, 0, sizeof(*pool));
}

uint32_t BlockAlloc(BlockPool* pool, uint32_t size, uint32_t fromHeap, void** out) {
  *out = nullptr;
  if (fromHeap) {
    if (NdisAllocateMemoryWithTag(out, size, kWlanMemoryTag) != NDIS_STATUS_SUCCESS) {
      *out = nullptr;
      return 6;
    }
    return 0;
  }
  if (!pool->base) return 5;
  EnterCriticalSection(&pool->lock);
  for (uint32_t cls = 0; cls < kBlockClasses; ++cls) {
    if (kBlockClassDescs[cls].blockSize < size) continue;
    auto& c = pool->classes[cls];
    void* block = c.freeHead;
    if (block) {
      c.freeHead = *static_cast<void**>(block);
    } else if (c.untouched < c.region + kBlockClassDescs[cls].regionSize) {
      block = c.untouched;
      c.untouched += kBlockClassDescs[cls].blockSize;
    } else {
      continue;
    }
    LeaveCriticalSection(&pool->lock);
    *out = block;
    return 0;
  }
  LeaveCriticalSection(&pool->lock);
  return 5;
}

void BlockFree(BlockPool* pool, void* pointer, uint32_t size, uint32_t) {
  if (!pointer) return;
  if (!in_buffer(pool, pointer)) {
    NdisFreeMemory(pointer, size, 0);
    return;
  }
  EnterCriticalSection(&pool->lock);
  for (uint32_t cls = kBlockClasses; cls-- > 0;) {
    if (static_cast<uint8_t*>(pointer) >= pool->classes[cls].region) {
      push(pool, cls, pointer);
      break;
    }
  }
  LeaveCriticalSection(&pool->lock);
}

uint32_t BlockPhysicalAddress(const BlockPool* pool, const void* pointer) {
  if (!in_buffer(pool, pointer)) return 0;
  return pool->physical.LowPart + static_cast<uint32_t>(static_cast<const uint8_t*>(pointer) - pool->base);
}

uint32_t BlockFreeCount(BlockPool* pool, uint32_t cls) {
  if (!pool->base || cls >= kBlockClasses) return 0;
  const auto& c = pool->classes[cls];
  EnterCriticalSection(&pool->lock);
  uint32_t n = static_cast<uint32_t>(c.region + kBlockClassDescs[cls].regionSize - c.untouched) /
               kBlockClassDescs[cls].blockSize;
  for (void* b = c.freeHead; b; b = *static_cast<void**>(b)) ++n;
  LeaveCriticalSection(&pool->lock);
  return n;
}
