// Waits for the platform's shell and home screen, and whether they are ready.
#include "readiness.h"

#include "boot_page.h"
#include "timed_box.h"
#include "zeft_svcs.h"

namespace zeft {

const WCHAR kGweReadyEvent[] = u"SYSTEM/GweApiSetReady";
const WCHAR kHomeReadyEvent[] = u"OEM/HomeScreenReady";

namespace {

// 1 when the shell's API set is ready, else 1 when the event exists, else 0.
int ready_or_event_exists(const WCHAR* event) {
  if (IsAPIReady(kShellApiSet)) return 1;
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, event);
  if (!h) return 0;
  CloseHandle(h);
  return 1;
}

}  // namespace
}  // namespace zeft

using namespace zeft;

int ZeftWaitShellReady() {
  int ready = 1;
  if (!IsAPIReady(kShellApiSet)) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kShellReadyEvent);
    if (event) {
      WaitForSingleObject(event, INFINITE);  // the shell comes, however long it takes
      CloseHandle(event);
    } else {
      ready = 0;
    }
  }
  boot_page_write(kBootStateWord, kBootStateShellReady);
  return ready;
}

int ZeftWaitHomeReady() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kHomeReadyEvent);
  if (!event) {
    Sleep(kHomeReadyMaxMs);
    return 0;
  }
  const DWORD result = WaitForSingleObject(event, kHomeReadyMaxMs);
  CloseHandle(event);
  return result == WAIT_TIMEOUT ? 0 : 1;
}

HANDLE ZeftGetHomeReadyEvent() { return OpenEventW(SYNCHRONIZE, FALSE, kHomeReadyEvent); }
DWORD ZeftGetWaitHomeMaxMsTimeout() { return kHomeReadyMaxMs; }
int ZeftIsShellReady() { return ready_or_event_exists(kShellReadyEvent); }
int ZeftIsGWESReady() { return ready_or_event_exists(kGweReadyEvent); }
