// The miniport adapter record and the driver's entry points that work on it: life cycle,
// hang check, reset and device power, the data path, the OID handlers, and the connection
// events that the message interface reports.
#pragma once
#include <atomic>
#include <cstdint>

#include "block_pool.h"
#include "hal.h"
#include "ndis_ce.h"
#include "wlan_parameters.h"

constexpr uint32_t kReceivePackets = 24;
constexpr uint32_t kReceiveNdisBytes = 1536;
constexpr uint32_t kMaxMulticast = 10;
constexpr uint32_t kMaxQueuedFrames = 17;   // a send with this many data frames queued is refused
constexpr uint32_t kResumeQueuedFrames = 4; // sends resume once the queue is down to this
constexpr uint32_t kTransmitBlockBytes = 3200;
constexpr int kWorkerPriority = 150;
constexpr int32_t kRssiUnknown = -200;
constexpr uint32_t kDeviceD0 = 1;
constexpr uint32_t kDeviceD3 = 4;

constexpr NDIS_OID kOidGenCurrentPacketFilter = 0x0001010E;
constexpr NDIS_OID kOidGenMediaConnectStatus = 0x00010114;
constexpr NDIS_OID kOidGenXmitOk = 0x00020101;
constexpr NDIS_OID kOidGenRcvOk = 0x00020102;
constexpr NDIS_OID kOid8023MulticastList = 0x01010103;
constexpr NDIS_OID kOid80211Rssi = 0x0D010206;
constexpr NDIS_OID kOid80211Disassociate = 0x0D010115;
constexpr NDIS_OID kOidPnpSetPower = 0xFD010101;
constexpr NDIS_OID kOidPnpQueryPower = 0xFD010102;

struct WlanAdapter {
  BlockPool pool;
  NDIS_HANDLE miniportHandle;
  NDIS_HANDLE configContext;
  NDIS_MINIPORT_TIMER rssiTimer, linkTimer, roamTimer, rebindTimer;
  uint32_t timersInitialized;
  NDIS_EVENT confirmEvent, connectEvent, deauthEvent, powerModeEvent;
  uint32_t eventsInitialized;
  WlanParameters params;

  // Link state.
  std::atomic<uint32_t> powered;  // device power: 1 D0, 4 D3
  std::atomic<uint32_t> requestedPower;
  std::atomic<uint32_t> associated, mediaConnected, connecting, adHoc, portAuthorized;
  std::atomic<uint32_t> reconnectCount, failureCount, roaming;
  std::atomic<uint8_t> chipPowerState;
  std::atomic<uint32_t> testMode, stoppedByD3, keepPowered, resetInProgress;
  std::atomic<uint32_t> joinSent, scanning, scanTicks, reconnectPending;
  std::atomic<DWORD> reconnectTime;
  std::atomic<uint32_t> justConnected;
  std::atomic<DWORD> justConnectedTime;
  std::atomic<uint32_t> countermeasures, countermeasureCountdown, micReportSent;
  std::atomic<DWORD> micFailureTime;
  std::atomic<uint32_t> forcedReset;
  std::atomic<uint32_t> adHocIdleTicks;
  char lastSsid[33];
  uint32_t lastSsidLength;

  // Waits: the event handler sets an event only while its flag is 1.
  std::atomic<uint32_t> waitConfirm, waitConnect, waitDeauth, waitPowerMode;
  std::atomic<uint32_t> confirmRefused;  // the confirm that ended the wait reported a refusal
  std::atomic<NDIS_OID> pendingOid;

  // Counters.
  std::atomic<uint32_t> framesIndicated, directedReceived, framesSent;
  uint32_t snapshotSent, snapshotReceived;

  HANDLE workerEvent;
  HANDLE workerThread;
  std::atomic<uint32_t> workerStop;
  std::atomic<uint32_t> workerRunning;
  HANDLE scanDoneEvent;
  HANDLE firmwareReadyEvent;
  NDIS_SPIN_LOCK spinLock;
  bool spinLockMade;

  // Timer callbacks under way; halt waits for them after cancelling.
  std::atomic<uint32_t> timerCallbacks;
  std::atomic<uint32_t> timersStopping;

  // Receive resources: one packet and one buffer per receive buffer of the bus layer.
  NDIS_HANDLE packetPool, bufferPool;
  PNDIS_PACKET packets[kReceivePackets];
  PNDIS_BUFFER buffers[kReceivePackets];
  uint32_t receiveBound;

  // Set by requests, read by the receive worker.
  CRITICAL_SECTION multicastLock;
  uint8_t multicast[kMaxMulticast][6];
  uint32_t multicastCount;
  std::atomic<uint32_t> packetFilter;
  std::atomic<int32_t> rssiAverage;
  std::atomic<int32_t> lastReportedRssi;
  std::atomic<uint32_t> sendRefused;

  uint8_t mac[6];
  uint8_t bssid[6];
  std::atomic<uint32_t> macKnown;
  uint32_t macWritten;

  HalContext* hal;
};

// The adapter made with its block pool, zeroed; null when there is no memory.
WlanAdapter* AdapterCreate();
void AdapterDestroy(WlanAdapter* adapter);

