// The bus layer's life (open and close), its receive buffers and the frames each way.
#include <cstring>

#include "spi_context.h"
#include "wlan_result.h"

namespace {

// Keeps the single SpiContext from SpiCreate to SpiClose and moves frames through it. A receive
// buffer leaves the free queue, is filled by DMA, and returns after the receive callback, or waits
// on the deferred queue until the worker has taken it with SpiTakeDeferred and given it back with
// SpiRecycleBuffer. One further buffer sits on the reserve queue, to drain frames that must be
// dropped when the free queue stays empty. Transfers both ways hold the bus from the length to the
// last element, and deviceDisabled turns new ones away.
constexpr uint32_t kRefusedShortages = 9;  // reads refused before the reserve buffer drops frames

SpiContext g_spi;

// Compacts 16-bit elements (one byte each, in the low half) to bytes, in place.
void compact(uint8_t* data, uint32_t elements) {
  // Going upward is what makes this work in place: the read at 2i is never behind the write at i.
  // Three elements move bytes 0, 2 and 4 to 0, 1 and 2.
  for (uint32_t i = 0; i < elements; ++i) data[i] = data[2 * i];
}

void recycle(SpiContext& spi, SpiReceiveBuffer* buffer) {
  // The count follows successful appends only. A buffer that could not be queued is out of
  // service, but free_buffers still finds it in the array.
  if (QueueAppend(spi.freeQueue, buffer) == kRvSuccess) ++spi.freeCount;
}

// Works from the array, not the queues, so it also reaches buffers that are deferred or with the
// worker. After a half-finished open some pointers are null and are passed on as they are.
void free_buffers(SpiContext& spi) {
  BlockFree(spi.pool, spi.bounce, kBounceBytes, 0);
  BlockFree(spi.pool, spi.dummy, kDummyBytes, 0);
  spi.bounce = spi.dummy = nullptr;
  for (auto& b : spi.buffers) {
    BlockFree(spi.pool, b.data, kReceiveBufferBytes, 0);
    b = SpiReceiveBuffer{};
  }
}

void close_queue(LockedQueue** queue) {
  QueueFlush(*queue);
  QueueDestroy(*queue);
  *queue = nullptr;
}

bool allocate(SpiContext& spi, uint32_t bytes, uint8_t** data, uint32_t* physical) {
  void* block = nullptr;
  if (BlockAlloc(spi.pool, bytes, 0, &block) != kRvSuccess) return false;
  *data = static_cast<uint8_t*>(block);
  *physical = BlockPhysicalAddress(spi.pool, block);
  return true;
}

}  // namespace

SpiContext& Spi() { return g_spi; }

SpiContext* SpiCreate(void* owner, const SpiCallbacks* callbacks, BlockPool* pool) {
  SpiContext& spi = g_spi;
  // The callbacks are copied below, but owner and pool are kept as pointers and must outlive the
  // bus layer.
  if (spi.open || !callbacks || !pool) return nullptr;
  spi.owner = owner;
  spi.callbacks = *callbacks;
  spi.pool = pool;
  spi.busBusy = 0;
  spi.busTag = 0;
  spi.stopInterrupt = 0;
  spi.deviceDisabled = 0;
  spi.buffersBound = 0;
  spi.shortages = 0;
  spi.freeCount = 0;
  return SpiOpen(&spi) == kRvSuccess ? &spi : nullptr;
}

