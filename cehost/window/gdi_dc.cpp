// Device contexts, bitmaps, fonts and brushes, and the drawing calls. A window DC draws into
// the surface of its top-level window (a child at its offset, clipped to it); a memory DC
// into the bitmap selected into it. Handles are machine-wide 32-bit values.

#include <unordered_map>

#include "cehost/host.h"
#include "cehost/resources.h"
#include "frame_map.h"
#include "gdi_state.h"
#include "wnd_state.h"

namespace cehost::wnd {

namespace {

enum class ObjectKind { Dc, Bitmap, Font, Brush, Icon };

constexpr int kMaxBitmapSide = 4096;
constexpr uint32_t kWhite = 0x00FFFFFF;

struct GdiObject {
  ObjectKind kind;
  bool stock = false;
  // Dc
  HWND hwnd = 0;  // window DCs: the window drawn in
  HWND top = 0;   // ... and its top-level window, whose surface it draws into
  std::shared_ptr<Surface> surface;
  int ox = 0, oy = 0;  // where the DC's (0, 0) lies on the surface
  RECT clip{};
  HGDIOBJ font = 0, bitmap = 0, brush = 0;
  COLORREF textColor = 0, bkColor = kWhite;
  int bkMode = OPAQUE;
  // Bitmap and Icon: surface; an icon's coverage per pixel and resource id:
  std::vector<uint8_t> alpha;
  int resourceId = 0;
  // Font:
  FontSpec style;
  LOGFONTW logfont{};
  // Brush:
  COLORREF color = 0;
  bool hollow = false;
};

std::mutex g_gdiLock;
std::unordered_map<uint32_t, std::shared_ptr<GdiObject>> g_objects;
std::unordered_map<HWND, std::shared_ptr<Surface>> g_surfaces;  // top-level windows of this process
HGDIOBJ g_stock[SYSTEM_FONT + 1];
HGDIOBJ g_defaultBitmap = 0;

HGDIOBJ add_object(const std::shared_ptr<GdiObject>& object) {
  HANDLE h = cehost::handle_new(cehost::HandleKind::Other, object.get());
  if (h) g_objects[h] = object;
  return h;
}

std::shared_ptr<GdiObject> object_of(uint32_t h, ObjectKind kind) {
  auto it = g_objects.find(h);
  return it != g_objects.end() && it->second->kind == kind ? it->second : nullptr;
}

uint32_t pixel_of(COLORREF c) { return ((uint32_t)GetRValue(c) << 16) | ((uint32_t)GetGValue(c) << 8) | GetBValue(c); }

// Stock objects, made once (caller holds g_gdiLock).
HGDIOBJ stock(int index) {
  if (index < 0 || index > SYSTEM_FONT) return 0;
  if (g_stock[index]) return g_stock[index];
  auto object = std::make_shared<GdiObject>();
  object->stock = true;
  static const COLORREF kBrushes[] = {RGB(255, 255, 255), RGB(192, 192, 192), RGB(128, 128, 128),
                                      RGB(64, 64, 64), RGB(0, 0, 0)};
  if (index <= BLACK_BRUSH) {
    object->kind = ObjectKind::Brush;
    object->color = kBrushes[index];
  } else if (index == NULL_BRUSH) {
    object->kind = ObjectKind::Brush;
    object->hollow = true;
  } else {
    object->kind = ObjectKind::Font;
  }
  return g_stock[index] = add_object(object);
}

HGDIOBJ default_bitmap() {
  if (g_defaultBitmap) return g_defaultBitmap;
  auto object = std::make_shared<GdiObject>();
  object->kind = ObjectKind::Bitmap;
  object->stock = true;
  object->surface = std::make_shared<Surface>();
  object->surface->resize(1, 1, 0);
  return g_defaultBitmap = add_object(object);
}

FontSpec font_of(const GdiObject& dc) {
  auto font = object_of(dc.font, ObjectKind::Font);
  return font ? font->style : FontSpec{};
}

void fill(Surface& s, const RECT& area, uint32_t value) {
  s.unpack();
  s.touch(area);
  for (LONG y = area.top; y < area.bottom; y++)
    std::fill(s.pixels.begin() + y * s.cx + area.left, s.pixels.begin() + y * s.cx + area.right, value);
}

// The DC's clip on its surface, limited to the surface.
RECT surface_clip(const GdiObject& dc) {
  return dc.surface ? intersect(dc.clip, RECT{0, 0, dc.surface->cx, dc.surface->cy}) : RECT{};
}

// Lines of a text: CR LF, LF or CR end a line; a single-line draw drops them.
std::vector<std::u16string_view> lines_of(std::u16string_view text, bool single, std::u16string* joined) {
  std::vector<std::u16string_view> lines;
  if (single) {
    for (char16_t c : text)
      if (c != u'\r' && c != u'\n') joined->push_back(c);
    lines.push_back(*joined);
    return lines;
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') i++;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// A DC on a window of this process (caller holds g_gdiLock). 0 for a window of another.
HDC window_dc(HWND hwnd) {
  std::shared_ptr<Window> window = local_window(hwnd);
  if (!window) return 0;
  HWND top = hwnd;
  for (int depth = 0; depth < 16 && (GetWindowLongW(top, GWL_STYLE) & WS_CHILD); depth++) top = GetParent(top);
  RECT frame, topFrame;
  if (!GetWindowRect(hwnd, &frame) || !GetWindowRect(top, &topFrame)) return 0;
  auto& surface = g_surfaces[top];
  if (!surface) surface = std::make_shared<Surface>();
  surface->resize(topFrame.right - topFrame.left, topFrame.bottom - topFrame.top, kWhite);
  auto dc = std::make_shared<GdiObject>();
  dc->kind = ObjectKind::Dc;
  dc->hwnd = hwnd;
  dc->top = top;
  dc->surface = surface;
  dc->ox = frame.left - topFrame.left;
  dc->oy = frame.top - topFrame.top;
  dc->clip = RECT{dc->ox, dc->oy, dc->ox + (frame.right - frame.left), dc->oy + (frame.bottom - frame.top)};
  return add_object(dc);
}

void free_object(uint32_t h) {
  g_objects.erase(h);
  cehost::handle_free(h, cehost::HandleKind::Other);
}

}  // namespace

void publish_frame(HWND top) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto it = g_surfaces.find(top);
  if (it == g_surfaces.end()) return;
  Surface& surface = *it->second;
  if (frame_write(top, surface, surface.dirty)) surface.dirty = RECT{};
}

void forget_frame(HWND hwnd) {
  {
    std::lock_guard<std::mutex> guard(g_gdiLock);
    g_surfaces.erase(hwnd);
  }
  frame_remove(hwnd);
}

HGDIOBJ image_object(const res::Image& image, int id, bool icon) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto object = std::make_shared<GdiObject>();
  object->kind = icon ? ObjectKind::Icon : ObjectKind::Bitmap;
  object->resourceId = id;
  object->surface = std::make_shared<Surface>();
  object->surface->resize(image.cx, image.cy, kWhite);
  RECT whole{0, 0, image.cx, image.cy};
  if (icon) {
    object->surface->pixels = image.pixels;
    object->alpha = image.alpha;
    return add_object(object);
  }
  // A bitmap is opaque: its transparent pixels show the handset's white.
  for (size_t i = 0; i < image.pixels.size(); i++) {
    uint32_t a = image.alpha[i], p = image.pixels[i], out = 0;
    for (int shift = 0; shift < 24; shift += 8)
      out |= ((((p >> shift) & 0xFF) * a + 0xFF * (255 - a)) / 255) << shift;
    object->surface->pixels[i] = out;
  }
  object->surface->pack();
  Item item;
  item.kind = ItemKind::Bitmap;
  item.rect = item.ink = whole;
  item.id = id;
  object->surface->items.push_back(std::move(item));
  return add_object(object);
}

bool add_item(HDC dc, Item item) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto target = object_of(dc, ObjectKind::Dc);
  if (!target || !target->surface) return false;
  RECT bounds = surface_clip(*target);
  item.rect = intersect(offset(item.rect, target->ox, target->oy), bounds);
  item.ink = intersect(offset(item.ink, target->ox, target->oy), bounds);
  if (is_empty(item.rect)) return false;
  auto& items = target->surface->items;
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const Item& i) { return i.kind == item.kind && i.id == item.id && i.kind == ItemKind::Control && i.rect.left == item.rect.left && i.rect.top == item.rect.top; }),
              items.end());
  items.push_back(std::move(item));
  return true;
}

}  // namespace cehost::wnd

