#include "board.h"

#include <algorithm>
#include <cstring>

namespace cehost::wlansim {

namespace {

constexpr uint32_t kSimMagic = 0x574C414E;  // "WLAN"
constexpr uint32_t kSimVersion = 2;

uint32_t join(uint16_t low, uint16_t high) { return static_cast<uint32_t>(high) << 16 | low; }

uint32_t source(const DmaChannel& c) { return join(c.regs[kDmaSourceLow], c.regs[kDmaSourceHigh]); }
uint32_t destination(const DmaChannel& c) { return join(c.regs[kDmaDestLow], c.regs[kDmaDestHigh]); }
bool transmitter(const DmaChannel& c) { return destination(c) == kSpiTxRegister; }
bool receiver(const DmaChannel& c) { return source(c) == kSpiRxRegister; }
uint32_t memory_side(const DmaChannel& c) { return transmitter(c) ? source(c) : destination(c); }

bool spi_enabled(const BoardState& b) {
  return (b.spi[kSpiStatus1 / 2] & kSpiEnable) && (b.spi[kSpiStatus2 / 2] & kSpiEnable);
}

uint8_t* resolve(const MemoryMap& memory, uint32_t physical, uint32_t* available) {
  *available = 0;
  return memory.resolve ? memory.resolve(memory.context, physical, available) : nullptr;
}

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
  DmaChannel& tx = sim->board.dma[channel];
  DmaChannel& other = sim->board.dma[1 - channel];
  DmaChannel* rx = other.running && !other.stalled && receiver(other) ? &other : nullptr;
  uint32_t txAvailable = 0, rxAvailable = 0;
  const uint8_t* txBase = resolve(memory, memory_side(tx), &txAvailable);
  uint8_t* rxBase = rx ? resolve(memory, memory_side(*rx), &rxAvailable) : nullptr;
  bool txNoted = false, rxNoted = false;
  Effects moduleFx;
  while (tx.position < tx.elements) {
    uint32_t piece = tx.elements - tx.position;
    const uint8_t* txBytes = nullptr;  // zeros past the buffer
    if (tx.position < txAvailable / 2) {
      piece = std::min(piece, txAvailable / 2 - tx.position);
      txBytes = txBase + 2 * tx.position;
    } else {
      overrun(sim, env, channel, memory_side(tx) + 2 * tx.position, &txNoted);
    }
    uint8_t* rxBytes = nullptr;  // dropped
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
  board_take_module_effects(sim, env, moduleFx, fx);
  complete(sim, env, channel, fx);
}

void start(Sim* sim, const Env& env, int channel, const MemoryMap& memory, BoardEffects* fx) {
  DmaChannel& c = sim->board.dma[channel];
  uint16_t perFrame = c.regs[kDmaElementsPerFrame] ? c.regs[kDmaElementsPerFrame] : 1;
  c.elements = static_cast<uint32_t>(perFrame) * c.regs[kDmaFrames];
  c.position = 0;
  c.stalled = false;
  c.running = false;
  uint32_t available = 0;
  if ((!transmitter(c) && !receiver(c)) || !resolve(memory, memory_side(c), &available)) {
    sim->board.dmaFaults++;
    journal_add(&sim->journal, env, Event::DmaFault, 0, static_cast<uint16_t>(channel), memory_side(c));
    return;
  }
  c.running = true;
  if (env.now < sim->board.stuckUntil || module_fault_hits(&sim->module, Fault::DmaStall)) {
    c.stalled = true;
    journal_add(&sim->journal, env, Event::DmaStalled, 0, static_cast<uint16_t>(channel), c.elements);
    return;
  }
  journal_add(&sim->journal, env, Event::Dma, 0, static_cast<uint16_t>(channel), c.elements, memory_side(c));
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

uint16_t spi_read(Sim* sim, const Env& env, uint32_t offset) {
  BoardState& b = sim->board;
  uint16_t stored = b.spi[offset / 2];
  bool ready = spi_enabled(b) && env.now >= b.stuckUntil;  // a stuck module holds the port
  switch (offset) {
    case kSpiRx: b.spiRxReady = false; return b.spiRx;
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
    Effects moduleFx;
    b.spiRx = module_exchange(&sim->module, &sim->journal, env, static_cast<uint8_t>(value), &moduleFx);
    b.spiRxReady = true;
    b.spiBytes++;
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
  c.regs[index] = value;
  if (index != kDmaControl) return;
  if (!(before & kDmaStart) && (value & kDmaStart)) start(sim, env, channel, memory, fx);
  if ((before & kDmaStart) && !(value & kDmaStart)) c.running = c.stalled = false;
}

uint32_t pinmux_read(const Sim* sim, uint32_t offset) { return sim->board.pinMux[offset / 4]; }

void pinmux_write(Sim* sim, const Env& env, uint32_t offset, uint32_t value) {
  sim->board.pinMux[offset / 4] = value;
  journal_add(&sim->journal, env, Event::Pin, 0, 0, offset, value);
}

void board_lines(Sim* sim, const Env& env, bool enable, bool resetReleased, BoardEffects* fx) {
  Effects moduleFx;
  module_set_lines(&sim->module, &sim->journal, env, enable, resetReleased, &moduleFx);
  board_take_module_effects(sim, env, moduleFx, fx);
}

void board_take_module_effects(Sim* sim, const Env& env, const Effects& module, BoardEffects* fx) {
  if (module.irq) raise(sim, env, kIrqModule, fx);
  if (module.repeatChange) {
    fx->repeatChange = true;
    fx->repeatMs = module.repeatMs;
  }
}

}  // namespace cehost::wlansim
