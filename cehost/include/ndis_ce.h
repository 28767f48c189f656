// NDIS 5.0 as a miniport driver of the handset uses it: the wrapper and miniport registration,
// configuration, memory, spin locks and interlocked lists, timers and events, packet and buffer
// pools, and the indications to the protocols bound to the adapter. Miniports are serialized:
// one query or set runs at a time, and the stand-in never holds a lock of its own while it
// calls a handler or indicates, so handlers may wait for the driver's own threads.
#pragma once
#include "ceddk_ce.h"
#include "kernel_ce.h"
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* PVOID;
typedef void* NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef UINT* PUINT;
typedef ULONG* PULONG;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef ULONG NDIS_OID;

// The standard object identifiers of NDIS requests: general, 802.3, 802.11 and power.
#define OID_GEN_SUPPORTED_LIST ((NDIS_OID)0x00010101u)
#define OID_GEN_HARDWARE_STATUS ((NDIS_OID)0x00010102u)
#define OID_GEN_MEDIA_SUPPORTED ((NDIS_OID)0x00010103u)
#define OID_GEN_MEDIA_IN_USE ((NDIS_OID)0x00010104u)
#define OID_GEN_MAXIMUM_LOOKAHEAD ((NDIS_OID)0x00010105u)
#define OID_GEN_MAXIMUM_FRAME_SIZE ((NDIS_OID)0x00010106u)
#define OID_GEN_LINK_SPEED ((NDIS_OID)0x00010107u)
#define OID_GEN_TRANSMIT_BUFFER_SPACE ((NDIS_OID)0x00010108u)
#define OID_GEN_RECEIVE_BUFFER_SPACE ((NDIS_OID)0x00010109u)
#define OID_GEN_TRANSMIT_BLOCK_SIZE ((NDIS_OID)0x0001010Au)
#define OID_GEN_RECEIVE_BLOCK_SIZE ((NDIS_OID)0x0001010Bu)
#define OID_GEN_VENDOR_ID ((NDIS_OID)0x0001010Cu)
#define OID_GEN_VENDOR_DESCRIPTION ((NDIS_OID)0x0001010Du)
#define OID_GEN_CURRENT_PACKET_FILTER ((NDIS_OID)0x0001010Eu)
#define OID_GEN_CURRENT_LOOKAHEAD ((NDIS_OID)0x0001010Fu)
#define OID_GEN_DRIVER_VERSION ((NDIS_OID)0x00010110u)
#define OID_GEN_MAXIMUM_TOTAL_SIZE ((NDIS_OID)0x00010111u)
#define OID_GEN_PROTOCOL_OPTIONS ((NDIS_OID)0x00010112u)
#define OID_GEN_MAC_OPTIONS ((NDIS_OID)0x00010113u)
#define OID_GEN_MEDIA_CONNECT_STATUS ((NDIS_OID)0x00010114u)
#define OID_GEN_MAXIMUM_SEND_PACKETS ((NDIS_OID)0x00010115u)
#define OID_GEN_VENDOR_DRIVER_VERSION ((NDIS_OID)0x00010116u)
#define OID_GEN_SUPPORTED_GUIDS ((NDIS_OID)0x00010117u)
#define OID_GEN_TRANSPORT_HEADER_OFFSET ((NDIS_OID)0x00010119u)
#define OID_GEN_MEDIA_CAPABILITIES ((NDIS_OID)0x00010201u)
#define OID_GEN_PHYSICAL_MEDIUM ((NDIS_OID)0x00010202u)
#define OID_GEN_XMIT_OK ((NDIS_OID)0x00020101u)
#define OID_GEN_RCV_OK ((NDIS_OID)0x00020102u)
#define OID_GEN_XMIT_ERROR ((NDIS_OID)0x00020103u)
#define OID_GEN_RCV_ERROR ((NDIS_OID)0x00020104u)
#define OID_GEN_RCV_NO_BUFFER ((NDIS_OID)0x00020105u)
#define OID_802_3_PERMANENT_ADDRESS ((NDIS_OID)0x01010101u)
#define OID_802_3_CURRENT_ADDRESS ((NDIS_OID)0x01010102u)
#define OID_802_3_MULTICAST_LIST ((NDIS_OID)0x01010103u)
#define OID_802_3_MAXIMUM_LIST_SIZE ((NDIS_OID)0x01010104u)
#define OID_802_3_RCV_ERROR_ALIGNMENT ((NDIS_OID)0x01020101u)
#define OID_802_3_XMIT_ONE_COLLISION ((NDIS_OID)0x01020102u)
#define OID_802_3_XMIT_MORE_COLLISIONS ((NDIS_OID)0x01020103u)
#define OID_802_11_BSSID ((NDIS_OID)0x0D010101u)
#define OID_802_11_SSID ((NDIS_OID)0x0D010102u)
#define OID_802_11_INFRASTRUCTURE_MODE ((NDIS_OID)0x0D010108u)
#define OID_802_11_ADD_WEP ((NDIS_OID)0x0D010113u)
#define OID_802_11_REMOVE_WEP ((NDIS_OID)0x0D010114u)
#define OID_802_11_DISASSOCIATE ((NDIS_OID)0x0D010115u)
#define OID_802_11_AUTHENTICATION_MODE ((NDIS_OID)0x0D010118u)
#define OID_802_11_PRIVACY_FILTER ((NDIS_OID)0x0D010119u)
#define OID_802_11_BSSID_LIST_SCAN ((NDIS_OID)0x0D01011Au)
#define OID_802_11_ENCRYPTION_STATUS ((NDIS_OID)0x0D01011Bu)
#define OID_802_11_RELOAD_DEFAULTS ((NDIS_OID)0x0D01011Cu)
#define OID_802_11_ADD_KEY ((NDIS_OID)0x0D01011Du)
#define OID_802_11_REMOVE_KEY ((NDIS_OID)0x0D01011Eu)
#define OID_802_11_ASSOCIATION_INFORMATION ((NDIS_OID)0x0D01011Fu)
#define OID_802_11_TEST ((NDIS_OID)0x0D010120u)
#define OID_802_11_CAPABILITY ((NDIS_OID)0x0D010122u)
#define OID_802_11_PMKID ((NDIS_OID)0x0D010123u)
#define OID_802_11_NETWORK_TYPES_SUPPORTED ((NDIS_OID)0x0D010203u)
#define OID_802_11_NETWORK_TYPE_IN_USE ((NDIS_OID)0x0D010204u)
#define OID_802_11_TX_POWER_LEVEL ((NDIS_OID)0x0D010205u)
#define OID_802_11_RSSI ((NDIS_OID)0x0D010206u)  // received signal strength, a signed dBm value
#define OID_802_11_RSSI_TRIGGER ((NDIS_OID)0x0D010207u)
#define OID_802_11_FRAGMENTATION_THRESHOLD ((NDIS_OID)0x0D010209u)
#define OID_802_11_RTS_THRESHOLD ((NDIS_OID)0x0D01020Au)
#define OID_802_11_NUMBER_OF_ANTENNAS ((NDIS_OID)0x0D01020Bu)
#define OID_802_11_RX_ANTENNA_SELECTED ((NDIS_OID)0x0D01020Cu)
#define OID_802_11_TX_ANTENNA_SELECTED ((NDIS_OID)0x0D01020Du)
#define OID_802_11_SUPPORTED_RATES ((NDIS_OID)0x0D01020Eu)
#define OID_802_11_DESIRED_RATES ((NDIS_OID)0x0D010210u)
#define OID_802_11_CONFIGURATION ((NDIS_OID)0x0D010211u)
#define OID_802_11_STATISTICS ((NDIS_OID)0x0D020212u)
#define OID_802_11_POWER_MODE ((NDIS_OID)0x0D010216u)
#define OID_802_11_BSSID_LIST ((NDIS_OID)0x0D010217u)
#define OID_PNP_CAPABILITIES ((NDIS_OID)0xFD010100u)
#define OID_PNP_SET_POWER ((NDIS_OID)0xFD010101u)
#define OID_PNP_QUERY_POWER ((NDIS_OID)0xFD010102u)

