// The frame data path: Ethernet frames from NDIS into module data messages (RFC 1042 SNAP),
// and module data messages back into Ethernet frames indicated in batches.
#include <cstring>

#include "spi_context.h"
#include "wlan_adapter.h"

namespace {

constexpr uint32_t kMacHeaderBytes = 14;
constexpr uint32_t kDataHeaderBytes = 4;
constexpr uint32_t kSnapBytes = 8;
constexpr uint32_t kMaxFrameBytes = 1514;
constexpr uint16_t kMaxLength8023 = 1500;
constexpr uint16_t kTypeEapol = 0x888E;
constexpr uint16_t kTypeIpx = 0x8137;
constexpr uint16_t kTypeAarp = 0x80F3;
constexpr uint8_t kEapolKey = 3;
constexpr uint16_t kKeyInfoError = 0x0400;
constexpr uint32_t kReceiveHeaderBytes = 36;  // module header, addresses, length and SNAP
constexpr uint32_t kReceiveAddressAt = 14;
constexpr uint32_t kMaxReceivePayload = 1530;
constexpr uint8_t kSnapHeader[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

uint32_t packet_index(PNDIS_PACKET packet) {
  uint32_t index = 0;
  memcpy(&index, packet->MiniportReserved, sizeof(index));
  return index;
}

}  // namespace

NDIS_STATUS MiniportSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT) {
  auto* a = static_cast<WlanAdapter*>(context);
  HalContext* hal = a->hal;
  if (!hal || hal->state != kHalRunning) return NDIS_STATUS_NO_CABLE;
  if (!a->associated || a->powered != kDeviceD0) return NDIS_STATUS_FAILURE;
  // A full queue refuses at once; NDIS hears when there is room again.
  if (hal->queuedData >= kMaxQueuedFrames) {
    a->sendRefused = 1;
    // The interface thread may have drained the queue in the meantime.
    if (hal->queuedData <= kResumeQueuedFrames) SendResourcesCallback(a);
    return NDIS_STATUS_RESOURCES;
  }
  if (hal->chipPowerState != a->chipPowerState) {
    a->sendRefused = 1;
    Sleep(50);
    return NDIS_STATUS_FAILURE;
  }
  UINT total = 0;
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_PENDING);
  uint32_t priority =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(NDIS_PER_PACKET_INFO_FROM_PACKET(packet, Ieee8021pPriority)));
  uint32_t rc = HalQueueDataFrame(hal, packet, priority, total);
  if (rc == kRvResources) {
    a->sendRefused = 1;
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

void SendResourcesCallback(WlanAdapter* a) {
  HalContext* hal = a->hal;
  if (hal && hal->queuedData <= kResumeQueuedFrames && a->sendRefused.exchange(0))
    NdisMSendResourcesAvailable(a->miniportHandle);
}

uint32_t HalQueueDataFrame(HalContext* hal, PNDIS_PACKET packet, uint32_t priority, uint32_t length) {
  if (!hal || hal->dead) return kRvFailure;
  HalQueueEntry* entry = nullptr;
  uint32_t rc = BuildTransmitFrame(hal->owner, packet, priority, length, &entry);
  if (rc != kRvSuccess) return rc;
  return HalEnqueueData(hal, entry, priority);
}

uint32_t BuildTransmitFrame(WlanAdapter* a, PNDIS_PACKET packet, uint32_t priority, uint32_t length,
                            HalQueueEntry** out) {
  *out = nullptr;
  // A frame shorter than its Ethernet header or longer than the medium allows is not sent.
  if (length < kMacHeaderBytes || length > kMaxFrameBytes) return kRvFailure;
  void* block = nullptr;
  void* entryBlock = nullptr;
  if (BlockAlloc(&a->pool, kTransmitBlockBytes, 0, &block) != kRvSuccess) return kRvResources;
  if (BlockAlloc(&a->pool, sizeof(HalQueueEntry), 0, &entryBlock) != kRvSuccess) {
    BlockFree(&a->pool, block, kTransmitBlockBytes, 0);
    return kRvFailure;
  }
  auto* m = static_cast<uint8_t*>(block);
  auto drop = [&](uint32_t rc) {
    BlockFree(&a->pool, block, kTransmitBlockBytes, 0);
    BlockFree(&a->pool, entryBlock, sizeof(HalQueueEntry), 0);
    return rc;
  };
  // Gather the frame after the 4-byte header, leaving room for SNAP after the MAC header.
  uint8_t* frame = m + kDataHeaderBytes;
  uint32_t copied = 0;
  for (PNDIS_BUFFER b = packet->Private.Head; b && copied < length; b = b->Next) {
    uint32_t n = b->Length < length - copied ? b->Length : length - copied;
    memcpy(frame + copied, b->VirtualAddress, n);
    copied += n;
  }
  if (copied < kMacHeaderBytes) return drop(kRvFailure);
  uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  uint32_t payload = copied - kMacHeaderBytes;
  uint32_t after = payload;
  if (type > kMaxLength8023) {
    memmove(frame + kMacHeaderBytes + kSnapBytes, frame + kMacHeaderBytes, payload);
    memcpy(frame + kMacHeaderBytes, kSnapHeader, sizeof(kSnapHeader));
    frame[kMacHeaderBytes + 6] = static_cast<uint8_t>(type >> 8);
    frame[kMacHeaderBytes + 7] = static_cast<uint8_t>(type);
    after += kSnapBytes;
  }
  const uint8_t* body = frame + kMacHeaderBytes + (type > kMaxLength8023 ? kSnapBytes : 0);
  bool micReport = false;
  if (type != kTypeEapol) {
    if (WpaInUse(a) && !a->portAuthorized) return drop(kRvFailure);
    if (a->countermeasures || a->micReportSent) return drop(kRvFailure);
  } else if (payload >= 7 && body[1] == kEapolKey && (body[4] == 2 || body[4] == 254) &&
             (static_cast<uint16_t>(body[5] << 8 | body[6]) & kKeyInfoError) && a->countermeasures) {
    micReport = true;  // counted as sent when it leaves for the module
    a->micFailureTime = 0;
  }
  m[0] = kMsgData;
  m[1] = static_cast<uint8_t>(priority & 7);
  m[2] = static_cast<uint8_t>(after);
  m[3] = static_cast<uint8_t>(after >> 8);
  uint32_t bytes = kDataHeaderBytes + kMacHeaderBytes + after;
  // Each byte goes in the low half of a 16-bit element, from the end so nothing is overwritten.
  for (uint32_t i = bytes; i-- > 0;) {
    m[2 * i] = m[i];
    m[2 * i + 1] = 0;
  }
  auto* entry = static_cast<HalQueueEntry*>(entryBlock);
  entry->message = m;
  entry->length = bytes;
  entry->dataFrame = 1;
  entry->micReport = micReport ? 1 : 0;
  *out = entry;
  return kRvSuccess;
}

uint32_t BindReceivePackets(WlanAdapter* a) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisAllocateBufferPool(&status, &a->bufferPool, kReceivePackets);
  if (status != NDIS_STATUS_SUCCESS) return kRvFailure;
  NdisAllocatePacketPoolEx(&status, &a->packetPool, kReceivePackets, 0, 16);
  if (status != NDIS_STATUS_SUCCESS) return kRvFailure;
  SpiContext& spi = Spi();
  for (uint32_t i = 0; i < kReceivePackets; ++i) {
    NdisAllocatePacket(&status, &a->packets[i], a->packetPool);
    if (status != NDIS_STATUS_SUCCESS) return kRvFailure;
    memcpy(a->packets[i]->MiniportReserved, &i, sizeof(i));
    NdisAllocateBuffer(&status, &a->buffers[i], a->bufferPool, spi.buffers[i].data, kReceiveNdisBytes);
    if (status != NDIS_STATUS_SUCCESS) return kRvFailure;
  }
  a->receiveBound = 1;
  SpiSetBuffersBound(true);
  return kRvSuccess;
}

