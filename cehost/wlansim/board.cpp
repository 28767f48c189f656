/*
 * Keeps the board's register blocks in the shared record and turns register writes into traffic
 * with the module. A byte written to the SPI transmit register, or the start bit rising on DMA
 * channel A, has the set-up words checked and then exchanges bytes with the module at once, inside
 * the register write. Channel B moves nothing by itself: it takes what comes back while A clocks,
 * so it has to be started before A. Interrupts collect in BoardEffects for the caller to deliver.
 */
#include "board.h"

#include <algorithm>
#include <cstring>

namespace cehost::wlansim {

namespace {

constexpr uint32_t kSimMagic = 0x574C414E;  // "WLAN"
constexpr uint32_t kSimVersion = 3;

// The high half is widened before the shift, as a promoted 16-bit value of 0x8000 or more would
// not fit a signed int. High 0xFFFB and low 0x1006 give 0xFFFB1006, the SPI transmit register.
uint32_t join(uint16_t low, uint16_t high) { return static_cast<uint32_t>(high) << 16 | low; }

uint32_t source(const DmaChannel& c) { return join(c.regs[kDmaSourceLow], c.regs[kDmaSourceHigh]); }
uint32_t destination(const DmaChannel& c) { return join(c.regs[kDmaDestLow], c.regs[kDmaDestHigh]); }
// The direction follows from the addresses in the registers, not from the channel's index.
bool transmitter(const DmaChannel& c) { return destination(c) == kSpiTxRegister; }
bool receiver(const DmaChannel& c) { return source(c) == kSpiRxRegister; }
uint32_t memory_side(const DmaChannel& c) { return transmitter(c) ? source(c) : destination(c); }

bool spi_enabled(const BoardState& b) {
  return (b.spi[kSpiStatus1 / 2] & kSpiEnable) && (b.spi[kSpiStatus2 / 2] & kSpiEnable);
}

// Bits named in neither mask are free: SPI word +8 passes as 0x00C1 and as 0x00C3, since bit 1 is
// in neither.
bool word_set_up(uint32_t value, const SetupWord& w) { return (value & w.set) == w.set && !(value & w.clear); }

// Set-up problems count as the module's protocol errors; those of a DMA channel also raise the
// board's dmaFaults.
void setup_problem(Sim* sim, const Env& env, Problem what, uint32_t a, uint32_t b) {
  sim->module.protocolErrors++;
  journal_add(&sim->journal, env, Event::Protocol, 0, static_cast<uint16_t>(what), a, b);
}

// Whether the SPI controller and the pins carry bytes to the module; journals the first word
// that is not as set up.
bool link_set_up(Sim* sim, const Env& env) {
  const BoardState& b = sim->board;
  for (const SetupWord& w : kSpiSetup)
    if (!word_set_up(b.spi[w.at / 2], w)) {
      setup_problem(sim, env, Problem::SpiSetup, w.at, b.spi[w.at / 2]);
      return false;
    }
  for (const SetupWord& w : kPinSetup)
    if (!word_set_up(b.pinMux[w.at / 4], w)) {
      setup_problem(sim, env, Problem::PinSetup, w.at, b.pinMux[w.at / 4]);
      return false;
    }
  // gpio[i] belongs to kGpioSetup[i], so the two share one index. The journal gets bank and offset
  // in one number: bank B's +52 is reported as 0x134.
  for (uint32_t i = 0; i < kGpioSetupWords; i++) {
    const GpioSetupWord& w = kGpioSetup[i];
    if ((b.gpio[i] & w.set) != w.set || (b.gpio[i] & w.clear)) {
      setup_problem(sim, env, Problem::GpioSetup, static_cast<uint32_t>(w.bank) << 8 | w.at, b.gpio[i]);
      return false;
    }
  }
  return true;
}

// Whether a channel being started holds its set-up words, the start bits in its control word
// (with or without the set-up's other bits) and the interrupt enable of its side of the
// transfer: the channel started first ends it, the one started while the other runs does not.
bool channel_set_up(Sim* sim, const Env& env, int channel) {
  const DmaChannel& c = sim->board.dma[channel];
  const DmaChannel& other = sim->board.dma[1 - channel];
  auto wrong = [&](uint32_t index) {
    sim->board.dmaFaults++;
    setup_problem(sim, env, Problem::DmaSetup, static_cast<uint32_t>(channel) << 8 | index, c.regs[index]);
    return false;
  };
  for (const SetupWord& w : channel == 0 ? kDmaSetupA : kDmaSetupB)
    if (!word_set_up(c.regs[w.at], w)) return wrong(w.at);
  // The control word must match exactly. A passes with 0x0090 or 0x14F0, B with 0x0091 or 0x44F1.
  uint16_t control = c.regs[kDmaControl];
  if (control != kDmaStartBits[channel] && control != (kDmaControlSetup[channel] | kDmaStartBits[channel]))
    return wrong(kDmaControl);
  // The other channel's start bit decides, not its `running`, so one that is done but not yet
  // stopped still counts as started. With B started first, B needs 35 and A then needs 0.
  uint16_t interrupt = (other.regs[kDmaControl] & kDmaStart) ? 0 : kDmaInterruptActive;
  if (c.regs[kDmaInterrupt] != interrupt) return wrong(kDmaInterrupt);
  return true;
}

// A map without a resolver behaves like an address outside the common buffers: null, with 0 bytes
// available.
uint8_t* resolve(const MemoryMap& memory, uint32_t physical, uint32_t* available) {
  *available = 0;
  return memory.resolve ? memory.resolve(memory.context, physical, available) : nullptr;
}

// The flags in `fx` merge repeated raises of a line within one call, while the counters and the
// journal keep each of them.
void raise(Sim* sim, const Env& env, uint32_t line, BoardEffects* fx) {
  journal_add(&sim->journal, env, Event::Irq, 0, 0, line);
  switch (line) {
    case kIrqModule:
      fx->irq197 = true;
      sim->board.irqs197++;
      break;
    case kIrqDmaA:
      fx->irq91 = true;
      sim->board.irqs91++;
      break;
    default:
      fx->irq92 = true;
      sim->board.irqs92++;
      break;
  }
}

// The start bit stays set in the control word; software has to clear it before the channel can
// start again.
void complete(Sim* sim, const Env& env, int channel, BoardEffects* fx) {
  DmaChannel& c = sim->board.dma[channel];
  c.running = false;
  c.regs[kDmaStatus] |= kDmaBlockDone;
  sim->board.dmaBlocks[channel]++;
  if (c.regs[kDmaInterrupt]) raise(sim, env, channel == 0 ? kIrqDmaA : kIrqDmaB, fx);
}

// Journals, once per transfer, that a memory side ran past its common buffer.
void overrun(Sim* sim, const Env& env, int channel, uint32_t address, bool* noted) {
  if (*noted) return;
  *noted = true;
  sim->board.dmaFaults++;
  journal_add(&sim->journal, env, Event::DmaFault, 0, static_cast<uint16_t>(channel), address);
}

// A transmitting channel clocks its block through the SPI port at once; a receiving channel
// that is running takes the bytes that come back.
void run_transmit(Sim* sim, const Env& env, int channel, const MemoryMap& memory, BoardEffects* fx) {
  // Works in pieces that end where the block, either buffer or the receiver's block ends. With 100
  // elements to send, 80 in the transmit buffer and a receiver of 60, the pieces are 60, 20 and
  // 20: the last sends zeros, and rxOverrun grows by 40.
  DmaChannel& tx = sim->board.dma[channel];
  DmaChannel& other = sim->board.dma[1 - channel];
  // A running receiver has elements left, as an empty block completes in start() and a full one
  // below. So no piece is 0 long and the loop advances.
  DmaChannel* rx = other.running && !other.stalled && receiver(other) ? &other : nullptr;
  uint32_t txAvailable = 0, rxAvailable = 0;
  const uint8_t* txBase = resolve(memory, memory_side(tx), &txAvailable);
  uint8_t* rxBase = rx ? resolve(memory, memory_side(*rx), &rxAvailable) : nullptr;
  bool txNoted = false, rxNoted = false;
  Effects moduleFx;
  while (tx.position < tx.elements) {
    uint32_t piece = tx.elements - tx.position;
    const uint8_t* txBytes = nullptr;  // zeros past the buffer
    // Elements are 16 bits wide, so byte counts are halved and positions doubled; an odd last byte
    // of a buffer is not used.
    if (tx.position < txAvailable / 2) {
      piece = std::min(piece, txAvailable / 2 - tx.position);
      txBytes = txBase + 2 * tx.position;
    } else {
      overrun(sim, env, channel, memory_side(tx) + 2 * tx.position, &txNoted);
    }
    uint8_t* rxBytes = nullptr;  // dropped
    // Asked again for each piece, since complete() ends the receiver in mid-loop when its block is
    // full.
    bool receiving = rx && rx->running;
    if (receiving) {
      piece = std::min(piece, rx->elements - rx->position);
      if (rxBase && rx->position < rxAvailable / 2) {
        piece = std::min(piece, rxAvailable / 2 - rx->position);
        rxBytes = rxBase + 2 * rx->position;
      } else {
        overrun(sim, env, 1 - channel, memory_side(*rx) + 2 * rx->position, &rxNoted);
      }
    } else {
      sim->board.rxOverrun += piece;
    }
    module_exchange_elements(&sim->module, &sim->journal, env, txBytes, rxBytes, piece, &moduleFx);
    tx.position += piece;
    sim->board.spiBytes += piece;
    if (receiving) {
      rx->position += piece;
      if (rx->position == rx->elements) complete(sim, env, 1 - channel, fx);
    }
  }
  // Module effects gather over all pieces and are raised once, after the receiver's completion and
  // before the transmitter's.
  board_take_module_effects(sim, env, moduleFx, fx);
  complete(sim, env, channel, fx);
}

void start(Sim* sim, const Env& env, int channel, const MemoryMap& memory, BoardEffects* fx) {
  DmaChannel& c = sim->board.dma[channel];
  uint16_t perFrame = c.regs[kDmaElementsPerFrame] ? c.regs[kDmaElementsPerFrame] : 1;
  // Two 16-bit factors give at most 0xFFFE0001, which fits 32 bits.
  c.elements = static_cast<uint32_t>(perFrame) * c.regs[kDmaFrames];
  c.position = 0;
  c.stalled = false;
  // Cleared before the checks, so a refused start leaves the channel idle. Its start bit stays
  // stored, and a retry has to clear it and set it again.
  c.running = false;
  if (!channel_set_up(sim, env, channel)) return;
  if (channel == 0 && !link_set_up(sim, env)) return;  // the module would hear nothing
  uint32_t available = 0;
  if ((!transmitter(c) && !receiver(c)) || !resolve(memory, memory_side(c), &available)) {
    sim->board.dmaFaults++;
    journal_add(&sim->journal, env, Event::DmaFault, 0, static_cast<uint16_t>(channel), memory_side(c));
    return;
  }
  c.running = true;
  // A stalled channel stays `running` with no done bit and no interrupt, and run_transmit passes
  // over it as a receiver. The end of the stuck time does not resume it; software has to stop it
  // and start it anew.
  if (env.now < sim->board.stuckUntil || module_fault_hits(&sim->module, Fault::DmaStall)) {
    c.stalled = true;
    journal_add(&sim->journal, env, Event::DmaStalled, 0, static_cast<uint16_t>(channel), c.elements);
    return;
  }
  journal_add(&sim->journal, env, Event::Dma, 0, static_cast<uint16_t>(channel), c.elements, memory_side(c));
  // A receiver with elements to take just stays armed here until the transmitter runs.
  if (c.elements == 0)
    complete(sim, env, channel, fx);
  else if (transmitter(c))
    run_transmit(sim, env, channel, memory, fx);
}

}  // namespace

void sim_init(Sim* sim) {
  memset(static_cast<void*>(&sim->board), 0, sizeof(sim->board));
  module_init(&sim->module);
  journal_clear(&sim->journal);
  sim->magic = kSimMagic;
  sim->version = kSimVersion;
}

// Leaves board and journal untouched, so on used state old registers and running channels would
// survive.
void sim_init_zeroed(Sim* sim) {
  module_init_zeroed(&sim->module);
  sim->magic = kSimMagic;
  sim->version = kSimVersion;
}

// Of `env` only the time is read, against the end of a stuck bus (the register block passes a
// time of 0 while the module was never stuck, which reads the clock once per byte less).
uint16_t spi_read(Sim* sim, const Env& env, uint32_t offset) {
  BoardState& b = sim->board;
  uint16_t stored = b.spi[offset / 2];
  bool ready = spi_enabled(b) && env.now >= b.stuckUntil;  // a stuck module holds the port
  switch (offset) {
    case kSpiRx: b.spiRxReady = false; return b.spiRx;
    // The ready bit is worked out at each read and the stored one masked off: a stored 0x00C1
    // reads 0x00C3 when ready, and a stored 0x00C3 reads 0x00C1 while stuck.
    case kSpiStatus1: return static_cast<uint16_t>((stored & ~kSpiReady) | (ready ? kSpiReady : 0));
    case kSpiStatus2:
      return static_cast<uint16_t>((stored & ~kSpiReady) | (ready && b.spiRxReady ? kSpiReady : 0));
    default: return stored;
  }
}

void spi_write(Sim* sim, const Env& env, uint32_t offset, uint16_t value, BoardEffects* fx) {
  BoardState& b = sim->board;
  if (offset == kSpiTx) {
    if (!spi_enabled(b)) {
      b.spiWhileDisabled++;
      journal_add(&sim->journal, env, Event::Protocol, 0, static_cast<uint16_t>(Problem::SpiDisabled), value);
      return;
    }
    // Set before the link check, so software polling for an answer gets 0xFF instead of waiting
    // forever.
    b.spiRxReady = true;
    b.spiBytes++;
    if (!link_set_up(sim, env)) {
      b.spiRx = 0xFF;  // nobody drives the line
      return;
    }
    Effects moduleFx;
    b.spiRx = module_exchange(&sim->module, &sim->journal, env, static_cast<uint8_t>(value), &moduleFx);
    // Asked after the exchange, so the byte that hits the fault still reaches the module. Its
    // answer shows as ready only later: at 5000 ms with value 0, the port is stuck until 6000.
    if (module_fault_hits(&sim->module, Fault::StuckBus)) {
      uint32_t ms = sim->module.faults[static_cast<int>(Fault::StuckBus)].value;
      if (ms == 0) ms = kStuckDefaultMs;
      b.stuckUntil = env.now + ms;
      journal_add(&sim->journal, env, Event::BusStuck, 0, 0, ms);
    }
    board_take_module_effects(sim, env, moduleFx, fx);
    return;
  }
  if (offset == kSpiRx) return;  // read-only
  b.spi[offset / 2] = value;
  journal_add(&sim->journal, env, Event::Spi, 0, 0, offset, value);
}

uint16_t dma_read(Sim* sim, const Env&, int channel, uint32_t offset) {
  DmaChannel& c = sim->board.dma[channel];
  uint32_t index = offset / 2;
  uint16_t value = c.regs[index];
  // The value is taken before the clearing, so a finished block reads 0x20 once and then 0.
  if (index == kDmaStatus) c.regs[kDmaStatus] = 0;
  return value;
}

void dma_write(Sim* sim, const Env& env, int channel, uint32_t offset, uint16_t value, const MemoryMap& memory,
               BoardEffects* fx) {
  DmaChannel& c = sim->board.dma[channel];
  uint32_t index = offset / 2;
  if (index == kDmaStatus) {
    c.regs[kDmaStatus] = 0;
    return;
  }
  uint16_t before = c.regs[index];
  // Stored before start() runs, because the set-up check reads the control word from the
  // registers.
  c.regs[index] = value;
  if (index != kDmaControl) return;
  // Only the edges of bit 7 act: writing the control word again with the bit still set neither
  // restarts nor disturbs a block.
  if (!(before & kDmaStart) && (value & kDmaStart)) start(sim, env, channel, memory, fx);
  if ((before & kDmaStart) && !(value & kDmaStart)) c.running = c.stalled = false;
}

uint32_t pinmux_read(const Sim* sim, uint32_t offset) { return sim->board.pinMux[offset / 4]; }

void pinmux_write(Sim* sim, const Env& env, uint32_t offset, uint32_t value) {
  // Takes effect at the next link check, on a byte sent or a start of channel A.
  sim->board.pinMux[offset / 4] = value;
  journal_add(&sim->journal, env, Event::Pin, 0, 0, offset, value);
}

void gpio_word_write(Sim* sim, const Env& env, int bank, uint32_t offset, uint32_t value) {
  // Words outside kGpioSetup are dropped without a journal entry, and gpio_word_read gives 0 for
  // them.
  for (uint32_t i = 0; i < kGpioSetupWords; i++)
    if (kGpioSetup[i].bank == bank && kGpioSetup[i].at == offset) {
      sim->board.gpio[i] = value;
      journal_add(&sim->journal, env, Event::Gpio, static_cast<uint8_t>(bank), 0, offset, value);
    }
}

uint32_t gpio_word_read(const Sim* sim, int bank, uint32_t offset) {
  for (uint32_t i = 0; i < kGpioSetupWords; i++)
    if (kGpioSetup[i].bank == bank && kGpioSetup[i].at == offset) return sim->board.gpio[i];
  return 0;
}

void board_lines(Sim* sim, const Env& env, bool enable, bool resetReleased, BoardEffects* fx) {
  Effects moduleFx;
  module_set_lines(&sim->module, &sim->journal, env, enable, resetReleased, &moduleFx);
  board_take_module_effects(sim, env, moduleFx, fx);
}

void board_take_module_effects(Sim* sim, const Env& env, const Effects& module, BoardEffects* fx) {
  if (module.irq) raise(sim, env, kIrqModule, fx);
  // Copied only on a change, so an earlier one in the same `fx` is kept. The flag is separate
  // because a repeatMs of 0 is itself an order: stop.
  if (module.repeatChange) {
    fx->repeatChange = true;
    fx->repeatMs = module.repeatMs;
  }
}

}  // namespace cehost::wlansim
