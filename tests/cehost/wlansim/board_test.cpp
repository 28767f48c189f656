// The board models on their own: the SPI controller as the byte exchange uses it, the DMA
// channels in their receive and transmit order, the pin multiplexing record and the module's
// lines, against a test memory that stands for one common buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "board.h"
#include "board_bringup.h"
#include "sim_view.h"

using namespace cehost::wlansim;

namespace {

// Physical address of memory[0]. A channel given kMemoryBase + 0x4000 works on memory[0x4000].
constexpr uint32_t kMemoryBase = 0x20000000;

// One simulated board with the memory its DMA channels see and running counts of the interrupts it
// raised. The write helpers pass fx to the model and then call take(), so a test can compare the
// counts right after a step. ready() does the whole bring-up; after it a test talks to the module
// byte by byte through exchange(), or moves a frame with arm(), start() and stop(). Tests of the
// bring-up itself call the single steps instead.
struct BoardHost {
  std::unique_ptr<Sim> sim{new Sim};
  Env env;
  std::vector<uint8_t> memory = std::vector<uint8_t>(64 * 1024);
  MemoryMap map;
  BoardEffects fx;
  int irq197 = 0, irq91 = 0, irq92 = 0;

  BoardHost() {
    sim_init(sim.get());
    // The map keeps a plain pointer to this object, so a BoardHost has to stay where it was
    // constructed.
    map.context = this;
    // Gives null for an address outside the memory, otherwise the host pointer and the bytes left
    // up to the end: 16 bytes before the end gives 16. The lower bound is tested first because the
    // unsigned subtraction would wrap below the base.
    map.resolve = [](void* context, uint32_t physical, uint32_t* available) -> uint8_t* {
      auto* self = static_cast<BoardHost*>(context);
      if (physical < kMemoryBase || physical - kMemoryBase >= self->memory.size()) return nullptr;
      *available = static_cast<uint32_t>(self->memory.size() - (physical - kMemoryBase));
      return self->memory.data() + (physical - kMemoryBase);
    };
  }
  // Moves the pending effects into the counts and empties fx, so that the next call does not count
  // the same interrupt again.
  void take() {
    irq197 += fx.irq197;
    irq91 += fx.irq91;
    irq92 += fx.irq92;
    fx = BoardEffects{};
  }
  uint16_t spi(uint32_t offset) { return spi_read(sim.get(), env, offset); }
  void spi(uint32_t offset, uint16_t value) {
    spi_write(sim.get(), env, offset, value, &fx);
    take();
  }
  void setup_pins() {  // the pin functions as the bring-up sets them
    auto pin = [&](uint32_t offset, uint32_t clear, uint32_t set) {
      pinmux_write(sim.get(), env, offset, (pinmux_read(sim.get(), offset) & ~clear) | set);
    };
    // Bits are cleared before others are set, so a step may replace a whole word: {12, 0xFFFFFFFF,
    // 0xEAEF} leaves 0xEAEF whatever was there.
    for (const wlansim_test::BitStep& step : wlansim_test::kBringUpPins) pin(step.offset, step.clear, step.set);
    auto gpio = [&](int bank, uint32_t offset, uint32_t clear, uint32_t set) {
      gpio_word_write(sim.get(), env, bank, offset, (gpio_word_read(sim.get(), bank, offset) & ~clear) | set);
    };
    // Bank 1 is GPIO B and bank 0 is GPIO A. Clearing bit 0 of B and bit 6 of A makes the reset
    // and enable lines outputs; the last step brings bits 10-11 of word 56 to 0b10, the one
    // pattern the board accepts.
    gpio(1, 52, 1, 0);
    gpio(0, 52, 0x40, 0);
    gpio(0, 52, 0, 0x20);
    gpio(0, 56, 0xC00, 0x800);
  }
  void setup_spi() {  // the pins, then the controller set-up, step by step
    setup_pins();
    // Bit 0 of words 8 and 10 is cleared first and set again near the end, after the other words
    // have their values. Apart from the ready bit, word 8 ends as 0xC1 and word 10 as 0x1801.
    spi(8, spi(8) & 0xFFFE);
    spi(10, spi(10) & 0xFFFE);
    spi(8, spi(8) & 0xFFBF);
    spi(10, 0);
    spi(8, 0);
    spi(10, spi(10) | 0x1800);
    spi(36, spi(36) | 0x0F0D);
    spi(14, 0);
    spi(12, 2);
    spi(18, 0);
    spi(16, 2);
    spi(20, 0x0108);
    spi(22, 0x1002);
    spi(10, spi(10) | 1);
    spi(8, spi(8) | 0xC1);
    spi(2, 0);
  }
  // Sends one byte and returns the one that came in with it. Bit 1 of word 8 says that a byte may
  // be written to offset 6, bit 1 of word 10 that one waits at offset 2. The received byte is
  // taken even when a caller ignores it, as taking it clears that bit. There is no wait loop: the
  // model finishes the byte within the write.
  uint8_t exchange(uint8_t b) {
    EXPECT_TRUE(spi(8) & 2);
    spi(6, b);
    EXPECT_TRUE((spi(8) & 2) && (spi(10) & 2));
    return static_cast<uint8_t>(spi(2));
  }
  // A register read is four bytes: the command with bit 7 clear, a filler, then the value with its
  // high byte first. Register 17 is asked for with 0x44. The high byte is dropped here, so a wider
  // value has to be read by hand.
  uint8_t read(uint8_t reg) {
    exchange(static_cast<uint8_t>(reg << 2));
    exchange(0);
    exchange(0);
    return exchange(0);
  }
  // Bit 7 marks a write and one value byte follows: register 20 takes the command 0xD0.
  void write(uint8_t reg, uint8_t value) {
    exchange(static_cast<uint8_t>(0x80 | reg << 2));
    exchange(value);
  }
  // Controller and channels set up, module powered and its firmware running.
  void ready() {
    // The lines come before the preset because the module must have power to run its firmware. A
    // failed ASSERT leaves this method but not the test that called it.
    setup_spi();
    configure_dma();
    lines(true, true);
    ASSERT_TRUE(module_preset_running(&sim->module, &sim->journal, env));
  }
  // Writes register 3 (0x80 | 3 << 2) with a filler and the length high byte first, so 1500 goes
  // out as 05 DC. The module then takes that many following bytes as the frame, so a caller must
  // supply them before it addresses a register again.
  void write_length(uint16_t length) {
    exchange(0x8C);
    exchange(0);
    exchange(static_cast<uint8_t>(length >> 8));
    exchange(static_cast<uint8_t>(length));
  }
  std::vector<uint8_t> frame_from_host() {
    std::vector<uint8_t> got(kFrameFromHostMax);
    uint32_t size = 0;
    EXPECT_TRUE(module_take_from_host(&sim->module, got.data(), kFrameFromHostMax, &size));
    got.resize(size);
    return got;
  }
  // Both arguments are line levels: reset = true means released, not held in reset.
  void lines(bool enable, bool reset) {
    board_lines(sim.get(), env, enable, reset, &fx);
    take();
  }
  // The index counts 16-bit words while the model takes byte offsets, so index 8 becomes offset
  // 16.
  uint16_t dma(int channel, uint32_t index) { return dma_read(sim.get(), env, channel, 2 * index); }
  void dma(int channel, uint32_t index, uint16_t value) {
    dma_write(sim.get(), env, channel, 2 * index, value, map, &fx);
    take();
  }
  void configure_dma() {
    // Pairs of word index and value. Channel A gets a fixed destination, 0xFFFB1006, and channel B
    // a fixed source, 0xFFFB1002: the low digits match the SPI controller's transmit offset 6 and
    // receive offset 2. The memory side is left to arm(), and the interrupt enable in word 2
    // starts at 0.
    const uint16_t a[][2] = {{0, 0x0601}, {1, 0x1470}, {8, 1}, {2, 0}, {6, 0x1006}, {7, 0xFFFB}, {21, 2}, {18, 0}, {20, 0x4000}};
    const uint16_t b[][2] = {{0, 0x000D}, {1, 0x4471}, {8, 1}, {2, 0}, {4, 0x1002}, {5, 0xFFFB}, {21, 2}, {18, 0}, {20, 0x4000}};
    for (auto& r : a) dma(0, r[0], r[1]);
    for (auto& r : b) dma(1, r[0], r[1]);
  }
  // A transfer of one channel: memory address, count, interrupt enable, start.
  void arm(int channel, uint32_t physical, uint16_t count, uint16_t interrupt) {
    // Memory is the source for channel A and the destination for channel B. The address goes in as
    // two halves, 0x20004000 as 0x4000 and 0x2000. The count is in elements of two bytes, so 1500
    // of them span 3000 bytes.
    dma(channel, channel == 0 ? kDmaSourceLow : kDmaDestLow, static_cast<uint16_t>(physical));
    dma(channel, channel == 0 ? kDmaSourceHigh : kDmaDestHigh, static_cast<uint16_t>(physical >> 16));
    dma(channel, kDmaFrames, count);
    dma(channel, kDmaInterrupt, interrupt);
  }
  // Sets bit 7 and keeps the set-up in the other bits: 0x1470 becomes 0x14F0. stop() undoes just
  // that bit.
  void start(int channel) { dma(channel, kDmaControl, static_cast<uint16_t>(dma(channel, kDmaControl) | 0x80)); }
  void stop(int channel) { dma(channel, kDmaControl, static_cast<uint16_t>(dma(channel, kDmaControl) & ~0x80)); }
  // Searches the whole journal from its beginning, so a match says that the text was logged at
  // some time, not that the last step logged it.
  bool journal_has(const std::string& text) {
    std::vector<JournalEntry> entries;
    journal_after(sim->journal, 0, &entries);
    for (const JournalEntry& e : entries)
      if (journal_line(e).find(text) != std::string::npos) return true;
    return false;
  }
};

// Steps of 13 modulo 256 repeat after 256 bytes, so a lost, doubled or shifted byte shows up in a
// comparison. Seed 7 gives 7, 20, 33.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

}  // namespace

