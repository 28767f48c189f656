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

// The set-up the module's link needs, as the board's bring-up leaves it: words that must hold
// the bits `set` and not the bits `clear`. A byte the SPI controller sends while one of its words
// or a pin multiplexing word is not so does not reach the module (it answers 0xFF); a DMA
// channel started with one of its words not so does not run.
struct SetupWord {
  uint32_t at;  // byte offset (SPI, pins) or register index (DMA)
  uint32_t set, clear;
};
// The SPI controller (16 bits; the ready bit 1 of +8 and +10 is the controller's own).
constexpr SetupWord kSpiSetup[] = {{8, 0x00C1, 0xFF3C},  {10, 0x1801, 0xE7FC}, {12, 0x0002, 0xFFFD},
                                   {14, 0x0000, 0xFFFF}, {16, 0x0002, 0xFFFD}, {18, 0x0000, 0xFFFF},
                                   {20, 0x0108, 0xFEF7}, {22, 0x1002, 0xEFFD}, {36, 0x0F0D, 0x0000}};
// The pin multiplexing block (32 bits): SPI, DMA and GPIO functions on the module's pins.
constexpr SetupWord kPinSetup[] = {{12, 0x0000EAEF, 0xFFFF1510}, {24, 0x38000000, 0},  {40, 0x00038000, 0},
                                   {52, 0x00008001, 0x00030E3E}, {64, 0, 0x20000000}, {148, 0x00007000, 0},
                                   {180, 0, 0x20000000},         {188, 0xAC000000, 0}, {272, 0, 0x00200000}};
// The channels (16 bits by index): A from memory to the SPI transmit register, B from the SPI
// receive register to memory; the control word (index 1) is checked apart, with the start bits.
constexpr SetupWord kDmaSetupA[] = {{0, 0x0601, 0xF9FE}, {6, 0x1006, 0xEFF9}, {7, 0xFFFB, 0x0004}, {8, 1, 0xFFFE},
                                    {18, 0, 0xFFFF},     {20, 0x4000, 0xBFFF}, {21, 2, 0xFFFD}};
constexpr SetupWord kDmaSetupB[] = {{0, 0x000D, 0xFFF2}, {4, 0x1002, 0xEFFD}, {5, 0xFFFB, 0x0004}, {8, 1, 0xFFFE},
                                    {18, 0, 0xFFFF},     {20, 0x4000, 0xBFFF}, {21, 2, 0xFFFD}};
constexpr uint16_t kDmaControlSetup[2] = {0x1470, 0x4471};  // A, B
constexpr uint16_t kDmaStartBits[2] = {0x0090, 0x0091};     // control bits a transfer sets
constexpr uint16_t kDmaInterruptActive = 35;  // the channel whose block ends the transfer; the other 0

// GPIO lines of the module: bank A data-out bit 6 (enable), bank B data-out bit 0 (reset, low
// holds the module in reset).
constexpr uint32_t kModuleEnableBit = 0x40, kModuleResetBit = 0x01;
// The banks' direction and edge words of the module's lines (32 bits by byte offset) as the
// bring-up leaves them: bank A +52 with bit 5 and without bit 6, bank A +56 with bits 10-11 at
// 0b10, bank B +52 without bit 0. Checked with the SPI controller and the pins.
struct GpioSetupWord {
  int bank;  // 0 A, 1 B
  uint32_t at;
  uint32_t set, clear;
};
constexpr GpioSetupWord kGpioSetup[] = {{0, 52, 0x20, 0x40}, {0, 56, 0x800, 0x400}, {1, 52, 0, 0x01}};
constexpr uint32_t kGpioSetupWords = sizeof(kGpioSetup) / sizeof(kGpioSetup[0]);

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
  uint32_t gpio[kGpioSetupWords];  // the words of kGpioSetup as the banks hold them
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
// The same on state that is all zeros already: the pages it need not write stay untouched (the
// shared state is 1.7 MB, most of it unused until frames and journal entries fill it).
void sim_init_zeroed(Sim* sim);

uint16_t spi_read(Sim* sim, const Env& env, uint32_t offset);
void spi_write(Sim* sim, const Env& env, uint32_t offset, uint16_t value, BoardEffects* fx);

uint16_t dma_read(Sim* sim, const Env& env, int channel, uint32_t offset);
void dma_write(Sim* sim, const Env& env, int channel, uint32_t offset, uint16_t value, const MemoryMap& memory,
               BoardEffects* fx);

uint32_t pinmux_read(const Sim* sim, uint32_t offset);
void pinmux_write(Sim* sim, const Env& env, uint32_t offset, uint32_t value);

// A GPIO bank's word as written (bank 0 A, 1 B); only the words of kGpioSetup are kept.
void gpio_word_write(Sim* sim, const Env& env, int bank, uint32_t offset, uint32_t value);
uint32_t gpio_word_read(const Sim* sim, int bank, uint32_t offset);

// The module follows a change of its GPIO lines (the GPIO models call this).
void board_lines(Sim* sim, const Env& env, bool enable, bool resetReleased, BoardEffects* fx);

// Turns the module's step effects into the board's interrupt lines.
void board_take_module_effects(Sim* sim, const Env& env, const Effects& module, BoardEffects* fx);

}  // namespace cehost::wlansim
