// Glyphs through FreeType, antialiased, from the Nanum fonts: NanumGothicCoding stands for
// "굴림체" (fixed width), NanumGothic for every other face; weights from 700 take the bold file.
#include "gdi_state.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <map>
#include <tuple>
#include <vector>
#include <mutex>

#include "cehost/lazy_library.h"

namespace cehost::wnd {

namespace {

// FreeType's functions, the library loaded when text is first drawn or measured.
struct FreeType {
  decltype(&::FT_Init_FreeType) init;
  decltype(&::FT_New_Face) new_face;
  decltype(&::FT_Set_Pixel_Sizes) set_pixel_sizes;
  decltype(&::FT_Load_Char) load_char;
};

bool fill(LazyLibrary& l, FreeType& c) {
  return CEHOST_LAZY_SET(l, c.init, FT_Init_FreeType) && CEHOST_LAZY_SET(l, c.new_face, FT_New_Face) &&
         CEHOST_LAZY_SET(l, c.set_pixel_sizes, FT_Set_Pixel_Sizes) && CEHOST_LAZY_SET(l, c.load_char, FT_Load_Char);
}

const FreeType* freetype() { return lazy_table<FreeType>(CEHOST_SONAME_FREETYPE, fill); }

constexpr const char* kFontDir = "/usr/share/fonts/truetype/nanum/";

std::mutex g_fontLock;
FT_Library g_library = nullptr;
std::map<std::string, FT_Face> g_faces;  // by file name

std::string file_for(const std::u16string& face, int weight) {
  bool fixed = face == u"굴림체" || face == u"GulimChe";
  std::string name = fixed ? "NanumGothicCoding" : "NanumGothic";
  if (weight >= 700) name += "Bold";
  return name + ".ttf";
}

// The face sized for `height` pixels (caller holds g_fontLock); null when no font loads.
FT_Face face_for(const FontSpec& style) {
  if (!freetype() || (!g_library && freetype()->init(&g_library) != 0)) return nullptr;
  std::string file = file_for(style.face, style.weight);
  FT_Face face;
  auto it = g_faces.find(file);
  if (it != g_faces.end()) {
    face = it->second;
  } else {
    if (freetype()->new_face(g_library, (kFontDir + file).c_str(), 0, &face) != 0) {
      fprintf(stderr, "cehost: cannot load font %s%s\n", kFontDir, file.c_str());
      return nullptr;
    }
    g_faces[file] = face;
  }
  freetype()->set_pixel_sizes(face, 0, (FT_UInt)(style.height > 0 ? style.height : kDefaultFontHeight));
  return face;
}

// A rendered glyph, kept so a screen redrawn many times a second renders each glyph once.
struct Glyph {
  bool ok = false;
  int left = 0, top = 0, advance = 0;
  unsigned width = 0, rows = 0;
  std::vector<uint8_t> coverage;  // rows x width
};
constexpr size_t kMaxGlyphs = 4096;
std::map<std::tuple<std::string, int, char16_t>, Glyph> g_glyphs;

// The glyph of `c` in the face set up by face_for (caller holds g_fontLock).
const Glyph& glyph_for(FT_Face face, const FontSpec& style, char16_t c) {
  auto key = std::make_tuple(file_for(style.face, style.weight), style.height, c);
  auto it = g_glyphs.find(key);
  if (it != g_glyphs.end()) return it->second;
  if (g_glyphs.size() >= kMaxGlyphs) g_glyphs.clear();
  Glyph& g = g_glyphs[key];
  if (freetype()->load_char(face, c, FT_LOAD_RENDER) != 0) return g;
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  g.ok = true;
  g.left = face->glyph->bitmap_left;
  g.top = face->glyph->bitmap_top;
  g.advance = (int)(face->glyph->advance.x >> 6);
  g.width = bitmap.width;
  g.rows = bitmap.rows;
  g.coverage.resize((size_t)g.width * g.rows);
  for (unsigned row = 0; row < g.rows; row++)
    for (unsigned col = 0; col < g.width; col++)
      g.coverage[row * g.width + col] = bitmap.buffer[row * (unsigned)bitmap.pitch + col];
  return g;
}

uint32_t blend(uint32_t under, COLORREF color, unsigned coverage) {
  unsigned r = GetRValue(color), g = GetGValue(color), b = GetBValue(color);
  unsigned ur = (under >> 16) & 0xFF, ug = (under >> 8) & 0xFF, ub = under & 0xFF;
  auto mix = [coverage](unsigned fg, unsigned bg) { return (fg * coverage + bg * (255 - coverage)) / 255; };
  return (mix(r, ur) << 16) | (mix(g, ug) << 8) | mix(b, ub);
}

}  // namespace

LineMetrics line_metrics(const FontSpec& style) {
  std::lock_guard<std::mutex> guard(g_fontLock);
  LineMetrics m{style.height > 0 ? style.height : kDefaultFontHeight, 0};
  FT_Face face = face_for(style);
  if (!face) return m;
  m.ascent = (int)(face->size->metrics.ascender >> 6);
  m.height = (int)(face->size->metrics.height >> 6);
  return m;
}

int text_width(const FontSpec& style, std::u16string_view text) {
  std::lock_guard<std::mutex> guard(g_fontLock);
  FT_Face face = face_for(style);
  if (!face) return 0;
  long width = 0;
  for (char16_t c : text) width += glyph_for(face, style, c).advance;
  return (int)width;
}

void draw_line(Surface& surface, const FontSpec& style, std::u16string_view text, int x, int baseline,
               const RECT& clip, COLORREF color, RECT* ink) {
  std::lock_guard<std::mutex> guard(g_fontLock);
  FT_Face face = face_for(style);
  if (!face) return;
  RECT limit = intersect(clip, RECT{0, 0, surface.cx, surface.cy});
  surface.unpack();
  for (char16_t c : text) {
    const Glyph& glyph = glyph_for(face, style, c);
    if (!glyph.ok) continue;
    int left = x + glyph.left;
    int top = baseline - glyph.top;
    surface.touch(intersect(RECT{left, top, left + (int)glyph.width, top + (int)glyph.rows}, limit));
    for (unsigned row = 0; row < glyph.rows; row++) {
      int py = top + (int)row;
      if (py < limit.top || py >= limit.bottom) continue;
      for (unsigned col = 0; col < glyph.width; col++) {
        int px = left + (int)col;
        if (px < limit.left || px >= limit.right) continue;
        unsigned coverage = glyph.coverage[row * glyph.width + col];
        if (!coverage) continue;
        uint32_t& pixel = surface.pixels[(size_t)py * (size_t)surface.cx + (size_t)px];
        pixel = blend(pixel, color, coverage);
        *ink = is_empty(*ink) ? RECT{px, py, px + 1, py + 1}
                              : RECT{std::min(ink->left, (LONG)px), std::min(ink->top, (LONG)py),
                                     std::max(ink->right, (LONG)px + 1), std::max(ink->bottom, (LONG)py + 1)};
      }
    }
    x += glyph.advance;
  }
}

}  // namespace cehost::wnd
