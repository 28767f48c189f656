#include "journal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "module.h"

namespace cehost::wlansim {

namespace {

const char* problem_text(Problem p) {
  switch (p) {
    case Problem::CommandLowBits: return "command byte with bits 0-1 set";
    case Problem::LengthPrefix: return "length write without its zero byte";
    case Problem::BurstNotPadded: return "burst not padded to 16 bytes";
    case Problem::FrameTooLong: return "frame longer than the module takes";
    case Problem::PortWhileLoader: return "boot port byte before the stub runs";
    case Problem::ChunkTooLong: return "boot chunk longer than 256 bytes";
    case Problem::ChunkTooShort: return "boot chunk shorter than its header";
    case Problem::ChunkKind: return "boot chunk of unknown kind";
    case Problem::StrayAddress: return "boot write outside the module's memory";
    case Problem::NotOneWord: return "boot write of a register or control word that is not one aligned word";
    case Problem::ControlFull: return "more control words than the module keeps";
    case Problem::StubNotValid: return "0xA5 without a valid stub";
    case Problem::Silent: return "bytes to a module that does not answer";
    case Problem::SpiDisabled: return "byte written to the SPI controller before it is enabled";
    case Problem::NotStarted: return "message before the start was acknowledged";
    case Problem::MessageTooShort: return "message shorter than its type needs";
    case Problem::UnknownMessage: return "message of unknown type or kind";
    case Problem::DataLength: return "data frame whose length field does not match its size";
    case Problem::UnknownHostCommand: return "unknown host command";
    case Problem::UnexpectedAck: return "start acknowledged without a start answer";
    case Problem::BadHeader: return "message header not as its type and kind take it";
    case Problem::PortBusy: return "boot port byte before the flow bit turned (lost)";
    case Problem::SpiSetup: return "byte sent with an SPI controller word not as set up";
    case Problem::PinSetup: return "byte sent with a pin multiplexing word not as set up";
    case Problem::DmaSetup: return "DMA channel started with a word not as set up";
    case Problem::GpioSetup: return "byte sent with a GPIO word of the module's lines not as set up";
    case Problem::FrameWhileDozing: return "frame to a dozing module (not taken)";
  }
  return "?";
}

const char* drop_text(Drop d) {
  switch (d) {
    case Drop::InboxFull: return "the module's receive ring is full";
    case Drop::LengthCorrupted: return "its length read was corrupted";
    case Drop::NotAssociated: return "the module is not associated";
    case Drop::ModuleFailed: return "the module has failed";
  }
  return "?";
}

}  // namespace

void journal_clear(Journal* journal) {
  journal->nextSeq = 0;
  memset(static_cast<void*>(journal->ring), 0, sizeof(journal->ring));
}

void journal_add(Journal* journal, const Env& env, Event event, uint8_t reg, uint16_t code, uint32_t a, uint32_t b) {
  if (journal->nextSeq > 0) {
    JournalEntry& last = journal->ring[(journal->nextSeq - 1) % kJournalSlots];
    if (last.event == event && last.reg == reg && last.code == code && last.a == a && last.b == b &&
        last.pid == env.pid && last.repeat < UINT32_MAX) {
      last.repeat++;
      last.time = env.now;
      return;
    }
  }
  JournalEntry& e = journal->ring[journal->nextSeq % kJournalSlots];
  e.seq = ++journal->nextSeq;
  e.time = env.now;
  e.pid = env.pid;
  e.repeat = 1;
  e.event = event;
  e.reg = reg;
  e.code = code;
  e.a = a;
  e.b = b;
}

void journal_after(const Journal& journal, uint64_t after, std::vector<JournalEntry>* out) {
  out->clear();
  uint64_t newest = journal.nextSeq;
  uint64_t oldest = newest > kJournalSlots ? newest - kJournalSlots + 1 : 1;
  for (uint64_t seq = after + 1 > oldest ? after + 1 : oldest; seq <= newest; seq++)
    out->push_back(journal.ring[(seq - 1) % kJournalSlots]);
}

std::string journal_line(const JournalEntry& e) {
  char text[160];
  switch (e.event) {
    case Event::RegRead: snprintf(text, sizeof(text), "spi read %u -> 0x%02x", e.reg, e.a); break;
    case Event::RegWrite: snprintf(text, sizeof(text), "spi write %u <- 0x%02x", e.reg, e.a); break;
    case Event::LengthIn: snprintf(text, sizeof(text), "spi length to module %u", e.a); break;
    case Event::LengthOut: snprintf(text, sizeof(text), "spi length from module %u", e.a); break;
    case Event::FrameIn: snprintf(text, sizeof(text), "spi frame to module %u bytes", e.a); break;
    case Event::FrameOut: snprintf(text, sizeof(text), "spi frame from module %u bytes", e.a); break;
    case Event::FrameDropped:
      snprintf(text, sizeof(text), "frame of %u bytes dropped: %s", e.a, drop_text(static_cast<Drop>(e.code)));
      break;
    case Event::Power:
      snprintf(text, sizeof(text), "module power %s (enable %u, reset %s)", e.code ? "on" : "off", e.a,
               e.b ? "released" : "active");
      break;
    case Event::Phase: snprintf(text, sizeof(text), "module %s", phase_name(static_cast<Phase>(e.code))); break;
    case Event::StubIn:
      snprintf(text, sizeof(text), "boot stub %u bytes %s", e.a, e.code ? "refused (not a valid stub)" : "valid");
      break;
    case Event::StubStart: snprintf(text, sizeof(text), "boot stub started"); break;
    case Event::ChunkRegister: snprintf(text, sizeof(text), "boot word register %u = 0x%08x", e.reg, e.a); break;
    case Event::ChunkControl: snprintf(text, sizeof(text), "boot word 0x%08x = 0x%08x", e.a, e.b); break;
    case Event::ChunkData: snprintf(text, sizeof(text), "boot data %u bytes at 0x%08x", e.b, e.a); break;
    case Event::Burst:
      snprintf(text, sizeof(text), "boot burst %u bytes at 0x%08x (register %u)", e.b, e.a, e.reg);
      break;
    case Event::Ack: snprintf(text, sizeof(text), "boot ack 0x%02x", e.a); break;
    case Event::AckMissed: snprintf(text, sizeof(text), "boot ack 0x%02x not posted (fault)", e.a); break;
    case Event::Start:
      snprintf(text, sizeof(text), "boot start at 0x%08x, digest %02x%02x%02x%02x...", e.a, e.b & 0xFF,
               (e.b >> 8) & 0xFF, (e.b >> 16) & 0xFF, e.b >> 24);
      break;
    case Event::HostCommand: snprintf(text, sizeof(text), "host command 0x%02x", e.a); break;
    case Event::Protocol:
      snprintf(text, sizeof(text), "protocol: %s (0x%x 0x%x)", problem_text(static_cast<Problem>(e.code)), e.a, e.b);
      break;
    case Event::Fault:
      snprintf(text, sizeof(text), "fault %s armed: after %u, count %u", fault_name(static_cast<Fault>(e.code)), e.a,
               e.b);
      break;
    case Event::Irq: snprintf(text, sizeof(text), "irq %u raised", e.a); break;
    case Event::Dma:
      snprintf(text, sizeof(text), "dma %c %u elements, memory 0x%08x", e.code ? 'B' : 'A', e.a, e.b);
      break;
    case Event::DmaStalled: snprintf(text, sizeof(text), "dma %c %u elements stalled (fault)", e.code ? 'B' : 'A', e.a); break;
    case Event::DmaFault:
      snprintf(text, sizeof(text), "dma %c stopped: 0x%08x is no common buffer", e.code ? 'B' : 'A', e.a);
      break;
    case Event::Pin: snprintf(text, sizeof(text), "pin-mux +0x%x = 0x%08x", e.a, e.b); break;
    case Event::Spi: snprintf(text, sizeof(text), "spi controller +0x%x = 0x%04x", e.a, e.b); break;
    case Event::Message:
      snprintf(text, sizeof(text), "message in: type %u kind %u sub %u, %u bytes", e.a, e.b >> 8, e.b & 0xFF, e.code);
      break;
    case Event::Answer: snprintf(text, sizeof(text), "message out: type %u kind %u, %u bytes", e.a, e.b, e.code); break;
    case Event::AnswerLost: snprintf(text, sizeof(text), "message out: type %u kind %u lost (fault)", e.a, e.b); break;
    case Event::AnswerLate: snprintf(text, sizeof(text), "message out: type %u held %u ms (fault)", e.a, e.b); break;
    case Event::Mailbox: snprintf(text, sizeof(text), "mailbox 0x%02x (kind %u)", e.a, e.a & 7); break;
    case Event::ModuleEvent: snprintf(text, sizeof(text), "event %u", e.a); break;
    case Event::Air:
      if (e.b)
        snprintf(text, sizeof(text), "air: type 0x%04x answered, %u bytes", e.a, e.b);
      else
        snprintf(text, sizeof(text), "air: type 0x%04x not answered", e.a);
      break;
    case Event::BusStuck: snprintf(text, sizeof(text), "spi port busy for %u ms (fault)", e.a); break;
    case Event::Gpio:
      snprintf(text, sizeof(text), "gpio %c +0x%x = 0x%08x", e.reg ? 'B' : 'A', e.a, e.b);
      break;
  }
  char line[256];
  if (e.repeat > 1)
    snprintf(line, sizeof(line), "%" PRIu64 " %" PRIu64 " %d %s (x%u)", e.seq, e.time, e.pid, text, e.repeat);
  else
    snprintf(line, sizeof(line), "%" PRIu64 " %" PRIu64 " %d %s", e.seq, e.time, e.pid, text);
  return line;
}

}  // namespace cehost::wlansim
