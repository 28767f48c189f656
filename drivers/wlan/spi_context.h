// Inside the bus layer: the processor's register blocks, the one SpiContext record, and the
// board operations its files share.
#pragma once
#include <atomic>
#include <cstdint>

#include "spi_bus.h"
#include "wlan_os.h"
#include "wlan_result.h"

// Processor register blocks (physical address, length in bytes).
constexpr uint32_t kPinMuxPhysical = 0xFFFE1000;
constexpr uint32_t kPinMuxBytes = 348;
constexpr uint32_t kSpiPhysical = 0xFFFB1000;
constexpr uint32_t kSpiBytes = 62;
constexpr uint32_t kGpioAPhysical = 0xFFFBB400;  // module enable line
constexpr uint32_t kGpioABytes = 244;
constexpr uint32_t kGpioBPhysical = 0xFFFBEC00;  // module reset line
constexpr uint32_t kGpioBBytes = 244;
constexpr uint32_t kDmaAPhysical = 0xFFFEDB00;  // memory to the SPI transmit register
constexpr uint32_t kDmaBPhysical = 0xFFFEDB40;  // the SPI receive register to memory
constexpr uint32_t kDmaBytes = 64;

// SPI controller registers (16-bit, byte offsets).
constexpr uint32_t kSpiRx = 2;
constexpr uint32_t kSpiTx = 6;
constexpr uint32_t kSpiStatus = 8;
constexpr uint32_t kSpiStatus2 = 10;
constexpr uint16_t kSpiReadyBit = 0x2;

// GPIO registers (32-bit, byte offsets).
constexpr uint32_t kGpioDirection = 52;
constexpr uint32_t kGpioEdge = 56;
constexpr uint32_t kGpioClearData = 176;
constexpr uint32_t kGpioSetData = 240;
constexpr uint32_t kEnableBit = 0x40;  // bank A
constexpr uint32_t kResetBit = 0x1;    // bank B

// Interrupt lines and the kernel's requests for them.
constexpr DWORD kModuleIrq = 197;
constexpr DWORD kDmaAIrq = 91;
constexpr DWORD kDmaBIrq = 92;
constexpr DWORD kIoctlRequestSysIntr = 0x01010098;
constexpr DWORD kIoctlReleaseSysIntr = 0x0101009C;
constexpr int kInterruptThreadPriority = 110;

constexpr DWORD kDmaWaitMs = 5;

enum class Block { PinMux, Spi, GpioA, GpioB, DmaA, DmaB, Count };

struct SpiContext {
  void* owner;
  SpiCallbacks callbacks;
  BlockPool* pool;
  HANDLE interruptThread;
  HANDLE moduleEvent;
  HANDLE dmaAEvent;
  HANDLE dmaBEvent;
  uint8_t* bounce;
  uint32_t bouncePhysical;
  uint8_t* dummy;
  uint32_t dummyPhysical;
  SpiReceiveBuffer buffers[kReceiveBuffers];
  LockedQueue* freeQueue;
  LockedQueue* deferredQueue;
  LockedQueue* reserveQueue;
  std::atomic<uint8_t> freeCount;
  std::atomic<uint32_t> busBusy;
  std::atomic<uint32_t> busTag;
  std::atomic<uint32_t> stopInterrupt;
  std::atomic<uint32_t> deviceDisabled;
  std::atomic<uint32_t> buffersBound;
  uint32_t shortages;  // consecutive receives that found no free buffer
  DWORD moduleSysIntr;
  DWORD dmaASysIntr;
  DWORD dmaBSysIntr;
  // The mapped window and each block's address in it.
  uint8_t* window;
  uint8_t* blocks[static_cast<int>(Block::Count)];
  bool open;
};

// The one bus layer of the driver.
SpiContext& Spi();

// Board operations (spi_board.cpp).
bool BoardMap(SpiContext* spi);
void BoardUnmap(SpiContext* spi);
bool BoardMapped(const SpiContext* spi);
void BoardSetUpPins(SpiContext* spi);
void BoardRestorePins(SpiContext* spi);
void BoardSetUpController(SpiContext* spi);
void BoardConfigureDma(SpiContext* spi);
// Installs a SYSINTR for the IRQ bound to a new auto-reset event; false when it cannot.
bool BoardRequestInterrupt(DWORD irq, DWORD* sysIntr, HANDLE* event);
void BoardReleaseInterrupt(DWORD* sysIntr, HANDLE* event);
// DMA of n 16-bit elements; the wait result (0 done, WAIT_TIMEOUT).
DWORD BoardDmaReceive(SpiContext* spi, uint32_t physical, uint32_t elements);
DWORD BoardDmaTransmit(SpiContext* spi, uint32_t physical, uint32_t elements);

uint16_t BoardRead16(Block block, uint32_t offset);
void BoardWrite16(Block block, uint32_t offset, uint16_t value);
uint32_t BoardRead32(Block block, uint32_t offset);
void BoardWrite32(Block block, uint32_t offset, uint32_t value);

// Register and length I/O for a holder of the bus (spi_bus.cpp).
void ChipWriteRegisterHeld(uint32_t reg, uint8_t value);
void ChipWriteLengthHeld(uint16_t length);
uint16_t ChipReadLengthHeld();
