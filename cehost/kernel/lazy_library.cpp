#include "cehost/lazy_library.h"

#include <dlfcn.h>
#include <stdio.h>

namespace cehost {

void* LazyLibrary::symbol(const char* name) {
  std::call_once(once_, [this] {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) fprintf(stderr, "cehost: cannot load %s: %s\n", soname_, dlerror());
  });
  if (!handle_) return nullptr;
  void* found = dlsym(handle_, name);
  if (!found) fprintf(stderr, "cehost: %s has no %s\n", soname_, name);
  return found;
}

}  // namespace cehost
