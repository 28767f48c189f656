// The composition of the published frames into the 320 x 240 screen, and what tests read of
// the device's screen.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <png.h>

#include "cehost/host.h"
#include "cehost/screen.h"
#include "cehost/shell.h"
#include "gdi_state.h"
#include "wnd_table.h"
#include "../resource/png_calls.h"

namespace cehost::screen {

namespace {

bool read_all(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, (size_t)n);
  close(fd);
  return n == 0;
}

constexpr int kStripHeight = 27;

constexpr int kStripMargin = 4;

// The notifications' icons at the right end of the top strip, oldest rightmost, blended by
// their alpha and clipped to the strip; returns where the leftmost begins.
int draw_notification_icons(wnd::Surface* canvas, std::vector<Item>* items) {
  std::vector<IconImage> icons;
  int right = CEHOST_SCREEN_WIDTH - kStripMargin;
  if (!shell::notification_icons(&icons)) return right;
  const RECT strip{0, 0, CEHOST_SCREEN_WIDTH, kStripHeight};
  for (const IconImage& icon : icons) {
    const int left = right - icon.cx, top = (kStripHeight - icon.cy) / 2;
    Item item;
    item.kind = ItemKind::Icon;
    item.id = icon.id;
    item.rect = wnd::intersect(RECT{left, top, right, top + icon.cy}, strip);
    if (wnd::is_empty(item.rect)) break;  // no room left on the strip
    for (LONG y = item.rect.top; y < item.rect.bottom; y++) {
      for (LONG x = item.rect.left; x < item.rect.right; x++) {
        const uint32_t in = icon.pixels[(size_t)(y - top) * (size_t)icon.cx + (size_t)(x - left)];
        const uint32_t alpha = in >> 24;
        if (!alpha) continue;
        uint32_t& out = canvas->pixels[(size_t)y * CEHOST_SCREEN_WIDTH + (size_t)x];
        uint32_t blended = 0;
        for (int shift = 0; shift < 24; shift += 8)
          blended |= ((((in >> shift) & 0xFF) * alpha + ((out >> shift) & 0xFF) * (255 - alpha)) / 255) << shift;
        out = blended;
        item.ink = wnd::is_empty(item.ink) ? RECT{x, y, x + 1, y + 1}
                                           : RECT{std::min(item.ink.left, x), std::min(item.ink.top, y),
                                                  std::max(item.ink.right, x + 1), std::max(item.ink.bottom, y + 1)};
      }
    }
    items->push_back(std::move(item));
    right = left - kStripMargin;
  }
  return right;
}

// The top strip: the foreground window's title, and the notifications' icons, under every
// window.
void draw_top_strip(HWND foreground, wnd::Surface* canvas, std::vector<Item>* items) {
  const int iconsLeft = draw_notification_icons(canvas, items);
  WCHAR title[CEHOST_MAX_WINDOW_TEXT + 1] = {0};
  if (!foreground || GetWindowTextW(foreground, title, CEHOST_MAX_WINDOW_TEXT + 1) <= 0) return;
  wnd::FontSpec style;
  wnd::LineMetrics m = wnd::line_metrics(style);
  Item item;
  item.kind = ItemKind::Text;
  item.rect = RECT{0, 0, CEHOST_SCREEN_WIDTH, kStripHeight};
  item.format = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  item.height = style.height;
  item.weight = style.weight;
  item.text = title;
  RECT clip{kStripMargin, 0, iconsLeft, kStripHeight};
  wnd::draw_line(*canvas, style, item.text, kStripMargin, (kStripHeight - m.height) / 2 + m.ascent, clip, 0,
                 &item.ink);
  items->push_back(std::move(item));
}

}  // namespace

