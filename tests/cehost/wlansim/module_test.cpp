// The simulated WLAN module on its own: power, byte framing, frames each way, the boot loader
// and stub, faults and the digest, driven byte by byte through ModuleHost.
#include <gtest/gtest.h>

#include <cstring>

#include "module_host.h"

using namespace wlansimtest;

namespace {

const std::vector<uint8_t>& image() {
  static const std::vector<uint8_t> bytes = make_firmware_image();
  return bytes;
}
const std::vector<uint8_t>& stub() {
  static const std::vector<uint8_t> bytes = make_stub_record();
  return bytes;
}
std::string image_digest_hex() {
  uint8_t digest[32];
  std::string error;
  EXPECT_TRUE(image_digest(image().data(), image().size(), digest, &error)) << error;
  return hex(digest, 32);
}
std::string module_digest_hex(const ModuleHost& h) {
  EXPECT_TRUE(h.m->digestValid);
  return hex(h.m->digest, 32);
}
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

}  // namespace

// --- power ------------------------------------------------------------------------------------

TEST(WlanModulePower, FollowsTheEnableAndResetLines) {
  struct Case {
    bool enableWired, resetWired, enable, resetReleased, powered;
  } cases[] = {
      {true, true, false, false, false}, {true, true, true, false, false}, {true, true, false, true, false},
      {true, true, true, true, true},    {true, false, true, false, true}, {false, true, false, true, true},
      {false, false, false, false, true},
  };
  for (const Case& c : cases) {
    ModuleHost h;
    Effects fx;
    module_set_wiring(h.m.get(), h.j.get(), h.env, c.enableWired, c.resetWired, &fx);
    h.power(c.enable, c.resetReleased);
    EXPECT_EQ(module_powered(*h.m), c.powered) << c.enableWired << c.resetWired << c.enable << c.resetReleased;
    EXPECT_EQ(h.read(kRegBootState), c.powered ? kLoaderWaiting : 0);
  }
}

TEST(WlanModulePower, ResetPulseRestartsTheLoader) {
  ModuleHost h;
  h.power();
  ASSERT_TRUE(h.handshake(stub().data(), stub().size()));
  EXPECT_EQ(h.m->phase, Phase::Stub);
  h.power(true, false);  // reset active
  EXPECT_EQ(h.m->phase, Phase::Off);
  EXPECT_EQ(h.read(kRegBootState), 0) << "nothing answers in reset";
  h.power(true, true);
  EXPECT_EQ(h.m->phase, Phase::Loader);
  EXPECT_EQ(h.read(kRegBootState), kLoaderWaiting);
  EXPECT_EQ(h.m->chunks, 0u);
  EXPECT_EQ(h.m->powerUps, 2u);
}

TEST(WlanModulePower, BytesToASilentModuleAreJournaledOnce) {
  ModuleHost h;
  for (int i = 0; i < 40; i++) EXPECT_EQ(h.x(static_cast<uint8_t>(i)), 0);
  std::vector<JournalEntry> entries;
  journal_after(*h.j, 0, &entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].repeat, 40u);
  EXPECT_NE(journal_line(entries[0]).find("bytes to a module that does not answer (0x0 0x0) (x40)"), std::string::npos);
}

// --- framing ----------------------------------------------------------------------------------

TEST(WlanModuleFraming, ReadAnswersOnTheThirdByteAfterTheCommand) {
  ModuleHost h;
  h.power();
  uint8_t got[4];
  got[0] = h.x(kRegBootState << 2);
  for (int i = 1; i < 4; i++) got[i] = h.x(0);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[2], 0) << "the high byte of an 8-bit register";
  EXPECT_EQ(got[3], kLoaderWaiting);
  h.write(20, 0x5A);
  EXPECT_EQ(h.read(20), 0x5A) << "a plain register reads what was written";
  EXPECT_EQ(h.read(kRegBootState), kLoaderWaiting) << "the next transaction starts cleanly";
}

TEST(WlanModuleFraming, CommandBitsOutsideTheRegisterAreReported) {
  ModuleHost h;
  h.power();
  h.x((kRegBootState << 2) | 1);
  h.x(0);
  h.x(0);
  EXPECT_EQ(h.x(0), kLoaderWaiting);
  EXPECT_EQ(h.m->protocolErrors, 1u);
  EXPECT_TRUE(journal_has(h, "command byte with bits 0-1 set (0x45 0x0)"));
}

