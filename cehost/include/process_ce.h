// Processes and libraries of the handset platform: programs and libraries are started and
// loaded by CE path through the device's program map, never through a shell or search path.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PATH 260

#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_NO_MORE_FILES 18L

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_ALL_ACCESS 0x001F0FFFu
#define SYNCHRONIZE 0x00100000u

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _STARTUPINFOW {
  DWORD cb;
} STARTUPINFOW, *LPSTARTUPINFOW;

// Starts the program mapped to `imageName` (a bare name: "\\Windows\\NAME") with `cmdLine` as its one
// argument, exactly as given, and CEHOST_IMAGE in its environment naming the CE path; the
// process handle (and the thread handle) is signalled when the program ends.
BOOL CreateProcessW(LPCWSTR imageName, LPWSTR cmdLine, LPSECURITY_ATTRIBUTES processAttrs,
                    LPSECURITY_ATTRIBUTES threadAttrs, BOOL inheritHandles, DWORD flags,
                    LPVOID environment, LPWSTR currentDir, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION info);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
BOOL TerminateProcess(HANDLE process, UINT exitCode);

#define TH32CS_SNAPPROCESS 0x00000002u
typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  DWORD th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *LPPROCESSENTRY32W;
typedef PROCESSENTRY32W PROCESSENTRY32;
// The processes this device started, each with the CE path it was started by.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL CloseToolhelp32Snapshot(HANDLE snapshot);
#define Process32First Process32FirstW
#define Process32Next Process32NextW

// Cast to the function's own type before calling (void (*)(void) converts without warnings).
typedef void(WINAPI* FARPROC)(void);
// Loads a mapped library by CE path or bare name and runs its DllMain on the first load.
HMODULE LoadLibraryW(LPCWSTR name);
// Loads a library into the kernel as LoadLibraryW loads it into the caller (journaled).
HMODULE LoadKernelLibrary(LPCWSTR name);
FARPROC GetProcAddressW(HMODULE module, LPCWSTR procName);
FARPROC GetProcAddressA(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
#define LoadLibrary LoadLibraryW
#define GetProcAddress GetProcAddressW

// The entry that every program defines; cehost's main hands it the command line in UTF-16.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);

// The user-interface language of the device (a language id, 1042 unless set).
WORD GetUserDefaultUILanguage(void);

#ifdef __cplusplus
}  // extern "C"
#endif
