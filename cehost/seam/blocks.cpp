// Blocks of the register seam: the blocks added in this process, their state in the device's
// shared state, the mappings MmMapIoSpace makes of them, and the accessors that reach a model.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "../kernel/kernel_internal.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "ceddk_ce.h"
#include "seam_internal.h"
#include "windows.h"

namespace cehost::seam::detail {

namespace {

constexpr uint32_t kTableMagic = 0x5345414D;  // "SEAM"
constexpr uint32_t kTableLayout = 3;
constexpr uint32_t kBlockMagic = 0x424C4B31;  // "BLK1"
constexpr uint32_t kMaxBlocks = 64;
constexpr uint32_t kMaxMappings = 128;
constexpr size_t kStateOffset = 64;  // the model's state follows the header

struct BlockHeader {
  uint32_t magic;
  uint32_t layout;
  uint32_t stateSize;
  uint32_t pad;
  pthread_mutex_t lock;
};
static_assert(sizeof(BlockHeader) <= kStateOffset, "the state starts after the header");

// Blocks are published once and never change: readers take `count` and read below it.
Block g_blocks[kMaxBlocks];
std::atomic<uint32_t> g_count{0};
std::mutex g_addMutex;

// This process's view of each block's shared state (index as in g_blocks).
std::atomic<void*> g_views[kMaxBlocks];
std::mutex g_viewMutex;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

std::string state_path(uint32_t base) {
  char name[32];
  snprintf(name, sizeof name, "/%08X.shm", base);
  return device_dir("run/io") + name;
}

size_t view_bytes(const Block& b) {
  return b.memory ? round_up(b.model.size, page_size()) : kStateOffset + b.model.stateSize;
}

// The block's shared state in this process (a register block's header, or a memory block's
// bytes), mapped on first use and kept for the life of the process.
void* view_of(uint32_t index) {
  if (void* v = g_views[index].load(std::memory_order_acquire)) return v;
  std::lock_guard<std::mutex> guard(g_viewMutex);
  if (void* v = g_views[index].load(std::memory_order_relaxed)) return v;
  const Block& b = g_blocks[index];
  void* v = cehost::detail::map_device_file(state_path(b.model.base), view_bytes(b), b.model.name, [&](void* p, bool fresh) {
    if (b.memory) {
      if (fresh) memset(p, 0, view_bytes(b));
      return;
    }
    auto* h = static_cast<BlockHeader*>(p);
    if (!fresh && h->magic == kBlockMagic && h->layout == b.model.layout && h->stateSize == b.model.stateSize) return;
    // A fresh file reads as zeros already: writing them would only make every page resident.
    if (!fresh) memset(p, 0, view_bytes(b));
    cehost::detail::init_robust_lock(&h->lock);
    if (b.model.init) b.model.init(b.model.base, static_cast<char*>(p) + kStateOffset);
    h->stateSize = b.model.stateSize;
    h->layout = b.model.layout;
    h->magic = kBlockMagic;
  });
  g_views[index].store(v, std::memory_order_release);
  return v;
}

int32_t index_at(uint32_t address) {
  const uint32_t count = g_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    const BlockModel& m = g_blocks[i].model;
    if (address >= m.base && address - m.base < m.size) return static_cast<int32_t>(i);
  }
  return -1;
}

bool add(const Block& block) {
  const BlockModel& m = block.model;
  if (!m.name || m.size == 0 || static_cast<uint64_t>(m.base) + m.size > 0x100000000ULL) return false;
  if (!block.memory && (!m.read || !m.write)) return false;
  if (block.memory && m.base % 4096 != 0) return false;
  std::lock_guard<std::mutex> guard(g_addMutex);
  const uint32_t count = g_count.load(std::memory_order_relaxed);
  if (count >= kMaxBlocks) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const BlockModel& o = g_blocks[i].model;
    if (m.base < o.base + o.size && o.base < m.base + m.size) return false;
  }
  g_blocks[count] = block;
  g_count.store(count + 1, std::memory_order_release);
  return true;
}

// Work that model calls hand over to run once their block's lock is released.
// (Initial-exec: the library is loaded with the program, and a register access then reaches its
// thread's variables without a call.)
#define SEAM_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
SEAM_THREAD_LOCAL std::vector<std::function<void()>>* t_deferred = nullptr;