TEST(WlanModuleFraming, FramesEachWayWhileTheFirmwareRuns) {
  ModuleHost h;
  h.power();
  ASSERT_TRUE(module_preset_running(h.m.get(), h.j.get(), h.env));
  EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning);

  std::vector<uint8_t> down = pattern(1500, 3);
  h.send_frame(down.data(), down.size());
  uint8_t got[kFrameFromHostMax];
  uint32_t size = 0;
  ASSERT_TRUE(module_take_from_host(h.m.get(), got, sizeof(got), &size));
  EXPECT_EQ(std::vector<uint8_t>(got, got + size), down);
  EXPECT_FALSE(module_take_from_host(h.m.get(), got, sizeof(got), &size));

  std::vector<uint8_t> up1 = pattern(60, 9), up2 = pattern(2048, 1);
  ASSERT_TRUE(h.queue_to_host(up1));
  ASSERT_TRUE(h.queue_to_host(up2));
  EXPECT_FALSE(h.queue_to_host(pattern(2049, 0))) << "longer than the module offers";
  EXPECT_FALSE(h.queue_to_host({})) << "empty";
  EXPECT_EQ(h.read(kRegCause) & kCauseReceive, kCauseReceive);
  EXPECT_EQ(h.receive_frame(), up1);
  EXPECT_EQ(h.read(kRegCause) & kCauseReceive, kCauseReceive) << "raised again while a frame waits";
  EXPECT_EQ(h.receive_frame(), up2);
  EXPECT_EQ(h.read(kRegCause), 0);
  EXPECT_EQ(h.read16(kRegLengthOut), 0) << "nothing waits";
  EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning) << "the stream is still in step";
  EXPECT_EQ(h.m->framesIn, 1u);
  EXPECT_EQ(h.m->framesOut, 2u);
}

TEST(WlanModuleFraming, ElementTransfersMatchByteTransfers) {
  ModuleHost h;
  h.power();
  ASSERT_TRUE(module_preset_running(h.m.get(), h.j.get(), h.env));
  std::vector<uint8_t> frame = pattern(1500, 5);
  // To the module: length by bytes, data as 16-bit elements (the high bytes are not sent).
  std::vector<uint8_t> elements(2 * frame.size());
  for (size_t i = 0; i < frame.size(); i++) {
    elements[2 * i] = frame[i];
    elements[2 * i + 1] = 0xEE;
  }
  h.write_length(1500);
  Effects fx;
  module_exchange_elements(h.m.get(), h.j.get(), h.env, elements.data(), nullptr, 1500, &fx);
  uint8_t got[kFrameFromHostMax];
  uint32_t size = 0;
  ASSERT_TRUE(module_take_from_host(h.m.get(), got, sizeof(got), &size));
  EXPECT_EQ(std::vector<uint8_t>(got, got + size), frame);

  // From the module, in two DMA pieces: each element carries one byte, the high byte 0.
  ASSERT_TRUE(h.queue_to_host(frame));
  ASSERT_EQ(h.read16(kRegLengthOut), 1500);
  std::vector<uint8_t> in(2 * 1500, 0xCC);
  module_exchange_elements(h.m.get(), h.j.get(), h.env, nullptr, in.data(), 700, &fx);
  module_exchange_elements(h.m.get(), h.j.get(), h.env, nullptr, in.data() + 1400, 800, &fx);
  for (size_t i = 0; i < frame.size(); i++) {
    ASSERT_EQ(in[2 * i], frame[i]) << i;
    ASSERT_EQ(in[2 * i + 1], 0) << i;
  }
  EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning);
}

TEST(WlanModuleFraming, InterruptFollowsTheEnabledCauses) {
  ModuleHost h;
  h.power();
  ASSERT_TRUE(module_preset_running(h.m.get(), h.j.get(), h.env));
  ASSERT_TRUE(h.queue_to_host(pattern(10, 0)));
  EXPECT_EQ(h.irqs, 0) << "causes start disabled";
  h.write(kRegCause, 0xF0);
  EXPECT_EQ(h.irqs, 1) << "enabling a pending cause raises the line";
  EXPECT_EQ(h.read(kRegCause), kCauseReceive);
  EXPECT_EQ(h.read(kRegCause), 0) << "a read takes the causes";
  ASSERT_TRUE(h.queue_to_host(pattern(10, 1)));
  EXPECT_EQ(h.irqs, 2);
  h.write(kRegCause, 0x00);
  ASSERT_TRUE(h.queue_to_host(pattern(10, 2)));
  EXPECT_EQ(h.irqs, 2) << "disabled: no interrupt";
  h.write(kRegCause, 0x20);
  EXPECT_EQ(h.irqs, 2) << "only the transmit cause enabled";
}

