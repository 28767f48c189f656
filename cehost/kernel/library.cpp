// Libraries: LoadLibraryW of mapped libraries only (dlopen), each library's DllMain at the
// first load and the last free, and GetProcAddress limited to the library's own exports.
// Libraries a program links get their DllMain around the program's WinMain instead.
#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "process_ce.h"
#include "windows.h"

using namespace cehost;

namespace {

typedef BOOL(WINAPI* DllMainProc)(HANDLE, DWORD, LPVOID);

struct Module {
  std::u16string cePath;
  void* dl = nullptr;
  void* base = nullptr;  // load address, to tell the library's own symbols from its imports
  HMODULE handle = 0;
  uint32_t loads = 0;
  bool linked = false;  // linked by the program: attached before WinMain, detached after
};

// Recursive: a DllMain may load or free another library.
std::recursive_mutex g_mutex;
std::vector<Module*>& modules() {
  static auto* list = new std::vector<Module*>();
  return *list;
}

bool same_path(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// The symbol only when it is defined in the module itself.
void* own_symbol(const Module& m, const char* name) {
  void* sym = dlsym(m.dl, name);
  Dl_info info;
  if (!sym || !dladdr(sym, &info) || info.dli_fbase != m.base) return nullptr;
  return sym;
}

// The base that dladdr reports for symbols of the library behind `dl`.
void* module_base(void* dl) {
  link_map* map = nullptr;
  Dl_info info;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map && dladdr(reinterpret_cast<void*>(map->l_ld), &info))
    return info.dli_fbase;
  return nullptr;
}

Module* module_by_dl(void* dl) {
  for (Module* m : modules())
    if (m->dl == dl) return m;
  return nullptr;
}

void unload(Module* m) {
  if (auto main = reinterpret_cast<DllMainProc>(own_symbol(*m, "DllMain")))
    main(m->handle, DLL_PROCESS_DETACH, nullptr);
  dlclose(m->dl);
  handle_free(m->handle, HandleKind::Module);
  auto& list = modules();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == m) list.erase(list.begin() + static_cast<long>(i));
  device::journal("FreeLibrary %s", to_utf8(m->cePath).c_str());
  delete m;
}

int collect_linked(dl_phdr_info* info, size_t, void* names) {
  if (info->dlpi_name && *info->dlpi_name)
    static_cast<std::vector<std::string>*>(names)->push_back(info->dlpi_name);
  return 0;
}

void detach_linked(Module* m) {
  if (auto main = reinterpret_cast<DllMainProc>(own_symbol(*m, "DllMain")))
    main(m->handle, DLL_PROCESS_DETACH, nullptr);
  dlclose(m->dl);  // the reference taken at attach; the link keeps the library in
  handle_free(m->handle, HandleKind::Module);
  auto& list = modules();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == m) list.erase(list.begin() + static_cast<long>(i));
  delete m;
}

}  // namespace

namespace cehost {

bool attach_linked_libraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(collect_linked, &names);
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  // The loader lists a library before those it needs: from the last, dependencies come first.
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    void* dl = dlopen(name->c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!dl) continue;
    if (module_by_dl(dl)) {
      dlclose(dl);
      continue;
    }
    auto* m = new Module{u"", dl, module_base(dl), 0, 1, true};
    auto main = reinterpret_cast<DllMainProc>(own_symbol(*m, "DllMain"));
    if (!main || !(m->handle = handle_new(HandleKind::Module, m))) {
      dlclose(dl);
      delete m;
      continue;
    }
    modules().push_back(m);
    if (!main(m->handle, DLL_PROCESS_ATTACH, nullptr)) {
      device::journal("DllMain of %s refused to attach: the program ends", name->c_str());
      modules().pop_back();
      dlclose(dl);
      handle_free(m->handle, HandleKind::Module);
      delete m;
      detach_linked_libraries();
      return false;
    }
  }
  return true;
}

void detach_linked_libraries() {
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  auto& list = modules();
  for (size_t i = list.size(); i-- > 0;)
    if (i < list.size() && list[i]->linked) detach_linked(list[i]);
}

}  // namespace cehost

extern "C" {

HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name || !*name || std::u16string_view(name).size() >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string file;
  std::u16string cePath;
  if (!device::map_library(name, &file, &cePath)) {
    device::journal("LoadLibraryW %s: not mapped", to_utf8(name).c_str());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  for (Module* m : modules()) {
    if (same_path(m->cePath, cePath)) {
      ++m->loads;
      return m->handle;
    }
  }
  void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    device::journal("LoadLibraryW %s: %s", to_utf8(cePath).c_str(), dlerror());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The same file already in (linked by the program, or under another CE path): one module,
  // whose DllMain has run.
  if (Module* known = module_by_dl(dl)) {
    dlclose(dl);
    ++known->loads;
    return known->handle;
  }
  auto* m = new Module{cePath, dl, module_base(dl), 0, 1};
  m->handle = handle_new(HandleKind::Module, m);
  if (!m->handle) {
    dlclose(dl);
    delete m;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  modules().push_back(m);
  auto main = reinterpret_cast<DllMainProc>(own_symbol(*m, "DllMain"));
  if (main && !main(m->handle, DLL_PROCESS_ATTACH, nullptr)) {
    device::journal("LoadLibraryW %s: DllMain failed", to_utf8(cePath).c_str());
    modules().pop_back();
    dlclose(dl);
    handle_free(m->handle, HandleKind::Module);
    delete m;
    SetLastError(ERROR_DLL_INIT_FAILED);
    return 0;
  }
  device::journal("LoadLibraryW %s", to_utf8(cePath).c_str());
  return m->handle;
}

HMODULE LoadKernelLibrary(LPCWSTR name) {
  device::journal("LoadKernelLibrary %s", name ? to_utf8(name).c_str() : "(null)");
  return LoadLibraryW(name);
}

FARPROC GetProcAddressA(HMODULE module, LPCSTR procName) {
  // Exports are looked up by name; an ordinal (a value below 0x10000) names nothing here.
  if (!procName || reinterpret_cast<uintptr_t>(procName) < 0x10000u || strlen(procName) > 255) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  auto* m = static_cast<Module*>(handle_object(module, HandleKind::Module));
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* sym = own_symbol(*m, procName);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

FARPROC GetProcAddressW(HMODULE module, LPCWSTR procName) {
  if (!procName || reinterpret_cast<uintptr_t>(procName) < 0x10000u) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  std::u16string_view name(procName);
  if (name.size() > 255) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return GetProcAddressA(module, to_utf8(name).c_str());
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  auto* m = static_cast<Module*>(handle_object(module, HandleKind::Module));
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--m->loads == 0) unload(m);
  return TRUE;
}

}  // extern "C"
