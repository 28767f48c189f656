// The shell every settings program is built on: the program's names from its resources, one
// running instance per class and title, the main window class, soft-key bars from menu
// resources, and the choice between English and Korean texts.
#pragma once
#include "voip_registry.h"
#include "windows.h"

// Resources every program carries.
constexpr UINT IDS_TITLE = 1;         // the window title
constexpr UINT IDS_CLASS = 2;         // the window class
constexpr UINT IDI_PROGRAM = 101;     // the program icon
constexpr UINT IDR_OK_BAR = 102;      // one key "Ok"
constexpr UINT IDS_OK = 104;          // "Ok"
constexpr WORD IDM_OK = 40001;
constexpr int kNameChars = 100;       // title and class are read with at most 100 characters
constexpr WORD kEnglishUi = 1033;

struct ProgramNames {
  WCHAR title[kNameChars + 1] = u"";
  WCHAR windowClass[kNameChars + 1] = u"";
};

// The bar made from menu resource `menuId`, shown; 0 on failure, after "errorcode : %d\r\n"
// with the last error on the debug output.
HWND CreateSoftKeyMenuBar(HWND parent, UINT menuId, HINSTANCE instance);

// True when the user-interface language is English (1033); asked once per run.
bool IsEnglishUi();

// The program's main window class: redrawn on resize, icon 101, white background, no menu.
ATOM RegisterMainWindowClass(HINSTANCE instance, LPCWSTR className, WNDPROC windowProc);

// Title and class of the program (strings 1 and 2).
ProgramNames LoadProgramNames(HINSTANCE instance);

// The forms of program start; each keeps the instance for the program's run.
// A program whose main window is its form: when one runs already it is brought forward and
// 0 is returned (the program ends); otherwise the main window, made visible, with the window
// styles `extraStyle` besides.
HWND InitFormInstance(HINSTANCE instance, int showCommand, WNDPROC windowProc, DWORD extraStyle = 0);
// A program whose form is the modal dialog template 135 owned by a plain main window: as
// above, then the dialog runs with `formProc` until it ends. False when the program ends at
// once (another instance runs, or the window cannot be made).
bool InitDialogInstance(HINSTANCE instance, int showCommand, DLGPROC formProc);
// A program that takes over from a running instance: that one is closed, then this one
// starts as a form program.
HWND InitReplacingInstance(HINSTANCE instance, int showCommand, WNDPROC windowProc, DWORD extraStyle = 0);

HINSTANCE ProgramInstance();

// Dispatches messages until quit; the quit's value. A main window still there is destroyed
// first, so a quit from outside ends the program as its close does.
int RunMessageLoop();

// The main window of the dialog-based programs: an empty bar while it lives, quit when it goes,
// Ok (40001) destroys it.
LRESULT CALLBACK DialogProgramWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
