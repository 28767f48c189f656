#include "dialer_session.h"

#include "debug_log.h"
#include "dialer_app.h"
#include "dialer_registry.h"

namespace {

constexpr WCHAR kTelephonyLibrary[] = u"ortellib.dll";
// In video-call mode the video-call program needs this long to let its call go.
constexpr DWORD kVideoCallReleaseMs = 3000;

typedef DWORD (*OrtelHangupFn)(DWORD how);

void wait_for_video_call(bool video) {
  if (!video) return;
  DebugLog(u"VTCALL is Comming\r\n");
  Sleep(kVideoCallReleaseMs);
}

}  // namespace

void CheckWifiAndStartIms() {
  DialerApp& app = App();
  DebugLog(u"[VOIP]: check wifi connection\r\n");
  if (!MachineBitsSet(kHardwareStateKey, kValueWifi, kWifiConnected)) {
    DebugLog(u"chk : Wifi is Not Connected\r\n");
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueFailureReason, VOIP_FAILURE_NO_WIFI);
    DebugLog(u"UI Writes Fail Reason 1\r\n");
    return;
  }
  DebugLog(u"chk : Wifi is Connected\r\n");
  DebugLog(u"check zelko\r\n");
  if (app.adapter->IsRegistered()) {
    DebugLog(u"voip Already Registered\r\n");
    return;
  }
  DebugLog(u"ui calls ims init\r\n");
  app.adapter->Sip_Init();
}

void VoipLogOff() {
  DialerApp& app = App();
  if (!app.adapter->IsRegistered() && !app.adapter->GetPendingFlag()) return;
  DebugLog(u"[VOIP]: log off\r\n");
  app.callMgr->Hangup();
  app.adapter->Sip_DeInit();
}

void EndImsUse() {
  DialerApp& app = App();
  app.adapter->SetReInitWanted(false);
  app.adapter->StopRetries();
  // IMS refuses a de-initialisation while a start is under way: that start reports first.
  const DWORD start = GetTickCount();
  while ((app.adapter->InitRunning() || app.adapter->StartUnderWay()) && GetTickCount() - start < kStartReportWaitMs)
    Sleep(10);
  if (app.adapter->IsRegistered() || app.adapter->GetPendingFlag())
    VoipLogOff();
  else
    app.adapter->Sip_DeInit();
  app.adapter->DetachCallback();
  app.adapter->JoinInitThread();
}

int HangupWcdmaCall() {
  DialerApp& app = App();
  DebugLog(u"Hangup WCDMA Call\r\n");
  DWORD videoMode = 0;
  RegistryGetDWORD(HKEY_LOCAL_MACHINE, kVideoKeyValueKey, kValueVideoMode, &videoMode);
  const bool video = videoMode == 1;
  if (!MachineBitsSet(kPhoneStateKey, kValuePhoneStatus, kPhoneStatusInCall | kPhoneStatusIncoming | kPhoneStatusDialling) &&
      !video)
    return 0;
  HMODULE library = LoadLibraryW(kTelephonyLibrary);
  auto hangup = library ? reinterpret_cast<OrtelHangupFn>(GetProcAddressW(library, u"OrtelHangup")) : nullptr;
  if (app.window) {
    // The phone screen that the cellular call's end brings up stays behind the dialer until
    // the dialer loses the focus.
    SetWindowPos(app.window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    app.madeTopmost.store(true);
  }
  if (hangup) {
    hangup(1);
    FreeLibrary(library);
    DebugLog(u"Check WCDMA Call\r\n");
    wait_for_video_call(video);
    return 1;
  }
  // No telephony library: the platform's own End key ends the call.
  keybd_event(VK_F4, 0, KEYEVENTF_SILENT, 0);
  keybd_event(VK_F4, 0, KEYEVENTF_SILENT | KEYEVENTF_KEYUP, 0);
  wait_for_video_call(video);
  if (library) FreeLibrary(library);
  return 0;
}