TEST(WlanBoardSpi, ExchangesOnlyOnceSetUp) {
  BoardHost h;
  h.lines(true, true);
  EXPECT_EQ(h.spi(8) & 2, 0) << "not ready before the set-up";
  // This is the command byte for reading register 17. It must not get through to the module, or
  // the read after the set-up would start in the middle of a transaction.
  h.spi(6, 0x44);
  EXPECT_EQ(h.sim->board.spiWhileDisabled, 1u);
  EXPECT_TRUE(h.journal_has("byte written to the SPI controller before it is enabled"));
  h.setup_spi();
  EXPECT_TRUE(h.journal_has("spi controller +0x14 = 0x0108"));
  EXPECT_EQ(h.read(17), 0x24);
  EXPECT_EQ(h.spi(10) & 2, 0) << "the received byte was taken";
  h.write(20, 0x77);
  EXPECT_EQ(h.read(20), 0x77);
}

TEST(WlanBoardSpi, ModuleFollowsItsLines) {
  BoardHost h;
  h.setup_spi();
  // The controller still completes its bytes with the module off, so exchange() passes its own
  // checks and the answer is 0. A wrong set-up word reads as 0xFF instead.
  EXPECT_EQ(h.read(17), 0) << "no power";
  h.lines(true, false);
  EXPECT_EQ(h.read(17), 0) << "held in reset";
  h.lines(true, true);
  EXPECT_EQ(h.read(17), 0x24);
  h.lines(false, true);
  EXPECT_EQ(h.read(17), 0);
}