// Runs `work` on a register block's state under its lock, then what it deferred.
template <typename Work>
auto locked(uint32_t index, Work work) {
  auto* h = static_cast<BlockHeader*>(view_of(index));
  std::vector<std::function<void()>> deferred;
  std::vector<std::function<void()>>* outer = t_deferred;
  t_deferred = &deferred;
  cehost::detail::lock_robust(&h->lock);
  auto result = work(static_cast<char*>(static_cast<void*>(h)) + kStateOffset);
  pthread_mutex_unlock(&h->lock);
  t_deferred = outer;
  for (auto& d : deferred) d();
  return result;
}

// --- the device-wide table ---

SeamShared* g_table = nullptr;
std::once_flag g_tableOnce;

void sweep_table(SeamShared& t) {
  for (auto& s : t.sysintrs)
    if (s.owner && !cehost::detail::process_alive(s.owner)) s = SysintrSlot{};
  for (auto& s : t.sysintrs)
    if (s.bound && !cehost::detail::process_alive(s.bound)) s.bound = 0;
  for (auto& m : t.maps)
    if (m.pid && !cehost::detail::process_alive(m.pid)) m = MapSlot{};
}

// --- mappings of this process ---

struct Mapping {
  uintptr_t local = 0;  // the address handed out, 0: free slot
  uint32_t length = 0;
  uint32_t phys = 0;
  uint32_t block = 0;
  void* region = nullptr;
  size_t regionLength = 0;
  bool pages = false;  // a page mapping: the block is found per access, the region is the caller's
};
Mapping g_mappings[kMaxMappings];
std::shared_mutex g_mappingMutex;
uint32_t g_live = 0;
// Moves on with every change of g_mappings (under the writer's lock). A driver reaches the same
// mapping access after access, so each thread keeps the last one it found, good while the
// count stands: the hot path is one load instead of the lock and a walk of every slot.
std::atomic<uint64_t> g_mappingChanges{0};
struct LastMapping {
  uint64_t changes = ~0ull;
  Mapping mapping;
  int32_t block = -1;  // the block a page mapping reached last (blocks never change once added)
};
SEAM_THREAD_LOCAL LastMapping t_lastMapping;

void mappings_changed() { g_mappingChanges.fetch_add(1, std::memory_order_release); }

void count_mapping(uint32_t base, int delta) {
  TableLock lock;
  SeamShared& t = shared();
  const int32_t me = cehost::detail::current_pid();
  MapSlot* free = nullptr;
  for (auto& m : t.maps) {
    if (m.pid == me && m.base == base) {
      m.count = static_cast<uint32_t>(static_cast<int>(m.count) + delta);
      if (m.count == 0) m = MapSlot{};
      return;
    }
    if (!m.pid && !free) free = &m;
  }
  if (delta > 0 && free) *free = MapSlot{me, base, static_cast<uint32_t>(delta)};
}

bool failing(uint32_t base) {
  TableLock lock;
  for (uint32_t f : shared().failing)
    if (f == base) return true;
  return false;
}

[[noreturn]] void outside(volatile void* address, unsigned width, const char* why) {
  fprintf(stderr, "cehost: register access of %u bytes at %p: %s\n", width, const_cast<void*>(address), why);
  fflush(stderr);
  abort();
}

struct Target {
  uint32_t block;
  uint32_t offset;
  char* memory;  // the byte in this process's mapping, for a memory block
};

bool covers(const Mapping& m, uintptr_t at) { return m.local && at >= m.local && at - m.local < m.length; }

// The mapping that holds `at`: this thread's copy of it, kept while no mapping changed; null
// when none does.
const Mapping* mapping_at(uintptr_t at) {
  LastMapping& last = t_lastMapping;
  if (last.changes == g_mappingChanges.load(std::memory_order_acquire) && covers(last.mapping, at))
    return &last.mapping;
  std::shared_lock<std::shared_mutex> guard(g_mappingMutex);
  const uint64_t changes = g_mappingChanges.load(std::memory_order_relaxed);  // stands under the lock
  for (const Mapping& m : g_mappings) {
    if (!covers(m, at)) continue;
    last.changes = changes;
    last.mapping = m;
    return &last.mapping;
  }
  return nullptr;
}

