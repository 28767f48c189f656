// The WLAN simulation's journal: every SPI transaction, boot step, interrupt, DMA transfer and
// set-up write of the board, in order, in a fixed ring that lives in the simulation's shared state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cehost::wlansim {

enum class Event : uint8_t {
  RegRead,       // reg, a = value
  RegWrite,      // reg, a = value
  LengthIn,      // a = length announced to the module
  LengthOut,     // a = length offered to the host
  FrameIn,       // a = length (to the module), code = phase it went to
  FrameOut,      // a = length (to the host)
  FrameDropped,  // a = length, code = Drop
  Power,         // code = 1 on / 0 off, a = enable line, b = reset line released
  Phase,         // code = Phase
  StubIn,        // a = size, code = 0 valid or StubProblem
  StubStart,
  ChunkRegister,  // reg, a = value
  ChunkControl,   // a = address, b = value
  ChunkData,      // a = address, b = bytes
  Burst,          // reg = load-address register, a = address, b = bytes
  Ack,            // a = value posted
  AckMissed,      // a = value that was not posted
  Start,          // a = entry, b = first four digest bytes
  HostCommand,    // a = value written to the boot port while the firmware runs
  Protocol,       // code = Problem, a, b = details
  Fault,          // code = fault, a = after, b = count
  Irq,            // a = line
  Dma,            // code = channel (0 A, 1 B), a = elements, b = memory address
  DmaStalled,     // code = channel, a = elements
  DmaFault,       // code = channel, a = address that is no common buffer
  Pin,            // a = offset in the pin multiplexing block, b = value
  Spi,            // a = offset, b = value: a write to the SPI controller's set-up registers
  Message,        // a message from the host: a = type, b = kind << 8 | sub-kind, code = length
  Answer,         // a message the firmware offers the host: a = type, b = kind or sub-type, code = length
  AnswerLost,     // a = type, b = kind: an answer not posted (fault)
  AnswerLate,     // a = type, b = delay in ms (fault)
  Mailbox,        // a = value posted in register 15
  ModuleEvent,    // a = event code posted in register 18
  Air,            // a = EtherType the station sent, b = length of the air's answer (0: none)
  BusStuck,       // a = milliseconds the SPI port stays busy (fault)
  Gpio,           // reg = GPIO bank (0 A, 1 B), a = offset, b = value: a direction or edge word
                  // of the module's lines
};

// Details of Event::Protocol: the host did something the module does not expect.
enum class Problem : uint16_t {
  CommandLowBits,     // a command byte with bits 0-1 set
  LengthPrefix,       // the byte after a length command was not 0
  BurstNotPadded,     // a burst whose length is not a multiple of 16
  FrameTooLong,       // a frame longer than the module takes
  PortWhileLoader,    // a boot port byte before the stub runs
  ChunkTooLong,       // a boot chunk announcing more than 256 bytes
  ChunkTooShort,      // a boot chunk announcing less than its 6 header bytes
  ChunkKind,          // a boot chunk of an unknown kind
  StrayAddress,       // a boot write outside registers, control words and code memory
  NotOneWord,         // a boot write of registers or control words that is not one aligned word
  ControlFull,        // more control words than the module keeps
  StubNotValid,       // 0xA5 without a valid stub
  Silent,             // bytes sent to a module that does not answer (off or dead)
  SpiDisabled,        // a byte written to the SPI controller before it is enabled
  NotStarted,         // a message before the start command was acknowledged (register 13 = 0xAA)
  MessageTooShort,    // a message shorter than its type and kind need
  UnknownMessage,     // a message of a type or kind the firmware does not know
  DataLength,         // a data frame whose length field does not match its size
  UnknownHostCommand, // a host command other than 0xAA, 1 and 2
  UnexpectedAck,      // register 13 = 0xAA without a start answer to acknowledge
  BadHeader,          // a message header with a sub-kind its type and kind do not take, or a
                      // nonzero byte where the header holds zeros (a = type << 16 | kind << 8 |
                      // sub-kind, b = offset of the first wrong byte); the message is not acted on
  PortBusy,           // a boot port byte while the stub still takes the one before (lost)
  SpiSetup,           // a byte sent while an SPI controller word is not as set up (a = offset,
                      // b = value); the module does not hear it
  PinSetup,           // the same for a pin multiplexing word
  DmaSetup,           // a channel started with a word not as set up (a = channel << 8 | index,
                      // b = value); the channel does not run
  GpioSetup,          // a byte sent while a GPIO word of the module's lines is not as set up (a =
                      // bank (0 A, 1 B) << 8 | offset, b = value); the module does not hear it
  FrameWhileDozing,   // a frame to a module in power save or asleep that was not woken (a = length,
                      // b = its first byte); not taken
};

enum class Drop : uint16_t { InboxFull, LengthCorrupted, NotAssociated, ModuleFailed };

struct JournalEntry {
  uint64_t seq = 0;
  uint64_t time = 0;  // device milliseconds
  int32_t pid = 0;
  uint32_t repeat = 1;  // the same entry this many times in a row (a poll)
  Event event = Event::RegRead;
  uint8_t reg = 0;
  uint16_t code = 0;
  uint32_t a = 0, b = 0;
};

constexpr uint32_t kJournalSlots = 16384;
struct Journal {
  uint64_t nextSeq;  // 0 before the first entry; seq numbers start at 1
  JournalEntry ring[kJournalSlots];
};

// Who writes an entry, and when.
struct Env {
  uint64_t now = 0;  // device milliseconds
  int32_t pid = 0;
  uint64_t us = 0;   // device microseconds: when the module is ready again
};

void journal_clear(Journal* journal);
// Appends an entry, or counts it on the newest when it repeats that one.
void journal_add(Journal* journal, const Env& env, Event event, uint8_t reg = 0, uint16_t code = 0, uint32_t a = 0,
                 uint32_t b = 0);
// Entries with a seq above `after`, oldest first.
void journal_after(const Journal& journal, uint64_t after, std::vector<JournalEntry>* out);
// "SEQ TIME PID TEXT" without a line end.
std::string journal_line(const JournalEntry& entry);

}  // namespace cehost::wlansim