TEST(WlanBoardSpi, ModuleInterruptRaisesLine197) {
  BoardHost h;
  h.ready();
  h.write(1, 0xF0);
  Effects moduleFx;
  std::vector<uint8_t> frame = pattern(40, 1);
  ASSERT_TRUE(module_queue_to_host(&h.sim->module, &h.sim->journal, h.env, frame.data(), 40, &moduleFx));
  board_take_module_effects(h.sim.get(), h.env, moduleFx, &h.fx);
  h.take();
  EXPECT_EQ(h.irq197, 1);
  EXPECT_TRUE(h.journal_has("irq 197 raised"));
}

// Receive: channel B into the buffer, then channel A clocking from the cleared bounce bytes;
// channel B's completion interrupts.
TEST(WlanBoardDma, ReceiveByChannelBInterruptsOn92) {
  BoardHost h;
  h.ready();
  std::vector<uint8_t> frame = pattern(1500, 7);
  Effects moduleFx;
  ASSERT_TRUE(module_queue_to_host(&h.sim->module, &h.sim->journal, h.env, frame.data(), 1500, &moduleFx));
  // Length read by programmed I/O.
  h.exchange(0x10);
  h.exchange(0);
  // Same sequence as read(), spelled out because 1500 needs the high byte that read() drops. The
  // next bytes clocked are the frame itself.
  uint16_t length = static_cast<uint16_t>(h.exchange(0) << 8);
  length = static_cast<uint16_t>(length | h.exchange(0));
  ASSERT_EQ(length, 1500);
  const uint32_t buffer = kMemoryBase + 0x4000, bounce = kMemoryBase;
  memset(h.memory.data(), 0, 16);
  h.arm(1, buffer, length, 35);
  // Channel B has to run before channel A, since a byte arrives for each one that A sends and B
  // must be there to take it.
  h.start(1);
  EXPECT_EQ(h.irq92, 0) << "nothing clocks before channel A starts";
  h.arm(0, bounce, length, 0);
  h.start(0);
  EXPECT_EQ(h.irq92, 1);
  EXPECT_EQ(h.irq91, 0) << "channel A's interrupt is not enabled";
  EXPECT_EQ(h.dma(1, kDmaStatus), kDmaBlockDone);
  EXPECT_EQ(h.dma(1, kDmaStatus), 0) << "a read clears the status";
  h.stop(1);
  h.stop(0);
  for (size_t i = 0; i < frame.size(); i++) {
    // A received byte fills the low half of a two-byte element, so byte i of the frame lands at 2
    // * i with a zero after it.
    ASSERT_EQ(h.memory[0x4000 + 2 * i], frame[i]) << i;
    ASSERT_EQ(h.memory[0x4000 + 2 * i + 1], 0) << i;
  }
  EXPECT_EQ(h.memory[0x4000 + 3000], 0) << "nothing past the count";
  // The module would treat this command as frame data, or still be sending, had the channels
  // clocked any number of bytes other than 1500.
  EXPECT_EQ(h.read(17), 0x42) << "the stream is in step";
}

