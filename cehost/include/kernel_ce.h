// Kernel services of the handset platform: handles, threads, events, mutexes,
// critical sections, waits, time, debug output, text conversion and last error.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 0x00000103u

#define CP_ACP 0
#define CP_UTF8 65001
#define CP_KOREAN 949

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

DWORD GetLastError(void);
void SetLastError(DWORD err);

// A thread's identifier is also a handle to it: CloseHandle(id) and waits on it work.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attrs, DWORD stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID param, DWORD flags, LPDWORD threadId);
// A thread created with CREATE_SUSPENDED runs once ResumeThread brings its suspend count to 0.
// ResumeThread returns the count before the call (0 for a running thread), or 0xFFFFFFFF with
// ERROR_INVALID_HANDLE. A thread cannot be suspended once it runs.
DWORD ResumeThread(HANDLE thread);
DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);
// The calling thread's handle (its identifier; it needs no closing).
HANDLE GetCurrentThread(void);
// Priorities are kept and otherwise ignored: the host schedules every thread alike. The eight
// levels (0 highest) are the last eight of the kernel's 256 (248 to 255; new threads 251).
int GetThreadPriority(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);
int CeGetThreadPriority(HANDLE thread);
BOOL CeSetThreadPriority(HANDLE thread, int priority);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
void Sleep(DWORD milliseconds);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attrs, BOOL manualReset, BOOL initialState, LPCWSTR name);
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
// Opens an existing named event; null with ERROR_FILE_NOT_FOUND when no event has that name.
HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);
// A DWORD kept with the event (shared by every handle to it, 0 at creation).
BOOL SetEventData(HANDLE event, DWORD data);
// The event's DWORD; 0 with ERROR_INVALID_HANDLE for a handle that is not an event.
DWORD GetEventData(HANDLE event);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attrs, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Critical sections are process-local recursive locks.
typedef struct _CRITICAL_SECTION {
  void* impl;
  DWORD owner;
  DWORD depth;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

DWORD GetTickCount(void);
void GetSystemTime(LPSYSTEMTIME st);
// Sets the device's date and time (UTC); FALSE with ERROR_INVALID_PARAMETER for a bad date.
BOOL SetSystemTime(const SYSTEMTIME* st);
void GetLocalTime(LPSYSTEMTIME st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);

void OutputDebugStringW(LPCWSTR text);

// Whether the platform reports API set `apiSet` ready (the shell's is 21, the window
// manager's 16 and 17); set by the device's platform (cehost-sim api N ready).
BOOL IsAPIReady(DWORD apiSet);

// The kernel event log's zones (user, kernel, process); journaled.
BOOL CeLogSetZones(DWORD userZones, DWORD ceZones, DWORD processZones);

// Milliseconds the processor has been idle: it grows with the clock, less the busy share the
// device's platform sets (cehost-sim cpu busy PERCENT).
DWORD GetIdleTime(void);

// Only "\\.\Notifications\NamedEvents\NAME" is taken: with NOTIFICATION_EVENT_TIME_CHANGE
// the existing event NAME is set at every change of the date and time (kept for the device),
// with NOTIFICATION_EVENT_NONE that ends. Others fail with ERROR_NOT_SUPPORTED.
#define NOTIFICATION_EVENT_NONE 0
#define NOTIFICATION_EVENT_TIME_CHANGE 1
BOOL CeRunAppAtEvent(LPCWSTR application, LONG whichEvent);

// Virtual memory. VirtualAlloc takes no address: MEM_RESERVE with PAGE_NOACCESS reserves an
// inaccessible window, with MEM_COMMIT (and PAGE_READWRITE) it gives zeroed memory. VirtualCopy
// maps physical pages of the device's register blocks into a reserved window: PAGE_PHYSICAL is
// required, `source` is the physical address shifted right by 8, both ends page-aligned; the
// registers are then reached only through the register accessors (ceddk_ce.h). VirtualFree
// with MEM_RELEASE (size 0) releases a whole window and its mappings; MEM_DECOMMIT drops the
// mappings of a range.
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_NOCACHE 0x200u
#define PAGE_PHYSICAL 0x400u
LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect);
BOOL VirtualCopy(LPVOID destination, LPVOID source, DWORD size, DWORD protect);
BOOL VirtualFree(LPVOID address, DWORD size, DWORD type);

// Files on CE paths ("\windows\Busy.wav" is $CEHOST_ROOT/fs/windows/Busy.wav, matched without
// regard to case). CreateFileW opens for reading and/or writing with OPEN_EXISTING,
// CREATE_ALWAYS (emptied) or OPEN_ALWAYS (made owner-only when absent; an existing file
// leaves ERROR_ALREADY_EXISTS as last error); other modes are refused with
// ERROR_NOT_SUPPORTED. "UIO1:" opens the NDIS user-mode I/O device, "SPK1:" the speaker
// amplifier (I/O control 0x8002201C, a 4-byte input 0 or 1 and a 4-byte output), "BAG0:" the
// Bluetooth audio gateway (I/O control 1 on, 2 off, no input, a 4-byte output) and "UFN1:" the
// USB function (0x220010 then 0x220018, each with a 256-byte input holding the UTF-16 client
// name); a device takes OPEN_EXISTING only, and other codes or sizes fail with
// ERROR_INVALID_PARAMETER. A device made to fail does not open (ERROR_DEV_NOT_EXIST).
// CloseHandle closes a file handle.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attrs,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// Writes all the bytes at the file's position; ERROR_ACCESS_DENIED on a handle opened without
// GENERIC_WRITE.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, LPBOOL usedDefault);

#ifdef __cplusplus
}  // extern "C"
#endif