// Miniport handlers.
NDIS_STATUS MiniportInitialize(PNDIS_STATUS openError, PUINT selectedMedium, PNDIS_MEDIUM media, UINT mediaCount,
                               NDIS_HANDLE miniportHandle, NDIS_HANDLE configContext);
void MiniportHalt(NDIS_HANDLE context);
BOOLEAN MiniportCheckForHang(NDIS_HANDLE context);
NDIS_STATUS MiniportReset(PBOOLEAN addressingReset, NDIS_HANDLE context);
NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                     PULONG written, PULONG needed);
NDIS_STATUS MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                   PULONG needed);
NDIS_STATUS MiniportSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT flags);
NDIS_STATUS MiniportTransferData(PNDIS_PACKET packet, PUINT transferred, NDIS_HANDLE context,
                                 NDIS_HANDLE receiveContext, UINT offset, UINT bytes);
void MiniportReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet);

uint32_t InitializeAdapter(WlanAdapter* adapter);
void ReleaseAdapter(WlanAdapter* adapter);
NDIS_STATUS SetDevicePowerState(WlanAdapter* adapter, uint32_t state);

// Data path.
void SendResourcesCallback(WlanAdapter* adapter);
uint32_t HalQueueDataFrame(HalContext* hal, PNDIS_PACKET packet, uint32_t priority, uint32_t length);
uint32_t BuildTransmitFrame(WlanAdapter* adapter, PNDIS_PACKET packet, uint32_t priority, uint32_t length,
                            HalQueueEntry** entry);
DWORD WINAPI ReceiveWorkerThread(LPVOID adapter);
uint32_t BindReceivePackets(WlanAdapter* adapter);
void UnbindReceivePackets(WlanAdapter* adapter);
// 1 accept, 0 drop.
uint32_t AcceptMulticast(const WlanAdapter* adapter, const uint8_t destination[6]);
// The packet for a compacted data message of `length` bytes in `buffer`, or null when the
// message is not a frame to indicate.
PNDIS_PACKET ConvertReceivedFrame(WlanAdapter* adapter, uint32_t index, uint8_t* message, uint32_t length);
void RecycleReceivePacket(WlanAdapter* adapter, PNDIS_PACKET packet);

// Connection events, confirms and the module's set-up.
void HandleHalEvent(WlanAdapter* adapter, uint32_t event);
void HandleConfirm(WlanAdapter* adapter, uint8_t type, uint8_t kind, const uint8_t* data, uint32_t length);
void HandleConnectionEstablishment(WlanAdapter* adapter);
void HandleLossOfConnection(WlanAdapter* adapter);
void Deauthenticate(WlanAdapter* adapter);
void SendInitParameters(WlanAdapter* adapter);
void CheckModuleMacAddress(WlanAdapter* adapter, const uint8_t* message, uint32_t length);
// MIB set and get; 0 or NDIS_STATUS_FAILURE.
NDIS_STATUS MibSet(WlanAdapter* adapter, NDIS_OID tag, uint16_t mib, const void* value, uint32_t length,
                   bool noWait);
NDIS_STATUS MibGet(WlanAdapter* adapter, uint16_t mib, const void* extra, uint32_t extraLength, DWORD waitMs);
NDIS_STATUS MibGetRssi(WlanAdapter* adapter);
// Waits for a confirm armed before the request went out; true when it came and was no refusal.
bool WaitConfirm(WlanAdapter* adapter, DWORD ms);
void ArmConfirm(WlanAdapter* adapter, NDIS_OID tag);
void SignalWait(std::atomic<uint32_t>* flag, NDIS_EVENT* event);

// Entries the scan, join, link-monitoring and roaming code fills; each does the least that
// the life cycle needs until then.
void SetDefaults80211(WlanAdapter* adapter);
void ResetConnectionState(WlanAdapter* adapter);
void ChooseScanChannels(WlanAdapter* adapter);
void ApplyBluetoothState(WlanAdapter* adapter);
uint32_t ConnectToSSID(WlanAdapter* adapter, const char* ssid, uint32_t length, bool reconnect);
void RescanOrGiveUp(WlanAdapter* adapter);
void StartBroadcastScan(WlanAdapter* adapter);
void RoamTriggerCheck(WlanAdapter* adapter);
void FeedRssi(WlanAdapter* adapter, int32_t rssi);
uint32_t SetPowerMode(WlanAdapter* adapter, uint8_t mode, bool wait);
void ProcessScanConfirm(WlanAdapter* adapter, const uint8_t* buffer, uint32_t length);
void LinkTimerCallback(PVOID, PVOID context, PVOID, PVOID);
void RssiTimerCallback(PVOID, PVOID context, PVOID, PVOID);
void RoamTimerCallback(PVOID, PVOID context, PVOID, PVOID);
void RebindTimerCallback(PVOID, PVOID context, PVOID, PVOID);

// Driver-wide.
extern std::atomic<uint32_t> g_testMode;
extern NDIS_HANDLE g_wrapperHandle;
