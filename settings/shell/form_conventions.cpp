#include "form_conventions.h"

#include "settings_shell.h"

namespace {

HWND g_formBar = 0;  // the Save/Exit bar of the form that runs

}  // namespace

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

INT_PTR HandleFormMessage(const FormHooks& hooks, HWND dialog, UINT message, WPARAM wParam) {
  TraceFormMessage(message);
  switch (message) {
    case WM_INITDIALOG:
      g_formBar = InitForm(dialog, ProgramInstance());
      hooks.build(dialog);
      FocusFirstField(dialog, hooks.firstFieldId);
      return FALSE;  // the focus is given
    case WM_DESTROY:
      if (g_formBar) DestroyWindow(g_formBar);
      g_formBar = 0;
      return TRUE;
    case WM_COMMAND:
      if (hooks.command && hooks.command(dialog, wParam)) return TRUE;
      switch (LOWORD(wParam)) {
        case IDM_SAVE:
          hooks.save(dialog);
          CloseForm(dialog);
          return TRUE;
        case IDM_EXIT:
        case IDM_OK:
          CloseForm(dialog);
          return TRUE;
      }
      break;
  }
  return FALSE;
}
