// A dial request from another program: the WM_COPYDATA block of the dial-parser plug-in,
// {n, (n + 2) * 2, n UTF-16 characters and two zero characters}, with wParam 0.
#pragma once
#include <string>

#include "windows.h"

constexpr size_t kMaxDialRequestChars = 64;

// The formatted number of a well-formed block: only its first n characters are read, and
// characters other than digits, '*' and '#' are dropped. false (nothing to dial) for another
// wParam, a bad length or byte count, no data, or no digit, '*' or '#' at all.
bool ParseDialRequest(WPARAM wParam, const COPYDATASTRUCT* block, std::u16string* number);
