// The registry of the handset and the shell's registry helpers and change notifications.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HKEY_CLASSES_ROOT ((HKEY)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)0x80000002u)
#define HKEY_USERS ((HKEY)0x80000003u)  // only RegFlushKey takes it

typedef DWORD REGSAM;
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_NOTIFY 0x0010
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

// Registry results beyond the common error codes.
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009L
#endif
#ifndef ERROR_BUSY
#define ERROR_BUSY 170L
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif
#ifndef ERROR_DATATYPE_MISMATCH
#define ERROR_DATATYPE_MISMATCH 1629L
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                     REGSAM sam, LPSECURITY_ATTRIBUTES attrs, PHKEY result, LPDWORD disposition);
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
// The value at `index` of the key: its name (nameChars: room in characters, then the length
// without the terminator), type and data. ERROR_NO_MORE_ITEMS past the last value.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD dataSize);
// The subkey at `index` of the key (from 0, in the order the subkeys were made): its name
// (nameChars: room in characters, then the length without the terminator). The class is
// empty and the last write time zero. ERROR_NO_MORE_ITEMS past the last subkey.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                   LPWSTR keyClass, LPDWORD classChars, LPFILETIME lastWrite);
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG RegCloseKey(HKEY key);
// Makes every write so far durable (a root, HKEY_USERS or an opened key); journaled. As on
// the handset, whose registry lives in memory until flushed, a write is seen at once by every
// process but kept over a power loss only after a flush (or the writer's clean exit).
LONG RegFlushKey(HKEY key);
// The platform's further flush after the roots' (its own name for this call); journaled.
BOOL CeFlushRegistry(DWORD flags);

// Shell helpers (Windows Mobile): values addressed by root, key path and value name. A value
// of another type than the call reads gives HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH).
HRESULT RegistrySetDWORD(HKEY root, LPCWSTR key, LPCWSTR valueName, DWORD value);
HRESULT RegistryGetDWORD(HKEY root, LPCWSTR key, LPCWSTR valueName, DWORD* value);
HRESULT RegistrySetString(HKEY root, LPCWSTR key, LPCWSTR valueName, LPCWSTR value);
HRESULT RegistryGetString(HKEY root, LPCWSTR key, LPCWSTR valueName, LPWSTR value, UINT cchValue);

typedef uint32_t HREGNOTIFY;
typedef enum tagREG_COMPARISONTYPE {
  REG_CT_ANYCHANGE = 0,
  REG_CT_EQUAL,
  REG_CT_NOT_EQUAL,
  REG_CT_GREATER,
  REG_CT_GREATER_OR_EQUAL,
  REG_CT_LESS,
  REG_CT_LESS_OR_EQUAL,
  REG_CT_CONTAINS,
  REG_CT_STARTS_WITH,
  REG_CT_ENDS_WITH
} REG_COMPARISONTYPE;
typedef struct tagNOTIFICATIONCONDITION {
  REG_COMPARISONTYPE ctComparisonType;
  DWORD dwMask;  // DWORD values: only the masked bits count for change detection
  union {
    LPCWSTR psz;
    DWORD dw;
  } TargetValue;
} NOTIFICATIONCONDITION;
typedef void (*REGISTRYNOTIFYCALLBACK)(HREGNOTIFY notify, DWORD userData, const PBYTE data,
                                       const UINT dataSize);

// Calls back (on one notification thread of the process) once per real change of the value,
// in the order of the writes, also for writes of other processes: the value appears, goes
// (data null), or differs (DWORDs: in the bits of dwMask). A null condition counts every bit;
// only REG_CT_ANYCHANGE is offered.
HRESULT RegistryNotifyCallback(HKEY root, LPCWSTR key, LPCWSTR valueName,
                               REGISTRYNOTIFYCALLBACK callback, DWORD userData,
                               NOTIFICATIONCONDITION* condition, HREGNOTIFY* notify);
HRESULT RegistryCloseNotification(HREGNOTIFY notify);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
namespace cehost {
// The registry calls this thread makes while a RegistryBatch lives run as one transaction of
// the device's registry, committed at its end: other processes see its writes then, together,
// and the watchers of what it changed are woken once (each change is still called back, in
// the order of the writes). A write that fails inside it is undone alone; a commit that fails
// (the device's storage full) undoes them all, and the device journal says so. The process's
// other threads wait for its end before their own registry calls; batches of one thread nest
// (the outermost commits). Only registry reads and writes belong inside one. The handset
// keeps its registry in memory, where writes made together cost no more than apart; here
// each commit costs about as much as the write itself, so writes that go together share one.
class RegistryBatch {
 public:
  RegistryBatch();
  ~RegistryBatch();
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;
};
}  // namespace cehost
#endif
