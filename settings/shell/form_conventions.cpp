#include "form_conventions.h"

#include "settings_shell.h"

HWND InitForm(HWND dialog, HINSTANCE instance) {
  HWND bar = CreateSoftKeyMenuBar(dialog, IDR_FORM_BAR, instance);
  if (bar) ShowWindow(bar, SW_SHOW);
  MoveWindow(dialog, kFormRect.left, kFormRect.top, kFormRect.right, kFormRect.bottom, TRUE);
  return bar;
}

void FocusFirstField(HWND dialog, int firstFieldId) {
  if (HWND field = GetDlgItem(dialog, firstFieldId)) SetFocus(field);
}

void TraceFormMessage(UINT message) {
  WCHAR line[32];
  StringCchPrintfW(line, 32, u"d %x %d\r\n", message, static_cast<int>(message));
  OutputDebugStringW(line);
}

void CloseForm(HWND dialog) {
  HWND owner = GetParent(dialog);
  EndDialog(dialog, 0);
  if (owner) DestroyWindow(owner);
}