uint32_t SpiOpen(SpiContext* spi) {
  // Set before anything can fail, because SpiClose returns at once when the bus is not open and
  // would then clean up nothing.
  spi->open = true;
  Sleep(10);
  if (!BoardMap(spi)) {
    SpiClose(spi);
    return kRvResources;
  }
  BoardSetUpPins(spi);
  BoardSetUpController(spi);
  Sleep(10);
  if (!BoardRequestInterrupt(kDmaAIrq, &spi->dmaASysIntr, &spi->dmaAEvent) ||
      !BoardRequestInterrupt(kDmaBIrq, &spi->dmaBSysIntr, &spi->dmaBEvent)) {
    SpiClose(spi);
    return kRvResources;
  }
  BoardConfigureDma(spi);
  // The chain stops at the first failure, leaving the later pointers null for SpiClose.
  bool ok = allocate(*spi, kBounceBytes, &spi->bounce, &spi->bouncePhysical) &&
            allocate(*spi, kDummyBytes, &spi->dummy, &spi->dummyPhysical) && QueueCreate(&spi->freeQueue) == 0 &&
            QueueCreate(&spi->deferredQueue) == 0 && QueueCreate(&spi->reserveQueue) == 0;
  for (uint32_t i = 0; ok && i < kReceiveBuffers; ++i) {
    SpiReceiveBuffer& b = spi->buffers[i];
    ok = allocate(*spi, kReceiveBufferBytes, &b.data, &b.physical);
    // Buffers 0 to 22 go into service and number 23 to the reserve, which freeCount leaves out.
    if (ok && i + 1 < kReceiveBuffers) {
      ok = QueueAppend(spi->freeQueue, &b) == kRvSuccess;
      if (ok) ++spi->freeCount;
    } else if (ok) {
      ok = QueueAppend(spi->reserveQueue, &b) == kRvSuccess;
    }
  }
  if (!ok) {
    SpiClose(spi);
    return kRvResources;
  }
  return kRvSuccess;
}

// Must not be called from the interrupt callback when that runs on the interrupt thread: the
// thread would wait for its own end.
void SpiClose(SpiContext* spi) {
  if (!spi || !spi->open) return;
  spi->deviceDisabled = 1;
  // The interrupt thread goes first, so that nothing it starts meets freed buffers. It waits
  // without a time-out: it is told to stop and woken.
  spi->stopInterrupt = 1;
  if (spi->moduleEvent) SetEvent(spi->moduleEvent);
  if (spi->interruptThread) {
    WaitForSingleObject(spi->interruptThread, INFINITE);
    CloseHandle(spi->interruptThread);
    spi->interruptThread = 0;
  }
  // The module's event is closed only after the thread that waits on it has ended.
  BoardReleaseInterrupt(&spi->moduleSysIntr, &spi->moduleEvent);
  BoardReleaseInterrupt(&spi->dmaASysIntr, &spi->dmaAEvent);
  BoardReleaseInterrupt(&spi->dmaBSysIntr, &spi->dmaBEvent);
  close_queue(&spi->freeQueue);
  close_queue(&spi->deferredQueue);
  close_queue(&spi->reserveQueue);
  free_buffers(*spi);
  spi->freeCount = 0;
  spi->busBusy = 0;
  // Pins and power lines are registers in the window, so the unmapping comes last.
  if (BoardMapped(spi)) {
    BoardRestorePins(spi);
    ChipPowerOff();
    BoardUnmap(spi);
  }
  spi->open = false;
}

uint32_t SpiReceiveFrame() {
  SpiContext& spi = g_spi;
  if (spi.deviceDisabled) return kRvFailure;
  auto* buffer = static_cast<SpiReceiveBuffer*>(QueueRemoveHead(spi.freeQueue));
  bool drop = false;
  if (buffer) {
    --spi.freeCount;
    spi.shortages = 0;
  } else {
    // The worker drains the deferred queue; after nine refusals frames go through the reserve.
    if (spi.callbacks.wakeWorker) spi.callbacks.wakeWorker(spi.owner);
    // Refusals one to nine ask the caller to try again; the tenth in a row goes on to the reserve,
    // and so do later ones until a free buffer resets the count.
    if (++spi.shortages <= kRefusedShortages) return kRvResources;
    buffer = static_cast<SpiReceiveBuffer*>(QueueRemoveHead(spi.reserveQueue));
    if (!buffer) return kRvResources;
    drop = true;
  }
  auto giveBack = [&] {
    // The reserve buffer must return to its own queue; in the free queue it would be used for
    // ordinary frames and leave nothing to drain with.
    if (drop) QueueAppend(spi.reserveQueue, buffer);
    else recycle(spi, buffer);
  };
  if (SpiAcquireBus(1) != kRvSuccess) {
    giveBack();
    return kRvFailure;
  }
  uint16_t elements = ChipReadLengthHeld();
  // One byte per 16-bit element: a 4096-byte buffer holds 2048 of them.
  if (elements == 0 || elements > kMaxReceiveElements) {
    SpiReleaseBus();
    giveBack();
    WlanDebug("SpiReceiveFrame: length %u out of range, frame dropped\r\n", elements);
    return kRvFailure;
  }
  DWORD rc = BoardDmaReceive(&spi, buffer->physical, elements);
  SpiReleaseBus();
  // The frame was read just to get it out of the module, so the result is success whatever the DMA
  // wait returned.
  if (drop) {
    giveBack();
    return kRvSuccess;
  }
  if (rc != WAIT_OBJECT_0) {
    giveBack();
    return kRvFailure;
  }
  // The type is tested before compaction, and byte 0 is the same either way. Deferred frames are
  // queued uncompacted, with their length in elements.
  if (buffer->data[0] == kDataFrameType && spi.buffersBound) {
    if (spi.callbacks.dataWanted && spi.callbacks.dataWanted(spi.owner)) {
      buffer->length = elements;
      if (QueueAppend(spi.deferredQueue, buffer) == kRvSuccess) {
        if (spi.callbacks.wakeWorker) spi.callbacks.wakeWorker(spi.owner);
        return kRvSuccess;
      }
    }
    // A data frame that is not wanted, or could not be queued, is dropped and still counts as
    // handled.
    giveBack();
    return kRvSuccess;
  }
  compact(buffer->data, elements);
  // The owner may use the bytes only during the call, since the buffer goes back into service
  // right after it.
  if (spi.callbacks.receive) spi.callbacks.receive(spi.owner, buffer->data, elements);
  giveBack();
  return kRvSuccess;
}

