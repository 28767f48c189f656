// Drawing state of the process: surfaces (pixels with their display list), GDI objects and
// device contexts. One lock, g_gdiLock, guards the objects; glyph rendering has its own.
#pragma once
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cehost/resources.h"
#include "cehost/screen.h"
#include "windows.h"

namespace cehost::wnd {

using screen::Item;
using screen::ItemKind;

constexpr int kDefaultFontHeight = 16;

inline bool is_empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
inline RECT intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  return is_empty(r) ? RECT{0, 0, 0, 0} : r;
}
inline bool contains(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}
inline RECT offset(const RECT& r, int dx, int dy) {
  return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

struct Surface {
  int cx = 0, cy = 0;
  std::vector<uint32_t> pixels;
  // A loaded bitmap is kept compact until something draws into it, as the handset keeps its
  // images in 16 bits a pixel: each pixel an index into `palette`, its distinct colours, of one
  // byte (at most 256 colours) or two (at most 65536), so what it draws is the same to the bit.
  // `pixels` is empty meanwhile.
  std::vector<uint8_t> indices;
  std::vector<uint32_t> palette;
  std::vector<Item> items;
  RECT dirty{};  // drawn since the surface's frame was last published

  bool packed() const { return !indices.empty(); }
  uint32_t at(size_t i) const {
    if (!packed()) return pixels[i];
    return palette.size() <= 256 ? palette[indices[i]] : palette[indices[2 * i] | indices[2 * i + 1] << 8];
  }
  // Keeps the pixels as indices when they have few enough colours.
  void pack() {
    if (packed() || pixels.empty()) return;
    std::vector<uint32_t> colours(pixels);
    std::sort(colours.begin(), colours.end());
    colours.erase(std::unique(colours.begin(), colours.end()), colours.end());
    if (colours.size() > 65536) return;
    const bool wide = colours.size() > 256;
    std::vector<uint8_t> out(pixels.size() * (wide ? 2 : 1));
    for (size_t i = 0; i < pixels.size(); i++) {
      const size_t index = static_cast<size_t>(std::lower_bound(colours.begin(), colours.end(), pixels[i]) - colours.begin());
      if (wide) {
        out[2 * i] = static_cast<uint8_t>(index);
        out[2 * i + 1] = static_cast<uint8_t>(index >> 8);
      } else {
        out[i] = static_cast<uint8_t>(index);
      }
    }
    indices = std::move(out);
    palette = std::move(colours);
    palette.shrink_to_fit();
    std::vector<uint32_t>().swap(pixels);
  }
  // Before a draw into it: the pixels in full again.
  void unpack() {
    if (!packed()) return;
    std::vector<uint32_t> full((size_t)cx * (size_t)cy);
    for (size_t i = 0; i < full.size(); i++) full[i] = at(i);
    pixels = std::move(full);
    std::vector<uint8_t>().swap(indices);
    std::vector<uint32_t>().swap(palette);
  }
  void resize(int width, int height, uint32_t fill) {
    if (width == cx && height == cy) return;
    std::vector<uint8_t>().swap(indices);
    std::vector<uint32_t>().swap(palette);
    cx = std::max(width, 0);
    cy = std::max(height, 0);
    pixels.assign((size_t)cx * (size_t)cy, fill);
    items.clear();
    dirty = RECT{0, 0, cx, cy};
  }
  void touch(const RECT& area) {
    if (is_empty(area)) return;
    dirty = is_empty(dirty) ? area
                            : RECT{std::min(dirty.left, area.left), std::min(dirty.top, area.top),
                                   std::max(dirty.right, area.right), std::max(dirty.bottom, area.bottom)};
  }
  // A draw that covers an item wholly removes it.
  void remove_covered(const RECT& area) {
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Item& i) { return contains(area, i.rect); }),
                items.end());
  }
};

struct FontSpec {
  std::u16string face;
  int height = kDefaultFontHeight;
  int weight = 400;
};

struct LineMetrics {
  int height;
  int ascent;
};

LineMetrics line_metrics(const FontSpec& style);
int text_width(const FontSpec& style, std::u16string_view text);
// Draws one line of text with its baseline at `baseline`, clipped to `clip` and the surface;
// grows *ink by every pixel inked.
void draw_line(Surface& surface, const FontSpec& style, std::u16string_view text, int x, int baseline,
               const RECT& clip, COLORREF color, RECT* ink);

// Publishes the frame of a top-level window of this process (its surface) for the screen
// model; removes it when the window has no surface.
void publish_frame(HWND hwnd);
// A GDI bitmap (icon false) or icon holding a resource image. A bitmap's display list holds
// one item naming the resource over the whole bitmap, so copies of it carry the id.
HGDIOBJ image_object(const res::Image& image, int id, bool icon);
// Adds an item (in the DC's coordinates) to the display list the DC draws into; a control's
// item replaces the one it published at the same place before.
bool add_item(HDC dc, Item item);
void forget_frame(HWND hwnd);

}  // namespace cehost::wnd
