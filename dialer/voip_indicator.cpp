#include "voip_indicator.h"

#include <atomic>
#include <mutex>

#include "debug_log.h"
#include "dialer_app.h"
#include "dialhub_ids.h"
#include "wlan_signal.h"

const CLSID kVoipIndicatorClsid = {0x1EE011D2, 0xF265, 0x4214, {0xA4, 0xED, 0xF0, 0xEA, 0x2E, 0x82, 0x7F, 0x2A}};

namespace {

constexpr DWORD kIndicatorFlags = 8;
constexpr DWORD kStaysUntilRemoved = static_cast<DWORD>(-1);
constexpr WCHAR kIndicatorTitle[] = u"OEM Notification III";
constexpr WCHAR kIndicatorHtml[] =
    u"<BODY><p>This is OEM Notification III which actually just uses the Notification slot on PPC</p></BODY>";

std::mutex g_lock;
// Under g_lock: the icons, loaded once each, and whether the shell has the notification.
HICON g_icons[kSignalLevels] = {};
bool g_added = false;
std::atomic<bool> g_shown{false};

HICON level_icon(int level) {
  if (!g_icons[level]) g_icons[level] = LoadIconW(App().instance, MAKEINTRESOURCEW(IDI_SIGNAL_0 + level));
  return g_icons[level];
}

}  // namespace

void ShowIndicator(int level) {
  level = level < 0 ? 0 : level >= kSignalLevels ? kSignalLevels - 1 : level;
  std::lock_guard<std::mutex> guard(g_lock);
  g_shown.store(true);
  SHNOTIFICATIONDATA data{};
  data.cbStruct = sizeof data;
  data.dwID = kIndicatorId;
  data.npPriority = SHNP_ICONIC;
  data.csDuration = kStaysUntilRemoved;
  data.hicon = level_icon(level);
  data.grfFlags = kIndicatorFlags;
  data.clsid = kVoipIndicatorClsid;
  data.hwndSink = App().window;
  data.pszHTML = kIndicatorHtml;
  data.pszTitle = kIndicatorTitle;
  // Updated in place while the shell has it; added when it does not (any more).
  if (g_added && SHNotificationUpdate(SHNUM_ICON, &data) == ERROR_SUCCESS) return;
  g_added = SHNotificationAdd(&data) == ERROR_SUCCESS;
  if (!g_added) DebugLog(u"Show Indicator fail\r\n");
}

void HideIndicator(bool force) {
  if (!g_shown.load() && !force) return;
  std::lock_guard<std::mutex> guard(g_lock);
  DebugLog(u"hide indicator\r\n");
  SHNotificationRemove(&kVoipIndicatorClsid, kIndicatorId);
  g_added = false;
  g_shown.store(false);
}

bool IndicatorShown() { return g_shown.load(); }

void FreeIndicatorIcons() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (HICON& icon : g_icons) {
    if (icon) DestroyIcon(icon);
    icon = 0;
  }
}