typedef ULONG NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;

// Status codes.
#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000u)
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103u)
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000Bu)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000Cu)
#define NDIS_STATUS_MEDIA_SPECIFIC_INDICATION ((NDIS_STATUS)0x40010012u)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001u)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009Au)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBu)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004u)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005u)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006u)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009u)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014u)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015u)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017u)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018u)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019u)
#define NDIS_STATUS_NO_CABLE ((NDIS_STATUS)0xC001001Fu)

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING, NDIS_STRING, *PNDIS_STRING;
#define NDIS_STRING_CONST(x) \
  { (USHORT)(sizeof(u"" x) - sizeof(WCHAR)), (USHORT)sizeof(u"" x), (PWSTR)(u"" x) }
void NdisInitUnicodeString(PNDIS_STRING destination, PCWSTR source);

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef enum _NDIS_MEDIUM {
  NdisMedium802_3,
  NdisMedium802_5,
  NdisMediumFddi,
  NdisMediumWan,
  NdisMediumLocalTalk,
  NdisMediumDix,
  NdisMediumArcnetRaw,
  NdisMediumArcnet878_2,
  NdisMediumAtm,
  NdisMediumWirelessWan,
  NdisMediumIrda,
  NdisMediumMax
} NDIS_MEDIUM, *PNDIS_MEDIUM;

