// A contact as the editing form holds it, the table of its fields, and the number the dialer
// hands over on the command line.
#pragma once
#include "pimstore_ce.h"
#include "windows.h"

constexpr int kContactFields = 32;        // 24 in use
constexpr int kContactFieldsInUse = 24;
constexpr int kContactFieldChars = 256;   // what an edit takes and the form copies
constexpr int kMaxNumberChars = 64;       // the longest number taken from the command line
constexpr int kUnnumberedLabel = 0xFFFF;  // the id of a template control that has none

struct ContactRecord {
  WCHAR fields[kContactFields][kContactFieldChars + 1];
  LONG oid;       // the contact's object id; 0 for a new contact
  int position;   // its row in the contact list (1 = the first contact); 0 for a new one
};

// One field of the form: its edit, its label and the contact property behind it.
struct ContactField {
  int field;
  int editId;
  int labelId;  // the label's id in the template (kUnnumberedLabel for the last)
  LPCWSTR english;
  LPCWSTR korean;
  HRESULT (IContact::*get)(BSTR*);
  HRESULT (IContact::*put)(BSTR);
};
// In the order of the form, from Last name down.
extern const ContactField kContactFormFields[kContactFieldsInUse];

// The number after "-tel:" when it has 1 to 64 characters, all digits, '*', '#', '+' or '-';
// otherwise `out` is empty and the reason is traced. True when a number was taken.
bool TakeNumberFromCommandLine(LPCWSTR commandLine, WCHAR* out);