using namespace cehost::wnd;

extern "C" BOOL DestroyIcon(HICON icon) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  if (!object_of(icon, ObjectKind::Icon)) return FALSE;
  free_object(icon);
  return TRUE;
}

extern "C" BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto target = object_of(dc, ObjectKind::Dc);
  auto image = object_of(icon, ObjectKind::Icon);
  if (!target || !image) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!target->surface) return TRUE;
  Surface& d = *target->surface;
  d.unpack();
  const Surface& s = *image->surface;
  int dx = target->ox + x, dy = target->oy + y;
  RECT area = intersect(RECT{dx, dy, dx + s.cx, dy + s.cy}, surface_clip(*target));
  if (is_empty(area)) return TRUE;
  Item item;
  item.kind = ItemKind::Icon;
  item.rect = area;
  item.id = image->resourceId;
  for (LONG row = area.top; row < area.bottom; row++) {
    for (LONG col = area.left; col < area.right; col++) {
      size_t at = (size_t)(row - dy) * (size_t)s.cx + (size_t)(col - dx);
      uint32_t a = image->alpha[at];
      if (!a) continue;
      uint32_t& under = d.pixels[(size_t)row * (size_t)d.cx + (size_t)col];
      uint32_t out = 0;
      for (int shift = 0; shift < 24; shift += 8)
        out |= (((s.at(at) >> shift & 0xFF) * a + (under >> shift & 0xFF) * (255 - a)) / 255) << shift;
      under = out;
      item.ink = is_empty(item.ink) ? RECT{col, row, col + 1, row + 1}
                                    : RECT{std::min(item.ink.left, col), std::min(item.ink.top, row),
                                           std::max(item.ink.right, col + 1), std::max(item.ink.bottom, row + 1)};
    }
  }
  d.touch(area);
  d.remove_covered(area);
  d.items.push_back(std::move(item));
  return TRUE;
}

