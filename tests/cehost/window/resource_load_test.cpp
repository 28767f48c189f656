// The test program's own resources (test.res) through the platform's loading calls.
#include <gtest/gtest.h>

#include "cehost/screen.h"
#include "gdi_state.h"
#include "windows.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts the bytes in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace {

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A plain visible window of a class of its own, to draw into; 0 when it cannot be made.
HWND canvas(const char16_t* className) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = className;
  if (!RegisterClassW(&wc)) return 0;
  return CreateWindowExW(0, className, u"canvas", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, 0, 0, 0, nullptr);
}

// A loaded bitmap is held at one byte a pixel with at most 256 colours, two with at most 65536
// (its colours apart), until something draws into it, and draws the same to the bit: blitted
// as loaded, and after a fill into it.
TEST(ProgramResources, ALoadedBitmapIsHeldCompactAndDrawsTheSame) {
  HWND hwnd = canvas(u"CompactCanvas");
  ASSERT_NE(hwnd, 0u);
  const struct {
    const char* what;
    uint32_t (*colour)(int x, int y);
    double mostBytesPerPixel;
  } cases[] = {
      {"8 colours", [](int x, int) { return (uint32_t)(x / 40 * 20) << 8 | 0x40; }, 1.5},
      {"1920 colours", [](int x, int y) { return (uint32_t)y << 16 | (uint32_t)(x / 40 * 20) << 8 | 0x40; }, 3},
      {"76800 colours", [](int x, int y) { return (uint32_t)(y * 320 + x); }, 5},
  };
  const RECT dot{10, 10, 30, 20};
  for (const auto& c : cases) {
    cehost::res::Image image;
    image.cx = 320;
    image.cy = 240;
    for (int y = 0; y < image.cy; y++)
      for (int x = 0; x < image.cx; x++) image.pixels.push_back(c.colour(x, y));
    image.alpha.assign(image.pixels.size(), 255);
    const size_t before = heap_in_use();
    HGDIOBJ bitmap = cehost::wnd::image_object(image, 4242, false);
    ASSERT_NE(bitmap, 0u);
    const size_t held = heap_in_use() - before;
    EXPECT_LT(held, image.pixels.size() * c.mostBytesPerPixel) << c.what << ": bytes held for 76800 pixels";
    for (bool filled : {false, true}) {
      HDC dc = GetDC(hwnd);
      HDC source = CreateCompatibleDC(dc);
      HGDIOBJ old = SelectObject(source, bitmap);
      if (filled) FillRect(source, &dot, (HBRUSH)GetStockObject(BLACK_BRUSH));
      EXPECT_TRUE(BitBlt(dc, 0, 0, 320, 186, source, 0, 0, SRCCOPY));
      SelectObject(source, old);
      DeleteDC(source);
      ReleaseDC(hwnd, dc);
      cehost::screen::Screen s;
      ASSERT_TRUE(cehost::screen::compose(&s));
      int wrong = 0;
      for (int y = 0; y < 186; y++)
        for (int x = 0; x < 320; x++) {
          const bool black = filled && x >= dot.left && x < dot.right && y >= dot.top && y < dot.bottom;
          const uint32_t expected = black ? 0u : image.pixels[(size_t)y * 320 + (size_t)x];
          wrong += s.pixels[(size_t)(y + 27) * CEHOST_SCREEN_WIDTH + (size_t)x] != expected;
        }
      EXPECT_EQ(wrong, 0) << c.what << (filled ? ", after a fill into the bitmap" : ", as loaded");
    }
    EXPECT_TRUE(DeleteObject(bitmap));
  }
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST(ProgramResources, StringsBitmapsAndIcons) {
  WCHAR text[8];
  EXPECT_EQ(LoadStringW(0, 2, text, 8), 7);
  EXPECT_EQ(std::u16string(text), u"테스트 \"창\"");
  EXPECT_EQ(LoadStringW(0, 2, text, 6), 5);  // bounded, terminated
  EXPECT_EQ(std::u16string(text), u"테스트 \"");
  EXPECT_EQ(LoadStringW(0, 1, text, 1), 0);
  EXPECT_EQ(LoadStringW(0, 77, text, 8), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);

  HBITMAP stripes = LoadBitmapW(0, MAKEINTRESOURCEW(138));
  ASSERT_NE(stripes, 0u);
  BITMAP info{};
  ASSERT_EQ(GetObjectW(stripes, sizeof info, &info), (int)sizeof info);
  EXPECT_EQ(info.bmWidth, 8);
  EXPECT_EQ(info.bmHeight, 4);
  EXPECT_EQ(LoadBitmapW(0, MAKEINTRESOURCEW(101)), 0u);  // an icon is no bitmap
  EXPECT_EQ(LoadBitmapW(0, u"named"), 0u);
  HICON dot = LoadIconW(0, MAKEINTRESOURCEW(101));
  ASSERT_NE(dot, 0u);

  // Drawn into a window: the bitmap's id travels with its pixels through a memory DC and
  // BitBlt; the icon inks only its opaque pixels.
  HWND hwnd = canvas(u"ResourceCanvas");
  ASSERT_NE(hwnd, 0u);
  HDC dc = GetDC(hwnd);
  RECT all{0, 0, 320, 186};
  FillRect(dc, &all, (HBRUSH)GetStockObject(WHITE_BRUSH));
  HDC source = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(source, stripes);
  EXPECT_TRUE(BitBlt(dc, 2, 3, 8, 4, source, 0, 0, SRCCOPY));
  SelectObject(source, old);
  DeleteDC(source);
  EXPECT_TRUE(DrawIcon(dc, 20, 10, dot));
  EXPECT_FALSE(DrawIcon(dc, 20, 10, stripes));
  ReleaseDC(hwnd, dc);

  cehost::screen::Screen s;
  ASSERT_TRUE(cehost::screen::compose(&s));
  auto pixel = [&](int x, int y) { return s.pixels[(size_t)y * CEHOST_SCREEN_WIDTH + (size_t)x]; };
  EXPECT_EQ(pixel(3, 30), 0x00FF0000u);
  EXPECT_EQ(pixel(7, 33), 0x000000FFu);
  EXPECT_EQ(pixel(21, 38), 0x0000A000u);
  EXPECT_EQ(pixel(20, 37), 0x00FFFFFFu);
  const cehost::screen::Item* bitmap = nullptr;
  const cehost::screen::Item* icon = nullptr;
  for (auto& item : s.items) {
    if (item.kind == cehost::screen::ItemKind::Bitmap) bitmap = &item;
    if (item.kind == cehost::screen::ItemKind::Icon) icon = &item;
  }
  ASSERT_TRUE(bitmap && icon);
  EXPECT_EQ(bitmap->id, 138);
  EXPECT_EQ(bitmap->rect.left, 2);
  EXPECT_EQ(bitmap->rect.top, 30);
  EXPECT_EQ(bitmap->rect.right, 10);
  EXPECT_EQ(icon->id, 101);
  EXPECT_EQ(icon->ink.left, 21);
  EXPECT_EQ(icon->ink.top, 38);
  EXPECT_EQ(icon->ink.right, 23);
  EXPECT_EQ(icon->ink.bottom, 40);

  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_TRUE(DestroyIcon(dot));
  EXPECT_FALSE(DestroyIcon(dot));
  EXPECT_TRUE(DeleteObject(stripes));
}

}  // namespace
