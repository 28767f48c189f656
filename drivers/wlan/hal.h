// The message interface to the module's firmware: requests and data frames go down through
// five transmit queues served by one interface thread; confirms, indications and events come
// up through the interrupt service and the receive path.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "block_pool.h"
#include "spi_bus.h"
#include "wlan_os.h"
#include "wlan_result.h"

struct WlanAdapter;
struct WlanParameters;

constexpr uint32_t kHalHeaderBytes = 13;
constexpr uint32_t kHalQueues = 5;
constexpr uint32_t kHalRequestQueue = 4;
constexpr uint32_t kScanBufferBytes = 12080;
constexpr uint32_t kScanMaxDescriptors = 40;
constexpr uint32_t kScanMaxPerMessage = 6;
constexpr int kHalThreadPriority = 100;

// Message types to the module and from it.
constexpr uint8_t kMsgData = 5;
constexpr uint8_t kMsgMlme = 20;
constexpr uint8_t kMsgMib = 23;
constexpr uint8_t kMsgTestMode = 53;
constexpr uint8_t kMsgInit = 128;
constexpr uint8_t kMsgRaw = 255;
constexpr uint8_t kMsgDataIn = 12;
constexpr uint8_t kMsgIndication = 16;
constexpr uint8_t kMsgMlmeConfirm = 17;
constexpr uint8_t kMsgMibConfirm = 18;
constexpr uint8_t kMsgUnused = 30;
constexpr uint8_t kMsgInitConfirm = 129;

// Interface states.
constexpr uint32_t kHalClosed = 1;
constexpr uint32_t kHalOpening = 2;  // also closing
constexpr uint32_t kHalIdle = 3;     // firmware up
constexpr uint32_t kHalRunning = 4;  // associated

// Chip power states.
constexpr uint8_t kChipAwake = 0;
constexpr uint8_t kChipPowerSave = 1;
constexpr uint8_t kChipAsleep = 3;
constexpr uint8_t kChipOther = 4;

// Dead flag values.
constexpr uint32_t kDeadModule = 1;
constexpr uint32_t kDeadBus = 3;

// Queue-full mask bits by queue index.
constexpr uint8_t kQueueFullBits[kHalQueues] = {0x10, 0x08, 0x20, 0x40, 0x80};
// Data queue by 802.1p user priority.
constexpr uint8_t kPriorityQueue[8] = {1, 0, 0, 1, 2, 2, 3, 3};

// Events passed to the owner's event handler.
enum HalEvent : uint32_t {
  kEventFirmwareReady = 0,
  kEventStarted = 1,
  kEventConnected = 2,
  kEventDisconnected = 3,
  kEventChipAwake = 4,
  kEventChipPowerSave = 5,
  kEventChipAsleep = 7,
  kEventChipOther = 8,
  kEventPairwiseMic = 10,
  kEventGroupMic = 11,
  kEventRssi = 13,
  kEventDeauthenticated = 240,
};

typedef void (*HalEventCallback)(WlanAdapter* adapter, uint32_t event);
// A confirm (types 17, 18, 30, 129) as it came, or the accumulated scan result (type 17 kind 1,
// the buffer: byte 1 the count, descriptors from byte 2).
typedef void (*HalConfirmCallback)(WlanAdapter* adapter, uint8_t type, uint8_t kind, const uint8_t* data,
                                   uint32_t length);
typedef void (*HalResourcesCallback)(WlanAdapter* adapter);

struct HalQueueEntry {
  HalQueueEntry* next;
  uint8_t* message;
  uint32_t length;     // bytes; 16-bit elements for a data frame
  uint32_t dataFrame;  // 1: a data frame spread to 16-bit elements, sent by DMA
  uint32_t micReport;  // 1: the supplicant's MIC failure report during countermeasures
};

struct HalQueue {
  HalQueueEntry* head;
  HalQueueEntry* tail;
  uint32_t count;
};