// Transmit: channel A from the buffer, interrupting on 91; channel B into a dummy buffer is
// started after and never completes; both are stopped.
TEST(WlanBoardDma, TransmitByChannelAInterruptsOn91) {
  BoardHost h;
  h.ready();
  std::vector<uint8_t> frame = pattern(1500, 3);
  for (size_t i = 0; i < frame.size(); i++) {
    h.memory[0x1000 + 2 * i] = frame[i];
    h.memory[0x1000 + 2 * i + 1] = 0xAB;  // high bytes are not sent
  }
  h.write_length(1500);
  h.arm(0, kMemoryBase + 0x1000, 1500, 35);
  h.start(0);
  EXPECT_EQ(h.irq91, 1);
  // The dummy buffer lies well past the 3000 bytes being sent from 0x1000.
  h.arm(1, kMemoryBase + 0x8000, 1500, 0);
  h.start(1);
  EXPECT_EQ(h.irq92, 0);
  EXPECT_TRUE(h.sim->board.dma[1].running) << "no clock for the dummy receive";
  h.stop(0);
  h.stop(1);
  EXPECT_FALSE(h.sim->board.dma[1].running);
  EXPECT_EQ(h.frame_from_host(), frame);
}

TEST(WlanBoardDma, StartBitWrittenWholeAlsoStarts) {
  BoardHost h;
  h.ready();
  h.write_length(4);
  h.arm(0, kMemoryBase, 4, 35);
  h.dma(0, kDmaControl, 0x90);
  EXPECT_EQ(h.irq91, 1);
  // Bit 7 goes to 0 before the second 0x90 sets it again. The address, count and interrupt enable
  // of the one arm() call serve both runs.
  h.dma(0, kDmaControl, 0x10);
  h.dma(0, kDmaControl, 0x90);
  EXPECT_EQ(h.irq91, 2) << "started again after the bit was cleared";
}