extern "C" HDC GetDC(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  if (!hwnd) {  // the screen: a DC that only serves to make compatible objects
    auto dc = std::make_shared<GdiObject>();
    dc->kind = ObjectKind::Dc;
    return add_object(dc);
  }
  HDC dc = window_dc(hwnd);
  if (!dc) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return dc;
}

extern "C" int ReleaseDC(HWND, HDC dc) {
  HWND top = 0;
  {
    std::lock_guard<std::mutex> guard(g_gdiLock);
    auto object = object_of(dc, ObjectKind::Dc);
    if (!object) return 0;
    top = object->top;
    free_object(dc);
  }
  if (top) publish_frame(top);
  return 1;
}

extern "C" HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
  ValidateRect(hwnd, nullptr);
  HDC dc = GetDC(hwnd);
  if (!dc) return 0;
  RECT client{};
  GetClientRect(hwnd, &client);
  // The handset's windows have a white background: painting starts from it.
  FillRect(dc, &client, (HBRUSH)GetStockObject(WHITE_BRUSH));
  if (paint) *paint = PAINTSTRUCT{dc, TRUE, client, FALSE, FALSE, {0}};
  return dc;
}

extern "C" BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
  if (!paint || !ReleaseDC(hwnd, paint->hdc)) return FALSE;
  mark_children_for_paint(hwnd);  // the parent's background covered them
  return TRUE;
}

extern "C" HDC CreateCompatibleDC(HDC) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto dc = std::make_shared<GdiObject>();
  dc->kind = ObjectKind::Dc;
  dc->bitmap = default_bitmap();
  dc->surface = g_objects[dc->bitmap]->surface;
  dc->clip = RECT{0, 0, 1, 1};
  return add_object(dc);
}

