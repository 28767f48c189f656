// A small NDIS 5.0 miniport for the stand-in's tests: a stream shell (NDL_Init/NDL_Deinit)
// that registers "Toyminiport1", OIDs that store a value, pend or make the handler wait for
// an indication, and a send path that gives each frame back as a received packet.
#include <cstring>
#include <deque>
#include <vector>

#include "ndis_ce.h"
#include "toy_miniport.h"
#include "windows.h"

namespace {

// Read as little-endian bytes in memory, the tag spells T, O, Y, Y.
constexpr ULONG kTag = 0x59594F54;  // 'TOYY'
// One count sizes the frame slots, the packet pool and the buffer pool, so the three have to
// change together.
constexpr UINT kPackets = 8;
constexpr UINT kFrameBytes = 1600;
// Limit on frames waiting in the loop, not on frames being indicated: the worker empties the loop
// before it indicates. While the loop is held, frames one to four are accepted and the fifth is
// refused.
constexpr size_t kMaxQueued = 4;

// State of one adapter. It lives in raw memory that initialize fills with zeros, so no constructor
// runs for it. That is why the deque and the vector are held by pointer and created separately,
// and why release can tell from a null handle which parts were never set up.
struct Toy {
  NDIS_HANDLE handle;
  NDIS_HANDLE config;
  NDIS_SPIN_LOCK lock;
  uint32_t value;
  bool hang;
  ToyCounters counters;
  NDIS_HANDLE packetPool;
  NDIS_HANDLE bufferPool;
  uint8_t frames[kPackets][kFrameBytes];
  bool frameFree[kPackets];
  std::deque<std::vector<uint8_t>>* loop;  // frames sent, to be indicated
  // Set when send turns a frame away; the worker clears it when it reports that there is room
  // again.
  bool refused;
  bool holdLoop;  // sent frames stay in the loop, as on a wire that is slow to take them
  // Zero means that no indication is waiting. There is a single slot, so a second request made
  // before the worker's next round replaces the first.
  uint32_t indicateCode;
  std::vector<uint8_t>* indicatePayload;
  bool waitIndicate;
  bool pendQuery;
  // The caller's buffer, kept from the pended query until the worker completes it. There is room
  // for one pended query only, so this relies on NDIS sending requests one at a time.
  PVOID pendBuffer;
  PULONG pendWritten;
  // Wakes the worker. It carries no data: the fields above say what there is to do.
  NDIS_EVENT work;
  NDIS_EVENT indicated;
  bool stop;
  HANDLE worker;
  NDIS_MINIPORT_TIMER timer;
  bool timerInitialised;
};

// Set by DriverEntry and given up in halt, or in DriverEntry itself when the registration is
// refused.
NDIS_HANDLE g_wrapper;

// Takes the packet apart and frees its slot, which it finds by comparing the buffer's address with
// the start of each frame. It takes the lock itself, so callers must not hold it.
void recycle(Toy* toy, PNDIS_PACKET packet) {
  PNDIS_BUFFER buffer = nullptr;
  NdisUnchainBufferAtFront(packet, &buffer);
  NdisAcquireSpinLock(&toy->lock);
  for (UINT i = 0; i < kPackets; ++i)
    if (buffer && buffer->VirtualAddress == toy->frames[i]) toy->frameFree[i] = true;
  NdisReleaseSpinLock(&toy->lock);
  if (buffer) NdisFreeBuffer(buffer);
  NdisFreePacket(packet);
}

// Copies the frame into a free slot, wraps it in a packet and indicates it. The lock is held only
// to claim the slot and to count, not across the indication, because the protocol may call back
// into handlers that take the same lock.
void indicate_frame(Toy* toy, const std::vector<uint8_t>& frame) {
  NdisAcquireSpinLock(&toy->lock);
  int slot = -1;
  for (UINT i = 0; i < kPackets && slot < 0; ++i)
    if (toy->frameFree[i]) slot = static_cast<int>(i);
  if (slot >= 0) toy->frameFree[slot] = false;
  NdisReleaseSpinLock(&toy->lock);
  if (slot < 0) return;  // every frame is kept by the protocol: dropped
  NDIS_STATUS status;
  PNDIS_PACKET packet = nullptr;
  PNDIS_BUFFER buffer = nullptr;
  NdisAllocatePacket(&status, &packet, toy->packetPool);
  // Longer frames are cut to the slot: 1514 bytes go through whole, 2000 would arrive as 1600.
  size_t length = frame.size() < kFrameBytes ? frame.size() : kFrameBytes;
  memcpy(toy->frames[slot], frame.data(), length);
  NdisAllocateBuffer(&status, &buffer, toy->bufferPool, toy->frames[slot], static_cast<UINT>(length));
  NdisChainBufferAtFront(packet, buffer);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_SUCCESS);
  // 14 bytes is the Ethernet header: two 6-byte addresses and a 2-byte type.
  NDIS_SET_PACKET_HEADER_SIZE(packet, 14);
  NdisMIndicateReceivePacket(toy->handle, &packet, 1);
  // The packet went up marked as success. If it reads pending after the call, the protocol has
  // kept it, and its slot stays taken until return_packet is called.
  bool kept = NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_PENDING;
  NdisAcquireSpinLock(&toy->lock);
  ++toy->counters.indicated;
  if (!kept) ++toy->counters.recycled;
  NdisReleaseSpinLock(&toy->lock);
  if (!kept) recycle(toy, packet);
}

