// The VoIP account under HKCU\Software\Tarvell\VOIP: imported from a file of Name = value
// lines and shown with the password masked.
#pragma once
#include <stdio.h>

#include <string>

// Writes every value of FILE as a text; nothing is written when the file has a fault. An empty
// text on success (with *count the number of values written), else the reason.
std::string imsctl_account_import(const char* path, int* count);
// Prints each account value as "Name = value", the password as ****, a missing one as
// "Name (not set)". An empty text, else why the account could not be read (nothing printed).
std::string imsctl_account_show(FILE* out);
// The account's `Number` and `Password` as UTF-8 (empty when missing).
void imsctl_account_login(std::string* number, std::string* password);