TEST(WlanBoardDma, FaultsStopOrStallTheChannel) {
  struct Case {
    const char* name;
    uint32_t address;
    bool stall;
    const char* journal;
  } cases[] = {
      {"no common buffer", 0x30000000, false, "dma A stopped: 0x30000000 is no common buffer"},
      {"stalled", kMemoryBase, true, "dma A 8 elements stalled (fault)"},
  };
  for (const Case& c : cases) {
    BoardHost h;
    h.setup_spi();
    h.configure_dma();
    h.lines(true, true);
    // Strikes at the first occasion and once, so the transfer after it runs normally.
    if (c.stall) module_arm_fault(&h.sim->module, &h.sim->journal, h.env, Fault::DmaStall, 0, 1, 0);
    h.arm(0, c.address, 8, 35);
    h.start(0);
    EXPECT_EQ(h.irq91, 0) << c.name;
    EXPECT_TRUE(h.journal_has(c.journal)) << c.name;
    // Neither failure lets a single element out, so the module's byte stream is not disturbed.
    EXPECT_EQ(h.sim->board.spiBytes, 0u) << c.name;
    h.stop(0);
    h.arm(0, kMemoryBase, 8, 35);
    h.start(0);
    EXPECT_EQ(h.irq91, 1) << c.name << ": the next transfer works";
  }
}

TEST(WlanBoardDma, MemorySidePastItsBufferIsZerosAndDropsOnce) {
  BoardHost h;
  h.ready();
  // A transmit of 20 elements from 16 bytes before the end of the memory: 8 go, 12 are zeros.
  h.write_length(20);
  // 16 bytes hold 8 elements, which leaves 12 of the 20 beyond the end of the memory.
  uint32_t tail = kMemoryBase + static_cast<uint32_t>(h.memory.size()) - 16;
  for (int i = 0; i < 16; i += 2) h.memory[h.memory.size() - 16 + i] = 0x5A;
  h.arm(0, tail, 20, 35);
  h.start(0);
  EXPECT_EQ(h.irq91, 1);
  // Twelve elements lie past the end, yet the transfer counts as one fault. It still sends all 20
  // bytes, zeros included, so the length announced to the module is met and the frame completes.
  EXPECT_EQ(h.sim->board.dmaFaults, 1u);
  std::vector<uint8_t> expected(8, 0x5A);
  expected.resize(20, 0);
  EXPECT_EQ(h.frame_from_host(), expected);
}