extern "C" BOOL DeleteDC(HDC dc) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  if (!object_of(dc, ObjectKind::Dc)) return FALSE;
  free_object(dc);
  return TRUE;
}

extern "C" HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxBitmapSide || height > kMaxBitmapSide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto bitmap = std::make_shared<GdiObject>();
  bitmap->kind = ObjectKind::Bitmap;
  bitmap->surface = std::make_shared<Surface>();
  bitmap->surface->resize(width, height, 0);
  return add_object(bitmap);
}

extern "C" HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto target = object_of(dc, ObjectKind::Dc);
  auto it = g_objects.find(object);
  if (!target || it == g_objects.end()) return 0;
  HGDIOBJ old = 0;
  switch (it->second->kind) {
    case ObjectKind::Bitmap:
      if (target->top || !target->bitmap) return 0;  // only a memory DC holds a bitmap
      old = target->bitmap;
      target->bitmap = object;
      target->surface = it->second->surface;
      target->clip = RECT{0, 0, target->surface->cx, target->surface->cy};
      break;
    case ObjectKind::Font:
      old = target->font ? target->font : stock(SYSTEM_FONT);
      target->font = object;
      break;
    case ObjectKind::Brush:
      old = target->brush ? target->brush : stock(WHITE_BRUSH);
      target->brush = object;
      break;
    case ObjectKind::Dc:
    case ObjectKind::Icon:
      return 0;
  }
  return old;
}

extern "C" BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto it = g_objects.find(object);
  if (it == g_objects.end() || it->second->kind == ObjectKind::Dc || it->second->kind == ObjectKind::Icon) return FALSE;
  if (!it->second->stock) free_object(object);  // a DC that holds it keeps its pixels
  return TRUE;
}

extern "C" int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto it = g_objects.find(object);
  if (it == g_objects.end()) return 0;
  if (it->second->kind == ObjectKind::Bitmap && buffer && size >= (int)sizeof(BITMAP)) {
    const Surface& s = *it->second->surface;
    *static_cast<BITMAP*>(buffer) = BITMAP{0, s.cx, s.cy, s.cx * 4, 1, 32, nullptr};
    return sizeof(BITMAP);
  }
  if (it->second->kind == ObjectKind::Font && buffer && size >= (int)sizeof(LOGFONTW)) {
    *static_cast<LOGFONTW*>(buffer) = it->second->logfont;
    return sizeof(LOGFONTW);
  }
  return 0;
}

extern "C" HGDIOBJ GetStockObject(int index) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  return stock(index);
}

extern "C" HBRUSH CreateSolidBrush(COLORREF color) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto brush = std::make_shared<GdiObject>();
  brush->kind = ObjectKind::Brush;
  brush->color = color;
  return add_object(brush);
}

extern "C" HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (!font) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto object = std::make_shared<GdiObject>();
  object->kind = ObjectKind::Font;
  object->logfont = *font;
  size_t n = 0;
  while (n < LF_FACESIZE && font->lfFaceName[n]) n++;
  object->style.face.assign(font->lfFaceName, n);
  object->style.height = font->lfHeight < 0 ? -font->lfHeight : font->lfHeight ? font->lfHeight : kDefaultFontHeight;
  object->style.weight = font->lfWeight;
  return add_object(object);
}

extern "C" int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!rect) return 0;
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto target = object_of(dc, ObjectKind::Dc);
  auto paint = object_of(brush, ObjectKind::Brush);
  if (!target || !paint) return 0;
  if (paint->hollow || !target->surface) return 1;
  RECT area = intersect(offset(*rect, target->ox, target->oy), surface_clip(*target));
  if (is_empty(area)) return 1;
  fill(*target->surface, area, pixel_of(paint->color));
  target->surface->remove_covered(area);
  return 1;
}

