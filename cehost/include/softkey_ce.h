// Soft-key bars of the handset: a bar window under the work area with a left and a right key,
// made from a menu resource. VK_F1 sends the left key's command to the bar's owner; VK_F2 the
// right key's, or opens its pop-up (Up/Down and Enter, or a digit, choose; VK_F2 or Back
// closes it). The current bar is the foreground window's last shown one.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagSHMENUBARINFO {
  DWORD cbSize;
  HWND hwndParent;
  DWORD dwFlags;
  UINT nToolBarId;  // the menu resource of the bar
  HINSTANCE hInstRes;
  int nBmpId;
  int cBmpImages;
  HWND hwndMB;  // out: the bar
  DWORD clrBk;  // a COLORREF
} SHMENUBARINFO, *PSHMENUBARINFO;

#define SHCMBF_EMPTYBAR 0x0001
#define SHCMBF_HIDDEN 0x0002
#define SHCMBF_HIDESIPBUTTON 0x0004
#define SHCMBF_COLORBK 0x0008
#define SHCMBF_HMENU 0x0010

// Class of the bar windows and of their pop-ups.
#define CEHOST_SOFTKEY_BAR_CLASS u"SoftKeyBar"
#define CEHOST_SOFTKEY_MENU_CLASS u"SoftKeyMenu"

BOOL SHInitExtraControls(void);
// Makes the bar (shown unless SHCMBF_HIDDEN) owned by hwndParent; its handle in hwndMB.
// SHCMBF_HMENU takes the keys from menu resource nToolBarId; SHCMBF_EMPTYBAR gives a bar
// without keys. FALSE with the last error set when the menu resource does not exist.
BOOL SHCreateMenuBar(SHMENUBARINFO* info);

#ifdef __cplusplus
}  // extern "C"
#endif
