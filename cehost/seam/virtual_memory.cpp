// VirtualAlloc, VirtualCopy and VirtualFree: windows of address space that drivers reserve and
// into which they map the physical pages of the device's register blocks.
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "seam_internal.h"
#include "windows.h"

using namespace cehost::seam::detail;

namespace {

constexpr uint32_t kMaxWindows = 32;

struct Window {
  uintptr_t base;  // 0: free slot
  size_t length;
};

std::mutex g_windowMutex;
Window g_windows[kMaxWindows];

size_t page() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The window that holds [address, address + length), or null.
Window* window_of(uintptr_t address, size_t length) {
  for (Window& w : g_windows)
    if (w.base && address >= w.base && address - w.base < w.length && length <= w.length - (address - w.base)) return &w;
  return nullptr;
}

}  // namespace

extern "C" {

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect) {
  const DWORD access = protect & ~PAGE_NOCACHE;
  const bool commit = type & MEM_COMMIT;
  if (address || size == 0 || !(type & (MEM_RESERVE | MEM_COMMIT)) || (type & ~(MEM_RESERVE | MEM_COMMIT)) ||
      (access != PAGE_NOACCESS && access != PAGE_READWRITE && access != PAGE_READONLY) ||
      (!commit && access != PAGE_NOACCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = (size + page() - 1) / page() * page();
  const int prot = !commit || access == PAGE_NOACCESS ? PROT_NONE : access == PAGE_READONLY ? PROT_READ : PROT_READ | PROT_WRITE;
  std::lock_guard<std::mutex> guard(g_windowMutex);
  Window* slot = nullptr;
  for (Window& w : g_windows)
    if (!w.base && !slot) slot = &w;
  void* region = slot ? mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) : MAP_FAILED;
  if (region == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  *slot = Window{reinterpret_cast<uintptr_t>(region), length};
  return region;
}

BOOL VirtualCopy(LPVOID destination, LPVOID source, DWORD size, DWORD protect) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(destination);
  const uint64_t physical = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(source)) << 8;
  if (!(protect & PAGE_PHYSICAL) || size == 0 || at % page() || size % page() || physical % page() ||
      physical + size > 0x100000000ULL)
    return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(g_windowMutex);
  if (!window_of(at, size)) return fail(ERROR_INVALID_PARAMETER);
  return add_page_mapping(at, static_cast<uint32_t>(physical), size) ? TRUE : FALSE;
}

BOOL VirtualFree(LPVOID address, DWORD size, DWORD type) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> guard(g_windowMutex);
  if (type == MEM_RELEASE) {
    Window* w = size == 0 ? window_of(at, 1) : nullptr;
    if (!w || w->base != at) return fail(ERROR_INVALID_PARAMETER);
    remove_page_mappings(w->base, w->length);
    munmap(reinterpret_cast<void*>(w->base), w->length);
    *w = Window{};
    return TRUE;
  }
  if (type == MEM_DECOMMIT) {
    if (size == 0 || at % page() || !window_of(at, size)) return fail(ERROR_INVALID_PARAMETER);
    remove_page_mappings(at, size);
    return TRUE;
  }
  return fail(ERROR_INVALID_PARAMETER);
}

}  // extern "C"
