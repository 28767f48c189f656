// The device manager's hidden window: its creation registers the tables and starts the
// system watcher; a setting change re-runs the home plug-in fix.
#include "devmgr.h"
#include "zeft_svcs.h"

namespace zeftman {

LRESULT CALLBACK ZeftManWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      StartServiceThreads();
      register_notification_tables();
      start_system_watcher();
      run_startup_fixes();
      return 1;
    case WM_SETTINGCHANGE:
      if (ZeftIsGWESReady() && ZeftIsShellReady()) pulse_by_name(u"EventFlushRegDbFast");
      fix_home_plugin();
      return 1;
    case WM_DESTROY:  // the loop goes on: only WM_QUIT ends it
    case WM_PAINT:
      return 1;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void stop_device_manager() {
  devmgr_request_stop();
  close_notification_tables();
  close_wlan_policy();
  join_answer_thread();
  join_activity_timers();
  join_watchers();
  join_kernel_log();
  join_owned_threads();
  close_boot_threads();
  close_boxes();
  devmgr_finish();
}

}  // namespace zeftman