// Each round takes the waiting work under the lock, then does it without the lock. The order is
// fixed: frames, room for sends, the requested status, the awaited indication, and last the pended
// query.
DWORD WINAPI worker(LPVOID param) {
  auto* toy = static_cast<Toy*>(param);
  for (;;) {
    NdisWaitEvent(&toy->work, 0);
    // Reset before the state is read: work added later sets the event again and gets another
    // round. Resetting after the read could wipe out a wake-up whose work had not been seen.
    NdisResetEvent(&toy->work);
    NdisAcquireSpinLock(&toy->lock);
    // Checked before anything else, so frames still in the loop at a halt are dropped, not
    // indicated.
    if (toy->stop) {
      NdisReleaseSpinLock(&toy->lock);
      return 0;
    }
    std::deque<std::vector<uint8_t>> frames;
    // The swap empties the loop at once, so send can accept four more frames while these are being
    // indicated.
    if (!toy->holdLoop) frames.swap(*toy->loop);
    // Room is reported only once the loop was emptied.
    bool resources = toy->refused && !toy->holdLoop;
    if (resources) toy->refused = false;
    bool waitIndicate = toy->waitIndicate, pend = toy->pendQuery;
    uint32_t code = toy->indicateCode;
    std::vector<uint8_t> payload = *toy->indicatePayload;
    toy->waitIndicate = toy->pendQuery = false;
    toy->indicateCode = 0;
    NdisReleaseSpinLock(&toy->lock);
    for (auto& f : frames) indicate_frame(toy, f);
    if (resources) NdisMSendResourcesAvailable(toy->handle);
    if (code) {
      NdisMIndicateStatus(toy->handle, code, payload.empty() ? nullptr : payload.data(),
                          static_cast<UINT>(payload.size()));
      NdisMIndicateStatusComplete(toy->handle);
    }
    if (waitIndicate) {
      uint32_t ready = 1;
      NdisMIndicateStatus(toy->handle, NDIS_STATUS_MEDIA_CONNECT, &ready, sizeof(ready));
      NdisMIndicateStatusComplete(toy->handle);
      // Signalled only after both indications have returned, so the waiting query handler proves
      // that NDIS lets them through while a handler is blocked.
      NdisSetEvent(&toy->indicated);
    }
    if (pend) {
      // The value is read now, not when the query arrived. query has already checked that the
      // buffer holds 4 bytes.
      memcpy(toy->pendBuffer, &toy->value, 4);
      *toy->pendWritten = 4;
      NdisMQueryInformationComplete(toy->handle, NDIS_STATUS_SUCCESS);
    }
  }
}

void timer_tick(PVOID, PVOID context, PVOID, PVOID) {
  auto* toy = static_cast<Toy*>(context);
  NdisAcquireSpinLock(&toy->lock);
  ++toy->counters.timerTicks;
  NdisReleaseSpinLock(&toy->lock);
}

// Also cleans up after a failed initialize, so each part that may be absent is tested first. The
// worker has to end before the rest goes, since it uses the events, the pools, the loop and the
// lock.
void release(Toy* toy) {
  if (toy->worker) {
    NdisAcquireSpinLock(&toy->lock);
    toy->stop = true;
    NdisReleaseSpinLock(&toy->lock);
    NdisSetEvent(&toy->work);
    WaitForSingleObject(toy->worker, INFINITE);
    CloseHandle(toy->worker);
  }
  if (toy->timerInitialised) {
    BOOLEAN cancelled;
    NdisMCancelTimer(&toy->timer, &cancelled);
  }
  NdisFreeEvent(&toy->work);
  NdisFreeEvent(&toy->indicated);
  if (toy->packetPool) NdisFreePacketPool(toy->packetPool);
  if (toy->bufferPool) NdisFreeBufferPool(toy->bufferPool);
  NdisFreeSpinLock(&toy->lock);
  delete toy->loop;
  delete toy->indicatePayload;
  NdisFreeMemory(toy, sizeof(Toy), 0);
}