void UnbindReceivePackets(WlanAdapter* a) {
  a->receiveBound = 0;
  for (uint32_t i = 0; i < kReceivePackets; ++i) {
    if (a->packets[i]) {
      PNDIS_BUFFER b = nullptr;
      do NdisUnchainBufferAtFront(a->packets[i], &b);
      while (b);
      NdisFreePacket(a->packets[i]);
    }
    if (a->buffers[i]) NdisFreeBuffer(a->buffers[i]);
    a->packets[i] = nullptr;
    a->buffers[i] = nullptr;
  }
  if (a->packetPool) NdisFreePacketPool(a->packetPool);
  if (a->bufferPool) NdisFreeBufferPool(a->bufferPool);
  a->packetPool = a->bufferPool = nullptr;
}

uint32_t AcceptMulticast(const WlanAdapter* a, const uint8_t d[6]) {
  if (!(d[0] & 1)) return 1;
  static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (memcmp(d, kBroadcast, 6) == 0) return 1;
  auto* lock = const_cast<CRITICAL_SECTION*>(&a->multicastLock);
  EnterCriticalSection(lock);
  uint32_t accept = 0;
  for (uint32_t i = 0; i < a->multicastCount && i < kMaxMulticast && !accept; ++i)
    accept = memcmp(d, a->multicast[i], 6) == 0;
  LeaveCriticalSection(lock);
  return accept;
}