extern "C" BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY,
                       DWORD rop) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto to = object_of(dst, ObjectKind::Dc);
  auto from = object_of(src, ObjectKind::Dc);
  if (!to || !from || rop != SRCCOPY || width < 0 || height < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!to->surface || !from->surface) return TRUE;
  Surface& d = *to->surface;
  d.unpack();
  // A blit within one surface reads a copy of the old pixels.
  std::unique_ptr<Surface> copy;
  if (from->surface == to->surface) copy = std::make_unique<Surface>(*from->surface);
  const Surface& source = copy ? *copy : *from->surface;
  int dx = to->ox + x, dy = to->oy + y;          // destination origin on its surface
  int sx = from->ox + srcX, sy = from->oy + srcY;  // source origin on its surface
  RECT srcArea = intersect(RECT{sx, sy, sx + width, sy + height}, surface_clip(*from));
  RECT area = intersect(offset(srcArea, dx - sx, dy - sy), surface_clip(*to));
  if (is_empty(area)) return TRUE;
  for (LONG row = area.top; row < area.bottom; row++) {
    const size_t first = (size_t)(row - dy + sy) * (size_t)source.cx + (size_t)(area.left - dx + sx);
    uint32_t* out = d.pixels.data() + row * d.cx + area.left;
    if (source.packed()) {
      for (LONG i = 0; i < area.right - area.left; i++) out[i] = source.at(first + (size_t)i);
    } else {
      std::copy(source.pixels.data() + first, source.pixels.data() + first + (area.right - area.left), out);
    }
  }
  d.touch(area);
  d.remove_covered(area);
  // The source's display list travels with its pixels.
  for (const Item& item : source.items) {
    Item moved = item;
    moved.rect = intersect(offset(item.rect, dx - sx, dy - sy), area);
    if (is_empty(moved.rect)) continue;
    moved.ink = intersect(offset(item.ink, dx - sx, dy - sy), area);
    d.items.push_back(std::move(moved));
  }
  return TRUE;
}

namespace {
// Sets one attribute of a DC and returns its old value; `invalid` when dc names no DC.
template <typename T>
T swap_attribute(HDC dc, T GdiObject::*field, T value, T invalid) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto target = object_of(dc, ObjectKind::Dc);
  if (!target) return invalid;
  T old = (*target).*field;
  (*target).*field = value;
  return old;
}
}  // namespace

extern "C" COLORREF SetTextColor(HDC dc, COLORREF color) {
  return swap_attribute(dc, &GdiObject::textColor, color, (COLORREF)0xFFFFFFFFu);
}

extern "C" COLORREF SetBkColor(HDC dc, COLORREF color) {
  return swap_attribute(dc, &GdiObject::bkColor, color, (COLORREF)0xFFFFFFFFu);
}

extern "C" int SetBkMode(HDC dc, int mode) {
  if (mode != TRANSPARENT && mode != OPAQUE) return 0;
  return swap_attribute(dc, &GdiObject::bkMode, mode, 0);
}