// The block at `phys` behind a page mapping, from this thread's last one when it holds it.
int32_t page_block_at(uint32_t phys) {
  int32_t& last = t_lastMapping.block;
  if (last >= 0) {
    const BlockModel& m = g_blocks[last].model;
    if (phys >= m.base && phys - m.base < m.size) return last;
  }
  const int32_t index = index_at(phys);
  if (index >= 0) last = index;
  return index;
}

// Aborts naming the address and why (a format with the physical address, and a name where it
// has %s). Kept out of target_of, whose frame then holds no buffer to set up on every access.
[[noreturn]] __attribute__((noinline, cold)) void refuse(volatile void* address, unsigned width, const char* format,
                                                         uint32_t phys, const char* name = "") {
  char why[96];
  snprintf(why, sizeof why, format, phys, name);
  outside(address, width, why);
}

// The block and offset an accessor reaches; aborts naming the address when it is none.
Target target_of(volatile void* address, unsigned width) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  const Mapping* found = mapping_at(at);
  if (!found) outside(address, width, "outside every mapped block");
  const Mapping& m = *found;
  const uint32_t phys = m.phys + static_cast<uint32_t>(at - m.local);
  if (at - m.local + width > m.length)
    refuse(address, width, "physical 0x%08X runs past the mapping of %s", phys,
           m.pages ? "its pages" : g_blocks[m.block].model.name);
  if (phys % width != 0) refuse(address, width, "physical 0x%08X is not aligned to its width", phys);
  const int32_t index = m.pages ? page_block_at(phys) : static_cast<int32_t>(m.block);
  if (index < 0) refuse(address, width, "physical 0x%08X is no block of the device", phys);
  const Block& b = g_blocks[index];
  if (phys - b.model.base + width > b.model.size)
    refuse(address, width, "physical 0x%08X runs past %s", phys, b.model.name);
  return Target{static_cast<uint32_t>(index), phys - b.model.base, b.memory ? reinterpret_cast<char*>(at) : nullptr};
}

// Calls `visit` with each block that overlaps [phys, phys + length).
template <typename Visit>
void blocks_in(uint32_t phys, uint32_t length, Visit visit) {
  const uint32_t count = g_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    const BlockModel& m = g_blocks[i].model;
    if (m.base < static_cast<uint64_t>(phys) + length && phys < static_cast<uint64_t>(m.base) + m.size) visit(g_blocks[i]);
  }
}

uint32_t read_at(volatile void* address, unsigned width) {
  const Target t = target_of(address, width);
  if (t.memory) {
    switch (width) {
      case 1: return *reinterpret_cast<volatile uint8_t*>(t.memory);
      case 2: return *reinterpret_cast<volatile uint16_t*>(t.memory);
      default: return *reinterpret_cast<volatile uint32_t*>(t.memory);
    }
  }
  const BlockModel& m = g_blocks[t.block].model;
  const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return locked(t.block, [&](void* state) { return m.read(m.base, state, t.offset, width) & mask; });
}

void write_at(volatile void* address, unsigned width, uint32_t value) {
  const Target t = target_of(address, width);
  if (t.memory) {
    switch (width) {
      case 1: *reinterpret_cast<volatile uint8_t*>(t.memory) = static_cast<uint8_t>(value); break;
      case 2: *reinterpret_cast<volatile uint16_t*>(t.memory) = static_cast<uint16_t>(value); break;
      default: *reinterpret_cast<volatile uint32_t*>(t.memory) = value; break;
    }
    return;
  }
  const BlockModel& m = g_blocks[t.block].model;
  locked(t.block, [&](void* state) {
    m.write(m.base, state, t.offset, width, value);
    return 0;
  });
}

// Plain registers: bytes that keep what is written.
struct PlainModel {
  static uint32_t read(uint32_t, void* state, uint32_t offset, unsigned width) {
    uint32_t v = 0;
    memcpy(&v, static_cast<char*>(state) + offset, width);
    return v;
  }
  static void write(uint32_t, void* state, uint32_t offset, unsigned width, uint32_t value) {
    memcpy(static_cast<char*>(state) + offset, &value, width);
  }
};

}  // namespace

