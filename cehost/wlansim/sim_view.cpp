#include "sim_view.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cehost::wlansim {

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[256];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof(text), pattern, args);
  va_end(args);
  return text;
}

}  // namespace

void sim_status(const Sim& sim, Status* out) {
  const ModuleState& m = sim.module;
  *out = Status{};
  out->powered = module_powered(m);
  out->enableLine = m.enableLine;
  out->resetReleased = m.resetReleased;
  out->enableWired = m.enableWired;
  out->resetWired = m.resetWired;
  out->phase = m.phase;
  for (uint8_t r = 0; r < kRegisters; r++) out->registers[r] = module_peek(m, r);
  out->loadAddressA = m.words[kRegLoadAddressA];
  out->loadAddressB = m.words[kRegLoadAddressB];
  out->stubSize = m.stubSize;
  out->stubValid = m.stubValid;
  memcpy(out->stubDigest, m.stubDigest, sizeof(out->stubDigest));
  out->chunks = m.chunks;
  out->bursts = m.bursts;
  out->burstBytes = m.burstBytes;
  out->acks = m.acks;
  out->acksMissed = m.acksMissed;
  out->protocolErrors = m.protocolErrors;
  out->strayBytes = m.strayBytes;
  out->digestValid = m.digestValid;
  memcpy(out->digest, m.digest, sizeof(out->digest));
  out->entry = m.entry;
  for (uint32_t i = 0; i < m.controlCount; i++) out->controlWords.push_back({m.control[i].address, m.control[i].value});
  out->framesIn = m.framesIn;
  out->framesOut = m.framesOut;
  out->framesDropped = m.framesDropped;
  out->framesToHostWaiting = m.toHost.count;
  out->framesFromHostWaiting = m.fromHost.count;
  out->hostCommands = m.hostCommands;
  out->lastHostCommand = m.lastHostCommand;
  out->powerUps = m.powerUps;
  const FirmwareState& f = m.fw;
  out->started = f.started;
  out->failed = f.failed;
  out->associated = f.associated;
  out->powerMode = f.powerMode;
  out->queueFull = f.queueFull;
  memcpy(out->mac, f.mac, 6);
  out->rssi = f.rssi;
  out->messages = f.messages;
  out->answers = f.answers;
  out->answersLost = f.answersLost;
  out->answersLate = f.answersLate;
  out->events = f.events_;
  out->lastEvent = f.lastEvent;
  out->dataToAir = f.dataToAir;
  out->dataFromAir = f.dataFromAir;
  out->dataDropped = f.dataDropped;
  out->mailboxWaiting = f.mailbox.count;
  out->eventsWaiting = f.events.count;
  out->answersHeld = f.heldCount;
  memcpy(out->initParameters, f.initParameters, sizeof(out->initParameters));
  out->initParametersSeen = f.initParametersSeen;
}

