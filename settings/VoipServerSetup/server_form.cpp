#include "server_form.h"

#include "form_conventions.h"
#include "server_profile.h"

namespace {

HostedService g_hosted{};  // read when the form opens

void build(HWND form) {
  g_hosted = LoadHostedService();
  BuildServerForm(form, g_hosted);
  LoadServerProfile(form, g_hosted);
}

void save(HWND form) {
  SaveServerProfile(ReadServerForm(form, g_hosted));
  RestartRunningDialer();
}

// A new server type, or the focus on its spinner, sets which address fields are open.
bool command(HWND form, WPARAM wParam) {
  if (LOWORD(wParam) != IDC_SERVER_TYPE) return false;
  if (HIWORD(wParam) == LBN_SELCHANGE || HIWORD(wParam) == LBN_SETFOCUS) UpdateServerTypeFields(form);
  return true;
}

constexpr FormHooks kHooks{IDC_NUMBER, build, save, command};

}  // namespace

INT_PTR CALLBACK ServerProfileDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  return HandleFormMessage(kHooks, dialog, message, wParam);
}
