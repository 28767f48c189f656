// What the forms of the dialog-based settings programs share: the Save/Exit bar, the place
// below the title bar, the focus on the first field and the trace of every message.
#pragma once
#include "windows.h"

constexpr UINT IDR_FORM_BAR = 103;  // Save (32771), Exit (32772)
constexpr WORD IDM_SAVE = 32771;
constexpr WORD IDM_EXIT = 32772;
constexpr UINT IDD_FORM = 135;
constexpr RECT kFormRect{0, 27, 320, 186};  // x, y, width, height: the screen below the title bar

// At dialog initialisation: makes and shows the form's bar, moves the form into place. The bar.
HWND InitForm(HWND dialog, HINSTANCE instance);
// Gives the focus to the form's first field.
void FocusFirstField(HWND dialog, int firstFieldId);
// Writes "d %x %d\r\n" (the message in hex and decimal) to the debug output.
void TraceFormMessage(UINT message);
// Ends the dialog and the program's main window (its owner).
void CloseForm(HWND dialog);

// What one program's form does within the conventions.
struct FormHooks {
  int firstFieldId;
  void (*build)(HWND form);                   // makes and loads the fields
  void (*save)(HWND form);                    // stores what the form holds
  bool (*command)(HWND form, WPARAM wParam);  // the form's own commands; true when handled
};
// A form's dialog procedure under the conventions: every message traced; at initialisation
// the bar, the place, the fields and the focus; Save stores and ends the program, Exit and Ok
// end it; the bar goes with the form.
INT_PTR HandleFormMessage(const FormHooks& hooks, HWND dialog, UINT message, WPARAM wParam);