struct HalContext {
  WlanAdapter* owner;
  BlockPool* pool;
  std::atomic<uint8_t> chipPowerState;
  std::atomic<uint8_t> lastPowerModeSent;
  std::atomic<uint8_t> powerModeSending;
  HANDLE thread;
  HANDLE stopEvent, interruptEvent, receiveEvent, transmitEvent;
  DWORD threadId;
  HalQueue queues[kHalQueues];
  CRITICAL_SECTION queueLock;
  bool queueLockMade;
  std::atomic<uint32_t> state;
  void (*mailboxHandlers[3])(HalContext* hal);  // kinds 1, 2 and 4
  HalEventCallback onEvent;
  HalConfirmCallback onConfirm;
  HalResourcesCallback onSendResources;
  std::atomic<uint32_t> queuedMessages;
  std::atomic<uint32_t> queuedData;
  std::atomic<uint32_t> transmitReady;
  std::atomic<uint32_t> receivePending;
  std::atomic<uint32_t> interruptSeen;
  std::atomic<uint32_t> stopped;  // between HalStopChip and HalRestartChip: no bus traffic
  std::mutex serviceLock;         // one interrupt service at a time
  // The interface thread's round of frames (but for the callbacks it makes) and the interrupt
  // service's register reads take the bus in turn, so that neither finds the other's hold
  // (however long the host keeps it) a stuck bus or a transfer that could not go.
  std::mutex busTurn;
  std::atomic<uint8_t> causeCarried;  // causes whose register the bus did not let through
  std::atomic<uint8_t> queueFullMask;
  std::atomic<DWORD> queueFullTime;
  bool sentInPowerSave;
  SpiContext* spi;
  std::atomic<uint32_t> dead;
  uint8_t* scanBuffer;
  uint32_t scanBytes;  // used bytes of the scan buffer
  // Diagnostics.
  std::atomic<uint32_t> framesSent, requestsSent, framesReceived, scanDescriptorsDropped;
};

uint32_t HalOpen(WlanAdapter* owner, const WlanParameters* config, HalEventCallback onEvent);
void HalClose(HalContext* hal);
uint32_t HalSendMessage(HalContext* hal, uint8_t type, uint8_t kind, uint8_t sub, const void* payload,
                        uint32_t length);
uint32_t HalSendHostCommand(HalContext* hal, uint8_t command);
uint32_t HalRestartChip(HalContext* hal);
void HalStopChip(HalContext* hal);
void HalFlushQueues(HalContext* hal);
uint32_t HalIsDead(const HalContext* hal);
void HalSetConfirmCallback(HalContext* hal, HalConfirmCallback callback);
void HalSetEventCallback(HalContext* hal, HalEventCallback callback);
void HalSetResourcesCallback(HalContext* hal, HalResourcesCallback callback);

// Queues a finished data-frame entry (its message spread to 16-bit elements) on the queue of
// its 802.1p priority; 0, or 6 when the interface is dead (the entry is freed).
uint32_t HalEnqueueData(HalContext* hal, HalQueueEntry* entry, uint32_t priority);
// The next entry in service order (queues 4, 3, 2, 1, 0; a queue whose full bit is set is
// skipped), or null.
HalQueueEntry* HalDequeueTransmit(HalContext* hal);
void HalFreeEntry(HalContext* hal, HalQueueEntry* entry);

// The interrupt service: the interrupt thread runs it when the bus is free, the interface
// thread when the interrupt thread handed the interrupt over.
void HalServiceInterrupt(HalContext* hal, bool fromInterruptThread);
// The steps the interface thread runs, for the thread and for tests.
void HalHandleEventCode(HalContext* hal, uint8_t code);
void HalHandleMessage(HalContext* hal, const uint8_t* message, uint32_t length);
uint32_t HalReceiveFrame(HalContext* hal);
uint32_t HalTransmitOne(HalContext* hal, HalQueueEntry* entry);
void HalWakeChip(HalContext* hal);
// Adds the BSS descriptors of a kind-1 or kind-18 scan message to the accumulation buffer.
void HalAccumulateScan(HalContext* hal, const uint8_t* message, uint32_t length);
