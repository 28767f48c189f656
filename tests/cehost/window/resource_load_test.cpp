// The test program's own resources (test.res) through the platform's loading calls.
#include <gtest/gtest.h>

#include "cehost/screen.h"
#include "windows.h"

namespace {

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
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"ResourceCanvas";
  ASSERT_TRUE(RegisterClassW(&wc));
  HWND hwnd = CreateWindowExW(0, u"ResourceCanvas", u"canvas", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, 0, nullptr);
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
