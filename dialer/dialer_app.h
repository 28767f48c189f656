// The dialer program's objects, made at start-up in this order and alive until the program
// ends: the call view, the ring tone, the call log, the stack adapter, the contacts and the
// call manager over them; beside them the window, its bars, the tick source and the animation thread.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "animation_thread.h"
#include "ims_api.h"
#include "voip_call_log.h"
#include "voip_call_mgr.h"
#include "voip_call_view.h"
#include "voip_contact_finder.h"
#include "voip_ring_tone.h"
#include "voip_stack_adapter.h"
#include "window_tick_source.h"

// How long the dialer's teardown waits for a start of IMS under way to report.
constexpr DWORD kStartReportWaitMs = 5000;
// A second Save to Contacts within this time is ignored.
constexpr DWORD kSaveToContactsRepeatMs = 2000;

struct DialerApp {
  HINSTANCE instance = 0;
  HWND window = 0;
  HWND initialBar = 0;
  bool english = false;  // the user-interface language at start (1033)
  ImsApi ims{};
  std::unique_ptr<VoipCallView> view;
  std::unique_ptr<VoipRingTone> ringTone;
  std::unique_ptr<VoipCallLog> callLog;
  std::unique_ptr<VoipQelIMSStackAdapter> adapter;
  std::unique_ptr<VoipContactFinder> contacts;
  std::unique_ptr<VoipCallMgr> callMgr;
  WindowTickSource ticks;
  AnimationThread animation;
  // The UI thread's own:
  std::u16string lastDialled;
  bool savedToContacts = false;
  DWORD savedToContactsTick = 0;
  // Set by a hang-up of a cellular call that made the window topmost; cleared when the
  // window loses the focus.
  std::atomic<bool> madeTopmost{false};
};

// The program's one set of objects.
DialerApp& App();

// Makes the program's objects over the IMS table (registry writes happen here: the single
// instance check comes first). false when the contacts could not be opened (its message box
// has been shown): the program ends.
bool CreateDialerObjects(const ImsApi& ims);
// Lets them go, the call manager first.
void DestroyDialerObjects();
