#include "main_window.h"

#include "debug_log.h"
#include "dial_request.h"
#include "dialer_app.h"
#include "dialer_registry.h"
#include "dialer_session.h"
#include "dialer_watches.h"
#include "dialhub_ids.h"
#include "voip_indicator.h"

namespace {

constexpr WCHAR kCalendar[] = u"\\Windows\\calendar.exe";
constexpr WCHAR kContacts[] = u"\\Windows\\contacts.exe";
constexpr WCHAR kPhonebook[] = u"\\Windows\\VoipPhonebook.exe";
constexpr DWORD kPlatformKeyPressMs = 100;
constexpr size_t kCommandLineChars = 300;


// Starts a program of the device by its CE path; its handles are let go at once.
void start_program(LPCWSTR path, LPWSTR commandLine) {
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(path, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started)) {
    DebugLog(u"cannot start %s (%d)\r\n", path, static_cast<int>(GetLastError()));
    return;
  }
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
}

void save_to_contacts(DialerApp& app) {
  // A repeat is ignored rather than slept on, so the window keeps answering.
  const DWORD now = GetTickCount();
  if (app.savedToContacts && now - app.savedToContactsTick < kSaveToContactsRepeatMs) {
    DebugLog(u"Save to Contacts repeated: ignored\r\n");
    return;
  }
  app.savedToContacts = true;
  app.savedToContactsTick = now;
  WCHAR commandLine[kCommandLineChars];
  StringCchPrintfW(commandLine, kCommandLineChars, u"-tel:%s", app.callMgr->ContactNumber().c_str());
  start_program(kPhonebook, commandLine);
  DebugOutput(u"msg :: %s\r\n", commandLine);
}

void on_command(HWND hwnd, WORD command, WPARAM wParam, LPARAM lParam) {
  DialerApp& app = App();
  switch (command) {
    case IDC_ANSWER:
      app.callMgr->Answer();
      break;
    case IDC_IGNORE:
      app.callMgr->Ignore();
      break;
    case IDC_MUTE:
      app.adapter->Sip_Mute();
      app.view->SetMuteMark(true);
      app.view->ShowBar(BAR_TALKING_MUTED, false);
      break;
    case IDC_UNMUTE:
      app.adapter->Sip_UnMute();
      app.view->SetMuteMark(false);
      app.view->ShowBar(BAR_TALKING, false);
      break;
    case IDC_VIEW_CALENDAR:
      start_program(kCalendar, nullptr);
      break;
    case IDC_CONTACTS:
      start_program(kContacts, nullptr);
      break;
    case IDC_CALL_HISTORY:
      app.callLog->Show(0);
      break;
    case IDC_SAVE_TO_CONTACTS:
      save_to_contacts(app);
      break;
    case IDC_OK:
      DestroyWindow(hwnd);
      break;
    default:
      DefWindowProcW(hwnd, WM_COMMAND, wParam, lParam);
      break;
  }
}

LRESULT on_copy_data(WPARAM wParam, const COPYDATASTRUCT* block) {
  DialerApp& app = App();
  std::u16string number;
  if (!ParseDialRequest(wParam, block, &number)) {
    DebugLog(u"WM_COPYDATA refused: wParam %d length %d bytes %d\r\n", static_cast<int>(wParam),
             block ? static_cast<int>(block->dwData) : -1, block ? static_cast<int>(block->cbData) : -1);
    return 0;
  }
  app.lastDialled = number;
  // During a talking call the call is hung up first; the number follows its release.
  app.callMgr->RequestDial(number);
  return 1;
}

LRESULT on_login(WPARAM wParam, LPARAM lParam) {
  DialerApp& app = App();
  DebugLog(u"WM_USER+22 0\r\n");
  if (wParam != kLoginParam || lParam != 0) {
    DebugLog(u"WM_USER+22 1\r\n");
    return 0;
  }
  if (app.adapter->IsRegistered()) {
    DebugLog(u"WM_USER+22 2\r\n");
    return 1;
  }
  if (MachineBitsSet(kHardwareStateKey, kValueWifi, kWifiConnected)) {
    DebugLog(u"WM_USER+22 3\r\n");
    // IMS starts again once its de-initialisation has reported.
    app.adapter->SetReInitWanted(true);
    app.adapter->Sip_DeInit();
  }
  return 0;
}