TEST(WlanModuleFraming, OverlongFrameToTheModuleIsTakenAndRefused) {
  ModuleHost h;
  h.power();
  ASSERT_TRUE(module_preset_running(h.m.get(), h.j.get(), h.env));
  std::vector<uint8_t> frame = pattern(kFrameFromHostMax + 10, 0);
  h.send_frame(frame.data(), frame.size());
  uint8_t got[kFrameFromHostMax];
  uint32_t size = 0;
  EXPECT_FALSE(module_take_from_host(h.m.get(), got, sizeof(got), &size));
  EXPECT_TRUE(journal_has(h, "frame longer than the module takes (0x100a"));
  EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning) << "every byte was taken, so the stream stays in step";
}

TEST(WlanModuleFraming, CorruptedLengthLosesTheFrameAndKeepsTheStream) {
  struct Case {
    uint32_t value;
  } cases[] = {{0}, {2049}, {4096}, {0xFFFF}};
  for (const Case& c : cases) {
    ModuleHost h;
    h.power();
    ASSERT_TRUE(module_preset_running(h.m.get(), h.j.get(), h.env));
    module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::CorruptLength, 0, 1, c.value);
    std::vector<uint8_t> first = pattern(100, 1), second = pattern(200, 2);
    ASSERT_TRUE(h.queue_to_host(first));
    ASSERT_TRUE(h.queue_to_host(second));
    EXPECT_EQ(h.read16(kRegLengthOut), c.value);
    EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning) << c.value;
    EXPECT_EQ(h.receive_frame(), second) << c.value;
    EXPECT_EQ(h.m->framesDropped, 1u);
    EXPECT_TRUE(journal_has(h, "frame of 100 bytes dropped: its length read was corrupted"));
  }
}

// --- boot -------------------------------------------------------------------------------------

TEST(WlanModuleBoot, FullBootLoadsTheImage) {
  ModuleHost h;
  h.power();
  EXPECT_EQ(h.read(kRegBootState), kLoaderWaiting);
  ASSERT_TRUE(h.boot(stub(), image()));
  EXPECT_EQ(h.m->phase, Phase::Firmware);
  EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning);
  EXPECT_EQ(module_digest_hex(h), image_digest_hex());
  EXPECT_EQ(h.m->entry, kFirmwareEntry);
  EXPECT_EQ(h.m->protocolErrors, 0u);
  EXPECT_EQ(h.m->acksMissed, 0u);
  EXPECT_EQ(h.ackTimeouts, 0);
  EXPECT_EQ(h.m->stubSize, kStubPayload);
  EXPECT_TRUE(h.m->stubValid);
  // Chunks: one load-address word per burst, the 3-byte chunk, the clock word and the start.
  std::vector<Record> records;
  std::string error;
  ASSERT_TRUE(walk_records(image().data(), image().size(), &records, &error));
  uint32_t bursts = 0;
  for (const Record& r : records) bursts += (r.payloadSize + kChunkMax - 1) / kChunkMax;
  bursts -= 1;  // the chunk of 3 bytes
  EXPECT_EQ(h.m->bursts, bursts);
  EXPECT_EQ(h.m->chunks, bursts + 1 + 1 + 1);
  EXPECT_EQ(h.m->acks, bursts + 1 + 1) << "the start is not acknowledged";
  ASSERT_EQ(h.m->controlCount, 1u);
  EXPECT_EQ(h.m->control[0].address, 0x00201C00u);
  EXPECT_EQ(h.m->control[0].value, 0x0C7D40FEu);
  EXPECT_TRUE(journal_has(h, "boot start at 0x00000080, digest"));
}

TEST(WlanModuleBoot, LoadAddressRegisterChosenPerBurst) {
  struct Case {
    LoadSelect mode;
    bool hostFollows;
    bool digestMatches;
  } cases[] = {
      {LoadSelect::Alternate, true, true},  {LoadSelect::FixedA, true, true}, {LoadSelect::FixedB, true, true},
      {LoadSelect::Scrambled, true, true},  {LoadSelect::Alternate, false, false},
      {LoadSelect::FixedA, false, true},  // register 27 every time is right only when the module keeps to it
  };
  for (const Case& c : cases) {
    ModuleHost h;
    module_set_load_select(h.m.get(), c.mode);
    h.followLoadSelect = c.hostFollows;
    h.power();
    ASSERT_TRUE(h.boot(stub(), image()));
    EXPECT_EQ(module_digest_hex(h) == image_digest_hex(), c.digestMatches)
        << static_cast<int>(c.mode) << " " << c.hostFollows;
  }
}

