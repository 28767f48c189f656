// The controls of the handset's forms, shared by dialogs.
#pragma once
#include "windows.h"

namespace cehost::wnd {

// Class of dialog windows made from templates.
constexpr LPCWSTR kDialogClass = u"Dialog";

// Whether a window takes the focus when Up/Down walk a form (edits, list boxes, check boxes).
bool focusable_control(HWND hwnd);
// The first control of a form that takes the focus, 0 when none.
HWND first_focusable(HWND parent);

}  // namespace cehost::wnd
