// The device manager ZeftMan: its table rows, the handlers the rows name, and the process
// state the handlers share (the stop event that every wait of its own includes, the
// sound-path lock).
#pragma once
#include <string>

#include "windows.h"

namespace zeftman {

// One registry change notification: every row uses "any change" under its mask.
struct NotificationRow {
  HKEY root;
  const WCHAR* subkey;
  const WCHAR* value;
  REGISTRYNOTIFYCALLBACK handler;
  DWORD userData;
  NOTIFICATIONCONDITION condition;
  HREGNOTIFY notify;
};

// One named event of a watcher's table; a table ends with a row whose name is empty.
typedef void (*NamedEventHandler)(int rowIndex);
constexpr size_t kEventNameChars = 64;
struct NamedEventRow {
  WCHAR name[kEventNameChars];
  BOOL manualReset;
  NamedEventHandler handler;  // null: none
  HANDLE event;
};

// The seven notification tables, in registration order, ending with null; each table ends
// with a row whose root is 0.
extern NotificationRow* const kNotificationTables[];
// The named-event tables.
extern NamedEventRow g_radioEvents[];
extern NamedEventRow g_heldEvents[];
extern NamedEventRow g_systemEvents[];

// Registers every row of every table in order (a row that fails is passed over); closes them.
void register_notification_tables();
void close_notification_tables();

// Process state. start makes the stop event and the sound-path lock; request_stop sets the
// stop event; finish closes them. Handlers run only between start and finish.
bool devmgr_start();
void devmgr_request_stop();
void devmgr_finish();
HANDLE stop_event();
bool stopping();
CRITICAL_SECTION* sound_path_lock();

// Threads of the device manager: started with a name, joined at stop.
HANDLE start_thread(LPTHREAD_START_ROUTINE proc, void* arg, DWORD* id = nullptr);
void join_thread(HANDLE* thread);

// The watcher threads: HeldEventsThread makes the held events and ends; the radio and system
// watchers wait on their table's events and the stop event and call the rows' handlers.
bool start_held_events();
bool start_radio_watcher();
bool start_system_watcher();
// Joins the watchers (after the stop event is set) and closes the held events.
void join_watchers();

// Named-event operations: pulse (made manual-reset, pulsed, closed) and set (made
// auto-reset, set, closed) by name.
bool pulse_by_name(const WCHAR* name);
bool set_by_name(const WCHAR* name);

// Registry reads. A DWORD only of type REG_DWORD; a text only of type REG_SZ that fits
// `maxBytes` with its terminator: a longer one counts as unreadable, never as a cut text.
bool read_dword(HKEY root, const WCHAR* key, const WCHAR* name, DWORD* value);
bool read_text(HKEY root, const WCHAR* key, const WCHAR* name, size_t maxBytes, std::u16string* text);
bool write_dword(HKEY root, const WCHAR* key, const WCHAR* name, DWORD value);
bool write_text(HKEY root, const WCHAR* key, const WCHAR* name, const std::u16string& text);
// The new value a notification hands over as a DWORD (false: gone, or not 4 bytes).
bool notified_dword(const BYTE* data, UINT size, DWORD* value);

// The debug output of the device manager (standard error).
void debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Audio, call and key reactions.
void ForwardAudioPathChange(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnIncomingCallStatus(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void RefreshSoundPath(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnVtUiChanged(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnConnectTone(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnActiveProfileChanged(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnDiagKeyCode(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnHeadsetAutoAnswer(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnLongKeyEvent(int rowIndex);
void ToggleSilentProfile();
// Joins the auto-answer thread, which the stop event ends.
void join_answer_thread();
// The answer delay of the headset profile file: -1 when the file is missing or unusable.
long read_answer_delay();

// Call, lock and display time-out policy.
void OnPhoneStateChanged(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void OnUnreadCount(HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size);
void report_user_activity();
DWORD PeriodicActivityTimerOn(DWORD intervalMs, DWORD limitMs);
DWORD PeriodicActivityTimerOff(DWORD id);
// Ends every running activity timer and joins its thread.
void join_activity_timers();

// The hidden window's procedure.
LRESULT CALLBACK ZeftManWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Stops everything the process started, in the reverse order: the stop event set, the
// notifications closed (a running handler is waited out), every thread joined.
void stop_device_manager();

// Start-up fixes, in order, on WM_CREATE; the home plug-in fix also on WM_SETTINGCHANGE.
void run_startup_fixes();
void fix_home_plugin();

// Registry places used by more than one part.
extern const WCHAR kPhoneKey[];       // HKLM System\State\Phone
extern const WCHAR kHardwareKey[];    // HKLM System\State\Hardware
extern const WCHAR kVtKey[];          // HKLM Software\Tarvell\VT\KeyValue
extern const WCHAR kProfilesKey[];    // HKCU ControlPanel\Profiles
constexpr DWORD kStatusIncoming = 0x10000;
constexpr DWORD kStatusDialling = 0x20000;
constexpr DWORD kStatusConnected = 0x20000000;

}  // namespace zeftman