TEST(WlanModuleBoot, UnpaddedBurstsAreReportedAndLoadLess) {
  ModuleHost h;
  h.padBursts = false;
  h.power();
  ASSERT_TRUE(h.boot(stub(), image()));
  EXPECT_GT(h.m->protocolErrors, 0u);
  EXPECT_TRUE(journal_has(h, "burst not padded to 16 bytes"));
  EXPECT_NE(module_digest_hex(h), image_digest_hex());
}

TEST(WlanModuleBoot, FlowBitTogglesPerByteAndAcksAlternate) {
  ModuleHost h;
  h.power();
  ASSERT_TRUE(h.handshake(stub().data(), stub().size()));
  // The clock word went through the port: 12 bytes, so once the stub has taken the last one
  // the bit is back where the stub began.
  h.env.us += kFlowDelayUs;
  EXPECT_EQ(h.read(kRegFlow), kFlowBit);
  EXPECT_EQ(h.read(kRegMailbox), 0x80) << "the first ack has bit 6 clear";
  // A chunk of 4 bytes for code memory: its length bytes straight into the port, the bit
  // turning once the stub has taken each, on the device's clock ...
  h.write(kRegBootPort, 10);
  EXPECT_EQ(h.read(kRegFlow), kFlowBit) << "still taking the byte";
  h.env.us += kFlowDelayUs;
  EXPECT_EQ(h.read(kRegFlow), 0);
  h.write(kRegBootPort, 0);
  h.env.us += kFlowDelayUs;
  EXPECT_EQ(h.read(kRegFlow), kFlowBit);
  // ... the rest with flow control.
  h.lastFlow = 0;
  for (uint8_t b : {0x00, 0x04, 0x00, 0xC0, 0x24, 0x00, 1, 2, 3, 4}) ASSERT_TRUE(h.boot_byte(b));
  EXPECT_EQ(h.read(kRegMailbox), 0xC0);
  h.lastAck = 0xC0;
  ASSERT_TRUE(h.write_word(0x0002386C, 0x00250000));
  EXPECT_EQ(h.read(kRegMailbox), 0x80);
  EXPECT_EQ(h.m->words[kRegLoadAddressA], 0x00250000u);
}

// The stub takes one boot byte at a time, for a while on the device's clock: a host that writes
// the port without waiting for register 16's bit loses bytes, and the word it sent never lands;
// the host that waits lands it. The slow-flow fault lengthens the wait.
TEST(WlanModuleBoot, HostThatDoesNotWaitForTheFlowBitLosesBytes) {
  for (bool waits : {true, false}) {
    ModuleHost h;
    h.power();
    ASSERT_TRUE(h.handshake(stub().data(), stub().size()));
    h.waitFlow = waits;
    uint32_t errors = h.m->protocolErrors;
    h.write_word(0x0002386C, 0x00250000);
    EXPECT_EQ(h.m->words[kRegLoadAddressA] == 0x00250000u, waits) << waits;
    EXPECT_EQ(h.m->protocolErrors == errors, waits) << waits;
    EXPECT_EQ(journal_has(h, "protocol: boot port byte before the flow bit turned (lost)"), !waits) << waits;
  }
  ModuleHost h;
  h.power();
  ASSERT_TRUE(h.handshake(stub().data(), stub().size()));
  h.env.us += kFlowDelayUs;
  h.lastFlow = h.read(kRegFlow) & kFlowBit;
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::SlowFlow, 0, 1, 10 * kFlowDelayUs);
  h.write(kRegBootPort, 10);
  h.env.us += kFlowDelayUs;
  EXPECT_EQ(h.read(kRegFlow) & kFlowBit, h.lastFlow) << "the slow byte is still being taken";
  h.env.us += 9 * kFlowDelayUs;
  EXPECT_NE(h.read(kRegFlow) & kFlowBit, h.lastFlow);
}