TEST(WlanBoardPins, MuxWritesAreKeptAndJournaled) {
  BoardHost h;
  pinmux_write(h.sim.get(), h.env, 188, 0xAC000000);
  pinmux_write(h.sim.get(), h.env, 52, 0x8001);
  EXPECT_EQ(pinmux_read(h.sim.get(), 188), 0xAC000000u);
  EXPECT_EQ(pinmux_read(h.sim.get(), 52), 0x8001u);
  // The journal gives offset and value in hexadecimal: 188 is 0xbc.
  EXPECT_TRUE(h.journal_has("pin-mux +0xbc = 0xac000000"));
}

TEST(WlanBoardView, DumpShowsPowerPhaseRegistersAndFaults) {
  BoardHost h;
  std::vector<std::string> lines;
  sim_lines(*h.sim, &lines);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "power off (enable low, reset active), 0 power-ups");
  EXPECT_EQ(lines[1], "phase off, register 17 0x00");
  h.setup_spi();
  h.lines(true, true);
  h.write(20, 0x5A);
  // The last three arguments are the occasions to skip, the number of times to strike and a value:
  // 5, 1, 0 is shown below as "after 5 x1", and 0, kFaultAlways, 4096 as "always value 4096".
  module_arm_fault(&h.sim->module, &h.sim->journal, h.env, Fault::MissAck, 5, 1, 0);
  module_arm_fault(&h.sim->module, &h.sim->journal, h.env, Fault::CorruptLength, 0, kFaultAlways, 4096);
  // The vector is filled afresh, not appended to, so index 0 is the power line again.
  sim_lines(*h.sim, &lines);
  EXPECT_EQ(lines[0], "power on (enable high, reset released), 1 power-ups");
  EXPECT_EQ(lines[1], "phase loader, register 17 0x24");
  EXPECT_EQ(lines[4], "registers 16-23 0000 0024 0000 0000 005a 0000 0000 0000");
  // These two lines are looked for by content, so the test does not depend on their position. The
  // spi line is matched by its beginning alone because more text follows.
  bool faults = false, spi = false;
  for (const std::string& line : lines) {
    faults |= line == "faults miss-ack after 5 x1, corrupt-length always value 4096";
    spi |= line.rfind("spi enabled, ", 0) == 0;
  }
  EXPECT_TRUE(faults);
  EXPECT_TRUE(spi);
  Status status;
  sim_status(*h.sim, &status);
  EXPECT_TRUE(status.powered);
  EXPECT_EQ(status.phase, Phase::Loader);
  EXPECT_EQ(status.registers[20], 0x5A);
}

TEST(WlanBoardSpi, StuckModuleHoldsThePortForItsTime) {
  BoardHost h;
  h.ready();
  h.env.now = 1000;
  module_arm_fault(&h.sim->module, &h.sim->journal, h.env, Fault::StuckBus, 1, 1, 40);
  h.exchange(kRegBootState << 2);  // the occasion skipped
  // Written without exchange(), which expects both ready bits straight after the write.
  h.spi(6, 0);                     // the byte that sticks
  EXPECT_FALSE(h.spi(8) & 2) << "no ready bit while the module holds the port";
  EXPECT_FALSE(h.spi(10) & 2);
  EXPECT_TRUE(h.journal_has("spi port busy for 40 ms (fault)"));
  h.arm(0, kMemoryBase, 8, 35);
  h.start(0);
  EXPECT_EQ(h.irq91, 0) << "a transfer started while stuck stalls";
  // Clears the start bit so that the stalled transfer is not left pending when the port comes
  // free.
  h.stop(0);
  // The hold is 40 ms from 1000: 1039 is still inside it and 1040 is the first free moment.
  h.env.now = 1039;
  EXPECT_FALSE(h.spi(8) & 2);
  h.env.now = 1040;
  EXPECT_TRUE((h.spi(8) & 2) && (h.spi(10) & 2)) << "the port comes free after its time";
  // Takes the byte that came in with the stuck one, the second of the four-byte read. The two
  // exchanges after it bring the high and the low byte of the register.
  h.spi(2);
  h.exchange(0);
  EXPECT_EQ(h.exchange(0), kFirmwareRunning) << "the transaction goes on in step";
}

