// The pool of DMA-capable blocks: one non-cached, physically contiguous common buffer of
// 395,776 bytes cut into five classes of fixed-size blocks. All frame traffic uses its
// blocks, so nothing on the frame path touches the heap.
#pragma once
#include <cstdint>

#include "windows.h"

constexpr uint32_t kBlockClasses = 5;
constexpr uint32_t kWlanMemoryTag = 0x584D5652;  // 'RVMX'

struct BlockClassDesc {
  uint32_t blockSize;
  uint32_t regionSize;
};
constexpr BlockClassDesc kBlockClassDescs[kBlockClasses] = {
    {64, 2560}, {512, 8192}, {1024, 16384}, {2048, 122880}, {4096, 245760}};
constexpr uint32_t kBlockPoolBytes = 2560 + 8192 + 16384 + 122880 + 245760;
static_assert(kBlockPoolBytes == 395776, "common buffer size");

struct BlockPool {
  uint8_t* base;  // null: not created
  PHYSICAL_ADDRESS physical;
  uint32_t size;
  CRITICAL_SECTION lock;
  struct {
    uint8_t* region;
    void* freeHead;  // each free block holds the next one's address in its first word
    // Blocks from here to the region's end were never taken: they join no list until then, so
    // the pages of a block never used are never touched.
    uint8_t* untouched;
  } classes[kBlockClasses];
};

// 0, or 5 when the common buffer cannot be had.
uint32_t BlockPoolCreate(BlockPool* pool);
// Gives the common buffer back; safe on a pool that was never created.
void BlockPoolDestroy(BlockPool* pool);
// fromHeap 0: the first block of the smallest class that fits and has one free (5 when none,
// or above 4096 bytes); otherwise tagged heap memory (6 when none).
uint32_t BlockAlloc(BlockPool* pool, uint32_t size, uint32_t fromHeap, void** out);
// A block of the common buffer goes back to its class; any other pointer to the heap.
void BlockFree(BlockPool* pool, void* pointer, uint32_t size, uint32_t toHeap);
// The physical address of a pointer into the common buffer, 0 outside it.
uint32_t BlockPhysicalAddress(const BlockPool* pool, const void* pointer);
// Free blocks of a class (diagnostics and tests).
uint32_t BlockFreeCount(BlockPool* pool, uint32_t cls);