// The air sets how long the stub takes per boot byte: a host that writes the port once the
// usual time has passed, without reading register 16, lands a word under the usual timing and
// loses bytes under an air that makes the stub slower; a host that reads the bit lands it.
TEST(WlanModuleBoot, AHostThatTimesTheFlowBitInsteadOfReadingItFailsUnderASlowerAir) {
  struct Case {
    const char* air;
    bool readsFlowBit;
    bool lands;
  } cases[] = {
      {"", false, true},
      {"module flow-delay=100\n", false, false},
      {"module flow-delay=100\n", true, true},
  };
  for (const Case& c : cases) {
    ModuleHost h;
    ASSERT_NO_FATAL_FAILURE(h.load_air_text(c.air));
    h.power();
    ASSERT_TRUE(h.handshake(stub().data(), stub().size())) << c.air;
    h.env.us += kFlowDelayUs;
    h.waitFlow = c.readsFlowBit;
    uint32_t errors = h.m->protocolErrors;
    if (c.readsFlowBit) {
      h.write_word(0x0002386C, 0x00250000);
    } else {
      const uint8_t chunk[] = {10, 0, 0x00, 0x04, 0x6C, 0x38, 0x02, 0x00, 0x00, 0x00, 0x25, 0x00};
      for (uint8_t b : chunk) {
        h.write(kRegBootPort, b);
        h.env.us += kFlowDelayUs;
      }
    }
    EXPECT_EQ(h.m->words[kRegLoadAddressA] == 0x00250000u, c.lands) << c.air << c.readsFlowBit;
    EXPECT_EQ(h.m->protocolErrors == errors, c.lands) << c.air << c.readsFlowBit;
  }
}

TEST(WlanModuleBoot, BadChunksAreAcknowledgedWithAnError) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t ack;
    const char* journal;
  } cases[] = {
      {"too long", [] {
         std::vector<uint8_t> b = {0x06 + 1, 0x01, 0x00, 0x04, 0x00, 0x00, 0x25, 0x00};  // 257 payload bytes
         b.resize(8 + 257, 0x11);
         return b;
       }(),
       0x81, "boot chunk longer than 256 bytes"},
      {"too short", {0x03, 0x00, 0x00, 0x04, 0x00, 0x00, 0x25, 0x00}, 0x81, "boot chunk shorter than its header"},
      {"unknown kind", {0x07, 0x00, 0x02, 0x04, 0x00, 0x00, 0x25, 0x00, 0x55}, 0x81, "boot chunk of unknown kind"},
      {"stray address", {0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 1, 2}, 0x81,
       "boot write outside the module's memory"},
      {"half a register word", {0x08, 0x00, 0x00, 0x04, 0x6C, 0x38, 0x02, 0x00, 1, 2}, 0x81,
       "not one aligned word"},
      {"good", {0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x25, 0x00, 1, 2}, 0x80, nullptr},
  };
  for (const Case& c : cases) {
    ModuleHost h;
    h.power();
    ASSERT_TRUE(h.handshake(stub().data(), stub().size())) << c.name;
    h.lastAck = h.read(kRegMailbox);
    for (uint8_t b : c.bytes) ASSERT_TRUE(h.boot_byte(b)) << c.name;
    ASSERT_TRUE(h.wait_ack()) << c.name;
    EXPECT_EQ(h.lastAck & 0xBF, c.ack) << c.name;
    if (c.journal) {
      EXPECT_TRUE(journal_has(h, c.journal)) << c.name;
    }
    EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning) << c.name << ": the stream stays in step";
  }
}

TEST(WlanModuleBoot, StubIsCheckedBeforeItRuns) {
  ModuleHost h;
  h.power();
  std::vector<uint8_t> damaged = stub();
  damaged[100] ^= 1;
  h.send_frame(damaged.data() + kRecordHeader, damaged.size() - kRecordHeader);
  h.write(kRegStubLoaded, kStubLoaded);
  EXPECT_EQ(h.m->phase, Phase::Loader);
  EXPECT_FALSE(h.poll_boot_state(kFirmwareRunning));
  EXPECT_TRUE(journal_has(h, "boot stub 172 bytes refused"));
  EXPECT_TRUE(journal_has(h, "0xA5 without a valid stub"));
  h.write(kRegBootPort, 0x12);
  EXPECT_TRUE(journal_has(h, "boot port byte before the stub runs"));
}