typedef enum _NDIS_INTERFACE_TYPE {
  NdisInterfaceInternal = 0,
  NdisInterfaceIsa = 1,
  NdisInterfacePci = 5,
  NdisInterfacePcMcia = 8
} NDIS_INTERFACE_TYPE;

// NdisMSetAttributesEx flags; without NDIS_ATTRIBUTE_DESERIALIZE the miniport is serialized.
#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001u
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002u
#define NDIS_ATTRIBUTE_IGNORE_TOKEN_RING_ERRORS 0x00000004u
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008u
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x00000010u
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020u

// ---- packets and buffers ----

typedef struct _NDIS_BUFFER {
  struct _NDIS_BUFFER* Next;
  PVOID VirtualAddress;
  UINT Length;
  NDIS_HANDLE Pool;
} NDIS_BUFFER, *PNDIS_BUFFER;

typedef enum _NDIS_PER_PACKET_INFO {
  TcpIpChecksumPacketInfo,
  IpSecPacketInfo,
  TcpLargeSendPacketInfo,
  ClassificationHandlePacketInfo,
  NdisReserved,
  ScatterGatherListPacketInfo,
  Ieee8021pPriority,
  OriginalPacketInfo,
  PacketCancelId,
  MaxPerPacketInfo
} NDIS_PER_PACKET_INFO;

typedef struct _NDIS_PACKET_OOB_DATA {
  ULONGLONG TimeToSend;
  ULONGLONG TimeSent;
  ULONGLONG TimeReceived;
  UINT HeaderSize;
  UINT SizeMediaSpecificInfo;
  PVOID MediaSpecificInformation;
  NDIS_STATUS Status;
} NDIS_PACKET_OOB_DATA;

typedef struct _NDIS_PACKET_PRIVATE {
  UINT PhysicalCount;
  UINT TotalLength;
  PNDIS_BUFFER Head;
  PNDIS_BUFFER Tail;
  NDIS_HANDLE Pool;
  UINT Count;
  ULONG Flags;
} NDIS_PACKET_PRIVATE;

typedef struct _NDIS_PACKET {
  NDIS_PACKET_PRIVATE Private;
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
  UCHAR WrapperReserved[2 * sizeof(PVOID)];
  NDIS_PACKET_OOB_DATA OobData;
  PVOID PerPacketInfo[MaxPerPacketInfo];
  UCHAR ProtocolReserved[1];  // as long as the pool's protocol reserve
} NDIS_PACKET, *PNDIS_PACKET, **PPNDIS_PACKET;

