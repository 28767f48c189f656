// Resources of a program (strings, bitmaps, icons, menus, dialog templates), looked up by id
// in the resource files compiled into the program and the libraries it loaded.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HICON;
typedef uint32_t HBITMAP;
typedef uint32_t HDC;

#define MAKEINTRESOURCEW(i) ((LPWSTR)(ULONG_PTR)(WORD)(i))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

// Copies string `id` (at most maxCount - 1 characters, then a zero); returns the characters
// copied, 0 when there is no such string.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int maxCount);
// A bitmap of the resource's pixels (32-bit), freed with DeleteObject. Its display list holds
// the resource id, so the screen model names it wherever it is copied.
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);
// Draws the icon with its transparency at (x, y).
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

#define LoadString LoadStringW
#define LoadBitmap LoadBitmapW
#define LoadIcon LoadIconW

#ifdef __cplusplus
}  // extern "C"
#endif
