#include "form_fields.h"

#include <string_view>

#include "settings_shell.h"

namespace {

constexpr DWORD kSpinnerStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | LBS_NOTIFY;
constexpr DWORD kUpDownStyle = WS_CHILD | WS_VISIBLE | UDS_HORZ | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_SETBUDDYINT;

HWND create_child(HWND form, LPCWSTR windowClass, int id, LPCWSTR text, DWORD style, int x, int y, int width,
                  int height) {
  return CreateWindowExW(0, windowClass, text, style, x, y, width, height, form, static_cast<HMENU>(id),
                         ProgramInstance(), nullptr);
}

}  // namespace

bool ReadBoundedText(HKEY root, LPCWSTR key, LPCWSTR value, WCHAR* out) {
  out[0] = 0;
  const HRESULT hr = RegistryGetString(root, key, value, out, kMaxSettingText + 1);
  if (SUCCEEDED(hr)) return true;
  if (hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER))
    OutputDebugStringW(u"settings: a stored text over 255 characters is taken as absent\r\n");
  else if (hr == HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH))
    OutputDebugStringW(u"settings: a stored value that is not text is taken as absent\r\n");
  out[0] = 0;
  return false;
}

bool ReadSettingText(LPCWSTR value, WCHAR* out) { return ReadBoundedText(HKEY_CURRENT_USER, kVoipProfileKey, value, out); }

void WriteSettingText(LPCWSTR value, LPCWSTR text) { RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, value, text); }

HWND CreateFormLabel(HWND form, int id, LPCWSTR text, int x, int y, int width, int height) {
  return create_child(form, u"STATIC", id, text, WS_CHILD | WS_VISIBLE, x, y, width, height);
}

HWND CreateFormEdit(HWND form, int id, int x, int y, int width, int height, DWORD style, bool numericMode,
                    int limit) {
  HWND edit = create_child(form, u"EDIT", id, u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | style,
                           x, y, width, height);
  if (!edit) return 0;
  SendMessageW(edit, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0);
  if (numericMode) SendMessageW(edit, EM_SETINPUTMODE, 0, EIM_NUMBERS);
  return edit;
}

HWND CreateFormSpinner(HWND form, int id, int x, int y, int width, int height, const LPCWSTR* rows, int count) {
  HWND list = create_child(form, u"LISTBOX", id, u"", kSpinnerStyle, x, y, width, height);
  if (!list) return 0;
  HWND upDown = create_child(form, UPDOWN_CLASSW, id + kSpinnerBuddyOffset, u"", kUpDownStyle, x, y, width, height);
  if (upDown) SendMessageW(upDown, UDM_SETBUDDY, static_cast<WPARAM>(list), 0);
  for (int row = 0; row < count; ++row) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(rows[row]));
  return list;
}

int BuildFormRow(HWND form, const FormGeometry& g, const FormRow& row) {
  CreateFormLabel(form, 0, row.label, g.labelX, row.labelY, g.labelWidth, g.labelHeight);
  const int y = row.labelY + g.fieldBelowLabel;
  if (row.kind == FormField::Edit)
    CreateFormEdit(form, row.id, g.fieldX, y, g.fieldWidth, g.fieldHeight, row.style, row.numericMode, row.limit);
  else if (row.kind == FormField::Spinner)
    CreateFormSpinner(form, row.id, g.fieldX, y, g.fieldWidth, g.spinnerHeight, row.rows, row.rowCount);
  return y;
}

int FindSpinnerRow(HWND form, int id, LPCWSTR text) {
  const std::u16string_view wanted(text);
  const int count = static_cast<int>(SendDlgItemMessageW(form, id, LB_GETCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    WCHAR rowText[kMaxSettingText + 1];
    SpinnerRowText(form, id, row, rowText, kMaxSettingText + 1);
    if (wanted == rowText) return row;
  }
  return -1;
}

void SelectSpinnerRow(HWND form, int id, int row) { SendDlgItemMessageW(form, id, LB_SETCURSEL, static_cast<WPARAM>(row), 0); }

int SpinnerRow(HWND form, int id) { return static_cast<int>(SendDlgItemMessageW(form, id, LB_GETCURSEL, 0, 0)); }

void SpinnerRowText(HWND form, int id, int row, WCHAR* out, int chars) {
  out[0] = 0;
  const LRESULT length = SendDlgItemMessageW(form, id, LB_GETTEXTLEN, static_cast<WPARAM>(row), 0);
  if (row < 0 || length == LB_ERR || length >= chars) return;
  SendDlgItemMessageW(form, id, LB_GETTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(out));
}

void GetFieldText(HWND form, int id, WCHAR* out, int chars) {
  out[0] = 0;
  GetDlgItemTextW(form, id, out, chars);
}