TEST(WlanModuleBoot, StubReportsRunningAfterItsStartReads) {
  for (uint32_t reads : {0u, 2u, 10u}) {
    ModuleHost h;
    module_set_stub_start_reads(h.m.get(), reads);
    h.power();
    h.send_frame(stub().data() + kRecordHeader, kStubPayload);
    h.write(kRegStubLoaded, kStubLoaded);
    for (uint32_t i = 0; i < reads; i++) EXPECT_EQ(h.read(kRegBootState), kLoaderWaiting) << reads;
    EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning) << reads;
  }
}

// --- faults -----------------------------------------------------------------------------------

TEST(WlanModuleFaults, HandshakeOutcomes) {
  struct Case {
    const char* name;
    Fault fault;
    uint32_t after, count;
    bool handshake;
    Phase phase;
  } cases[] = {
      {"wrong echo", Fault::WrongEcho, 0, 1, false, Phase::Stub},
      {"wrong echo at the second test", Fault::WrongEcho, 1, 1, false, Phase::Stub},
      {"dead", Fault::Dead, 0, 1, false, Phase::Dead},
      {"stub crashes twice", Fault::StubCrash, 0, 2, true, Phase::Stub},
      {"stub crashes every time", Fault::StubCrash, 0, kFaultAlways, false, Phase::Loader},
  };
  for (const Case& c : cases) {
    ModuleHost h;
    module_arm_fault(h.m.get(), h.j.get(), h.env, c.fault, c.after, c.count, 0);
    h.power();
    EXPECT_EQ(h.handshake(stub().data(), stub().size()), c.handshake) << c.name;
    EXPECT_EQ(h.m->phase, c.phase) << c.name;
  }
}

TEST(WlanModuleFaults, DeadModuleAnswersNothingUntilPowerCycled) {
  ModuleHost h;
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::Dead, 0, 1, 0);
  h.power();
  EXPECT_EQ(h.m->phase, Phase::Dead);
  EXPECT_FALSE(h.poll_boot_state(kLoaderWaiting));
  h.power(false, false);
  h.power();
  EXPECT_EQ(h.read(kRegBootState), kLoaderWaiting) << "the fault took one power-up";
}

TEST(WlanModuleFaults, MissedAckDoesNotStopTheDownload) {
  ModuleHost h;
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::MissAck, 5, 1, 0);
  h.power();
  ASSERT_TRUE(h.boot(stub(), image()));
  EXPECT_EQ(h.ackTimeouts, 1);
  EXPECT_EQ(h.m->acksMissed, 1u);
  EXPECT_EQ(module_digest_hex(h), image_digest_hex());
}

TEST(WlanModuleFaults, HangMidDownloadSilencesTheModule) {
  ModuleHost h;
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::Hang, 20, 1, 0);
  h.power();
  ASSERT_TRUE(h.handshake(stub().data(), stub().size()));
  EXPECT_FALSE(h.download(image().data(), image().size()));
  EXPECT_EQ(h.m->phase, Phase::Dead);
  EXPECT_EQ(h.read(kRegBootState), 0);
  EXPECT_EQ(h.read(kRegFlow), 0);
}

TEST(WlanModuleFaults, NamesRoundTrip) {
  for (int i = 0; i < static_cast<int>(Fault::Count); i++) {
    Fault f;
    ASSERT_TRUE(fault_from_name(fault_name(static_cast<Fault>(i)), &f));
    EXPECT_EQ(static_cast<int>(f), i);
  }
  Fault f;
  EXPECT_FALSE(fault_from_name("no-such-fault", &f));
}

// --- journal ----------------------------------------------------------------------------------

TEST(WlanModuleJournal, PollsCoalesceAndTheRingKeepsTheNewest) {
  ModuleHost h;
  h.power();
  h.env.pid = 7;
  for (int i = 0; i < 5; i++) h.read(kRegBootState);
  std::vector<JournalEntry> entries;
  journal_after(*h.j, 0, &entries);
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(journal_line(entries.back()).find(" 7 spi read 17 -> 0x24 (x5)"), std::string::npos)
      << journal_line(entries.back());
  uint64_t mark = entries.back().seq;
  for (uint32_t i = 0; i < kJournalSlots + 10; i++) h.write(20, static_cast<uint8_t>(i & 1));
  journal_after(*h.j, 0, &entries);
  ASSERT_EQ(entries.size(), kJournalSlots);
  EXPECT_EQ(entries.front().seq, mark + 11);
  EXPECT_EQ(entries.back().seq, mark + kJournalSlots + 10);
  journal_after(*h.j, entries.back().seq - 2, &entries);
  EXPECT_EQ(entries.size(), 2u);
}
