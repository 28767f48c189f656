// Wide-text helpers over the platform's 16-bit WCHAR (Linux wchar_t is 32 bits wide,
// so the C library's wcs* functions cannot be used on platform text).
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C++" {
size_t wcslen(const WCHAR* s);
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n);
WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
}
#endif