bool compose(Screen* screen) {
  struct Visible {
    HWND hwnd;
    bool topmost;
    uint32_t z;
    RECT frame;
  };
  std::vector<Visible> visible;
  {
    wnd::TableLock lock;
    wnd::WindowTable& t = wnd::table();
    wnd::WindowEntry* bar = wnd::current_bar_locked();
    wnd::WindowEntry* popup = wnd::entry_of(t.softKeyPopup);
    screen->softKeyBar = bar ? bar->hwnd : 0;
    screen->popup = popup && (popup->flags & wnd::kVisible) ? popup->hwnd : 0;
    screen->messageBox = 0;
    uint32_t boxZ = 0;
    for (auto& e : wnd::UsedEntries(t)) {
      if (!e.hwnd || (e.style & WS_CHILD) || !(e.flags & wnd::kVisible) || (e.flags & wnd::kDestroying))
        continue;
      if (!wnd::owner_alive(e.pid, e.pidStart)) continue;
      // Only the current bar and its open pop-up are on the screen.
      if (wnd::is_class(e, CEHOST_SOFTKEY_BAR_CLASS) && e.hwnd != screen->softKeyBar) continue;
      if (wnd::is_class(e, CEHOST_SOFTKEY_MENU_CLASS) && e.hwnd != screen->popup) continue;
      if (wnd::is_class(e, CEHOST_MESSAGEBOX_CLASS) && e.z >= boxZ) screen->messageBox = e.hwnd, boxZ = e.z;
      visible.push_back({e.hwnd, (e.flags & wnd::kTopmost) != 0, e.z, RECT{e.x, e.y, e.x + e.cx, e.y + e.cy}});
    }
    screen->foreground = wnd::entry_of(t.foreground) ? t.foreground : 0;
    screen->focus = wnd::entry_of(t.focus) ? t.focus : 0;
  }
  std::sort(visible.begin(), visible.end(), [](const Visible& a, const Visible& b) {
    return a.topmost != b.topmost ? b.topmost : a.z < b.z;
  });
  const RECT whole{0, 0, CEHOST_SCREEN_WIDTH, CEHOST_SCREEN_HEIGHT};
  wnd::Surface canvas;
  canvas.resize(CEHOST_SCREEN_WIDTH, CEHOST_SCREEN_HEIGHT, 0x00FFFFFF);
  screen->items.clear();
  screen->windows.clear();
  draw_top_strip(screen->foreground, &canvas, &screen->items);
  std::vector<uint32_t>& pixels = canvas.pixels;
  for (const Visible& v : visible) {  // bottom to top
    RECT area = wnd::intersect(v.frame, whole);
    // A window on top hides the items it covers wholly.
    screen->items.erase(std::remove_if(screen->items.begin(), screen->items.end(),
                                       [&](const Item& i) { return wnd::contains(area, i.rect); }),
                        screen->items.end());
    screen->windows.insert(screen->windows.begin(), v.hwnd);
    Frame frame;
    if (!read_frame(v.hwnd, &frame)) continue;
    RECT drawn = wnd::intersect(area, wnd::offset(RECT{0, 0, frame.cx, frame.cy}, v.frame.left, v.frame.top));
    for (LONG y = drawn.top; y < drawn.bottom; y++)
      for (LONG x = drawn.left; x < drawn.right; x++)
        pixels[(size_t)y * CEHOST_SCREEN_WIDTH + (size_t)x] =
            frame.pixels[(size_t)(y - v.frame.top) * (size_t)frame.cx + (size_t)(x - v.frame.left)];
    for (Item& item : frame.items) {
      item.rect = wnd::intersect(wnd::offset(item.rect, v.frame.left, v.frame.top), drawn);
      item.ink = wnd::intersect(wnd::offset(item.ink, v.frame.left, v.frame.top), drawn);
      if (!wnd::is_empty(item.rect)) screen->items.push_back(std::move(item));
    }
  }
  std::reverse(screen->items.begin(), screen->items.end());  // topmost window's items first
  screen->pixels = std::move(pixels);
  return true;
}

bool wait_for_text(const std::u16string& text, int timeoutMs, Screen* screen) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    compose(screen);
    for (const Item& item : screen->items)
      if (item.kind == ItemKind::Text && item.text.find(text) != std::u16string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool write_png(const Screen& screen, const std::string& path, int scale) {
  if (!cehost::png() || screen.pixels.size() != (size_t)CEHOST_SCREEN_WIDTH * CEHOST_SCREEN_HEIGHT || scale < 1 ||
      scale > 8)
    return false;
  // Each pixel becomes a square of scale x scale pixels.
  const size_t width = (size_t)CEHOST_SCREEN_WIDTH * scale, height = (size_t)CEHOST_SCREEN_HEIGHT * scale;
  std::vector<uint8_t> rgb(width * height * 3);
  for (size_t y = 0; y < height; y++) {
    for (size_t x = 0; x < width; x++) {
      const uint32_t pixel = screen.pixels[(y / scale) * CEHOST_SCREEN_WIDTH + x / scale];
      uint8_t* out = &rgb[(y * width + x) * 3];
      out[0] = (uint8_t)(pixel >> 16);
      out[1] = (uint8_t)(pixel >> 8);
      out[2] = (uint8_t)pixel;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = (png_uint_32)width;
  image.height = (png_uint_32)height;
  image.format = PNG_FORMAT_RGB;
  return cehost::png()->write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

bool wait_input_idle(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int32_t me = getpid();
  for (;;) {
    bool pending = false;
    {
      wnd::TableLock lock;
      for (auto& e : wnd::used_entries())
        if (e.hwnd && e.pid != me && e.remotePosts && wnd::owner_alive(e.pid, e.pidStart)) pending = true;
    }
    if (!pending) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool last_message_box(MessageBoxRecord* record) {
  std::string bytes;
  if (!read_all(device_dir("run") + "/messagebox", &bytes)) return false;
  *record = MessageBoxRecord{};
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "caption") record->caption = value;
    else if (key == "text") record->text = value;
    else if (key == "result") record->result = atoi(value.c_str());
    else if (key == "buttons")
      for (size_t p = 0; p < value.size();) {
        record->buttons.push_back(atoi(value.c_str() + p));
        size_t next = value.find(' ', p);
        p = next == std::string::npos ? value.size() : next + 1;
      }
  }
  return true;
}

}  // namespace cehost::screen
