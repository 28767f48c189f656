// Ids of Dialhub's resources (dialhub.res), its soft-key commands and the messages its window
// takes from other programs.
#pragma once
#include "dialer_window.h"
#include "windows.h"

// Icons: the program, and the notification icon of Wi-Fi signal levels 0 to 4.
constexpr int IDI_DIALHUB = 101;
constexpr int IDI_SIGNAL_0 = 171;

// Bitmaps of the call screens.
constexpr int IDB_CALL_BACKGROUND = 138;
constexpr int IDB_INCOMING_FIRST = 133;  // 133 to 137
constexpr int IDB_DIALING_FIRST = 159;   // 159 to 163
constexpr int kAnimationFrames = 5;
constexpr int IDB_MUTE = 164;  // 22 x 20

// Soft-key bars: the hidden window's, then each call bar in English and in Korean.
constexpr int IDM_INITIAL = 102;
constexpr int IDM_INCOMING_EN = 139, IDM_INCOMING_KO = 129;
constexpr int IDM_DIALING_EN = 142, IDM_DIALING_KO = 132;
constexpr int IDM_ENDED_EN = 143, IDM_ENDED_KO = 131;
constexpr int IDM_TALKING_EN = 140, IDM_TALKING_KO = 130;
constexpr int IDM_MUTED_EN = 144, IDM_MUTED_KO = 141;

// Soft-key commands.
constexpr WORD IDC_ANSWER = 32791;
constexpr WORD IDC_IGNORE = 32792;
constexpr WORD IDC_MUTE = 32809;
constexpr WORD IDC_UNMUTE = 32820;
constexpr WORD IDC_VIEW_CALENDAR = 32821;
constexpr WORD IDC_CONTACTS = 32828;
constexpr WORD IDC_CALL_HISTORY = 32829;
constexpr WORD IDC_SAVE_TO_CONTACTS = 32831;
constexpr WORD IDC_OK = 40001;

// Texts of the call screens: the operator's name, then each text in English (from 1001) and
// in Korean (the same text 100 further).
constexpr int IDS_OPERATOR = 1000;
enum DialerText : int {
  TEXT_CONNECTED = 1001,
  TEXT_CONNECTED_WEAK = 1002,
  TEXT_CALL_ENDED = 1003,
  TEXT_CALL_FAILED = 1004,
  TEXT_USER_BUSY = 1005,
  TEXT_AM = 1006,
  TEXT_PM = 1007,
  TEXT_CALL_STATUS = 1008,
};
constexpr int kKoreanTextOffset = 100;

// Window timers: the SIP stack's, the call manager's ticks, and the delayed log-in.
constexpr UINT_PTR kStackTimerId = 128;
constexpr UINT_PTR kTickTimerId = 1234;
constexpr UINT kTickMs = 100;
constexpr UINT_PTR kDelayedLoginTimerId = 1235;
constexpr UINT kDelayedLoginMs = 3000;

// The dialer's window class, and where the other programs find the dialer.
constexpr WCHAR kDialerPath[] = u"\\Program Files\\Tarvell\\Zelko Dialer\\Dialhub.exe";