// Picks 802.3 from the offered media, builds the state and starts the worker. The medium is
// checked before anything is allocated, so that refusal has nothing to undo.
NDIS_STATUS initialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT count, NDIS_HANDLE handle,
                       NDIS_HANDLE config) {
  // The answer is an index into the offered list: with 802.5 first and 802.3 second, it is 1.
  UINT i = 0;
  while (i < count && media[i] != NdisMedium802_3) ++i;
  if (i == count) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  *selected = i;
  Toy* toy = nullptr;
  if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&toy), sizeof(Toy), kTag) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_FAILURE;
  memset(static_cast<void*>(toy), 0, sizeof(Toy));
  toy->handle = handle;
  toy->config = config;
  toy->value = 42;
  toy->loop = new std::deque<std::vector<uint8_t>>();
  toy->indicatePayload = new std::vector<uint8_t>();
  for (bool& f : toy->frameFree) f = true;
  NdisAllocateSpinLock(&toy->lock);
  NdisInitializeEvent(&toy->work);
  NdisInitializeEvent(&toy->indicated);
  NDIS_STATUS status;
  NdisAllocatePacketPoolEx(&status, &toy->packetPool, kPackets, 0, 16);
  if (status == NDIS_STATUS_SUCCESS) NdisAllocateBufferPool(&status, &toy->bufferPool, kPackets);
  if (status == NDIS_STATUS_SUCCESS) {
    // Started last, because the thread may run at once and uses the lock, the events, the loop and
    // the pools.
    toy->worker = CreateThread(nullptr, 0, worker, toy, 0, nullptr);
    if (!toy->worker) status = NDIS_STATUS_RESOURCES;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    release(toy);
    return NDIS_STATUS_FAILURE;
  }
  // From here on NDIS passes toy as the context of the handlers. The first zero selects the
  // default hang check interval of two seconds.
  NdisMSetAttributesEx(handle, toy, 0, 0, NdisInterfaceInternal);
  return NDIS_STATUS_SUCCESS;
}

// Terminating the wrapper ends the miniport's registration, so the next adapter to be registered
// goes through DriverEntry again.
void halt(NDIS_HANDLE context) {
  release(static_cast<Toy*>(context));
  NdisTerminateWrapper(g_wrapper, nullptr);
}

// Answering true makes NDIS call reset, which clears the flag: one hang set by a test leads to one
// reset.
BOOLEAN check_for_hang(NDIS_HANDLE context) {
  auto* toy = static_cast<Toy*>(context);
  NdisAcquireSpinLock(&toy->lock);
  ++toy->counters.hangChecks;
  bool hung = toy->hang;
  NdisReleaseSpinLock(&toy->lock);
  return hung;
}

NDIS_STATUS reset(PBOOLEAN addressingReset, NDIS_HANDLE context) {
  auto* toy = static_cast<Toy*>(context);
  NdisAcquireSpinLock(&toy->lock);
  ++toy->counters.resets;
  toy->hang = false;
  NdisReleaseSpinLock(&toy->lock);
  *addressingReset = 0;
  return NDIS_STATUS_SUCCESS;
}

