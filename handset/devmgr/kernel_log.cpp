// Kernel event-log capture: "Zeft/LogSystemStart" starts the log thread once; the thread
// loads the log library and its flush program on "EVT/CelogStart", applies the zones and lets
// its trigger thread pulse "SYSTEM/OSCaptureTrigger" every 5000 ms; "EVT/CelogStop" pauses
// the pulses and clears the zones; "EVT/CelogEnd" ends both threads. Nothing is suspended or
// ended by force: the trigger thread waits on a run event and on the end of the log thread.
#include <atomic>

#include "cehost/host.h"
#include "devmgr.h"

namespace zeftman {

namespace {

constexpr HKEY HKLM = HKEY_LOCAL_MACHINE;
constexpr DWORD kSettleMs = 1000;
constexpr DWORD kTriggerMs = 5000;
constexpr DWORD kFlushProgramFlags = 16;
const WCHAR kStartEvent[] = u"EVT/CelogStart";

struct Zones {
  DWORD user = 0xFFFFFFFFu;
  DWORD ce = 0x40000066u;
  DWORD process = 0xFFFFFFFFu;
};

std::atomic<bool> g_logThreadRuns{false};
std::atomic<bool> g_capturing{false};  // the running flag the trigger thread follows
HANDLE g_logThread = 0;                 // touched only by the system watcher and the stop

Zones read_zones() {
  Zones zones;
  DWORD value = 0;
  if (read_dword(HKLM, kZeftManKey, u"Zeft_ZoneUser", &value)) zones.user = value;
  if (read_dword(HKLM, kZeftManKey, u"Zeft_ZoneCE", &value)) zones.ce = value;
  if (read_dword(HKLM, kZeftManKey, u"Zeft_ZoneProc", &value)) zones.process = value;
  return zones;
}

void apply(const Zones& zones) { CeLogSetZones(zones.user, zones.ce, zones.process); }

struct TriggerArgs {
  HANDLE run;  // manual reset: set while the pulses go
  HANDLE end;  // manual reset: the log thread ends
};

DWORD WINAPI TriggerThread(LPVOID param) {
  cehost::name_thread("CelogTrigger");
  const TriggerArgs* args = static_cast<const TriggerArgs*>(param);
  HANDLE ends[2] = {stop_event(), args->end};
  HANDLE running[3] = {stop_event(), args->end, args->run};
  for (;;) {
    if (WaitForMultipleObjects(3, running, FALSE, INFINITE) != WAIT_OBJECT_0 + 2) break;
    if (WaitForMultipleObjects(2, ends, FALSE, kTriggerMs) != WAIT_TIMEOUT) break;
    // Paused meanwhile: no pulse, as a suspended thread would give none.
    if (g_capturing && WaitForSingleObject(args->run, 0) == WAIT_OBJECT_0) pulse_by_name(u"SYSTEM/OSCaptureTrigger");
  }
  return 0;
}

DWORD WINAPI LogThread(LPVOID) {
  cehost::name_thread("CelogThread");
  HANDLE start = CreateEventW(nullptr, FALSE, FALSE, kStartEvent);
  HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, u"EVT/CelogStop");
  HANDLE end = CreateEventW(nullptr, FALSE, FALSE, u"EVT/CelogEnd");
  TriggerArgs trigger{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  const Zones zones = read_zones();
  HANDLE triggerThread = 0;
  if (start && stop && end && trigger.run && trigger.end) triggerThread = start_thread(TriggerThread, &trigger);
  HMODULE library = 0;
  if (triggerThread) {
    HANDLE waits[4] = {stop_event(), start, stop, end};
    for (bool running = true; running;) {
      switch (WaitForMultipleObjects(4, waits, FALSE, INFINITE)) {
        case WAIT_OBJECT_0 + 1:
          if (!library && (library = LoadKernelLibrary(u"kvlog.dll")) != 0) {
            pause_unless_stopped(kSettleMs);
            PROCESS_INFORMATION flusher{};
            WCHAR noArguments[] = u"";
            if (CreateProcessW(u"kvlogflush.exe", noArguments, nullptr, nullptr, FALSE, kFlushProgramFlags, nullptr,
                               nullptr, nullptr, &flusher)) {
              CloseHandle(flusher.hProcess);
              CloseHandle(flusher.hThread);
            }
            pause_unless_stopped(kSettleMs);
          }
          if (library) {
            apply(zones);
            g_capturing = true;
            SetEvent(trigger.run);
          }
          break;
        case WAIT_OBJECT_0 + 2:
          if (library) {
            ResetEvent(trigger.run);
            CeLogSetZones(0, 0, 0);
          }
          break;
        default:  // the end, the device manager's stop, or a failed wait
          running = false;
          break;
      }
    }
  }
  g_capturing = false;
  if (trigger.end) SetEvent(trigger.end);
  join_thread(&triggerThread);
  for (HANDLE h : {start, stop, end, trigger.run, trigger.end})
    if (h) CloseHandle(h);
  if (library) FreeLibrary(library);
  g_logThreadRuns = false;
  return 0;
}

}  // namespace

void OnLogSystemStart(int) {
  if (!g_logThreadRuns) {
    join_thread(&g_logThread);  // one that ended before
    const Zones zones = read_zones();
    g_logThreadRuns = true;
    g_logThread = start_thread(LogThread, nullptr);
    if (!g_logThread) g_logThreadRuns = false;
    apply(zones);
  }
  if (!pause_unless_stopped(kSettleMs)) return;
  g_capturing = true;
  pulse_by_name(kStartEvent);
}

void join_kernel_log() { join_thread(&g_logThread); }

}  // namespace zeftman