SeamShared& shared() {
  std::call_once(g_tableOnce, [] {
    g_table = static_cast<SeamShared*>(
        cehost::detail::map_device_file(device_dir("run/io") + "/seam.shm", sizeof(SeamShared), "seam state",
                                        [](void* p, bool fresh) {
                                          auto* t = static_cast<SeamShared*>(p);
                                          if (!fresh && t->magic == kTableMagic && t->layout == kTableLayout) return;
                                          memset(p, 0, sizeof(SeamShared));
                                          cehost::detail::init_robust_lock(&t->lock);
                                          t->layout = kTableLayout;
                                          t->magic = kTableMagic;
                                        }));
  });
  return *g_table;
}

TableLock::TableLock(bool sweep) {
  cehost::detail::lock_robust(&shared().lock);
  if (sweep) sweep_table(*g_table);
}
TableLock::~TableLock() { pthread_mutex_unlock(&g_table->lock); }

const Block* block_at(uint32_t address) {
  const int32_t i = index_at(address);
  return i < 0 ? nullptr : &g_blocks[i];
}

bool add_page_mapping(uintptr_t local, uint32_t phys, uint32_t length) {
  bool registers = false, memoryBlock = false, refused = false;
  blocks_in(phys, length, [&](const Block& b) {
    registers = registers || !b.memory;
    memoryBlock = memoryBlock || b.memory;
    refused = refused || failing(b.model.base);
  });
  if (!registers || memoryBlock) {
    cehost::device::journal("VirtualCopy 0x%08X %u: %s", phys, length, registers ? "holds a memory block" : "no block there");
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (refused) {
    cehost::device::journal("VirtualCopy 0x%08X %u: refused", phys, length);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> guard(g_mappingMutex);
    Mapping* slot = nullptr;
    for (Mapping& s : g_mappings) {
      if (s.local && s.local < local + length && local < s.local + s.length) {
        SetLastError(ERROR_INVALID_PARAMETER);  // already mapped there
        return false;
      }
      if (!s.local && !slot) slot = &s;
    }
    if (!slot) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    *slot = Mapping{};
    slot->local = local;
    slot->length = length;
    slot->phys = phys;
    slot->pages = true;
    ++g_live;
    mappings_changed();
  }
  blocks_in(phys, length, [](const Block& b) { count_mapping(b.model.base, 1); });
  return true;
}

uint32_t remove_page_mappings(uintptr_t start, size_t length) {
  Mapping removed[kMaxMappings];
  uint32_t n = 0;
  {
    std::unique_lock<std::shared_mutex> guard(g_mappingMutex);
    for (Mapping& s : g_mappings) {
      if (!s.local || !s.pages || s.local < start || s.local - start >= length) continue;
      removed[n++] = s;
      s = Mapping{};
      --g_live;
      mappings_changed();
    }
  }
  for (uint32_t i = 0; i < n; ++i)
    blocks_in(removed[i].phys, removed[i].length, [](const Block& b) { count_mapping(b.model.base, -1); });
  return n;
}

}  // namespace cehost::seam::detail

namespace cehost::seam {

using namespace detail;

bool add_block(const BlockModel& model) {
  Block b{};
  b.model = model;
  return add(b);
}

bool add_memory_block(const char* name, uint32_t base, uint32_t size) {
  Block b{};
  b.model = BlockModel{name, base, size, 0, 1, nullptr, nullptr, nullptr, nullptr};
  b.memory = true;
  return add(b);
}

bool add_plain_block(const char* name, uint32_t base, uint32_t size) {
  return add_block({name, base, size, size, 1, nullptr, PlainModel::read, PlainModel::write, nullptr});
}

void after_unlock(std::function<void()> work) {
  if (t_deferred) {
    t_deferred->push_back(std::move(work));
  } else {
    work();
  }
}

bool with_state(uint32_t address, const std::function<void(void*)>& work) {
  const int32_t i = index_at(address);
  if (i < 0) return false;
  if (g_blocks[i].memory) {
    work(view_of(static_cast<uint32_t>(i)));
    return true;
  }
  return locked(static_cast<uint32_t>(i), [&](void* state) {
    work(state);
    return true;
  });
}

void* memory(uint32_t base) {
  const int32_t i = index_at(base);
  if (i < 0 || !g_blocks[i].memory || g_blocks[i].model.base != base) return nullptr;
  return view_of(static_cast<uint32_t>(i));
}

std::vector<BlockInfo> blocks() {
  std::vector<BlockInfo> out;
  const uint32_t count = g_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    const Block& b = g_blocks[i];
    BlockInfo info{b.model.name, b.model.base, b.model.size, b.memory, false, 0, {}};
    {
      TableLock lock;
      for (uint32_t f : shared().failing) info.failing = info.failing || f == b.model.base;
      for (const MapSlot& m : shared().maps)
        if (m.pid && m.base == b.model.base) info.mappings += m.count;
    }
    if (b.model.describe) locked(i, [&](void* state) {
        info.state = b.model.describe(b.model.base, state);
        return 0;
      });
    out.push_back(std::move(info));
  }
  return out;
}

