// The pieces a settings form is made of, created in code at pixel places: labels, edits and
// spinners; and the registry texts the forms load and store.
#pragma once
#include "windows.h"

constexpr int kMaxSettingText = 255;       // a stored text, in characters
constexpr int kSpinnerBuddyOffset = 100;   // the up-down bound to spinner N has the id N + 100

// A text value of at most 255 characters into `out` (256 characters); a longer one, a value of
// another type or a missing one reads as empty. True when a text was read.
bool ReadBoundedText(HKEY root, LPCWSTR key, LPCWSTR value, WCHAR* out);
// The same under the settings programs' key of the current user.
bool ReadSettingText(LPCWSTR value, WCHAR* out);
void WriteSettingText(LPCWSTR value, LPCWSTR text);

HWND CreateFormLabel(HWND form, int id, LPCWSTR text, int x, int y, int width, int height);
// An edit that takes at most `limit` characters typed; `numericMode` starts typing in the
// numeric input mode (the user may switch it).
HWND CreateFormEdit(HWND form, int id, int x, int y, int width, int height, DWORD style, bool numericMode,
                    int limit);
// A list box with an up-down control as its buddy (the handset's spinner), rows in order.
HWND CreateFormSpinner(HWND form, int id, int x, int y, int width, int height, const LPCWSTR* rows, int count);

// One row of a form: a label and its field below it. `Other` fields are made by the program.
enum class FormField { Edit, Spinner, Other };
struct FormRow {
  int labelY;
  LPCWSTR label;
  FormField kind;
  int id;
  DWORD style;       // an edit's styles (ES_NUMBER, ES_PASSWORD)
  bool numericMode;  // an edit that starts in the numeric input mode
  int limit;         // an edit's characters
  const LPCWSTR* rows;
  int rowCount;
};
// Where a form's labels and fields stand (pixels).
struct FormGeometry {
  int labelX, labelWidth, labelHeight;
  int fieldX, fieldWidth, fieldHeight, spinnerHeight, fieldBelowLabel;
};
// Makes the row's label and, for edits and spinners, its field; the field's y.
int BuildFormRow(HWND form, const FormGeometry& geometry, const FormRow& row);

// The first row whose text equals `text`; -1 when none does.
int FindSpinnerRow(HWND form, int id, LPCWSTR text);
void SelectSpinnerRow(HWND form, int id, int row);
int SpinnerRow(HWND form, int id);
// The row's text into `out` (at most `chars` - 1 characters); empty when there is no such row.
void SpinnerRowText(HWND form, int id, int row, WCHAR* out, int chars);

// The field's text, at most `chars` - 1 characters.
void GetFieldText(HWND form, int id, WCHAR* out, int chars);