// Success here means that the question was answered. The outcome of the read itself, such as a
// missing keyword, goes into the answer's status.
NDIS_STATUS read_config(Toy* toy, const ToyConfigQuery* q, ToyConfigAnswer* a) {
  NDIS_STATUS status;
  NDIS_HANDLE config = nullptr;
  NdisOpenConfiguration(&status, &config, toy->config);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Zero-filled, because NdisInitUnicodeString measures the name up to its terminator.
  char16_t keyword[33] = {};
  memcpy(keyword, q->keyword, sizeof(q->keyword));
  NDIS_STRING name;
  NdisInitUnicodeString(&name, keyword);
  PNDIS_CONFIGURATION_PARAMETER value = nullptr;
  NdisReadConfiguration(&status, &value, config, &name, static_cast<NDIS_PARAMETER_TYPE>(q->type));
  memset(a, 0, sizeof(*a));
  a->status = status;
  if (status == NDIS_STATUS_SUCCESS && q->type == NdisParameterString) {
    size_t bytes = value->ParameterData.StringData.Length;
    // Length counts bytes, not characters. Two bytes are left over so that the zeroed answer keeps
    // its terminator.
    if (bytes > sizeof(a->text) - 2) bytes = sizeof(a->text) - 2;
    memcpy(a->text, value->ParameterData.StringData.Buffer, bytes);
  } else if (status == NDIS_STATUS_SUCCESS) {
    a->integer = value->ParameterData.IntegerData;
  }
  NdisCloseConfiguration(config);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS query(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  auto* toy = static_cast<Toy*>(context);
  switch (oid) {
    case kToyValue:
    case kToyPending:
      if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      if (oid == kToyPending) {
        NdisAcquireSpinLock(&toy->lock);
        toy->pendQuery = true;
        toy->pendBuffer = buffer;
        toy->pendWritten = written;
        NdisReleaseSpinLock(&toy->lock);
        NdisSetEvent(&toy->work);
        // The worker fills the buffer and completes the request later.
        return NDIS_STATUS_PENDING;
      }
      memcpy(buffer, &toy->value, 4);
      *written = 4;
      return NDIS_STATUS_SUCCESS;
    case kToyWaitIndicate: {
      // Waits, as the driver's handlers do, for a thread that indicates to NDIS meanwhile.
      NdisResetEvent(&toy->indicated);
      // The event was reset before the flag is raised. In the other order, the reset could erase
      // the worker's signal and the wait would run into its timeout.
      NdisAcquireSpinLock(&toy->lock);
      toy->waitIndicate = true;
      NdisReleaseSpinLock(&toy->lock);
      NdisSetEvent(&toy->work);
      return NdisWaitEvent(&toy->indicated, 6000) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    }
    case kToyCounters:
      if (length < sizeof(ToyCounters)) {
        *needed = sizeof(ToyCounters);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      NdisAcquireSpinLock(&toy->lock);
      memcpy(buffer, &toy->counters, sizeof(ToyCounters));
      NdisReleaseSpinLock(&toy->lock);
      *written = sizeof(ToyCounters);
      return NDIS_STATUS_SUCCESS;
    case kToyReadConfig:
      if (length < sizeof(ToyConfigAnswer)) {
        *needed = sizeof(ToyConfigAnswer);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      {
        // Question and answer share one buffer, and read_config clears the answer before it is
        // done with the question, so it works from a copy.
        ToyConfigQuery q;
        memcpy(&q, buffer, sizeof(q));
        *written = sizeof(ToyConfigAnswer);
        return read_config(toy, &q, static_cast<ToyConfigAnswer*>(buffer));
      }
    default:
      return NDIS_STATUS_INVALID_OID;
  }
}

NDIS_STATUS set(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  auto* toy = static_cast<Toy*>(context);
  uint32_t word = 0;
  // A rebind carries no data and may come with a null buffer; the other OIDs need at least one
  // 32-bit word.
  if (oid != kToyRebind && length < 4) {
    *needed = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (length >= 4) memcpy(&word, buffer, 4);
  NdisAcquireSpinLock(&toy->lock);
  switch (oid) {
    case kToyValue:
      toy->value = word;
      break;
    case kToyHang:
      toy->hang = word != 0;
      break;
    case kToyIndicate:
      toy->indicateCode = word;
      // What follows the code is the payload: 12 bytes of input give 8 of payload, and 4 give an
      // empty one.
      toy->indicatePayload->assign(static_cast<uint8_t*>(buffer) + 4, static_cast<uint8_t*>(buffer) + length);
      NdisSetEvent(&toy->work);
      break;
    case kToyHoldLoop:
      toy->holdLoop = word != 0;
      // Frames held so far have used up their wake-ups, so letting go has to wake the worker
      // itself.
      if (!toy->holdLoop) NdisSetEvent(&toy->work);
      break;
    case kToyRebind:
      NdisMRebindProtocolsToAdapter(toy->handle);
      break;
    case kToyTimer:
      // Initialised once, then only armed or cancelled. The word is the period in milliseconds,
      // and 0 cancels.
      if (!toy->timerInitialised) NdisMInitializeTimer(&toy->timer, toy->handle, timer_tick, toy);
      toy->timerInitialised = true;
      if (word) {
        NdisMSetPeriodicTimer(&toy->timer, word);
      } else {
        BOOLEAN cancelled;
        NdisMCancelTimer(&toy->timer, &cancelled);
      }
      break;
    default:
      NdisReleaseSpinLock(&toy->lock);
      return NDIS_STATUS_INVALID_OID;
  }
  NdisReleaseSpinLock(&toy->lock);
  *read = length;
  return NDIS_STATUS_SUCCESS;
}

// Gathers the packet's chained buffers into one copy, since the packet belongs to the protocol
// again once this returns success.
NDIS_STATUS send(NDIS_HANDLE context, PNDIS_PACKET packet, UINT) {
  auto* toy = static_cast<Toy*>(context);
  std::vector<uint8_t> frame;
  PNDIS_BUFFER buffer = nullptr;
  UINT total = 0;
  NdisQueryPacket(packet, nullptr, nullptr, &buffer, &total);
  while (buffer) {
    PVOID address;
    UINT length;
    NdisQueryBuffer(buffer, &address, &length);
    frame.insert(frame.end(), static_cast<uint8_t*>(address), static_cast<uint8_t*>(address) + length);
    NdisGetNextBuffer(buffer, &buffer);
  }
  if (frame.size() != total) return NDIS_STATUS_FAILURE;
  NdisAcquireSpinLock(&toy->lock);
  if (toy->loop->size() >= kMaxQueued) {
    // Makes the worker report room once it has emptied the loop.
    toy->refused = true;
    NdisReleaseSpinLock(&toy->lock);
    return NDIS_STATUS_RESOURCES;
  }
  toy->loop->push_back(std::move(frame));
  ++toy->counters.sent;
  // The priority is stored in the pointer-sized slot itself, not behind a pointer, hence the
  // casts.
  toy->counters.lastPriority =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(NDIS_PER_PACKET_INFO_FROM_PACKET(packet, Ieee8021pPriority)));
  NdisReleaseSpinLock(&toy->lock);
  NdisSetEvent(&toy->work);
  return NDIS_STATUS_SUCCESS;
}

void return_packet(NDIS_HANDLE context, PNDIS_PACKET packet) {
  auto* toy = static_cast<Toy*>(context);
  NdisAcquireSpinLock(&toy->lock);
  ++toy->counters.returned;
  NdisReleaseSpinLock(&toy->lock);
  recycle(toy, packet);
}

// Frames are indicated as whole packets, so nothing is left to transfer.
NDIS_STATUS transfer_data(PNDIS_PACKET, PUINT, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
  return NDIS_STATUS_NOT_SUPPORTED;
}

struct Shell {
  HANDLE registration;
};

// Runs on a thread of its own, so NDL_Init can return before the adapter is up.
DWORD WINAPI register_adapter(LPVOID) {
  NDIS_STRING name = NDIS_STRING_CONST("Toyminiport"), instance = NDIS_STRING_CONST("Toyminiport1");
  NDIS_STATUS status;
  NdisRegisterAdapter(&status, &name, &instance);
  return status;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) NDIS_STATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  NdisInitializeWrapper(&g_wrapper, driver, path, nullptr);
  NDIS_MINIPORT_CHARACTERISTICS chars;
  memset(&chars, 0, sizeof(chars));
  // 5 is the default; a test puts 4 in the registry to have the registration refused.
  DWORD major = 5;
  RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"Comm\\Toyminiport", u"Major", &major);
  chars.MajorNdisVersion = static_cast<UCHAR>(major);
  chars.MinorNdisVersion = 0;
  chars.CheckForHangHandler = check_for_hang;
  chars.HaltHandler = halt;
  chars.InitializeHandler = initialize;
  chars.QueryInformationHandler = query;
  chars.ResetHandler = reset;
  chars.SendHandler = send;
  chars.SetInformationHandler = set;
  chars.TransferDataHandler = transfer_data;
  chars.ReturnPacketHandler = return_packet;
  NDIS_STATUS status = NdisMRegisterMiniport(g_wrapper, &chars, sizeof(chars));
  // halt will not run for a refused miniport, so the wrapper is ended here.
  if (status != NDIS_STATUS_SUCCESS) NdisTerminateWrapper(g_wrapper, nullptr);
  return status;
}

__attribute__((visibility("default"))) DWORD_PTR NDL_Init(LPCWSTR, LPCVOID) {
  auto* shell = new Shell();
  shell->registration = CreateThread(nullptr, 0, register_adapter, nullptr, 0, nullptr);
  if (!shell->registration) {
    delete shell;
    return 0;
  }
  return reinterpret_cast<DWORD_PTR>(shell);
}

__attribute__((visibility("default"))) BOOL NDL_Deinit(DWORD_PTR context) {
  auto* shell = reinterpret_cast<Shell*>(context);
  // The registration must have finished before the adapter is deregistered, or an unload right
  // after a load could overtake it.
  WaitForSingleObject(shell->registration, INFINITE);
  CloseHandle(shell->registration);
  NDIS_STRING instance = NDIS_STRING_CONST("Toyminiport1");
  NDIS_STATUS status;
  NdisDeregisterAdapter(&status, &instance);
  delete shell;
  return TRUE;
}

}  // extern "C"