void on_dialer_key(WPARAM wParam, LPARAM lParam) {
  DialerApp& app = App();
  if (lParam != kDialerKeyParam || wParam > kDialerKeyEnd) return;
  const bool cellularRinging = MachineBitsSet(kPhoneStateKey, kValuePhoneStatus, kPhoneStatusIncoming);
  int32_t key = VK_HOME;
  if (wParam == kDialerKeyTalk || wParam == kDialerKeyEnd) {
    if (cellularRinging) {
      // The platform's own key answers or ends the ringing cellular call.
      const bool talk = wParam == kDialerKeyTalk;
      talk ? app.view->PressTalkKey(FALSE) : app.view->PressEndKey(FALSE);
      Sleep(kPlatformKeyPressMs);
      talk ? app.view->PressTalkKey(TRUE) : app.view->PressEndKey(TRUE);
      return;
    }
    key = wParam == kDialerKeyTalk ? VK_F3 : VK_END;
  }
  app.callMgr->OnKeyDown(key);
  app.callMgr->OnKeyUp(key);
}

void on_timer(HWND hwnd, UINT_PTR id) {
  DialerApp& app = App();
  if (id == kStackTimerId) {
    if (app.ims.QelIms_Timer) app.ims.QelIms_Timer();
  } else if (id == kTickTimerId) {
    app.callMgr->OnTimerTick();
  } else if (id == kDelayedLoginTimerId) {
    KillTimer(hwnd, kDelayedLoginTimerId);
    app.adapter->Sip_Login();
  }
}

void on_destroy(HWND hwnd) {
  DialerApp& app = App();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueHandle, 0);
  // No watch handler runs after this: they use everything below.
  CloseDialerWatches();
  // No painter runs after this.
  app.animation.Stop();
  app.ticks.StopTicks();
  KillTimer(hwnd, kDelayedLoginTimerId);
  EndImsUse();
  app.view->StopThreads();
  app.ringTone->Stop();
  HideIndicator(true);
  FreeIndicatorIcons();
  app.view->FreeScreenResources();
  app.view->DestroyBars();
  if (app.initialBar) DestroyWindow(app.initialBar);
  app.initialBar = 0;
  PostQuitMessage(0);
}

void on_kill_focus(HWND hwnd) {
  DialerApp& app = App();
  if (!app.madeTopmost.exchange(false)) return;
  SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
}

}  // namespace

LRESULT CALLBACK DialerWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DialerApp& app = App();
  switch (message) {
    case WM_CREATE: {
      app.window = hwnd;
      SHMENUBARINFO bar{};
      bar.cbSize = sizeof bar;
      bar.hwndParent = hwnd;
      bar.dwFlags = SHCMBF_HMENU;
      bar.nToolBarId = IDM_INITIAL;
      app.initialBar = SHCreateMenuBar(&bar) ? bar.hwndMB : 0;
      return 0;
    }
    case WM_DESTROY:
      on_destroy(hwnd);
      return 0;
    case WM_KILLFOCUS:
      on_kill_focus(hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      app.view->Paint(dc);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_COPYDATA:
      return on_copy_data(wParam, reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    case WM_KEYDOWN:
      app.callMgr->OnKeyDown(static_cast<int32_t>(wParam));
      return 0;
    case WM_KEYUP:
      app.callMgr->OnKeyUp(static_cast<int32_t>(wParam));
      return 0;
    case WM_COMMAND:
      on_command(hwnd, LOWORD(wParam), wParam, lParam);
      return 0;
    case WM_TIMER:
      on_timer(hwnd, wParam);
      return 0;
    case WM_DIALER_QUERY_REGISTERED:
      return wParam == kQueryRegisteredParam && lParam == 0 ? app.adapter->IsRegistered() : 0;
    case WM_DIALER_DELAYED_LOGIN:
      // The log-in follows from a one-shot timer, so the window keeps answering meanwhile.
      if (wParam == kLoginParam && lParam == 0) SetTimer(hwnd, kDelayedLoginTimerId, kDelayedLoginMs, nullptr);
      return 0;
    case WM_DIALER_LOGIN:
      return on_login(wParam, lParam);
    case WM_DIALER_KEY:
      on_dialer_key(wParam, lParam);
      return 0;
    case WM_DIALER_REDIAL:
      if (wParam == kRedialParam && lParam == 0 && !app.lastDialled.empty()) app.callMgr->Dial(app.lastDialled);
      return 0;
    case WM_DIALER_SHOW_CALL:
      if (wParam == kShowCallWParam && lParam == kShowCallLParam) {
        const int state = app.callMgr->GetStateId();
        if (state == VOIP_STATE_TALKING || state == VOIP_STATE_INCOMING || state == VOIP_STATE_DIALING)
          app.view->BringDialerForward();
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}
