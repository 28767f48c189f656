// The NDIS user-mode I/O device ("UIO1:"): querying an OID of a WLAN adapter by name.
#pragma once
#include "ndis_ce.h"
#include "windef_ce.h"

#define IOCTL_NDISUIO_QUERY_OID_VALUE 0x120804u
#define IOCTL_NDISUIO_SET_OID_VALUE 0x120814u

// In and out record of IOCTL_NDISUIO_QUERY_OID_VALUE: the adapter's name is read through the
// pointer and must end within 32 characters; the answer fills Data.
// A caller that expects more than 4 bytes passes a larger record: the bytes from Data to the
// end of the out buffer take the answer. This layout is cehost's own (the name is a pointer of
// this host); callers use sizeof and offsetof, never fixed numbers.
typedef struct _NDISUIO_QUERY_OID {
  ULONG Oid;
  LPCWSTR ptcDeviceName;
  UCHAR Data[4];
} NDISUIO_QUERY_OID, *PNDISUIO_QUERY_OID;

// In record of IOCTL_NDISUIO_SET_OID_VALUE: the value is the bytes from Data to the end of the
// in buffer, so a caller passes offsetof(NDISUIO_SET_OID, Data) + the value's length.
typedef struct _NDISUIO_SET_OID {
  ULONG Oid;
  LPCWSTR ptcDeviceName;
  UCHAR Data[4];
} NDISUIO_SET_OID, *PNDISUIO_SET_OID;
