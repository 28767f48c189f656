// The library's entry point: the register blocks are mapped when a process loads it, and
// everything the library runs or keeps is stopped and closed before they are unmapped.
#include "audio_path.h"
#include "blinkers.h"
#include "library_state.h"
#include "system_hold.h"
#include "zeft_svcs.h"

using namespace zeft;

BOOL WINAPI DllMain(HANDLE module, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      if (!map_blocks()) return FALSE;
      g_phoneStatus = 0;
      system_hold_release();
      g_module = module;
      return TRUE;
    case DLL_PROCESS_DETACH:
      blinkers_release();
      audio_path_release();
      library_boxes().close_all();
      system_hold_release();
      unmap_blocks();
      g_module = 0;
      return TRUE;
    default:
      return TRUE;
  }
}