void sim_lines(const Sim& sim, std::vector<std::string>* out) {
  const ModuleState& m = sim.module;
  const BoardState& b = sim.board;
  Status s;
  sim_status(sim, &s);
  out->clear();
  out->push_back(format("power %s (enable %s%s, reset %s%s), %u power-ups", s.powered ? "on" : "off",
                        s.enableLine ? "high" : "low", s.enableWired ? "" : " not wired",
                        s.resetReleased ? "released" : "active", s.resetWired ? "" : " not wired", s.powerUps));
  out->push_back(format("phase %s, register 17 0x%02x", phase_name(s.phase), s.registers[kRegBootState]));
  for (int row = 0; row < 4; row++) {
    std::string line = format("registers %2d-%2d", row * 8, row * 8 + 7);
    for (int r = row * 8; r < row * 8 + 8; r++) line += format(" %04x", s.registers[r]);
    out->push_back(line);
  }
  out->push_back(format("interrupt causes 0x%x enabled 0x%x", m.pending, m.regs[kRegCause] >> 4));
  out->push_back(format("load addresses 27 0x%08x 29 0x%08x, next burst uses %u", s.loadAddressA, s.loadAddressB,
                        m.loadSelect ? kRegLoadAddressB : kRegLoadAddressA));
  out->push_back(s.stubSize ? format("stub %u bytes %s, sha256 %s", s.stubSize, s.stubValid ? "valid" : "not valid",
                                     hex(s.stubDigest, 32).c_str())
                            : std::string("stub none"));
  out->push_back(format("boot chunks %u, bursts %u (%u bytes), acks %u, acks missed %u, protocol errors %u, stray "
                        "bytes %u",
                        s.chunks, s.bursts, s.burstBytes, s.acks, s.acksMissed, s.protocolErrors, s.strayBytes));
  for (const ControlWord& w : s.controlWords)
    out->push_back(format("control word 0x%08x = 0x%08x", w.address, w.value));
  out->push_back(s.digestValid ? format("firmware started at 0x%08x, digest %s", s.entry, hex(s.digest, 32).c_str())
                               : std::string("firmware not started"));
  out->push_back(format("frames to module %u, from module %u, dropped %u, waiting for the host %u, kept from the "
                        "host %u",
                        s.framesIn, s.framesOut, s.framesDropped, s.framesToHostWaiting, s.framesFromHostWaiting));
  out->push_back(format("host commands %u, last 0x%02x", s.hostCommands, s.lastHostCommand));
  if (s.phase == Phase::Firmware) {
    out->push_back(format("firmware %s%s, %s, power mode %u, mac %02X:%02X:%02X:%02X:%02X:%02X, rssi %d dBm",
                          s.started ? "started" : "not started", s.failed ? ", failed" : "",
                          s.associated ? "associated" : "not associated", s.powerMode, s.mac[0], s.mac[1], s.mac[2],
                          s.mac[3], s.mac[4], s.mac[5], s.rssi));
    out->push_back(format("messages %u, answers %u (lost %u, late %u, held %u), events %u (last %u), waiting: "
                          "mailbox %u, events %u, queue-full mask 0x%02x",
                          s.messages, s.answers, s.answersLost, s.answersLate, s.answersHeld, s.events, s.lastEvent,
                          s.mailboxWaiting, s.eventsWaiting, s.queueFull));
    out->push_back(format("data to the air %u, from the air %u, dropped %u", s.dataToAir, s.dataFromAir,
                          s.dataDropped));
  }
  std::string faults = "faults";
  for (int f = 0; f < static_cast<int>(Fault::Count); f++) {
    const FaultSlot& slot = m.faults[f];
    if (!slot.count) continue;
    faults += format(" %s", fault_name(static_cast<Fault>(f)));
    if (slot.after) faults += format(" after %u", slot.after);
    faults += slot.count == kFaultAlways ? std::string(" always") : format(" x%u", slot.count);
    Fault fault = static_cast<Fault>(f);
    if (fault == Fault::CorruptLength || fault == Fault::LateConfirm || fault == Fault::ShortMessage ||
        fault == Fault::StuckBus || fault == Fault::SlowFlow || fault == Fault::SlowWake)
      faults += format(" value %u", slot.value);
    faults += ",";
  }
  if (faults.back() == ',') faults.pop_back();
  out->push_back(faults == "faults" ? std::string("faults none") : faults);
  out->push_back(format("spi %s, %u bytes, %u while disabled", (b.spi[kSpiStatus1 / 2] & kSpiEnable) &&
                                                                          (b.spi[kSpiStatus2 / 2] & kSpiEnable)
                                                                      ? "enabled"
                                                                      : "disabled",
                        b.spiBytes, b.spiWhileDisabled));
  for (int c = 0; c < 2; c++) {
    const DmaChannel& d = b.dma[c];
    out->push_back(format("dma %c %s, %u of %u elements, %u blocks done", c ? 'B' : 'A',
                          d.stalled ? "stalled" : d.running ? "running" : "idle", d.position, d.elements,
                          b.dmaBlocks[c]));
  }
  out->push_back(format("dma faults %u, bytes received without a channel %u", b.dmaFaults, b.rxOverrun));
  out->push_back(format("irq 197 raised %u, 91 raised %u, 92 raised %u", b.irqs197, b.irqs91, b.irqs92));
}

}  // namespace cehost::wlansim
