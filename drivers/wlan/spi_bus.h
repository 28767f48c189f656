// The bus layer: the WLAN module on an SPI port of the application processor, with one
// interrupt line, enable and reset lines on two GPIO banks and two DMA channels between
// memory and the SPI data registers. Everything above (firmware boot, message interface)
// uses only these operations. One bus layer per driver.
#pragma once
#include <cstdint>

#include "block_pool.h"

// The module's host-interface registers.
constexpr uint32_t kRegInterruptCause = 1;
constexpr uint32_t kRegLoadSelect = 2;
constexpr uint32_t kRegWriteLength = 3;
constexpr uint32_t kRegReadLength = 4;
constexpr uint32_t kRegBootPort = 5;
constexpr uint32_t kRegWake = 8;
constexpr uint32_t kRegBootEcho = 11;
constexpr uint32_t kRegStubLoaded = 12;
constexpr uint32_t kRegScratch = 13;
constexpr uint32_t kRegMailbox = 15;
constexpr uint32_t kRegBootFlow = 16;
constexpr uint32_t kRegBootState = 17;
constexpr uint32_t kRegEventCode = 18;

constexpr uint32_t kReceiveBuffers = 24;  // 23 in service and 1 reserve
constexpr uint32_t kReceiveBufferBytes = 4096;
constexpr uint32_t kMaxReceiveElements = kReceiveBufferBytes / 2;  // one byte per 16-bit element
constexpr uint32_t kBounceBytes = 2048;
constexpr uint32_t kDummyBytes = 4096;
constexpr uint8_t kDataFrameType = 12;

enum SpiSendMode : uint32_t { kSpiSendPio = 0, kSpiSendDma = 1, kSpiSendBurst = 2 };

// What the owner (the message interface) gives the bus layer to call.
struct SpiCallbacks {
  void (*sendComplete)(void* owner);
  // A received frame other than a deferred data frame, compacted to bytes.
  void (*receive)(void* owner, const uint8_t* frame, uint32_t length);
  void (*interrupt)(void* owner);
  // Whether received data frames are wanted now (associated and powered).
  bool (*dataWanted)(void* owner);
  // Wakes the worker that takes deferred frames.
  void (*wakeWorker)(void* owner);
};

// A receive buffer; its length is that of the frame in it while it waits on the deferred queue.
struct SpiReceiveBuffer {
  uint8_t* data;
  uint32_t physical;
  uint16_t length;  // 16-bit elements
};

struct SpiContext;

// The bus layer opened over `pool`, or null (already open, or SpiOpen failed).
SpiContext* SpiCreate(void* owner, const SpiCallbacks* callbacks, BlockPool* pool);
uint32_t SpiOpen(SpiContext* spi);
// Closes what exists; safe on a half-opened bus. The bus layer can be created again after.
void SpiClose(SpiContext* spi);

uint8_t SpiExchangeByte(uint8_t byte);
// 0 with the value, or 6 (bus busy, or the device disabled: the value is left as it was).
uint32_t ChipReadRegister(uint32_t reg, uint8_t* value);
// 0, or 6 (bus busy or device disabled). Writes take the bus too.
uint32_t ChipWriteRegister(uint32_t reg, uint8_t value);
// Writes the length of the frame that follows (register 3); 0 or 6.
uint32_t ChipWriteLength(uint32_t reg, uint16_t length);
// 0 or 6 (bus busy).
uint32_t SpiAcquireBus(uint32_t tag);
void SpiReleaseBus();
// Takes the bus for a change of the board under it (pins, power, the mapping of its blocks):
// a transfer under way ends first, however long it runs, so that none reads a block being
// unmapped. Given back with SpiReleaseBus.
void SpiHoldBusForBoard();

// 0 frame handled, 5 no free buffer (try again), 6 error.
uint32_t SpiReceiveFrame();
// 0 or 6. Modes 0 and 1 always take the buffer (a pool block or heap memory): it is freed
// whether or not it went out. Mode 1 sends `length` 16-bit elements, one byte each.
uint32_t SpiSendFrame(uint32_t length, void* buffer, uint32_t mode);

void ChipPowerOn();
void ChipPowerOff();
// Without a bus layer open, only powers on.
void ChipPowerCycle(SpiContext* spi);

// Starts the interrupt thread for the module's interrupt; 0 or 5.
uint32_t SpiStartInterrupt();
// Re-arms the module interrupt and calls the owner's interrupt callback once.
void SpiInterruptDone();
uint32_t SpiBusBusy();
uint32_t SpiDeviceDisabled();
// The receive buffers are bound to NDIS packets: data frames go to the deferred queue.
void SpiSetBuffersBound(bool bound);
// The next deferred frame's buffer (null when none), and giving a buffer back to service.
SpiReceiveBuffer* SpiTakeDeferred();
// Whether a deferred frame waits for the worker.
bool SpiDeferredWaiting();
void SpiRecycleBuffer(SpiReceiveBuffer* buffer);
// Buffers now in the free queue (diagnostics).
uint32_t SpiFreeBuffers();
