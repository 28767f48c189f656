// Message boxes: a top-most window titled with the caption over the work area, with the
// buttons on its own soft-key bar, run in a loop of its own on the caller's thread. The box
// shown last is recorded in $CEHOST_ROOT/run/messagebox for the screen model.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "softkey_bar.h"
#include "wnd_state.h"

namespace cehost::wnd {

namespace {

struct Box {
  std::u16string caption, text;
  std::vector<int> buttons;
  int defaultButton = IDOK;
  int result = -1;  // -1 while open
};

std::mutex g_boxLock;
std::map<HWND, Box> g_boxes;

const char16_t* button_text(int id) {
  switch (id) {
    case IDOK: return u"OK";
    case IDCANCEL: return u"Cancel";
    case IDABORT: return u"Abort";
    case IDRETRY: return u"Retry";
    case IDIGNORE: return u"Ignore";
    case IDYES: return u"Yes";
    case IDNO: return u"No";
    default: return u"";
  }
}

std::vector<int> buttons_of(UINT type) {
  switch (type & 0xF) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

// The left key is the first button; the right key the second, or a pop-up of the others.
std::vector<res::MenuItem> keys_of(const std::vector<int>& buttons) {
  std::vector<res::MenuItem> keys;
  for (size_t i = 0; i < buttons.size() && i < 2; i++) keys.push_back(res::MenuItem{buttons[i], button_text(buttons[i]), {}});
  if (buttons.size() > 2) {
    keys[1] = res::MenuItem{0, u"Menu", {}};
    for (size_t i = 1; i < buttons.size(); i++) keys[1].popup.push_back(res::MenuItem{buttons[i], button_text(buttons[i]), {}});
  }
  return keys;
}

// One line per field: caption, text (CR LF shown as \n), buttons, result (-1 while open).
void record(const Box& box) {
  std::string text = to_utf8(box.text), escaped;
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c != '\r') escaped += c;
  }
  std::string buttons;
  for (int b : box.buttons) buttons += (buttons.empty() ? "" : " ") + std::to_string(b);
  std::string body = "caption " + to_utf8(box.caption) + "\ntext " + escaped + "\nbuttons " + buttons +
                     "\nresult " + std::to_string(box.result) + "\n";
  std::string path = device_dir("run") + "/messagebox";
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = write(fd, body.data(), body.size()) == (ssize_t)body.size();
  close(fd);
  if (ok) rename(temp.c_str(), path.c_str());
}

void answer(HWND hwnd, int id) {
  std::lock_guard<std::mutex> guard(g_boxLock);
  auto it = g_boxes.find(hwnd);
  if (it == g_boxes.end() || it->second.result >= 0) return;
  for (int b : it->second.buttons)
    if (b == id) it->second.result = id;
}

LRESULT CALLBACK box_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
    case kAnswerRequest:
      answer(hwnd, (int)LOWORD(wParam));
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_RETURN) {
        int id;
        {
          std::lock_guard<std::mutex> guard(g_boxLock);
          id = g_boxes[hwnd].defaultButton;
        }
        answer(hwnd, id);
      }
      return 0;
    case WM_PAINT: {
      Box box;
      {
        std::lock_guard<std::mutex> guard(g_boxLock);
        box = g_boxes[hwnd];
      }
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client{};
      GetClientRect(hwnd, &client);
      SetBkMode(dc, TRANSPARENT);
      RECT title{8, 4, client.right - 8, 30};
      DrawTextW(dc, box.caption.c_str(), (int)box.caption.size(), &title, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
      RECT measure{0, 0, client.right - 16, client.bottom};
      DrawTextW(dc, box.text.c_str(), (int)box.text.size(), &measure, DT_CALCRECT);
      int height = measure.bottom - measure.top;
      RECT body{8, 34 + std::max<LONG>(0, (client.bottom - 34 - height) / 2), client.right - 8, client.bottom};
      DrawTextW(dc, box.text.c_str(), (int)box.text.size(), &body, DT_CENTER);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void register_class() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = box_proc;
    wc.lpszClassName = CEHOST_MESSAGEBOX_CLASS;
    RegisterClassW(&wc);
  });
}

int result_of(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_boxLock);
  return g_boxes[hwnd].result;
}

}  // namespace

}  // namespace cehost::wnd

using namespace cehost::wnd;

bool cehost::screen::answer_message_box(int id) {
  Screen s;
  if (!compose(&s) || !s.messageBox) return false;
  MessageBoxRecord record;
  if (!last_message_box(&record) || record.result != -1) return false;
  bool known = false;
  for (int b : record.buttons) known = known || b == id;
  return known && PostMessageW(s.messageBox, kAnswerRequest, (WPARAM)id, 0);
}

extern "C" int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  Box box;
  box.text = text ? text : u"";
  box.caption = caption ? caption : u"Error";
  if (box.text.size() > CEHOST_MAX_WINDOW_TEXT || box.caption.size() > CEHOST_MAX_WINDOW_TEXT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  box.buttons = buttons_of(type);
  size_t defaultIndex = (type >> 8) & 3;
  box.defaultButton = box.buttons[std::min(defaultIndex, box.buttons.size() - 1)];
  if (cehost::device::setting("messagebox.auto", "off") == "on") {  // the device answers every box itself
    box.result = box.defaultButton;
    record(box);
    return box.result;
  }
  register_class();
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, CEHOST_MESSAGEBOX_CLASS, box.caption.c_str(), WS_POPUP, 0,
                              kStripHeight, CEHOST_SCREEN_WIDTH, CEHOST_SCREEN_HEIGHT - 2 * kStripHeight,
                              IsWindow(owner) ? owner : 0, 0, 0, nullptr);
  if (!hwnd) return 0;
  {
    std::lock_guard<std::mutex> guard(g_boxLock);
    g_boxes[hwnd] = box;
  }
  record(box);
  create_bar(hwnd, keys_of(box.buttons), false);
  ShowWindow(hwnd, SW_SHOW);
  int result = -1;
  MSG msg;
  while ((result = result_of(hwnd)) < 0) {
    BOOL got = GetMessageW(&msg, 0, 0, 0);
    if (got <= 0) {  // WM_QUIT ends the box with 0 and is posted again for the caller's loop
      if (got == 0) PostQuitMessage((int)msg.wParam);
      result = 0;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  box.result = result;
  record(box);
  DestroyWindow(hwnd);
  std::lock_guard<std::mutex> guard(g_boxLock);
  g_boxes.erase(hwnd);
  return result;
}