#define NDIS_SET_PACKET_STATUS(_Packet, _Status) ((_Packet)->OobData.Status = (_Status))
#define NDIS_GET_PACKET_STATUS(_Packet) ((_Packet)->OobData.Status)
#define NDIS_SET_PACKET_HEADER_SIZE(_Packet, _HdrSize) ((_Packet)->OobData.HeaderSize = (_HdrSize))
#define NDIS_GET_PACKET_HEADER_SIZE(_Packet) ((_Packet)->OobData.HeaderSize)
#define NDIS_PER_PACKET_INFO_FROM_PACKET(_Packet, _Id) ((_Packet)->PerPacketInfo[(_Id)])

void NdisAllocatePacketPoolEx(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors,
                              UINT overflowDescriptors, UINT protocolReservedLength);
void NdisFreePacketPool(NDIS_HANDLE poolHandle);
// A packet with no buffers, status SUCCESS, no per-packet information.
void NdisAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle);
void NdisFreePacket(PNDIS_PACKET packet);
void NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors);
void NdisFreeBufferPool(NDIS_HANDLE poolHandle);
// A buffer that describes `length` bytes at `virtualAddress` (the memory stays the caller's).
void NdisAllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle,
                        PVOID virtualAddress, UINT length);
void NdisFreeBuffer(PNDIS_BUFFER buffer);
void NdisAdjustBufferLength(PNDIS_BUFFER buffer, UINT length);

void NdisChainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
void NdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
// The first buffer, taken off the packet; null when the packet has none.
void NdisUnchainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER* buffer);
void NdisQueryPacket(PNDIS_PACKET packet, PUINT physicalBufferCount, PUINT bufferCount,
                     PNDIS_BUFFER* firstBuffer, PUINT totalPacketLength);
void NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* virtualAddress, PUINT length);
void NdisGetNextBuffer(PNDIS_BUFFER buffer, PNDIS_BUFFER* next);

// ---- the miniport's handlers and their registration ----

typedef BOOLEAN (*W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE miniportAdapterContext);
typedef void (*W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE miniportAdapterContext);
typedef void (*W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE miniportAdapterContext);
typedef void (*W_HALT_HANDLER)(NDIS_HANDLE miniportAdapterContext);
typedef void (*W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE miniportAdapterContext);
typedef NDIS_STATUS (*W_INITIALIZE_HANDLER)(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex,
                                            PNDIS_MEDIUM mediumArray, UINT mediumArraySize,
                                            NDIS_HANDLE miniportAdapterHandle,
                                            NDIS_HANDLE wrapperConfigurationContext);
typedef void (*W_ISR_HANDLER)(PBOOLEAN interruptRecognized, PBOOLEAN queueMiniportHandleInterrupt,
                              NDIS_HANDLE miniportAdapterContext);
typedef NDIS_STATUS (*W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid,
                                                   PVOID informationBuffer, ULONG informationBufferLength,
                                                   PULONG bytesWritten, PULONG bytesNeeded);
typedef NDIS_STATUS (*W_RECONFIGURE_HANDLER)(PNDIS_STATUS openErrorStatus,
                                             NDIS_HANDLE miniportAdapterContext,
                                             NDIS_HANDLE wrapperConfigurationContext);
typedef NDIS_STATUS (*W_RESET_HANDLER)(PBOOLEAN addressingReset, NDIS_HANDLE miniportAdapterContext);
typedef NDIS_STATUS (*W_SEND_HANDLER)(NDIS_HANDLE miniportAdapterContext, PNDIS_PACKET packet, UINT flags);
typedef NDIS_STATUS (*W_SET_INFORMATION_HANDLER)(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid,
                                                 PVOID informationBuffer, ULONG informationBufferLength,
                                                 PULONG bytesRead, PULONG bytesNeeded);
typedef NDIS_STATUS (*W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET packet, PUINT bytesTransferred,
                                               NDIS_HANDLE miniportAdapterContext,
                                               NDIS_HANDLE miniportReceiveContext, UINT byteOffset,
                                               UINT bytesToTransfer);
typedef void (*W_RETURN_PACKET_HANDLER)(NDIS_HANDLE miniportAdapterContext, PNDIS_PACKET packet);
typedef void (*W_SEND_PACKETS_HANDLER)(NDIS_HANDLE miniportAdapterContext, PPNDIS_PACKET packets,
                                       UINT numberOfPackets);
