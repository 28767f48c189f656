#include "dialer_session.h"

#include "debug_log.h"
#include "dialer_app.h"
#include "dialer_registry.h"

namespace {

// The indicator's notification: id 8001 of the dialer's class id.
constexpr DWORD kIndicatorId = 8001;
const CLSID kVoipIndicatorClsid = {0x1EE011D2, 0xF265, 0x4214, {0xA4, 0xED, 0xF0, 0xEA, 0x2E, 0x82, 0x7F, 0x2A}};
std::atomic<bool> g_indicatorShown{false};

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

int HangupWcdmaCall() { return 0; }

void HideIndicator(bool force) {
  if (!g_indicatorShown.load() && !force) return;
  DebugLog(u"hide indicator\r\n");
  SHNotificationRemove(&kVoipIndicatorClsid, kIndicatorId);
  g_indicatorShown.store(false);
}
