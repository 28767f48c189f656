// The driver kit's calls as the handset's drivers use them: mapping register blocks by
// physical address, the register accessors, the kernel's I/O controls for system interrupts
// and wake sources, and binding a system interrupt to an event.
//
// A mapped register block is reached only through the accessors: the address MmMapIoSpace
// returns for it is reserved and inaccessible, so a plain load or store faults at once, and an
// accessor call outside the block aborts the process naming the address. A memory block (the
// shared boot page) is real memory that plain loads and stores reach too.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* PVOID;
typedef uint8_t BOOLEAN;
typedef ULONG* PULONG;
typedef USHORT* PUSHORT;
typedef UCHAR* PUCHAR;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS;

// Maps `bytes` from physical address `physical`; null when no block of the device answers
// there, the range runs past the block, or the block's mapping is made to fail.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, ULONG bytes, BOOLEAN cacheEnable);
void MmUnmapIoSpace(PVOID base, ULONG bytes);

ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);

// DMA common buffers: zeroed, page-aligned memory and the physical address that DMA channels
// are given for it. The address resolves only in the process that allocated the buffer (a
// transfer runs in the process that starts it); a buffer is at most 4 MiB, 16 live at most.
// The adapter description and the cache flag are not used.
typedef enum _INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0 } INTERFACE_TYPE;
typedef struct _DMA_ADAPTER_OBJECT {
  USHORT ObjectSize;
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
} DMA_ADAPTER_OBJECT, *PDMA_ADAPTER_OBJECT;
typedef PHYSICAL_ADDRESS* PPHYSICAL_ADDRESS;
// Null with ERROR_INVALID_PARAMETER for a length of 0 or above 4 MiB or no address to fill,
// ERROR_NOT_ENOUGH_MEMORY when every buffer is taken.
PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length, PPHYSICAL_ADDRESS physical,
                              BOOLEAN cacheEnabled);
// Frees a buffer given by its address and memory; a pair that is no live buffer is left alone.
void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length, PHYSICAL_ADDRESS physical, PVOID memory,
                         BOOLEAN cacheEnabled);

// KernelIoControl codes (device type 0x101, the platform's own).
#define IOCTL_HAL_REQUEST_SYSINTR 0x01010098u  // in: DWORD IRQ; out: DWORD system interrupt
#define IOCTL_HAL_RELEASE_SYSINTR 0x0101009Cu  // in: DWORD system interrupt
#define IOCTL_HAL_ENABLE_WAKE 0x010100A0u      // in: DWORD system interrupt (journaled)

#define SYSINTR_NOP 0u
#define SYSINTR_FIRMWARE 16u
#define SYSINTR_UNDEFINED 0xFFFFFFFFu

// FALSE with ERROR_NOT_SUPPORTED for another code, ERROR_INVALID_PARAMETER for bad sizes, an
// IRQ the device has no line for, or a system interrupt that is not allocated.
BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);

// Binds the system interrupt to an event of this process: the event is set when the line's
// source changes (by the process that changes it), and, while the source repeats, by a thread
// of this process. After each signal the interrupt stays masked until InterruptDone; changes
// meanwhile are delivered then, as one signal.
BOOL InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID data, DWORD size);
void InterruptDone(DWORD sysIntr);
// Unbinds; its thread is joined before this returns.
void InterruptDisable(DWORD sysIntr);

#ifdef __cplusplus
}  // extern "C"
#endif
