// What the registry's entry points share: the process's connection and key handles.
#pragma once
#include <functional>

#include "registry_store.h"

namespace cehost::registry {

// Where an entry point works: the root, the key path below it, and whether the key was
// named by an opened handle (a handle's key can be deleted under it).
struct KeyPlace {
  uint32_t root = 0;
  Name path;
  bool viaHandle = false;
};

// Resolves `key` (a root or an opened key) joined with `sub`, opens the database and
// runs `work` on the process's connection under its lock. Returns work's result or the
// error that stopped it first.
LONG with_key(HKEY key, const WCHAR* sub, const std::function<LONG(Store&, const KeyPlace&)>& work);

}  // namespace cehost::registry