PNDIS_PACKET ConvertReceivedFrame(WlanAdapter* a, uint32_t index, uint8_t* m, uint32_t length) {
  // A message without the whole header has no frame in it.
  if (length < kReceiveHeaderBytes || m[0] != kMsgDataIn || index >= kReceivePackets) return nullptr;
  uint32_t payload = length - 28;
  if (payload > kMaxReceivePayload) payload = kMaxReceivePayload;
  bool snap = memcmp(m + 28, kSnapHeader, 3) == 0;
  uint16_t type = static_cast<uint16_t>(m[34] << 8 | m[35]);
  uint32_t offset, bytes;
  if (!snap || type == kTypeIpx || type == kTypeAarp) {
    // Kept as an 802.3 frame with its LLC header, within the packet's buffer.
    offset = kReceiveAddressAt;
    bytes = payload + kMacHeaderBytes;
    if (bytes > kReceiveNdisBytes) bytes = kReceiveNdisBytes;
  } else {
    memmove(m + 22, m + kReceiveAddressAt, 12);
    offset = 22;
    bytes = payload + 6;
  }
  if (!(m[offset] & 1)) ++a->directedReceived;
  PNDIS_PACKET packet = a->packets[index];
  PNDIS_BUFFER buffer = a->buffers[index];
  buffer->VirtualAddress = m + offset;
  NdisAdjustBufferLength(buffer, bytes);
  buffer->Next = nullptr;
  NdisChainBufferAtFront(packet, buffer);
  NDIS_SET_PACKET_HEADER_SIZE(packet, kMacHeaderBytes);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_SUCCESS);
  return packet;
}

void RecycleReceivePacket(WlanAdapter* a, PNDIS_PACKET packet) {
  uint32_t index = packet_index(packet);
  PNDIS_BUFFER b = nullptr;
  NdisUnchainBufferAtFront(packet, &b);
  if (index < kReceivePackets) SpiRecycleBuffer(&Spi().buffers[index]);
  (void)a;
}

void MiniportReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet) {
  RecycleReceivePacket(static_cast<WlanAdapter*>(context), packet);
}

NDIS_STATUS MiniportTransferData(PNDIS_PACKET, PUINT, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
  return NDIS_STATUS_SUCCESS;
}

namespace {

// 0 with the packet of the next deferred message, 5 when it was filtered or not a frame (its
// buffer went back), 6 when the deferred queue is empty.
uint32_t HalNextReceivedPacket(WlanAdapter* a, PNDIS_PACKET* packet) {
  SpiReceiveBuffer* buffer = SpiTakeDeferred();
  if (!buffer) return kRvFailure;
  SpiContext& spi = Spi();
  uint32_t index = static_cast<uint32_t>(buffer - spi.buffers);
  uint32_t length = buffer->length;
  for (uint32_t i = 0; i < length; ++i) buffer->data[i] = buffer->data[2 * i];
  if (index >= kReceivePackets || length < kReceiveHeaderBytes ||
      !AcceptMulticast(a, buffer->data + kReceiveAddressAt)) {
    if (length < kReceiveHeaderBytes) WlanDebug("received data message of %u bytes dropped\r\n", length);
    SpiRecycleBuffer(buffer);
    return kRvResources;
  }
  int32_t rssi;
  memcpy(&rssi, buffer->data + 4, sizeof(rssi));
  FeedRssi(a, rssi);
  *packet = ConvertReceivedFrame(a, index, buffer->data, length);
  if (!*packet) {
    SpiRecycleBuffer(buffer);
    return kRvResources;
  }
  return kRvSuccess;
}

}  // namespace

DWORD WINAPI ReceiveWorkerThread(LPVOID parameter) {
  auto* a = static_cast<WlanAdapter*>(parameter);
  while (!a->workerStop) {
    // The interface thread skips the worker event while the worker is busy: the deferred queue
    // is looked at again after this, so a frame deferred meanwhile is not left waiting.
    a->workerBusy.exchange(0);
    DWORD rc = SpiDeferredWaiting() ? WAIT_OBJECT_0 : OsWaitOne(a->workerEvent, a->powered == kDeviceD0 ? 100 : 0);
    a->workerBusy.store(1);
    if (rc == WAIT_FAILED || a->workerStop) break;
    if (rc == WAIT_TIMEOUT && !a->associated) continue;
    for (;;) {
      PNDIS_PACKET batch[kReceivePackets];
      uint32_t n = 0;
      uint32_t got;
      while (n < kReceivePackets && (got = HalNextReceivedPacket(a, &batch[n])) != kRvFailure) {
        if (got == kRvSuccess) {
          ++n;
          ++a->framesIndicated;
        }
      }
      if (n == 0) break;
      if (a->powered == kDeviceD0) {
        NdisMIndicateReceivePacket(a->miniportHandle, batch, n);
        for (uint32_t i = 0; i < n; ++i)
          if (NDIS_GET_PACKET_STATUS(batch[i]) != NDIS_STATUS_PENDING) RecycleReceivePacket(a, batch[i]);
      } else {
        for (uint32_t i = 0; i < n; ++i) RecycleReceivePacket(a, batch[i]);
      }
    }
  }
  return 0;
}