extern "C" int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format) {
  if (!text || !rect) return 0;
  size_t n = 0;
  if (count < 0)
    while (text[n]) n++;
  else
    n = (size_t)count;
  std::u16string_view all(text, n);
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto target = object_of(dc, ObjectKind::Dc);
  if (!target) return 0;
  FontSpec style = font_of(*target);
  LineMetrics m = line_metrics(style);
  std::u16string joined;
  auto lines = lines_of(all, format & DT_SINGLELINE, &joined);
  int total = m.height * (int)lines.size();
  std::vector<int> widths;
  int widest = 0;
  for (auto line : lines) {
    widths.push_back(text_width(style, line));
    widest = std::max(widest, widths.back());
  }
  if (format & DT_CALCRECT) {
    rect->right = rect->left + widest;
    rect->bottom = rect->top + total;
    return total;
  }
  if (!target->surface) return total;
  Surface& s = *target->surface;
  RECT box = offset(*rect, target->ox, target->oy);
  RECT clip = (format & DT_NOCLIP) ? surface_clip(*target) : intersect(box, surface_clip(*target));
  int top = box.top;
  if (format & DT_VCENTER) top = box.top + (box.bottom - box.top - total) / 2;
  if (format & DT_BOTTOM) top = box.bottom - total;
  Item item;
  item.kind = ItemKind::Text;
  item.rect = intersect(box, RECT{0, 0, s.cx, s.cy});
  item.format = format;
  item.color = target->textColor;
  item.height = style.height;
  item.weight = style.weight;
  item.face = style.face;
  item.text.assign(all);
  for (size_t i = 0; i < lines.size(); i++) {
    int left = box.left;
    if (format & DT_CENTER) left = box.left + (box.right - box.left - widths[i]) / 2;
    if (format & DT_RIGHT) left = box.right - widths[i];
    int y = top + (int)i * m.height;
    if (target->bkMode == OPAQUE) fill(s, intersect(RECT{left, y, left + widths[i], y + m.height}, clip), pixel_of(target->bkColor));
    draw_line(s, style, lines[i], left, y + m.ascent, clip, target->textColor, &item.ink);
  }
  // A text drawn again in the same place replaces the earlier one.
  s.items.erase(std::remove_if(s.items.begin(), s.items.end(),
                               [&](const Item& i) {
                                 return i.kind == ItemKind::Text && i.rect.left == item.rect.left &&
                                        i.rect.top == item.rect.top && i.rect.right == item.rect.right &&
                                        i.rect.bottom == item.rect.bottom;
                               }),
                s.items.end());
  if (!is_empty(item.rect)) s.items.push_back(std::move(item));
  return total;
}

extern "C" BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size) {
  if (!text || !size || count < 0) return FALSE;
  FontSpec style;
  {
    std::lock_guard<std::mutex> guard(g_gdiLock);
    auto target = object_of(dc, ObjectKind::Dc);
    if (!target) return FALSE;
    style = font_of(*target);
  }
  size->cx = text_width(style, std::u16string_view(text, (size_t)count));
  size->cy = line_metrics(style).height;
  return TRUE;
}

namespace cehost::screen {

bool draw_picture(HDC dc, const RECT& destination, uint32_t width, uint32_t height, const uint32_t* pixels) {
  using namespace cehost::wnd;
  if (!pixels || width == 0 || height == 0) return false;
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto target = object_of(dc, ObjectKind::Dc);
  if (!target) return false;
  if (!target->surface || is_empty(destination)) return true;
  Surface& s = *target->surface;
  s.unpack();
  const RECT box = offset(destination, target->ox, target->oy);
  const RECT area = intersect(box, surface_clip(*target));
  if (is_empty(area)) return true;
  const int64_t boxW = box.right - box.left, boxH = box.bottom - box.top;
  for (LONG y = area.top; y < area.bottom; y++) {
    const size_t row = (size_t)((y - box.top) * (int64_t)height / boxH);
    for (LONG x = area.left; x < area.right; x++) {
      const uint32_t in = pixels[row * width + (size_t)((x - box.left) * (int64_t)width / boxW)];
      uint32_t& out = s.pixels[(size_t)y * (size_t)s.cx + (size_t)x];
      const uint32_t alpha = in >> 24;
      uint32_t blended = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t a = (in >> shift) & 0xFF, b = (out >> shift) & 0xFF;
        blended |= ((a * alpha + b * (255 - alpha)) / 255) << shift;
      }
      out = blended;
    }
  }
  s.touch(area);
  s.remove_covered(area);
  Item item;
  item.kind = ItemKind::Picture;
  item.rect = area;
  item.ink = area;
  s.items.push_back(std::move(item));
  return true;
}

bool icon_image(HICON icon, IconImage* out) {
  using namespace cehost::wnd;
  if (!out) return false;
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto image = object_of(icon, ObjectKind::Icon);
  if (!image) return false;
  const Surface& s = *image->surface;
  out->cx = s.cx;
  out->cy = s.cy;
  out->id = image->resourceId;
  out->pixels.resize((size_t)s.cx * (size_t)s.cy);
  for (size_t i = 0; i < out->pixels.size(); i++) out->pixels[i] = (s.at(i) & 0x00FFFFFFu) | ((uint32_t)image->alpha[i] << 24);
  return true;
}

}  // namespace cehost::screen
