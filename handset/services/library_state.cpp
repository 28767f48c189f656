#include "library_state.h"

namespace zeft {

DWORD g_phoneStatus = 0;
HMODULE g_module = 0;

namespace {
volatile ULONG* g_mapped[kBlockCount] = {};
}

volatile ULONG* block_register(Block block, uint32_t offset) {
  volatile ULONG* base = g_mapped[block];
  return base ? base + offset / sizeof(ULONG) : nullptr;
}

bool map_blocks() {
  for (unsigned i = 0; i < kBlockCount; ++i) {
    PHYSICAL_ADDRESS physical{};
    physical.QuadPart = kBlocks[i].physical;
    g_mapped[i] = static_cast<volatile ULONG*>(MmMapIoSpace(physical, kBlocks[i].bytes, FALSE));
    if (!g_mapped[i]) {
      unmap_blocks();
      return false;
    }
  }
  return true;
}

void unmap_blocks() {
  for (unsigned i = 0; i < kBlockCount; ++i) {
    if (g_mapped[i]) MmUnmapIoSpace(const_cast<ULONG*>(g_mapped[i]), kBlocks[i].bytes);
    g_mapped[i] = nullptr;
  }
}

TimedBoxes& library_boxes() {
  static TimedBoxes boxes;
  return boxes;
}

}  // namespace zeft