typedef void (*W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE miniportAdapterContext, PVOID virtualAddress,
                                            PVOID physicalAddress, ULONG length, PVOID context);

// The 5.0 characteristics record; the connection-oriented handlers stay null here.
typedef struct _NDIS50_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UINT Reserved;
  W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
  W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
  W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
  W_HALT_HANDLER HaltHandler;
  W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
  W_INITIALIZE_HANDLER InitializeHandler;
  W_ISR_HANDLER ISRHandler;
  W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
  W_RECONFIGURE_HANDLER ReconfigureHandler;
  W_RESET_HANDLER ResetHandler;
  W_SEND_HANDLER SendHandler;
  W_SET_INFORMATION_HANDLER SetInformationHandler;
  W_TRANSFER_DATA_HANDLER TransferDataHandler;
  W_RETURN_PACKET_HANDLER ReturnPacketHandler;
  W_SEND_PACKETS_HANDLER SendPacketsHandler;
  W_ALLOCATE_COMPLETE_HANDLER AllocateCompleteHandler;
  PVOID CoCreateVcHandler;
  PVOID CoDeleteVcHandler;
  PVOID CoActivateVcHandler;
  PVOID CoDeactivateVcHandler;
  PVOID CoSendPacketsHandler;
  PVOID CoRequestHandler;
} NDIS_MINIPORT_CHARACTERISTICS, *PNDIS_MINIPORT_CHARACTERISTICS;

// The driver object and registry path that the platform hands to DriverEntry.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef NDIS_STATUS (*PDRIVER_ENTRY)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

void NdisInitializeWrapper(PNDIS_HANDLE ndisWrapperHandle, PVOID systemSpecific1,
                           PVOID systemSpecific2, PVOID systemSpecific3);
// BAD_VERSION for another major version than 5, BAD_CHARACTERISTICS for a record that is too
// short or lacks Initialize, Halt, Query, Set or Send.
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE ndisWrapperHandle,
                                  PNDIS_MINIPORT_CHARACTERISTICS characteristics,
                                  UINT characteristicsLength);
// Ends the driver's registration: the next adapter registration calls DriverEntry again.
void NdisTerminateWrapper(NDIS_HANDLE ndisWrapperHandle, PVOID systemSpecific);
// A hang-check interval of 0 seconds means the default, 2 s.
void NdisMSetAttributesEx(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext,
                          UINT checkForHangTimeInSeconds, ULONG attributeFlags,
                          NDIS_INTERFACE_TYPE adapterType);
void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniportAdapterHandle);
// The bound protocols are unbound and bound again.
void NdisMRebindProtocolsToAdapter(NDIS_HANDLE miniportAdapterHandle);

// The stream shell's registration of an adapter instance: finds the miniport named
// `adapterName` (its library is HKLM\Comm\ADAPTER `ImagePath`, default "ADAPTER.dll"), runs
// its DriverEntry when it has no registration, then MiniportInitialize with the configuration
// of HKLM\Comm\INSTANCE\Parms. Returns when the initialisation has ended.
void NdisRegisterAdapter(PNDIS_STATUS status, PNDIS_STRING adapterName, PNDIS_STRING adapterInstanceName);
// Unbinds the protocols, waits for the requests under way, then runs MiniportHalt.
void NdisDeregisterAdapter(PNDIS_STATUS status, PNDIS_STRING adapterInstanceName);

// ---- configuration: HKLM\Comm\INSTANCE\Parms ----

typedef enum _NDIS_PARAMETER_TYPE {
  NdisParameterInteger,
  NdisParameterHexInteger,
  NdisParameterString,
  NdisParameterMultiString,
  NdisParameterBinary
} NDIS_PARAMETER_TYPE;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
  } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

void NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle,
                           NDIS_HANDLE wrapperConfigurationContext);