uint32_t SpiSendFrame(uint32_t length, void* buffer, uint32_t mode) {
  SpiContext& spi = g_spi;
  auto release = [&] {
    // The size must match the block: in DMA mode each byte fills a 16-bit element, so 100 elements
    // free 200 bytes. A burst buffer stays the caller's.
    if (mode != kSpiSendBurst) BlockFree(spi.pool, buffer, mode == kSpiSendDma ? 2 * length : length, 0);
  };
  // The length register takes 16 bits, hence the upper limit.
  if (spi.deviceDisabled || length > 0xFFFF || mode > kSpiSendBurst) {
    release();
    return kRvFailure;
  }
  static constexpr uint32_t kTags[] = {2, 4, 3};
  if (SpiAcquireBus(kTags[mode]) != kRvSuccess) {
    release();
    return kRvFailure;
  }
  ChipWriteLengthHeld(static_cast<uint16_t>(length));
  auto* bytes = static_cast<const uint8_t*>(buffer);
  switch (mode) {
    case kSpiSendPio:
      for (uint32_t i = 0; i < length; ++i) SpiExchangeByte(bytes[i]);
      break;
    case kSpiSendDma:
      // A transfer that times out still completes the send: the frame is lost, as on the wire.
      BoardDmaTransmit(&spi, BlockPhysicalAddress(spi.pool, buffer), length);
      break;
    case kSpiSendBurst:
      for (uint32_t done = 0; done < length;) {
        // A 5000-byte burst goes out as 2048, 2048 and 904 bytes. BoardDmaReceive also writes to
        // the bounce buffer, and the bus hold keeps the two apart.
        uint32_t piece = length - done < kBounceBytes ? length - done : kBounceBytes;
        memcpy(spi.bounce, bytes + done, piece);
        for (uint32_t i = 0; i < piece; ++i) SpiExchangeByte(spi.bounce[i]);
        done += piece;
      }
      break;
  }
  SpiReleaseBus();
  if (mode != kSpiSendBurst) {
    // Called with the bus already released and the buffer not yet freed. A refused send frees the
    // buffer without this call.
    if (spi.callbacks.sendComplete) spi.callbacks.sendComplete(spi.owner);
    release();
  }
  return kRvSuccess;
}

void SpiSetBuffersBound(bool bound) { g_spi.buffersBound = bound ? 1 : 0; }

SpiReceiveBuffer* SpiTakeDeferred() {
  // The queue is null before the bus is opened and after it is closed.
  if (!g_spi.deferredQueue) return nullptr;
  return static_cast<SpiReceiveBuffer*>(QueueRemoveHead(g_spi.deferredQueue));
}

bool SpiDeferredWaiting() { return g_spi.deferredQueue && !QueueIsEmpty(g_spi.deferredQueue); }

void SpiRecycleBuffer(SpiReceiveBuffer* buffer) {
  // A buffer given back after SpiClose is ignored, as its queue and memory are gone.
  if (buffer && g_spi.freeQueue) recycle(g_spi, buffer);
}

uint32_t SpiFreeBuffers() { return g_spi.freeCount.load(); }