bool set_map_failing(uint32_t address, bool fail) {
  const Block* b = block_at(address);
  if (!b) return false;
  {
    TableLock lock;
    uint32_t* free = nullptr;
    bool listed = false;
    for (uint32_t& f : shared().failing) {
      if (f == b->model.base) {
        listed = true;
        if (!fail) f = 0;
      } else if (!f && !free) {
        free = &f;
      }
    }
    if (fail && !listed) {
      if (!free) return false;
      *free = b->model.base;
    }
  }
  device::journal("map 0x%08X %s %s", b->model.base, b->model.name, fail ? "fails" : "works");
  return true;
}

uint32_t live_mappings() {
  std::shared_lock<std::shared_mutex> guard(g_mappingMutex);
  return g_live;
}

}  // namespace cehost::seam

using namespace cehost::seam::detail;

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, ULONG bytes, BOOLEAN) {
  if (bytes == 0 || physical.QuadPart < 0 || physical.QuadPart > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uint32_t phys = static_cast<uint32_t>(physical.QuadPart);
  const int32_t index = index_at(phys);
  const Block* b = index < 0 ? nullptr : &g_blocks[index];
  if (!b || static_cast<uint64_t>(phys) + bytes > static_cast<uint64_t>(b->model.base) + b->model.size) {
    cehost::device::journal("MmMapIoSpace 0x%08X %u: no block there", phys, bytes);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (failing(b->model.base)) {
    cehost::device::journal("MmMapIoSpace 0x%08X %u: %s refused", phys, bytes, b->model.name);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const size_t page = page_size();
  const uint32_t pageOffset = phys % page;
  Mapping m;
  m.length = bytes;
  m.phys = phys;
  m.block = static_cast<uint32_t>(index);
  m.regionLength = round_up(pageOffset + bytes, page);
  if (b->memory) {
    view_of(m.block);  // the file exists at its size
    int fd = open(state_path(b->model.base).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    const off_t fileOffset = static_cast<off_t>(phys - b->model.base - pageOffset);
    m.region = fd < 0 ? MAP_FAILED : mmap(nullptr, m.regionLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, fileOffset);
    if (fd >= 0) close(fd);
  } else {
    // Reserved and inaccessible: only the accessors reach the registers.
    m.region = mmap(nullptr, m.regionLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (m.region == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  m.local = reinterpret_cast<uintptr_t>(m.region) + pageOffset;
  {
    std::unique_lock<std::shared_mutex> guard(g_mappingMutex);
    Mapping* slot = nullptr;
    for (Mapping& s : g_mappings)
      if (!s.local && !slot) slot = &s;
    if (!slot) {
      guard.unlock();
      munmap(m.region, m.regionLength);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    *slot = m;
    ++g_live;
    mappings_changed();
  }
  count_mapping(b->model.base, 1);
  return reinterpret_cast<PVOID>(m.local);
}

void MmUnmapIoSpace(PVOID base, ULONG) {
  Mapping m;
  {
    std::unique_lock<std::shared_mutex> guard(g_mappingMutex);
    for (Mapping& s : g_mappings) {
      if (s.local && !s.pages && s.local == reinterpret_cast<uintptr_t>(base)) {
        m = s;
        s = Mapping{};
        --g_live;
        mappings_changed();
        break;
      }
    }
  }
  if (!m.local) return;
  munmap(m.region, m.regionLength);
  count_mapping(g_blocks[m.block].model.base, -1);
}

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return read_at(reg, 4); }
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { write_at(reg, 4, value); }
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) { return static_cast<USHORT>(read_at(reg, 2)); }
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { write_at(reg, 2, value); }
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) { return static_cast<UCHAR>(read_at(reg, 1)); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { write_at(reg, 1, value); }

}  // extern "C"