// Integer: a DWORD as it stands (a negative number is its two's complement), or a text of a
// decimal number (with an optional '-'), or of a hex number for NdisParameterHexInteger.
// String: a text value. A missing value or one of another type fails (NDIS_STATUS_FAILURE).
// The parameter lives until the configuration is closed.
void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameterValue,
                           NDIS_HANDLE configurationHandle, PNDIS_STRING keyword,
                           NDIS_PARAMETER_TYPE parameterType);
void NdisCloseConfiguration(NDIS_HANDLE configurationHandle);

// ---- memory, spin locks, lists ----

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag);
void NdisFreeMemory(PVOID virtualAddress, UINT length, UINT memoryFlags);

// A spin lock here is a recursive lock that its holder may wait under.
typedef struct _NDIS_SPIN_LOCK {
  CRITICAL_SECTION Lock;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;
void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock);
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock);

void NdisInitializeListHead(PLIST_ENTRY head);
// Both return the entry that was at that end before (null when the list was empty).
PLIST_ENTRY NdisInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PNDIS_SPIN_LOCK lock);
PLIST_ENTRY NdisInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PNDIS_SPIN_LOCK lock);
PLIST_ENTRY NdisInterlockedRemoveHeadList(PLIST_ENTRY head, PNDIS_SPIN_LOCK lock);
#define IsListEmpty(_ListHead) ((_ListHead)->Flink == (_ListHead))

// ---- timers, events, time: all on the device clock ----

typedef void (*PNDIS_TIMER_FUNCTION)(PVOID systemSpecific1, PVOID functionContext,
                                     PVOID systemSpecific2, PVOID systemSpecific3);
// The timer's state lives in the stand-in, found by the record's address; the record only
// has to stay where it is between NdisMInitializeTimer and the adapter's halt.
typedef struct _NDIS_MINIPORT_TIMER {
  PNDIS_TIMER_FUNCTION Function;
  PVOID Context;
  NDIS_HANDLE Adapter;
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER, NDIS_TIMER, *PNDIS_TIMER;

// Callbacks run one at a time on the adapter's NDIS thread, which they may block.
void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE miniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION timerFunction, PVOID functionContext);
void NdisSetTimer(PNDIS_TIMER timer, UINT millisecondsToDelay);
void NdisMSetTimer(PNDIS_MINIPORT_TIMER timer, UINT millisecondsToDelay);
void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT millisecondPeriod);
// *cancelled: whether the timer was armed. As on the handset, a callback already under way is
// not waited for: it may still run after this returns.
void NdisMCancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN timerCancelled);

// Manual-reset events.
typedef struct _NDIS_EVENT {
  HANDLE Event;
} NDIS_EVENT, *PNDIS_EVENT;
void NdisInitializeEvent(PNDIS_EVENT event);
void NdisSetEvent(PNDIS_EVENT event);
void NdisResetEvent(PNDIS_EVENT event);
// TRUE when the event is set within `msToWait` (0: waits for ever).
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT msToWait);
void NdisFreeEvent(PNDIS_EVENT event);

void NdisMSleep(ULONG microsecondsToSleep);
void NdisGetSystemUpTime(PULONG systemUpTime);  // milliseconds

// ---- indications to the bound protocols ----

void NdisMIndicateStatus(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS generalStatus,
                         PVOID statusBuffer, UINT statusBufferSize);
void NdisMIndicateStatusComplete(NDIS_HANDLE miniportAdapterHandle);
// Each packet goes to every bound protocol. A packet with status SUCCESS may be kept: it then
// comes back with status PENDING and returns to the miniport through MiniportReturnPacket once
// every protocol that kept it has given it back. Status RESOURCES: nobody keeps it.
void NdisMIndicateReceivePacket(NDIS_HANDLE miniportAdapterHandle, PPNDIS_PACKET receivePackets,
                                UINT numberOfPackets);
void NdisMSendComplete(NDIS_HANDLE miniportAdapterHandle, PNDIS_PACKET packet, NDIS_STATUS status);
void NdisMSendResourcesAvailable(NDIS_HANDLE miniportAdapterHandle);
void NdisMQueryInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);
void NdisMSetInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);

#ifdef __cplusplus
}  // extern "C"
#endif
