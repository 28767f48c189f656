// Soft-key bars inside cehost: message boxes make theirs from button lists.
#pragma once
#include <vector>

#include "cehost/resources.h"
#include "windows.h"

namespace cehost::wnd {

// Height of the soft-key strip at the foot of the screen, and of the top strip.
constexpr int kStripHeight = 27;

// A bar window owned by `owner` with these keys (the first the left key, the second the
// right); shown and made current unless `hidden`. 0 when it cannot be made.
HWND create_bar(HWND owner, const std::vector<res::MenuItem>& keys, bool hidden);
// The texts of a bar's two keys (empty when it has none); false when hwnd is no bar of this
// process.
bool bar_keys(HWND bar, std::u16string* left, std::u16string* right);

}  // namespace cehost::wnd
