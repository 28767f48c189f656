// Soft-key bars: a strip window under the work area showing its two keys, and the pop-up of a
// key that has one. The bar lives on the thread that made it; VK_F1 and VK_F2 reach it as
// posted key messages (keybd_event), and commands go to its owner as posted WM_COMMAND.
#include <map>
#include <mutex>

#include "cehost/host.h"
#include "softkey_bar.h"
#include "wnd_state.h"
#include "wnd_table.h"

namespace cehost::wnd {

namespace {

constexpr int kRowHeight = 24;
constexpr int kMenuWidth = 200;
constexpr int kMaxRows = 9;  // a digit chooses a row
constexpr int kFrame = 2;    // the pop-up's frame, in pixels
// The bar's own colours: dark with light keys, a light edge at its top and between the keys;
// the pop-up is light in a dark frame, its selected row dark.
constexpr COLORREF kBarColor = RGB(40, 56, 88), kEdgeColor = RGB(150, 164, 190), kKeyColor = RGB(255, 255, 255);
constexpr COLORREF kMenuColor = RGB(250, 250, 250), kRowColor = RGB(0, 0, 0);

struct Bar {
  HWND owner = 0;
  std::vector<res::MenuItem> keys;
  HWND popup = 0;
  const res::MenuItem* opened = nullptr;  // the key whose pop-up is open
  int selected = 0;
};

std::mutex g_barLock;
std::map<HWND, Bar> g_bars;         // bars of this process
std::map<HWND, HWND> g_popupOwner;  // open pop-up -> its bar

void close_popup(HWND barHwnd) {
  HWND popup = 0;
  {
    std::lock_guard<std::mutex> guard(g_barLock);
    auto it = g_bars.find(barHwnd);
    if (it == g_bars.end() || !it->second.popup) return;
    popup = it->second.popup;
    it->second.popup = 0;
    it->second.opened = nullptr;
    g_popupOwner.erase(popup);
  }
  {
    TableLock lock;
    if (table().softKeyPopup == popup) table().softKeyPopup = 0;
  }
  DestroyWindow(popup);
}

void send_command(HWND owner, int command) {
  if (owner) PostMessageW(owner, WM_COMMAND, (WPARAM)(WORD)command, 0);
}

void open_popup(HWND barHwnd, const res::MenuItem* key) {
  int rows = (int)std::min<size_t>(key->popup.size(), kMaxRows);
  int height = rows * kRowHeight + 2 * kFrame;
  RECT bar{};
  GetWindowRect(barHwnd, &bar);
  HWND popup = CreateWindowExW(WS_EX_TOPMOST, CEHOST_SOFTKEY_MENU_CLASS, key->text.c_str(), WS_POPUP,
                               CEHOST_SCREEN_WIDTH - kMenuWidth, std::max<LONG>(kStripHeight, bar.top - height),
                               kMenuWidth, height, barHwnd, 0, 0, nullptr);
  if (!popup) return;
  {
    std::lock_guard<std::mutex> guard(g_barLock);
    auto it = g_bars.find(barHwnd);
    if (it == g_bars.end()) return;
    it->second.popup = popup;
    it->second.opened = key;
    it->second.selected = 0;
    g_popupOwner[popup] = barHwnd;
  }
  {
    TableLock lock;
    table().softKeyPopup = popup;
  }
  ShowWindow(popup, SW_SHOWNA);
}

// A key pressed: its command goes to the owner, or its pop-up opens (or closes when open).
void press(HWND barHwnd, size_t index) {
  HWND owner = 0;
  const res::MenuItem* key = nullptr;
  bool wasOpen = false;
  {
    std::lock_guard<std::mutex> guard(g_barLock);
    auto it = g_bars.find(barHwnd);
    if (it == g_bars.end()) return;
    owner = it->second.owner;
    wasOpen = it->second.popup != 0;
    if (index < it->second.keys.size()) key = &it->second.keys[index];
  }
  if (wasOpen) {
    close_popup(barHwnd);
    if (index == 1) return;  // VK_F2 closes the pop-up
  }
  if (!key) return;
  if (key->popup.empty())
    send_command(owner, key->command);
  else
    open_popup(barHwnd, key);
}

void paint_text(HDC dc, const std::u16string& text, RECT box, UINT format, COLORREF color) {
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, color);
  DrawTextW(dc, text.c_str(), (int)text.size(), &box, format | DT_SINGLELINE | DT_VCENTER);
}

void fill(HDC dc, RECT box, COLORREF color) {
  HBRUSH brush = CreateSolidBrush(color);
  FillRect(dc, &box, brush);
  DeleteObject(brush);
}

LRESULT CALLBACK bar_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
      if (wParam == VK_F1 || wParam == VK_F2) press(hwnd, wParam == VK_F1 ? 0 : 1);
      return 0;
    case WM_PAINT: {
      std::u16string left, right;
      bar_keys(hwnd, &left, &right);
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      constexpr int kMiddle = CEHOST_SCREEN_WIDTH / 2;
      fill(dc, RECT{0, 0, CEHOST_SCREEN_WIDTH, kStripHeight}, kBarColor);
      fill(dc, RECT{0, 0, CEHOST_SCREEN_WIDTH, 1}, kEdgeColor);
      fill(dc, RECT{kMiddle, 5, kMiddle + 1, kStripHeight - 4}, kEdgeColor);
      paint_text(dc, left, RECT{6, 1, kMiddle - 4, kStripHeight}, DT_LEFT, kKeyColor);
      paint_text(dc, right, RECT{kMiddle + 4, 1, CEHOST_SCREEN_WIDTH - 6, kStripHeight}, DT_RIGHT, kKeyColor);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY: {
      close_popup(hwnd);
      std::lock_guard<std::mutex> guard(g_barLock);
      g_bars.erase(hwnd);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Chooses a row of an open pop-up: it closes and the row's command goes to the bar's owner.
void choose(HWND popup, int row) {
  HWND barHwnd = 0, owner = 0;
  int command = -1;
  {
    std::lock_guard<std::mutex> guard(g_barLock);
    auto at = g_popupOwner.find(popup);
    if (at == g_popupOwner.end()) return;
    barHwnd = at->second;
    Bar& bar = g_bars[barHwnd];
    owner = bar.owner;
    if (bar.opened && row >= 0 && row < (int)std::min<size_t>(bar.opened->popup.size(), kMaxRows))
      command = bar.opened->popup[(size_t)row].command;
  }
  if (command < 0) return;
  close_popup(barHwnd);
  send_command(owner, command);
}

LRESULT CALLBACK menu_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN: {
      int row = -1, rows = 0;
      HWND barHwnd = 0;
      {
        std::lock_guard<std::mutex> guard(g_barLock);
        auto at = g_popupOwner.find(hwnd);
        if (at == g_popupOwner.end()) return 0;
        barHwnd = at->second;
        Bar& bar = g_bars[barHwnd];
        rows = bar.opened ? (int)std::min<size_t>(bar.opened->popup.size(), kMaxRows) : 0;
        if (rows && (wParam == VK_UP || wParam == VK_DOWN)) {
          bar.selected = (bar.selected + (wParam == VK_UP ? rows - 1 : 1)) % rows;
        }
        row = bar.selected;
      }
      if (wParam == VK_UP || wParam == VK_DOWN)
        InvalidateRect(hwnd, nullptr, TRUE);
      else if (wParam == VK_RETURN)
        choose(hwnd, row);
      else if (wParam >= '1' && wParam <= '9')
        choose(hwnd, (int)(wParam - '1'));
      else if (wParam == VK_BACK || wParam == VK_F2)
        close_popup(barHwnd);
      return 0;
    }
    case WM_PAINT: {
      std::vector<std::u16string> rows;
      int selected = 0;
      {
        std::lock_guard<std::mutex> guard(g_barLock);
        auto at = g_popupOwner.find(hwnd);
        if (at != g_popupOwner.end()) {
          Bar& bar = g_bars[at->second];
          selected = bar.selected;
          for (size_t i = 0; bar.opened && i < bar.opened->popup.size() && i < kMaxRows; i++)
            rows.push_back(std::u16string(1, (char16_t)(u'1' + i)) + u" " + bar.opened->popup[i].text);
        }
      }
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      const LONG height = (LONG)rows.size() * kRowHeight + 2 * kFrame;
      fill(dc, RECT{0, 0, kMenuWidth, height}, kBarColor);  // the frame
      fill(dc, RECT{kFrame, kFrame, kMenuWidth - kFrame, height - kFrame}, kMenuColor);
      for (size_t i = 0; i < rows.size(); i++) {
        const RECT row{kFrame, kFrame + (LONG)i * kRowHeight, kMenuWidth - kFrame, kFrame + (LONG)(i + 1) * kRowHeight};
        const bool chosen = (int)i == selected;
        if (chosen) fill(dc, row, kBarColor);
        paint_text(dc, rows[i], RECT{row.left + 6, row.top, row.right - 6, row.bottom}, DT_LEFT,
                   chosen ? kKeyColor : kRowColor);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void register_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = bar_proc;
    wc.lpszClassName = CEHOST_SOFTKEY_BAR_CLASS;
    RegisterClassW(&wc);
    wc.lpfnWndProc = menu_proc;
    wc.lpszClassName = CEHOST_SOFTKEY_MENU_CLASS;
    RegisterClassW(&wc);
  });
}

}  // namespace

HWND create_bar(HWND owner, const std::vector<res::MenuItem>& keys, bool hidden) {
  register_classes();
  HWND bar = CreateWindowExW(WS_EX_TOPMOST, CEHOST_SOFTKEY_BAR_CLASS, u"", WS_POPUP, 0,
                             CEHOST_SCREEN_HEIGHT - kStripHeight, CEHOST_SCREEN_WIDTH, kStripHeight, owner, 0, 0,
                             nullptr);
  if (!bar) return 0;
  {
    std::lock_guard<std::mutex> guard(g_barLock);
    Bar& entry = g_bars[bar];
    entry.owner = owner;
    entry.keys = keys;
  }
  if (!hidden) ShowWindow(bar, SW_SHOWNA);
  return bar;
}

bool bar_keys(HWND bar, std::u16string* left, std::u16string* right) {
  std::lock_guard<std::mutex> guard(g_barLock);
  auto it = g_bars.find(bar);
  if (it == g_bars.end()) return false;
  const auto& keys = it->second.keys;
  *left = keys.size() > 0 ? keys[0].text : u"";
  *right = keys.size() > 1 ? keys[1].text : u"";
  return true;
}

}  // namespace cehost::wnd

using namespace cehost::wnd;

extern "C" BOOL SHInitExtraControls(void) { return TRUE; }

extern "C" BOOL SHCreateMenuBar(SHMENUBARINFO* info) {
  if (!info || info->cbSize < sizeof(SHMENUBARINFO) || (info->hwndParent && !IsWindow(info->hwndParent))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<cehost::res::MenuItem> keys;
  if (!(info->dwFlags & SHCMBF_EMPTYBAR)) {
    const cehost::res::Menu* menu = cehost::res::find_menu((int)info->nToolBarId);
    if (!menu) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return FALSE;
    }
    keys = menu->items;
  }
  HWND bar = create_bar(info->hwndParent, keys, info->dwFlags & SHCMBF_HIDDEN);
  if (!bar) return FALSE;
  info->hwndMB = bar;
  return TRUE;
}
