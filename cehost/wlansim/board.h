// The WLAN part of the handset's board: the SPI controller the module hangs on, the two DMA
// channels that move frames between memory and the SPI data registers, the pin multiplexing
// block (recorded only) and the module's enable and reset lines. Like the module, its state is
// one plain record that lives in the device's shared memory; every function runs under the
// caller's lock. Memory addresses of DMA transfers are resolved by the calling process.
#pragma once
#include <cstdint>

#include "journal.h"
#include "module.h"

namespace cehost::wlansim {

// Physical addresses and sizes of the blocks.
constexpr uint32_t kPinMuxBase = 0xFFFE1000, kPinMuxSize = 348;
constexpr uint32_t kSpiBase = 0xFFFB1000, kSpiSize = 62;
constexpr uint32_t kGpioABase = 0xFFFBB400, kGpioBBase = 0xFFFBEC00, kGpioSize = 244;
constexpr uint32_t kDmaABase = 0xFFFEDB00, kDmaBBase = 0xFFFEDB40, kDmaSize = 64;

// SPI controller registers (16 bits, by byte offset).
constexpr uint32_t kSpiRx = 2, kSpiTx = 6, kSpiStatus1 = 8, kSpiStatus2 = 10;
constexpr uint16_t kSpiEnable = 0x0001, kSpiReady = 0x0002;  // in +8 and +10
constexpr uint32_t kSpiRxRegister = kSpiBase + kSpiRx, kSpiTxRegister = kSpiBase + kSpiTx;

// DMA channel registers (16 bits, by index; byte offset 2 * index).
enum : uint32_t {
  kDmaControl = 1,    // bit 7 starts (set) and stops (cleared) the channel
  kDmaInterrupt = 2,  // nonzero: the channel interrupts when its block is done
  kDmaStatus = 3,     // reads 0x20 once the block is done; a read or write clears it
  kDmaSourceLow = 4,
  kDmaSourceHigh = 5,
  kDmaDestLow = 6,
  kDmaDestHigh = 7,
  kDmaElementsPerFrame = 8,
  kDmaFrames = 9,
  kDmaRegisters = 32,
};
constexpr uint16_t kDmaStart = 0x0080, kDmaBlockDone = 0x0020;
constexpr uint32_t kIrqModule = 197, kIrqDmaA = 91, kIrqDmaB = 92;

// GPIO lines of the module: bank A data-out bit 6 (enable), bank B data-out bit 0 (reset, low
// holds the module in reset).
constexpr uint32_t kModuleEnableBit = 0x40, kModuleResetBit = 0x01;

struct DmaChannel {
  uint16_t regs[kDmaRegisters];
  bool running;       // started and its block not yet done
  uint32_t position;  // elements done
  uint32_t elements;  // of the block
  bool stalled;
};

struct BoardState {
  uint16_t spi[kSpiSize / 2];
  bool spiRxReady;
  uint8_t spiRx;
  DmaChannel dma[2];  // 0: A (memory to SPI), 1: B (SPI to memory)
  uint32_t pinMux[kPinMuxSize / 4];
  uint32_t spiBytes, spiWhileDisabled, rxOverrun, dmaBlocks[2], dmaFaults;
  uint32_t irqs197, irqs91, irqs92;
  uint64_t stuckUntil;  // device ms: until then the SPI port shows no ready bits, DMA stalls
};
constexpr uint32_t kStuckDefaultMs = 1000;

// The whole simulation as it lives in shared memory.
struct Sim {
  uint32_t magic;
  uint32_t version;
  ModuleState module;
  BoardState board;
  Journal journal;
};

// Interrupt lines the board raised during a call, for the caller to deliver.
struct BoardEffects {
  bool irq197 = false, irq91 = false, irq92 = false;
  bool repeatChange = false;  // IRQ 197 repeats every repeatMs from now (0: stops)
  uint32_t repeatMs = 0;
};

// The caller's memory behind a physical address: a pointer and the bytes available from there
// within one common buffer; null when the address is no common buffer of the process.
struct MemoryMap {
  uint8_t* (*resolve)(void* context, uint32_t physical, uint32_t* available) = nullptr;
  void* context = nullptr;
};

void sim_init(Sim* sim);

uint16_t spi_read(Sim* sim, const Env& env, uint32_t offset);
void spi_write(Sim* sim, const Env& env, uint32_t offset, uint16_t value, BoardEffects* fx);

uint16_t dma_read(Sim* sim, const Env& env, int channel, uint32_t offset);
void dma_write(Sim* sim, const Env& env, int channel, uint32_t offset, uint16_t value, const MemoryMap& memory,
               BoardEffects* fx);

uint32_t pinmux_read(const Sim* sim, uint32_t offset);
void pinmux_write(Sim* sim, const Env& env, uint32_t offset, uint32_t value);

// The module follows a change of its GPIO lines (the GPIO models call this).
void board_lines(Sim* sim, const Env& env, bool enable, bool resetReleased, BoardEffects* fx);

// Turns the module's step effects into the board's interrupt lines.
void board_take_module_effects(Sim* sim, const Env& env, const Effects& module, BoardEffects* fx);

}  // namespace cehost::wlansim