// A word of the bring-up not as the board needs it fails the transfer: with an SPI controller,
// pin multiplexing or GPIO word of the module's lines wrong the module hears nothing (a read answers 0xFF); with a DMA
// channel word wrong (set-up, control, interrupt enable of its side) the channel does not run.
// Each is journaled; put right, the next transfer works.
TEST(WlanBoardSetup, AWrongSetUpWordFailsTheTransfer) {
  // For SPI, pin and GPIO blocks "at" is a byte offset, for DMA channels a word index. The journal
  // adds 0x100 for the second bank or channel: GPIO B +52 shows as 0x134, channel B word 4 as
  // 0x104. The control case writes 0x1070 but is logged as 0x10f0, since start() adds bit 7.
  struct Case {
    const char* name;
    char block;  // 's' SPI controller, 'p' pin multiplexing, 'A' / 'B' GPIO bank, 'a' / 'b' DMA channel
    uint32_t at;
    uint32_t value;
    const char* journal;
  } cases[] = {
      {"SPI +8 without bit 6", 's', 8, 0x0081, "SPI controller word not as set up (0x8 0x81)"},
      {"SPI +10 without 0x1800", 's', 10, 0x0001, "SPI controller word not as set up (0xa 0x1)"},
      {"SPI +12", 's', 12, 3, "SPI controller word not as set up (0xc 0x3)"},
      {"SPI +20", 's', 20, 0x0107, "SPI controller word not as set up (0x14 0x107)"},
      {"SPI +22", 's', 22, 0x1000, "SPI controller word not as set up (0x16 0x1000)"},
      {"SPI +36", 's', 36, 0x0F0C, "SPI controller word not as set up (0x24 0xf0c)"},
      {"pins +12", 'p', 12, 0xEAEE, "pin multiplexing word not as set up (0xc 0xeaee)"},
      {"pins +52 keeps a cleared bit", 'p', 52, 0x8003, "pin multiplexing word not as set up (0x34 0x8003)"},
      {"pins +272 keeps bit 21", 'p', 272, 0x200000, "pin multiplexing word not as set up (0x110 0x200000)"},
      {"GPIO A +52 with the enable line an input", 'A', 52, 0x60, "GPIO word of the module's lines not as set up (0x34 0x60)"},
      {"GPIO A +52 without bit 5", 'A', 52, 0, "GPIO word of the module's lines not as set up (0x34 0x0)"},
      {"GPIO A +56 bits 10-11 at 0b01", 'A', 56, 0x400, "GPIO word of the module's lines not as set up (0x38 0x400)"},
      {"GPIO A +56 bits 10-11 at 0b11", 'A', 56, 0xC00, "GPIO word of the module's lines not as set up (0x38 0xc00)"},
      {"GPIO B +52 with the reset line an input", 'B', 52, 0x21, "GPIO word of the module's lines not as set up (0x134 0x21)"},
      {"DMA A word 0", 'a', 0, 0x0602, "DMA channel started with a word not as set up (0x0 0x602)"},
      {"DMA A destination", 'a', 6, 0x1002, "DMA channel started with a word not as set up (0x6 0x1002)"},
      {"DMA A word 20", 'a', 20, 0, "DMA channel started with a word not as set up (0x14 0x0)"},
      {"DMA A elements per frame", 'a', 8, 2, "DMA channel started with a word not as set up (0x8 0x2)"},
      {"DMA A control", 'a', 1, 0x1070, "DMA channel started with a word not as set up (0x1 0x10f0)"},
      {"DMA A interrupt of the side that ends it", 'a', 2, 0, "DMA channel started with a word not as set up (0x2 0x0)"},
      {"DMA B source", 'b', 4, 0x1006, "DMA channel started with a word not as set up (0x104 0x1006)"},
      {"DMA B word 21", 'b', 21, 1, "DMA channel started with a word not as set up (0x115 0x1)"},
  };
  for (const Case& c : cases) {
    BoardHost h;
    h.ready();
    auto put = [&](uint32_t value) {
      if (c.block == 's') h.spi(c.at, static_cast<uint16_t>(value));
      if (c.block == 'p') pinmux_write(h.sim.get(), h.env, c.at, value);
      if (c.block == 'A' || c.block == 'B') gpio_word_write(h.sim.get(), h.env, c.block == 'B', c.at, value);
      if (c.block == 'a' || c.block == 'b') h.dma(c.block == 'a' ? 0 : 1, c.at, static_cast<uint16_t>(value));
    };
    // The good value is saved before it is overwritten. In SPI words 8 and 10 bit 1 is live state
    // and not set-up, so it is masked out: 0xC3 is kept as 0xC1.
    uint32_t right = c.block == 's' ? h.spi(c.at) & (c.at == 8 || c.at == 10 ? ~2u : ~0u)  // less the ready bit
                     : c.block == 'p' ? pinmux_read(h.sim.get(), c.at)
                     : c.block == 'A' || c.block == 'B' ? gpio_word_read(h.sim.get(), c.block == 'B', c.at)
                                      : h.dma(c.block == 'a' ? 0 : 1, c.at);
    put(c.value);
    if (c.block == 's' || c.block == 'p' || c.block == 'A' || c.block == 'B') {
      EXPECT_EQ(h.read(kRegBootState), 0xFF) << c.name << ": the module hears nothing";
    } else if (c.block == 'a') {
      // A transmit of four elements; the interrupt enable is the one under test when it is.
      h.write_length(4);
      // arm() rewrites the interrupt enable, so passing 35 in the case that tests this word would
      // repair it before the start.
      h.arm(0, kMemoryBase, 4, c.at == kDmaInterrupt ? static_cast<uint16_t>(c.value) : 35);
      h.start(0);
      EXPECT_EQ(h.irq91, 0) << c.name;
      EXPECT_FALSE(h.sim->board.dma[0].running) << c.name;
      h.stop(0);
      // The module was promised four bytes and still waits for them. Without these the register
      // read at the end of the case would be swallowed as frame data.
      for (int i = 0; i < 4; i++) h.exchange(0);  // the frame the channel did not send
    } else {
      // A receive: channel B does not run, so it never completes.
      std::vector<uint8_t> frame = pattern(8, 1);
      Effects moduleFx;
      ASSERT_TRUE(module_queue_to_host(&h.sim->module, &h.sim->journal, h.env, frame.data(), 8, &moduleFx));
      // Reading the length makes the 8 frame bytes the next thing the module sends. The low byte
      // that read() returns is enough for so short a frame.
      ASSERT_EQ(h.read(kRegLengthOut), 8) << c.name;
      h.arm(1, kMemoryBase + 0x4000, 8, 35);
      h.start(1);
      // Channel A still clocks all 8 bytes out of the module although channel B takes none, which
      // leaves the stream in step for the register read at the end.
      h.arm(0, kMemoryBase, 8, 0);
      h.start(0);
      EXPECT_EQ(h.irq92, 0) << c.name;
      h.stop(1);
      h.stop(0);
    }
    EXPECT_TRUE(h.journal_has(c.journal)) << c.name;
    EXPECT_GT(h.sim->module.protocolErrors, 0u) << c.name;

    put(right);
    if (c.block == 'a') {
      // Restores the whole control word before start() adds bit 7 to it.
      h.dma(0, kDmaControl, kDmaControlSetup[0]);  // a control word put right before the start
      h.write_length(4);
      h.arm(0, kMemoryBase, 4, 35);
      h.start(0);
      EXPECT_EQ(h.irq91, 1) << c.name << ": put right, the transfer works";
      h.stop(0);
    }
    EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning) << c.name << ": put right, the module hears";
  }
}
