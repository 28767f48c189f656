// The message interface: queues, the interface thread, the interrupt service and the open,
// close, restart and stop of the module.
#include "hal.h"

#include <cstring>
#include <mutex>
#include <new>

#include "firmware_boot.h"
#include "spi_context.h"
#include "wlan_adapter.h"
#include "wlan_registry.h"

namespace {

constexpr uint32_t kHelloTries = 1048575;
constexpr uint32_t kCloseSpins = 1048575;
constexpr uint32_t kWakePolls = 1048575;
constexpr uint32_t kWakeRewrite = 4096;
constexpr uint32_t kReceiveRetries = 101;
constexpr uint32_t kBusLooks = 5;
constexpr uint8_t kHello = 0xAA;
constexpr uint8_t kHelloAnswer = 0xAB;
constexpr uint8_t kCauseEnable = 0xF0;
constexpr uint8_t kStartAck = 0xAA;
constexpr uint32_t kRegAwake = 22;
constexpr uint8_t kAwake = 2;
constexpr uint32_t kDescriptorLengthAt = 45;  // the descriptor's own 16-bit length
constexpr int kBusWaitPriority = 255;  // the interface thread's level while it waits for the bus

uint8_t read_reg(uint32_t reg) {
  uint8_t value = 0;
  ChipReadRegister(reg, &value);
  return value;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The interface thread's hold of the bus's turn (HalContext::busTurn) in its round of frames,
// let go while it waits or the owner's callbacks run, so that the interrupt thread serves the
// module meanwhile.
thread_local std::unique_lock<std::mutex>* t_busTurn = nullptr;

template <typename F>
void outside_bus_turn(F work) {
  std::unique_lock<std::mutex>* turn = t_busTurn;
  if (turn) turn->unlock();
  work();
  if (turn) turn->lock();
}

void lock(HalContext* hal) { EnterCriticalSection(&hal->queueLock); }
void unlock(HalContext* hal) { LeaveCriticalSection(&hal->queueLock); }

void mailbox_ready(HalContext* hal) {
  hal->transmitReady = 1;
  hal->state = kHalIdle;
  // A message queued before the module was ready (the adapter's wait for it ran out) woke no
  // one, and served by the interrupt thread this mailbox moves no frame: the interface thread
  // is told now, else the message waits for an interrupt that the module, waiting for it,
  // never raises.
  if (hal->queuedMessages) OsEventSet(hal->transmitEvent);
  if (hal->onEvent) hal->onEvent(hal->owner, kEventFirmwareReady);
}
void mailbox_closed(HalContext* hal) {
  if (hal->state == kHalOpening) hal->state = kHalClosed;
}
void mailbox_nothing(HalContext*) {}

void spi_send_complete(void*) {}
void spi_receive(void* owner, const uint8_t* frame, uint32_t length) {
  auto* hal = static_cast<HalContext*>(owner);
  outside_bus_turn([&] { HalHandleMessage(hal, frame, length); });
}
// The module's interrupt, on the interrupt thread: served here when the bus is free, else left
// to the interface thread, which waits for the bus first.
void spi_interrupt(void* owner) {
  auto* hal = static_cast<HalContext*>(owner);
  if (hal->stopped) return;
  if (SpiBusBusy()) {
    OsEventSet(hal->interruptEvent);
    return;
  }
  HalServiceInterrupt(hal, true);
}
bool spi_data_wanted(void* owner) {
  WlanAdapter* adapter = static_cast<HalContext*>(owner)->owner;
  return adapter && adapter->associated && adapter->powered == kDeviceD0;
}
// A busy worker looks at the deferred queue again before it waits (ReceiveWorkerThread).
void wake_worker(HalContext* hal) {
  WlanAdapter* adapter = hal->owner;
  if (adapter && adapter->workerEvent && !adapter->workerBusy.exchange(1)) OsEventSet(adapter->workerEvent);
}
void spi_wake_worker(void* owner) { wake_worker(static_cast<HalContext*>(owner)); }
const SpiCallbacks kSpiCallbacks = {spi_send_complete, spi_receive, spi_interrupt, spi_data_wanted,
                                    spi_wake_worker};

void append(HalContext* hal, uint32_t queue, HalQueueEntry* entry) {
  entry->next = nullptr;
  HalQueue& q = hal->queues[queue];
  if (q.tail) q.tail->next = entry;
  else q.head = entry;
  q.tail = entry;
  ++q.count;
  ++hal->queuedMessages;
  if (entry->dataFrame) ++hal->queuedData;
}

// Polls the bus at most five times 1 ms apart; false when it stayed busy.
bool bus_comes_free() {
  for (uint32_t look = 0; look < kBusLooks; ++look) {
    if (!SpiBusBusy()) return true;
    Sleep(1);
  }
  return false;
}

// Register 17 read up to `reads` times; 0x24 downloads, 0x42 is done, others power-cycle.
uint32_t boot_module(HalContext* hal, uint32_t reads, bool atOpen) {
  for (uint32_t read = 0; read < reads; ++read) {
    uint8_t state = read_reg(kRegBootState);
    if (state == kBootStateRunning) return kRvSuccess;
    if (state == kBootStateLoader) {
      uint32_t rc = DownloadFirmware(hal);
      if (rc == 1) return kRvSuccess;
      if (atOpen) {
        WlanDebug("####Return status of f/w download failure \r\n");
        return rc;
      }
      return kRvFailure;
    }
    if (read + 1 < reads) {
      Sleep(50);
      ChipPowerCycle(hal->spi);
    }
  }
  if (atOpen) WlanDebug("####Communication with Hardware Failed\r\n");
  return kRvFailure;
}

uint32_t hello() {
  if (ChipWriteRegister(kRegBootPort, kHello) != kRvSuccess) return kRvFailure;
  uint8_t last = 0;
  for (uint32_t i = 0; i < kHelloTries; ++i) {
    read_reg(kRegInterruptCause);
    last = read_reg(kRegMailbox);
    if (last == kHelloAnswer) return kRvSuccess;
  }
  WlanDebug("!!!Hardware Initialization Failed:0x%x!!!\r\n", last);
  Sleep(1);
  return read_reg(kRegMailbox) == kHelloAnswer ? kRvSuccess : kRvFailure;
}

// Whether a queued message may go now: the module takes a frame and a queue holding one is
// not full.
bool transmit_due(HalContext* hal) {
  if (!hal->transmitReady || !hal->queuedMessages) return false;
  lock(hal);
  bool due = false;
  for (uint32_t i = 0; i < kHalQueues && !due; ++i)
    due = hal->queues[i].head && !(hal->queueFullMask & kQueueFullBits[i]);
  unlock(hal);
  return due;
}

// What the interface thread does after each wake: a waiting frame in, then one queued message
// out. The module asks for the next of each through its interrupt.
void serve_bus(HalContext* hal) {
  std::unique_lock<std::mutex> turn(hal->busTurn);
  t_busTurn = &turn;
  struct Done {
    ~Done() { t_busTurn = nullptr; }
  } done;
  if (!bus_comes_free()) {
    Sleep(2);
    hal->dead = kDeadBus;
    return;
  }
  uint32_t received = kRvSuccess;
  if (hal->receivePending) received = HalReceiveFrame(hal);
  if (hal->transmitReady && !SpiBusBusy() && received == kRvSuccess) {
    HalQueueEntry* entry = HalDequeueTransmit(hal);
    if (entry) {
      if (hal->chipPowerState == kChipPowerSave && !hal->sentInPowerSave) {
        hal->sentInPowerSave = true;
        Sleep(8);
      }
      HalWakeChip(hal);
      HalTransmitOne(hal, entry);
      return;
    }
  }
  // A message held back by the interrupt service on the bus or by a failed receive goes on
  // the next round; the event that woke the thread for it is already reset.
  if (transmit_due(hal)) OsEventSet(hal->transmitEvent);
}

DWORD WINAPI hal_thread(LPVOID parameter) {
  auto* hal = static_cast<HalContext*>(parameter);
  const HANDLE events[4] = {hal->stopEvent, hal->interruptEvent, hal->receiveEvent, hal->transmitEvent};
  for (;;) {
    DWORD w = OsWaitMany(4, events, false, 0);
    if (w == WAIT_OBJECT_0 || w >= WAIT_OBJECT_0 + 4) break;
    OsEventReset(events[w - WAIT_OBJECT_0]);
    if (hal->stopped) continue;
    if (w == WAIT_OBJECT_0 + 1) {
      // An interrupt the interrupt thread left because the bus was busy: wait for the bus at
      // the lowest level, so that its holder runs, and serve it whether or not it came free.
      hal->interruptSeen = 1;
      if (SpiBusBusy()) {
        OsThreadSetPriority(GetCurrentThread(), kBusWaitPriority);
        if (SpiAcquireBus(7) == kRvSuccess) SpiReleaseBus();
        OsThreadSetPriority(GetCurrentThread(), kHalThreadPriority);
      }
      HalServiceInterrupt(hal, false);
    }
    serve_bus(hal);
  }
  return 0;
}

void destroy_handles(HalContext* hal) {
  OsEventClose(hal->stopEvent);
  OsEventClose(hal->interruptEvent);
  OsEventClose(hal->receiveEvent);
  OsEventClose(hal->transmitEvent);
  hal->stopEvent = hal->interruptEvent = hal->receiveEvent = hal->transmitEvent = 0;
  if (hal->queueLockMade) DeleteCriticalSection(&hal->queueLock);
  hal->queueLockMade = false;
}

void free_context(HalContext* hal) {
  BlockPool* pool = hal->pool;
  if (hal->scanBuffer) NdisFreeMemory(hal->scanBuffer, kScanBufferBytes, 0);
  hal->~HalContext();
  (void)pool;
  NdisFreeMemory(hal, sizeof(HalContext), 0);
}

}  // namespace

uint32_t HalOpen(WlanAdapter* owner, const WlanParameters*, HalEventCallback onEvent) {
  PVOID memory = nullptr;
  if (!owner || NdisAllocateMemoryWithTag(&memory, sizeof(HalContext), kWlanMemoryTag) != NDIS_STATUS_SUCCESS)
    return kRvFailure;
  memset(memory, 0, sizeof(HalContext));
  auto* hal = new (memory) HalContext();
  hal->owner = owner;
  hal->pool = &owner->pool;
  hal->onEvent = onEvent;
  hal->state = kHalClosed;
  hal->spi = SpiCreate(hal, &kSpiCallbacks, hal->pool);
  if (!hal->spi) {
    free_context(hal);
    return kRvFailure;
  }
  ChipPowerOn();
  Sleep(10);
  WriteFirmwareLoaded(0);
  WriteVersionValues();
  uint32_t rc = boot_module(hal, 2, true);
  if (rc != kRvSuccess) {
    SpiClose(hal->spi);
    free_context(hal);
    return rc;
  }
  hal->stopEvent = OsEventCreate(true);
  hal->interruptEvent = OsEventCreate(true);
  hal->receiveEvent = OsEventCreate(true);
  hal->transmitEvent = OsEventCreate(true);
  InitializeCriticalSection(&hal->queueLock);
  hal->queueLockMade = true;
  if (hal->stopEvent && hal->interruptEvent && hal->receiveEvent && hal->transmitEvent)
    hal->thread = CreateThread(nullptr, 0, hal_thread, hal, 0, &hal->threadId);
  if (!hal->thread) {
    SpiClose(hal->spi);
    destroy_handles(hal);
    free_context(hal);
    return kRvFailure;
  }
  OsThreadSetPriority(hal->thread, kHalThreadPriority);
  owner->hal = hal;
  if (hello() != kRvSuccess) {
    hal->dead = kDeadModule;
    HalClose(hal);
    owner->hal = nullptr;
    return kRvFailure;
  }
  hal->mailboxHandlers[0] = mailbox_ready;
  hal->mailboxHandlers[1] = mailbox_closed;
  hal->mailboxHandlers[2] = mailbox_nothing;
  rc = SpiStartInterrupt();
  ChipWriteRegister(kRegInterruptCause, kCauseEnable);
  hal->state = kHalOpening;
  hal->transmitReady = 0;
  hal->receivePending = 0;
  return rc;
}

void HalClose(HalContext* hal) {
  if (!hal) return;
  uint32_t state = hal->state;
  if (!hal->dead && (state == kHalIdle || state == kHalRunning)) {
    hal->state = kHalOpening;
    if (HalSendHostCommand(hal, 2) == kRvSuccess) {
      for (uint32_t i = 0; i < kCloseSpins && hal->state != kHalClosed; ++i) {
        if ((i & 1023) == 1023) Sleep(1);
      }
    }
  }
  HalFlushQueues(hal);
  if (hal->thread) {
    OsEventSet(hal->stopEvent);
    WaitForSingleObject(hal->thread, INFINITE);
    CloseHandle(hal->thread);
    hal->thread = 0;
  }
  SpiClose(hal->spi);
  hal->spi = nullptr;
  destroy_handles(hal);
  if (hal->owner && hal->owner->hal == hal) hal->owner->hal = nullptr;
  free_context(hal);
}

uint32_t HalSendHostCommand(HalContext* hal, uint8_t command) {
  if (!hal || hal->dead) return kRvFailure;
  // After the interface thread's frame under way, however long it runs.
  std::lock_guard<std::mutex> turn(hal->busTurn);
  for (uint32_t look = 0; look < 50 && SpiBusBusy(); ++look) Sleep(1);
  return ChipWriteRegister(kRegBootPort, command);
}

uint32_t HalSendMessage(HalContext* hal, uint8_t type, uint8_t kind, uint8_t sub, const void* payload,
                        uint32_t length) {
  if (!hal || hal->dead) return kRvFailure;
  if (hal->chipPowerState == kChipAsleep && kind != 0 && hal->owner) {
    SetPowerMode(hal->owner, 0, true);
    Sleep(10);
  }
  uint32_t bytes = type == kMsgRaw ? length : length + kHalHeaderBytes;
  if (bytes == 0 || bytes > kReceiveBufferBytes) return kRvFailure;
  void* block = nullptr;
  void* entryBlock = nullptr;
  if (BlockAlloc(hal->pool, bytes, 0, &block) != kRvSuccess) return kRvFailure;
  if (BlockAlloc(hal->pool, sizeof(HalQueueEntry), 0, &entryBlock) != kRvSuccess) {
    BlockFree(hal->pool, block, bytes, 0);
    return kRvFailure;
  }
  auto* message = static_cast<uint8_t*>(block);
  if (type == kMsgRaw) {
    if (length) memcpy(message, payload, length);
  } else {
    memset(message, 0, kHalHeaderBytes);
    message[0] = type;
    message[11] = kind;
    message[12] = sub;
    if (length) memcpy(message + kHalHeaderBytes, payload, length);
    // The module takes the initialisation parameters with this field at 16.
    if (type == kMsgInit && kind == 0 && length >= 35) {
      message[kHalHeaderBytes + 33] = 16;
      message[kHalHeaderBytes + 34] = 0;
    }
  }
  auto* entry = static_cast<HalQueueEntry*>(entryBlock);
  entry->message = message;
  entry->length = bytes;
  entry->dataFrame = 0;
  entry->micReport = 0;
  lock(hal);
  append(hal, kHalRequestQueue, entry);
  unlock(hal);
  if (hal->transmitReady) OsEventSet(hal->transmitEvent);
  return kRvSuccess;
}

uint32_t HalEnqueueData(HalContext* hal, HalQueueEntry* entry, uint32_t priority) {
  if (hal->dead) {
    HalFreeEntry(hal, entry);
    return kRvFailure;
  }
  uint32_t queue = kPriorityQueue[priority & 7];
  lock(hal);
  bool wasEmpty = hal->queues[queue].count == 0;
  append(hal, queue, entry);
  unlock(hal);
  if (hal->transmitReady || wasEmpty) OsEventSet(hal->transmitEvent);
  return kRvSuccess;
}

HalQueueEntry* HalDequeueTransmit(HalContext* hal) {
  lock(hal);
  HalQueueEntry* entry = nullptr;
  for (uint32_t i = kHalQueues; i-- > 0;) {
    HalQueue& q = hal->queues[i];
    if (!q.head || (hal->queueFullMask & kQueueFullBits[i])) continue;
    entry = q.head;
    q.head = entry->next;
    if (!q.head) q.tail = nullptr;
    --q.count;
    --hal->queuedMessages;
    if (entry->dataFrame) --hal->queuedData;
    break;
  }
  unlock(hal);
  return entry;
}

void HalFreeEntry(HalContext* hal, HalQueueEntry* entry) {
  if (!entry) return;
  BlockFree(hal->pool, entry->message, entry->dataFrame ? 2 * entry->length : entry->length, 0);
  BlockFree(hal->pool, entry, sizeof(HalQueueEntry), 0);
}

namespace {

// What the module's registers said at one interrupt.
struct Causes {
  uint8_t cause = 0;
  bool mailboxRead = false, codeRead = false;
  uint8_t mailbox = 0, code = 0;
};

// Reads the causes in register 1 and the registers they point to (the mailbox, the event
// code), with the start acknowledged before anything acts on it. A register the bus did not
// let through is read again later (its cause is carried); false when the cause itself could
// not be read.
bool read_causes(HalContext* hal, Causes* c) {
  if (ChipReadRegister(kRegInterruptCause, &c->cause) != kRvSuccess) return false;
  c->cause |= hal->causeCarried.exchange(0);
  if (c->cause & 1) {
    c->mailboxRead = ChipReadRegister(kRegMailbox, &c->mailbox) == kRvSuccess;
    // Acknowledged before the interface is marked ready: the module takes no message until
    // then, and the thread told of the firmware may queue one at once.
    if (c->mailboxRead && (c->mailbox & 7) == 1) ChipWriteRegister(kRegScratch, kStartAck);
  }
  if (c->cause & 8) c->codeRead = ChipReadRegister(kRegEventCode, &c->code) == kRvSuccess;
  return true;
}

// What each cause asks for; true when a register is left to read.
bool act_on_causes(HalContext* hal, const Causes& c, bool fromInterruptThread) {
  uint8_t carry = 0;
  if (c.cause & 1) {
    if (!c.mailboxRead) {
      carry |= 1;
    } else {
      switch (c.mailbox & 7) {
        case 0:
          hal->queueFullMask = c.mailbox & 0xF8;
          hal->queueFullTime = GetTickCount();
          if (!(hal->queueFullMask & 0x80) && hal->transmitReady) OsEventSet(hal->transmitEvent);
          // Room again in a data queue the mask held: the thread looks at the queues again.
          if (hal->queuedMessages) OsEventSet(hal->transmitEvent);
          break;
        case 1:
          hal->mailboxHandlers[0](hal);
          break;
        case 2:
          if (hal->state == kHalOpening) hal->mailboxHandlers[1](hal);
          break;
        case 4:
          hal->mailboxHandlers[2](hal);
          break;
        default:
          break;
      }
    }
  }
  // Served by the interface thread, the frames move in the same round without being told.
  if (c.cause & 2) {
    hal->transmitReady = 1;
    if (fromInterruptThread) OsEventSet(hal->transmitEvent);
  }
  if (c.cause & 4) {
    hal->receivePending = 1;
    if (fromInterruptThread) OsEventSet(hal->receiveEvent);
  }
  if (c.cause & 8) {
    if (c.codeRead) HalHandleEventCode(hal, c.code);
    else carry |= 8;
  }
  if (!carry) return false;
  hal->causeCarried |= carry;
  return true;
}

}  // namespace

void HalServiceInterrupt(HalContext* hal, bool fromInterruptThread) {
  if (hal->dead) return;
  // One service at a time, so that the module's events are taken in the order it posted them.
  // An interrupt that finds the interface thread serving is handed to it for another round;
  // the interface thread that finds the interrupt thread serving leaves it there, as that
  // service reads the causes after the interrupt that was handed over.
  std::unique_lock<std::mutex> guard(hal->serviceLock, std::try_to_lock);
  if (!guard.owns_lock()) {
    if (fromInterruptThread) OsEventSet(hal->interruptEvent);
    return;
  }
  // A stopped module is not touched: its pins and the board may be changing.
  if (hal->stopped) return;
  // The registers are read in the bus's turn; the interrupt thread that finds the interface
  // thread moving a frame hands the interrupt to it, as when it finds the bus busy.
  Causes causes;
  bool read;
  if (fromInterruptThread) {
    std::unique_lock<std::mutex> turn(hal->busTurn, std::try_to_lock);
    if (!turn.owns_lock()) {
      guard.unlock();
      OsEventSet(hal->interruptEvent);
      return;
    }
    read = read_causes(hal, &causes);
  } else {
    std::lock_guard<std::mutex> turn(hal->busTurn);
    read = read_causes(hal, &causes);
  }
  bool left = !read || act_on_causes(hal, causes, fromInterruptThread);
  guard.unlock();
  if (left && !hal->dead && !SpiDeviceDisabled()) OsEventSet(hal->interruptEvent);
}

void HalHandleEventCode(HalContext* hal, uint8_t code) {
  WlanAdapter* a = hal->owner;
  auto event = [&](uint32_t e) {
    if (hal->onEvent) hal->onEvent(a, e);
  };
  switch (code) {
    case 1:
      hal->state = kHalRunning;
      hal->chipPowerState = kChipAwake;
      event(kEventStarted);
      break;
    case 3:
      hal->chipPowerState = kChipAsleep;
      event(kEventChipAsleep);
      break;
    case 4:
      hal->chipPowerState = kChipPowerSave;
      event(kEventChipPowerSave);
      break;
    case 5:
      hal->chipPowerState = kChipOther;
      event(kEventChipOther);
      break;
    case 6:
      hal->chipPowerState = kChipAwake;
      event(kEventChipAwake);
      break;
    case 7:
      a->rssiAverage = kRssiUnknown;
      if (hal->lastPowerModeSent == 3) {
        hal->chipPowerState = kChipAsleep;
        event(kEventChipAsleep);
      }
      if (a->associated) {
        event(kEventDisconnected);
      } else if (a->connecting) {
        SignalWait(&a->waitConnect, &a->connectEvent);
        a->connecting = 0;
      }
      break;
    case 8:
      event(kEventConnected);
      break;
    case 9:
      read_reg(20);
      read_reg(21);
      read_reg(22);
      hal->dead = kDeadModule;
      WlanDebug("module failure: the message interface is dead\r\n");
      break;
    case 10:
      event(kEventPairwiseMic);
      break;
    case 11:
      event(kEventGroupMic);
      break;
    case 12:
      a->connecting = 0;
      event(kEventDisconnected);
      break;
    case 144:
      if (a->reconnectPending) {
        a->connecting = 0;
        RescanOrGiveUp(a);
      } else {
        SignalWait(&a->waitConfirm, &a->confirmEvent);
      }
      break;
    case 145:
      if (hal->chipPowerState != kChipAsleep && a->powered == kDeviceD0) event(kEventDisconnected);
      break;
    case 146:
      event(kEventDisconnected);
      break;
    case 147: {
      ++a->failureCount;
      a->connecting = 0;
      bool wpa = WpaInUse(a);
      if (!wpa || a->portAuthorized || a->reconnectCount > 3 || a->failureCount >= 3) {
        a->failureCount = 0;
        event(kEventDisconnected);
      } else if (!a->connecting && a->powered == kDeviceD0 && hal->chipPowerState != kChipAsleep &&
                 ReconnectLastSsid(a) != kRvBusy) {
      } else {
        SignalWait(&a->waitConnect, &a->connectEvent);
      }
      break;
    }
    default:
      break;
  }
}

void HalHandleMessage(HalContext* hal, const uint8_t* m, uint32_t length) {
  if (length == 0) return;
  ++hal->framesReceived;
  WlanAdapter* a = hal->owner;
  switch (m[0]) {
    case kMsgIndication:
      if (length < 2) return;
      if (m[1] == 1 || m[1] == 4) {
        if (hal->onEvent) hal->onEvent(a, kEventDeauthenticated);
      } else if (m[1] == 9 && length >= 15 && (m[14] & 7) == 0) {
        a->lastReportedRssi = static_cast<int32_t>(m[2] | m[3] << 8 | m[4] << 16 | static_cast<uint32_t>(m[5]) << 24);
        if (hal->onEvent) hal->onEvent(a, kEventRssi);
      }
      return;
    case kMsgMlmeConfirm:
      if (length < 12) return;
      if (m[11] == 1 || m[11] == 18) {
        HalAccumulateScan(hal, m, length);
        if (m[11] == 1) {
          if (hal->scanBuffer && hal->onConfirm) hal->onConfirm(a, kMsgMlmeConfirm, 1, hal->scanBuffer, hal->scanBytes);
          if (hal->scanBuffer) NdisFreeMemory(hal->scanBuffer, kScanBufferBytes, 0);
          hal->scanBuffer = nullptr;
          hal->scanBytes = 0;
        }
        return;
      }
      if (hal->onConfirm) hal->onConfirm(a, m[0], m[11], m, length);
      return;
    case kMsgMibConfirm:
    case kMsgUnused:
    case kMsgInitConfirm:
      if (hal->onConfirm) hal->onConfirm(a, m[0], length > 11 ? m[11] : 0, m, length);
      return;
    default:
      return;
  }
}

void HalAccumulateScan(HalContext* hal, const uint8_t* m, uint32_t length) {
  if (!hal->scanBuffer) {
    PVOID memory = nullptr;
    if (NdisAllocateMemoryWithTag(&memory, kScanBufferBytes, kWlanMemoryTag) != NDIS_STATUS_SUCCESS) return;
    hal->scanBuffer = static_cast<uint8_t*>(memory);
    memset(hal->scanBuffer, 0, kScanBufferBytes);
    hal->scanBytes = 2;
  }
  if (length < 15) return;
  uint32_t count = m[14];
  if (count == 0 || count > kScanMaxPerMessage) return;
  if (length < 62) {
    WlanDebug("scan result of %u bytes too short for its descriptors, dropped\r\n", length);
    hal->scanDescriptorsDropped += count;
    return;
  }
  uint32_t size = le16(m + 60);
  // A first descriptor whose length field is broken does not take its neighbours with it: when
  // the message divides evenly, the descriptors share it, and each is then judged by its own.
  if ((size == 0 || count * size > length - 15) && (length - 15) % count == 0) size = (length - 15) / count;
  // The descriptors announced must lie within the message.
  if (size == 0 || count * size > length - 15) {
    WlanDebug("scan result: %u descriptors of %u bytes do not fit %u bytes, dropped\r\n", count, size, length);
    hal->scanDescriptorsDropped += count;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = m + 15 + i * size;
    uint32_t own = size > kDescriptorLengthAt + 1 ? le16(d + kDescriptorLengthAt) : 0;
    uint32_t remaining = length - 15 - i * size;
    if (own == 0 || own > size || own > remaining) {
      WlanDebug("scan result: descriptor %u of length %u (size %u) dropped\r\n", i, own, size);
      ++hal->scanDescriptorsDropped;
      continue;
    }
    // Each descriptor is kept at its own length: the scan result is walked by it.
    if (hal->scanBuffer[1] >= kScanMaxDescriptors || hal->scanBytes + own > kScanBufferBytes) {
      ++hal->scanDescriptorsDropped;
      continue;
    }
    memcpy(hal->scanBuffer + hal->scanBytes, d, own);
    hal->scanBytes += own;
    ++hal->scanBuffer[1];
  }
}

uint32_t HalReceiveFrame(HalContext* hal) {
  if (hal->dead) return kRvFailure;
  hal->receivePending = 0;
  if (SpiBusBusy() && !bus_comes_free()) {
    hal->dead = kDeadBus;
    return kRvFailure;
  }
  uint32_t rc = kRvFailure;
  for (uint32_t call = 0; call < kReceiveRetries; ++call) {
    rc = SpiReceiveFrame();
    if (rc != kRvResources) break;
    if (call + 1 == kReceiveRetries) {
      WlanDebug("over 10 times of N_B!!!! \r\n");
      break;
    }
    outside_bus_turn([] { Sleep(50); });
  }
  return rc;
}

uint32_t HalTransmitOne(HalContext* hal, HalQueueEntry* entry) {
  if (hal->dead) {
    bool data = entry->dataFrame;
    HalFreeEntry(hal, entry);
    if (data && hal->onSendResources) outside_bus_turn([&] { hal->onSendResources(hal->owner); });
    return kRvFailure;
  }
  hal->transmitReady = 0;
  const uint8_t* m = entry->message;
  bool data = entry->dataFrame != 0;
  bool micReport = entry->micReport != 0;
  bool powerMode = !data && m[0] == kMsgMlme && m[11] == 0;
  if (powerMode) hal->powerModeSending = m[kHalHeaderBytes];
  if (!data && m[0] == kMsgInit && m[11] == 1 && hal->owner) hal->owner->joinSent = 1;
  uint32_t rc = SpiSendFrame(entry->length, entry->message, data ? kSpiSendDma : kSpiSendPio);
  BlockFree(hal->pool, entry, sizeof(HalQueueEntry), 0);
  if (powerMode) hal->lastPowerModeSent = hal->powerModeSending.load();
  if (data) {
    ++hal->framesSent;
    if (hal->owner) ++hal->owner->framesSent;
    // The hang check deauthenticates once the report has left: requests go before queued
    // data, so a deauthentication asked for earlier would overtake it.
    if (micReport && hal->owner) hal->owner->micReportSent = 1;
    if (hal->onSendResources) outside_bus_turn([&] { hal->onSendResources(hal->owner); });
  } else {
    ++hal->requestsSent;
  }
  return rc;
}

void HalWakeChip(HalContext* hal) {
  if (hal->chipPowerState == kChipAwake) return;
  read_reg(kRegAwake);
  ChipWriteRegister(kRegWake, 1);
  if (read_reg(kRegAwake) == kAwake) return;
  for (uint32_t i = 1; i < kWakePolls; ++i) {
    if (i % kWakeRewrite == 0) ChipWriteRegister(kRegWake, 1);
    if (read_reg(kRegAwake) == kAwake) return;
  }
  Sleep(1);
  if (read_reg(kRegAwake) != kAwake) hal->dead = kDeadModule;
}

uint32_t HalRestartChip(HalContext* hal) {
  WlanAdapter* a = hal->owner;
  bool kept = a && a->keepPowered;
  SpiContext* spi = hal->spi;
  if (!kept) ChipPowerOn();
  BoardSetUpPins(spi);
  BoardSetUpController(spi);
  BoardConfigureDma(spi);
  Sleep(10);
  hal->dead = 0;
  hal->queueFullMask = 0;
  if (boot_module(hal, 9, false) != kRvSuccess) {
    hal->dead = kDeadModule;
    return kRvFailure;
  }
  if (kept) {
    hal->stopped = 0;
    return kRvSuccess;
  }
  hal->chipPowerState = kChipAwake;
  hal->lastPowerModeSent = 0;
  hal->powerModeSending = 0;
  hal->transmitReady = 0;
  hal->receivePending = 0;
  // The hello's answer comes through the mailbox: the interrupt service stays off until then.
  if (hello() != kRvSuccess) {
    hal->dead = kDeadModule;
    return kRvFailure;
  }
  hal->stopped = 0;
  return kRvSuccess;
}

void HalStopChip(HalContext* hal) {
  WlanAdapter* a = hal->owner;
  bool kept = a && a->keepPowered;
  hal->stopped = 1;
  // An interrupt service under way ends before the pins go; none starts after.
  { std::lock_guard<std::mutex> service(hal->serviceLock); }
  // The interface thread finishes what it has on the bus before the pins go: a frame cut
  // short would leave it reading a board that a restart maps again.
  SpiHoldBusForBoard();
  BoardRestorePins(hal->spi);
  SpiReleaseBus();
  if (!kept) {
    hal->chipPowerState = kChipAsleep;
    hal->lastPowerModeSent = kChipAsleep;
    hal->powerModeSending = kChipAsleep;
    ChipPowerOff();
  }
  HalFlushQueues(hal);
}

void HalFlushQueues(HalContext* hal) {
  if (!hal->queueLockMade) return;
  for (;;) {
    lock(hal);
    HalQueueEntry* entry = nullptr;
    for (auto& q : hal->queues) {
      if (!q.head) continue;
      entry = q.head;
      q.head = entry->next;
      if (!q.head) q.tail = nullptr;
      --q.count;
      break;
    }
    if (!entry) {
      hal->queuedMessages = 0;
      hal->queuedData = 0;
      unlock(hal);
      break;
    }
    unlock(hal);
    HalFreeEntry(hal, entry);
  }
  while (SpiReceiveBuffer* b = SpiTakeDeferred()) SpiRecycleBuffer(b);
  // A sender refused while the queue was full may go on now that it is empty.
  if (hal->onSendResources) hal->onSendResources(hal->owner);
}

uint32_t HalIsDead(const HalContext* hal) { return hal && (hal->dead || SpiDeviceDisabled()) ? 1 : 0; }

void HalSetConfirmCallback(HalContext* hal, HalConfirmCallback callback) { hal->onConfirm = callback; }
void HalSetEventCallback(HalContext* hal, HalEventCallback callback) { hal->onEvent = callback; }
void HalSetResourcesCallback(HalContext* hal, HalResourcesCallback callback) { hal->onSendResources = callback; }
