// The memory-table interface shared by the encoder and the decoder: describing the three
// tables, checking what the caller hands back, and finding the state behind a handle.
#include <string.h>

#include "g711kit_internal.h"

namespace g711kit {

namespace {
bool table_fits(const G711KitMemTable& table, int32_t size, int32_t align) {
  if (!table.base || table.size < size) return false;
  return (reinterpret_cast<uintptr_t>(table.base) & static_cast<uintptr_t>(align - 1)) == 0;
}
}  // namespace

int32_t tables_describe(G711KitMemTable* tables, int32_t stateSize, int32_t stateAlign,
                        int32_t auxSize, int32_t auxAlign) {
  if (!tables) return G711KIT_ERR_ARGUMENT;
  const int32_t sizes[G711KIT_NUM_MEMTABS] = {static_cast<int32_t>(sizeof(Header)), stateSize, auxSize};
  const int32_t aligns[G711KIT_NUM_MEMTABS] = {static_cast<int32_t>(alignof(Header)), stateAlign, auxAlign};
  for (int i = 0; i < G711KIT_NUM_MEMTABS; ++i) {
    tables[i].size = sizes[i];
    tables[i].alignment = aligns[i];
  }
  return 0;
}

int32_t tables_check(const G711KitMemTable* tables, int32_t stateSize, int32_t auxSize) {
  if (!tables) return G711KIT_ERR_ARGUMENT;
  // Every table is checked against the alignment of its own record, whatever the caller wrote.
  if (!table_fits(tables[0], sizeof(Header), alignof(Header)) ||
      !table_fits(tables[1], stateSize, alignof(double)) ||
      !table_fits(tables[2], auxSize, alignof(double)))
    return G711KIT_ERR_TABLE;
  return 0;
}

Header* header_of(G711KitHandle handle, Kind kind) {
  auto* header = static_cast<Header*>(handle);
  if (!header || header->kind != kind || !header->state || !header->aux) return nullptr;
  return header;
}

int32_t check_version(const char* version) {
  return version && strcmp(version, G711KIT_VERSION) == 0 ? 0 : G711KIT_ERR_VERSION;
}

int32_t check_law(int32_t law) {
  return law == G711KIT_LAW_ALAW || law == G711KIT_LAW_ULAW ? 0 : G711KIT_ERR_LAW;
}

}  // namespace g711kit

extern "C" int32_t G711Kit_NumMemTabs(void) { return G711KIT_NUM_MEMTABS; }
