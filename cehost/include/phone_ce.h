// The platform's call log and the database record operations on its handle.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD CEOID;
typedef DWORD CEPROPID;

// A property id carries the property number in its high 16 bits and the type in its low 16.
#define CEVT_I4 3
#define CEVT_LPWSTR 31
#define CEVT_FILETIME 64
#define TypeFromPropID(propid) LOWORD(propid)

typedef struct _CEBLOB {
  DWORD dwCount;
  LPBYTE lpb;
} CEBLOB;

typedef union _CEVALUNION {
  SHORT iVal;
  USHORT uiVal;
  LONG lVal;
  ULONG ulVal;
  FILETIME filetime;
  LPWSTR lpwstr;
  CEBLOB blob;
  BOOL boolVal;
  double dblVal;
} CEVALUNION;

typedef struct _CEPROPVAL {
  CEPROPID propid;
  WORD wLenData;
  WORD wFlags;
  CEVALUNION val;
} CEPROPVAL, *PCEPROPVAL;

typedef enum { CALLLOGTYPE_ALL = 0, CALLLOGTYPE_MISSED, CALLLOGTYPE_INCOMING, CALLLOGTYPE_OUTGOING } CALLLOGTYPE;

// Records are kept newest first; the log holds at most this many (the oldest go).
#define CALLLOG_MAX_RECORDS 300

HRESULT PhoneOpenCallLog(HANDLE* callLog);
HRESULT PhoneCloseCallLog(HANDLE callLog);
// Shows the platform's call history of that kind (0 all, 1 missed, 2 incoming, 3 outgoing).
HRESULT PhoneShowCallLog(CALLLOGTYPE kind);

// Seek types: only by position from the beginning (value: the position, 0 the newest).
#define CEDB_SEEK_BEGINNING 0x00000010u
// The record at the position, or 0 when there is none; *index receives the position.
CEOID CeSeekDatabaseEx(HANDLE database, DWORD seekType, DWORD value, WORD valueCount,
                       LPDWORD index);
BOOL CeDeleteRecord(HANDLE database, CEOID record);
// Writes a new record (record 0) with the properties, in the given order; returns its oid,
// or 0 with the last error set (an unknown type or a text over 1024 characters is refused).
CEOID CeWriteRecordProps(HANDLE database, CEOID record, WORD propCount, CEPROPVAL* props);

#ifdef __cplusplus
}  // extern "C"
#endif
