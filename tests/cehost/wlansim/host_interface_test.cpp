// The simulated module's firmware on its own, driven as a host drives it over the SPI port:
// the hello, host commands and the mailbox, the interrupt causes, events, requests and their
// confirms, MIBs, the initialisation parameters, data frames to and from the air, and faults.
#include <gtest/gtest.h>

#include <cstring>

#include "air.h"
#include "cehost/wlansim.h"
#include "firmware_host.h"

using namespace wlansimtest;


// --- hello, host commands, mailbox, causes ---------------------------------------------------

TEST(WlanFirmwareHost, HelloStartAndShutdownGoThroughTheMailbox) {
  FirmwareHost h(false);
  h.hello();
  EXPECT_EQ(h.read(kRegMailbox), 0) << "the mailbox clears on read";
  h.send(mib_get(128));
  EXPECT_TRUE(h.next().empty()) << "no answer before the start is acknowledged";
  EXPECT_TRUE(journal_has(h, "message before the start was acknowledged"));
  h.write(kRegScratch, kStartAck);
  EXPECT_FALSE(h.m->fw.started) << "an acknowledgement without a start answer starts nothing";

  h.read(kRegCause);
  h.write(kRegCause, 0xF0);
  int irqs = h.irqs;
  h.write(kRegBootPort, kHostStart);
  EXPECT_GT(h.irqs, irqs) << "the mailbox cause raises the interrupt";
  EXPECT_EQ(h.read(kRegCause), kCauseMailbox);
  EXPECT_EQ(h.read(kRegCause), 0) << "the cause register clears on read";
  EXPECT_EQ(h.read(kRegMailbox), kMailboxStarted);
  h.write(kRegScratch, kStartAck);
  h.send(mib_get(128));
  EXPECT_EQ(h.read(kRegCause), kCauseTransmit | kCauseReceive) << "frame taken, answer waiting";
  EXPECT_EQ(h.next()[0], kMsgMibConfirm);

  h.write(kRegBootPort, kHostShutdown);
  EXPECT_EQ(h.read(kRegMailbox), kMailboxShutdown);
  h.send(mib_get(128));
  EXPECT_TRUE(h.next().empty()) << "shut down: no answers until started again";
  h.write(kRegBootPort, 0x77);
  EXPECT_TRUE(journal_has(h, "unknown host command (0x77"));
}

TEST(WlanFirmwareHost, QueueFullMaskIsMailboxKindZero) {
  FirmwareHost h;
  Effects fx;
  ASSERT_TRUE(firmware_set_queue_full(h.m.get(), h.j.get(), h.env, 0x90, &fx));
  EXPECT_EQ(h.read(kRegCause), kCauseMailbox);
  EXPECT_EQ(h.read(kRegMailbox), 0x90);
  ASSERT_TRUE(firmware_set_queue_full(h.m.get(), h.j.get(), h.env, 0, &fx));
  ASSERT_TRUE(firmware_set_queue_full(h.m.get(), h.j.get(), h.env, 0xF8, &fx));
  EXPECT_EQ(h.read(kRegMailbox), 0x00) << "mailbox values wait in order";
  EXPECT_EQ(h.read(kRegCause), kCauseMailbox) << "raised again while one waits";
  EXPECT_EQ(h.read(kRegMailbox), 0xF8);
}

// --- events, power modes, wake ----------------------------------------------------------------

TEST(WlanFirmwareEvents, CodesArePostedInOrderAndClearOnRead) {
  FirmwareHost h;
  const uint8_t valid[] = {1, 3, 4, 5, 6, 7, 8, 10, 11, 12, 144, 145, 146, 147};
  const uint8_t invalid[] = {0, 2, 13, 15, 143, 148, 255};
  Effects fx;
  for (uint8_t code : valid) {
    ASSERT_TRUE(firmware_inject_event(h.m.get(), h.j.get(), h.env, code, &fx)) << int(code);
    EXPECT_EQ(h.read(kRegCause), kCauseEvent) << int(code);
    EXPECT_EQ(h.read(kRegEvent), code);
    EXPECT_EQ(h.read(kRegEvent), 0) << "the event register clears on read";
  }
  for (uint8_t code : invalid) EXPECT_FALSE(firmware_inject_event(h.m.get(), h.j.get(), h.env, code, &fx)) << int(code);
  firmware_inject_event(h.m.get(), h.j.get(), h.env, 8, &fx);
  firmware_inject_event(h.m.get(), h.j.get(), h.env, 7, &fx);
  h.read(kRegCause);
  EXPECT_EQ(h.read(kRegEvent), 8);
  EXPECT_EQ(h.read(kRegCause), kCauseEvent) << "raised again while a code waits";
  EXPECT_EQ(h.read(kRegEvent), 7);
  EXPECT_FALSE(h.m->fw.associated);
}

TEST(WlanFirmwareEvents, PowerModesAnswerWithTheirEventAndWakeTurnsRegister22) {
  struct Case {
    uint8_t mode, event, register22;
  } cases[] = {{0, 6, kAwake}, {1, 4, 0}, {3, 3, 0}};
  for (const Case& c : cases) {
    FirmwareHost h;
    EXPECT_EQ(h.read(kRegAwake), kAwake);
    h.send(message(kMsgRequest, 0, 5, {c.mode, static_cast<uint8_t>(c.mode == 0), 0}));
    EXPECT_EQ(h.read(kRegEvent), c.event) << int(c.mode);
    EXPECT_EQ(h.read(kRegAwake), c.register22) << int(c.mode);
    h.write(kRegWake, 1);
    if (c.register22 != kAwake) {
      EXPECT_EQ(h.read(kRegAwake), 0) << int(c.mode) << ": waking takes time";
      h.env.us += kWakeDelayUs;
    }
    EXPECT_EQ(h.read(kRegAwake), kAwake) << int(c.mode);
    EXPECT_TRUE(h.next().empty()) << "the event is the answer, no confirm";
  }
}

// A dozing module reads awake in register 22 only some time after the wake request, on the
// device's clock: a host that sends at once finds it not awake yet. Requests repeated while it
// wakes do not start the time again; the slow-wake fault lengthens it.
TEST(WlanFirmwareEvents, WakingTakesItsTimeOnTheDevicesClock) {
  FirmwareHost h;
  auto doze = [&] {
    h.send(message(kMsgRequest, 0, 5, {1, 0, 0}));
    EXPECT_EQ(h.read(kRegEvent), 4);
    EXPECT_EQ(h.read(kRegAwake), 0);
  };
  doze();
  h.write(kRegWake, 1);
  EXPECT_EQ(h.read(kRegAwake), 0) << "not awake right after the request";
  h.env.us += kWakeDelayUs / 2;
  h.write(kRegWake, 1);
  EXPECT_EQ(h.read(kRegAwake), 0);
  h.env.us += kWakeDelayUs / 2;
  EXPECT_EQ(h.read(kRegAwake), kAwake) << "awake once the first request's time is over";

  doze();
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::SlowWake, 0, 1, 3 * kWakeDelayUs);
  h.write(kRegWake, 1);
  h.env.us += kWakeDelayUs;
  EXPECT_EQ(h.read(kRegAwake), 0) << "slow wake";
  h.env.us += 2 * kWakeDelayUs;
  EXPECT_EQ(h.read(kRegAwake), kAwake);
}

// A module put into power save or to sleep dozes once the host has read the event that tells
// it so: a frame sent then without a wake is not taken (no answer comes; the module is ready for
// the next frame), and the same frame after a wake is answered. Before the host has read the
// event the module still takes frames.
TEST(WlanFirmwareEvents, AFrameToADozingModuleIsNotTaken) {
  for (uint8_t mode : {1, 3}) {
    FirmwareHost h;
    const uint8_t event = mode == 1 ? 4 : 3;
    h.send(message(kMsgRequest, 0, 5, {mode, 0, 0}));
    h.send(mib_set(150, {7}));
    EXPECT_EQ(h.next().at(0), kMsgMibConfirm) << "taken while the event waits";
    EXPECT_EQ(h.read(kRegAwake), kAwake);
    EXPECT_EQ(h.read(kRegEvent), event);
    EXPECT_EQ(h.read(kRegAwake), 0) << "dozing once the event was read";

    h.read(kRegCause);
    uint32_t errors = h.m->protocolErrors;
    h.send(mib_set(150, {7}));
    EXPECT_TRUE(h.next().empty()) << int{mode} << ": no answer from a dozing module";
    EXPECT_EQ(h.read(kRegCause) & kCauseTransmit, kCauseTransmit) << "ready for the next frame";
    EXPECT_EQ(h.m->protocolErrors, errors + 1);
    EXPECT_TRUE(journal_has(h, "frame to a dozing module (not taken)"));

    h.write(kRegWake, 1);
    h.env.us += kWakeDelayUs;
    EXPECT_EQ(h.read(kRegAwake), kAwake);
    h.send(mib_set(150, {7}));
    EXPECT_EQ(h.next().at(0), kMsgMibConfirm) << int{mode} << ": answered once woken";
  }
}

// The air sets how long waking takes: a host that sends once the usual time after its wake
// request has passed, without reading register 22, is served under the usual timing and finds
// the module still dozing under an air that makes waking slower; a host that reads register 22
// until it reads awake is served.
TEST(WlanFirmwareEvents, AHostThatTimesTheWakeInsteadOfReadingItFailsUnderASlowerAir) {
  struct Case {
    const char* air;
    bool readsAwake;
    bool answered;
  } cases[] = {
      {"", false, true},
      {"module wake-delay=10000\n", false, false},
      {"module wake-delay=10000\n", true, true},
  };
  for (const Case& c : cases) {
    FirmwareHost h;
    ASSERT_NO_FATAL_FAILURE(h.load_air_text(c.air));
    h.send(message(kMsgRequest, 0, 5, {1, 0, 0}));
    ASSERT_EQ(h.read(kRegEvent), 4);
    h.write(kRegWake, 1);
    h.env.us += kWakeDelayUs;
    if (c.readsAwake)
      for (int i = 0; i < 20 && h.read(kRegAwake) != kAwake; i++) h.env.us += kWakeDelayUs;
    h.send(mib_set(150, {7}));
    EXPECT_EQ(!h.next().empty(), c.answered) << c.air << c.readsAwake;
  }
}

TEST(WlanFirmwareEvents, ModuleFailureSilencesTheFirmwareUntilPowerGoes) {
  FirmwareHost h;
  h.associate();
  Effects fx;
  ASSERT_TRUE(firmware_inject_event(h.m.get(), h.j.get(), h.env, 9, &fx));
  EXPECT_EQ(h.read(kRegEvent), 9);
  EXPECT_EQ(h.read(20), 9) << "the diagnostic register shows the failure";
  h.read(kRegCause);
  h.send(mib_get(128));
  h.write(kRegBootPort, kHostHello);
  EXPECT_TRUE(h.next().empty());
  EXPECT_EQ(h.read(kRegMailbox), 0) << "no hello answer";
  EXPECT_EQ(h.read(kRegCause), 0) << "no cause, not even transmit-ready";
  EXPECT_FALSE(firmware_inject_event(h.m.get(), h.j.get(), h.env, 8, &fx));
  EXPECT_TRUE(h.m->fw.failed);
  h.power(false, true);
  h.power(true, true);
  ASSERT_TRUE(module_preset_running(h.m.get(), h.j.get(), h.env));
  EXPECT_FALSE(h.m->fw.failed);
  h.hello();
}

// --- requests and confirms ---------------------------------------------------------------------

TEST(WlanFirmwareRequests, EachRequestGetsItsConfirm) {
  struct Case {
    const char* name;
    Bytes request;
    int confirmKind;  // -1: none
  } cases[] = {
      {"scan", message(kMsgRequest, 1, 0, Bytes(76, 0)), 1},
      {"deauthenticate", message(kMsgRequest, 4, 0, {2, 0x50, 0, 0, 0, 0xA0, 1, 0}), 4},
      {"set key", message(kMsgRequest, 15, 0, Bytes(232, 0)), 15},
      {"delete key", message(kMsgRequest, 16, 0, Bytes(232, 0)), 16},
      {"traffic stream", message(kMsgRequest, 10, 0, Bytes(66, 0)), -1},
      {"link report", message(kMsgRequest, 18, 5, Bytes(16, 0)), -1},
      {"join", message(kMsgInit, 1, 5, Bytes(1400, 0)), 5},
      {"test mode", message(kMsgTestMode, 1, 255, {}), -1},
  };
  for (const Case& c : cases) {
    FirmwareHost h;
    h.associate();
    h.send(c.request);
    Bytes got = h.next();
    if (c.confirmKind < 0) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_GE(got.size(), kMsgHeader + 1) << c.name;
    EXPECT_EQ(got[0], kMsgMlmeConfirm) << c.name;
    EXPECT_EQ(got[kMsgKind], c.confirmKind) << c.name;
    EXPECT_EQ(got[kMsgHeader], 0) << c.name << ": result success";
    if (c.confirmKind == 1) {
      EXPECT_EQ(got.size(), 15u) << "scan: no descriptors";
    }
    EXPECT_EQ(h.m->protocolErrors, 0u) << c.name;
  }
  FirmwareHost h;
  h.associate();
  h.send(message(kMsgRequest, 4, 0, {2, 0x50, 0, 0, 0, 0xA0, 1, 0}));
  EXPECT_FALSE(h.m->fw.associated) << "deauthentication leaves the access point";
}

TEST(WlanFirmwareRequests, MalformedMessagesAreReportedNotAnswered) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* journal;
  } cases[] = {
      {"header cut", {kMsgMib, 0, 0, 0}, "message shorter than its type needs (0x17 0x4)"},
      {"mib set without value", message(kMsgMib, 0, 5, {1, 0}), "message shorter than its type needs"},
      {"init parameters short", message(kMsgInit, 0, 5, Bytes(1412, 0)), "message shorter than its type needs (0x80 0x584)"},
      {"deauthenticate short", message(kMsgRequest, 4, 0, {1, 2, 3}), "message shorter than its type needs"},
      {"unknown type", message(99, 0, 0, {}), "message of unknown type or kind (0x63 0x0)"},
      {"unknown request", message(kMsgRequest, 7, 0, {}), "message of unknown type or kind (0x14 0x7)"},
      {"data length field", {kMsgData, 0, 50, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0}, "data frame whose length"},
  };
  for (const Case& c : cases) {
    FirmwareHost h;
    h.associate();
    h.send(c.bytes);
    EXPECT_TRUE(h.next().empty()) << c.name;
    EXPECT_TRUE(journal_has(h, c.journal)) << c.name;
    EXPECT_EQ(h.read(kRegBootState), kFirmwareRunning) << c.name << ": the stream stays in step";
  }
}

// A request whose header is not as its type and kind take it (a sub-kind of another request,
// a nonzero byte between the type and the kind) is refused as a protocol error and not acted
// on; the same request with its right header is answered.
TEST(WlanFirmwareRequests, HeadersNotAsTheirTypeAndKindTakeAreRefused) {
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  // An 802.3 frame without payload: taken, nothing on the air answers it.
  Bytes data = {kMsgData, 0, 0, 0, 2, 0x50, 0, 0, 0, 1, 2, 0x1B, 0xE8, 0x4A, 0x70, 0x31, 0x00, 0x00};
  struct Case {
    const char* name;
    Bytes right;
    size_t at;      // the byte made wrong
    uint8_t wrong;
    bool answered;  // the right one gets a message back
  } cases[] = {
      {"MIB set, sub-kind", mib_set(150, {1, 2, 3, 4}), kMsgSub, 0x77, true},
      {"MIB set, first zero byte", mib_set(150, {1, 2, 3, 4}), 1, 0xFF, true},
      {"MIB set, last zero byte", mib_set(150, {1, 2, 3, 4}), kMsgKind - 1, 0x01, true},
      {"WEP key MIB set, sub-kind", message(kMsgMib, 0, 0, Bytes(67, 0)), kMsgSub, 5 + 1, true},
      {"MIB get, sub-kind", mib_get(128), kMsgSub, 5, true},
      {"power mode, sub-kind", message(kMsgRequest, 0, 5, {0, 1, 0}), kMsgSub, 0, false},
      {"scan, sub-kind", message(kMsgRequest, 1, 0, Bytes(76, 0)), kMsgSub, 5, true},
      {"set key, sub-kind", message(kMsgRequest, 15, 0, Bytes(232, 0)), kMsgSub, 5, true},
      {"link report, sub-kind", message(kMsgRequest, 18, 5, Bytes(16, 0)), kMsgSub, 0, false},
      {"join, sub-kind", message(kMsgInit, 1, 5, Bytes(1400, 0)), kMsgSub, 0, true},
      {"init parameters, sub-kind", init_parameters({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kMsgSub, 0, true},
      {"test mode, sub-kind", message(kMsgTestMode, 32, 255, {0}), kMsgSub, 0, false},
      {"data frame, user priority", data, 1, 8, false},
  };
  for (const Case& c : cases) {
    FirmwareHost h;
    h.associate();
    h.send(with(c.right, c.at, c.wrong));
    EXPECT_TRUE(h.next().empty()) << c.name << ": not answered";
    EXPECT_EQ(h.m->protocolErrors, 1u) << c.name;
    EXPECT_TRUE(journal_has(h, "protocol: message header not as its type and kind take it")) << c.name;
    EXPECT_EQ(h.read(kRegEvent), 0) << c.name << ": nothing acted on";
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    EXPECT_FALSE(firmware_mib(*h.m, 150, &value, &length)) << c.name << ": nothing kept";

    h.send(c.right);
    EXPECT_EQ(h.m->protocolErrors, 1u) << c.name << ": the right header is taken";
    EXPECT_EQ(h.next().empty(), !c.answered) << c.name;
  }
}

// --- MIBs --------------------------------------------------------------------------------------

TEST(WlanFirmwareMibs, GetsAnswerWithTheModulesValues) {
  FirmwareHost h;
  h.associate();
  Effects fx;
  struct Case {
    uint16_t id;
    size_t size;
    Bytes head;  // the first value bytes
  } cases[] = {
      {24, 4, {0, 0, 0, 0}},
      {82, 1, {kAirChannel}},
      {86, 7, {2, 0x50, 0, 0, 0, 0xA0, kAirChannel}},
      {117, 520, {0, 12, 0}},
      {128, 4, {0xCE, 0xFF, 0xFF, 0xFF}},  // -50 dBm
      {129, 12 * 128, {}},
      {134, 40, {15, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    h.send(mib_get(c.id));
    Bytes got = h.next();
    ASSERT_EQ(got.size(), 16 + c.size) << c.id;
    EXPECT_EQ(got[0], kMsgMibConfirm);
    EXPECT_EQ(got[kMsgKind], 1) << c.id << ": value present";
    EXPECT_EQ(got[14] | got[15] << 8, c.id);
    EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 16 + c.head.size()), c.head) << c.id;
  }
  h.send(mib_get(999));
  EXPECT_EQ(h.next()[kMsgKind], 0) << "a MIB the module does not know is refused";
}

TEST(WlanFirmwareMibs, SetsAreKeptRefusedWhenReadOnlyAndRefusedOnFault) {
  FirmwareHost h;
  struct Case {
    uint16_t id;
    Bytes value;
    bool accepted;
  } cases[] = {
      {151, {1}, true}, {134, {20, 0, 0, 0}, true}, {145, {7, 192, 168, 50, 9}, true},
      {128, {1, 0, 0, 0}, false}, {129, {0}, false}, {200, Bytes(65, 1), false},
  };
  for (const Case& c : cases) {
    h.send(mib_set(c.id, c.value));
    Bytes got = h.next();
    ASSERT_GE(got.size(), 16u) << c.id;
    EXPECT_EQ(got[kMsgKind], c.accepted ? 1 : 0) << c.id;
    if (!c.accepted) continue;
    h.send(mib_get(c.id));
    got = h.next();
    EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 16 + c.value.size()), c.value) << c.id << ": a get gives it back";
  }
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::RefuseMib, 1, 1, 0);
  h.send(mib_set(151, {1}));
  EXPECT_EQ(h.next()[kMsgKind], 1) << "the occasion skipped";
  h.send(mib_set(151, {1}));
  Bytes refused = h.next();
  EXPECT_EQ(refused[kMsgKind], 0);
  EXPECT_EQ(refused.size(), 16u) << "a refusal carries no value";
  h.send(mib_get(128));
  EXPECT_EQ(h.next()[kMsgKind], 1);
}

// --- initialisation parameters ------------------------------------------------------------------

TEST(WlanFirmwareInit, ParametersAreAnsweredWithTheModulesAddress) {
  const Bytes own(kModuleMac, kModuleMac + 6);
  struct Case {
    Bytes asked, used;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, own},
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {{0, 0, 0, 0, 0, 0}, own},
      {{0x01, 0x00, 0x5E, 0, 0, 1}, own},  // a group address is not taken
  };
  for (const Case& c : cases) {
    FirmwareHost h;
    h.send(init_parameters(c.asked));
    Bytes got = h.next();
    ASSERT_EQ(got.size(), 21u);
    EXPECT_EQ(got[0], kMsgInitConfirm);
    EXPECT_EQ(Bytes(got.begin() + 15, got.begin() + 21), c.used);
    EXPECT_TRUE(h.m->fw.initParametersSeen);
    EXPECT_EQ(h.m->fw.initParameters[33], 16);
  }
}

// --- faults on answers ---------------------------------------------------------------------------

TEST(WlanFirmwareFaults, LostAndLateAnswers) {
  FirmwareHost h;
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::LoseConfirm, 0, 1, 0);
  h.send(mib_get(128));
  EXPECT_TRUE(h.next().empty());
  EXPECT_EQ(h.m->fw.answersLost, 1u);
  h.send(mib_get(128));
  EXPECT_FALSE(h.next().empty()) << "one answer lost, the next one comes";

  h.env.now = 5000;
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::LateConfirm, 0, 1, 300);
  h.send(mib_get(82));
  EXPECT_TRUE(h.next().empty()) << "held back";
  h.read(kRegCause);
  EXPECT_EQ(h.repeatMs, kHeldRepeatMs) << "the interrupt line repeats while an answer is held";
  h.env.now = 5299;
  EXPECT_EQ(h.read(kRegCause) & kCauseReceive, 0);
  h.env.now = 5300;
  EXPECT_EQ(h.read(kRegCause) & kCauseReceive, kCauseReceive) << "posted once its time has come";
  EXPECT_EQ(h.repeatMs, 0u) << "and the line stops repeating";
  Bytes got = h.next();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[14], 82);

  // The start answer is an answer too: lost, the host's wait for it runs out.
  FirmwareHost s(false);
  module_arm_fault(s.m.get(), s.j.get(), s.env, Fault::LoseConfirm, 0, 1, 0);
  s.write(kRegBootPort, kHostStart);
  EXPECT_EQ(s.read(kRegMailbox), 0);
  s.write(kRegBootPort, kHostStart);
  EXPECT_EQ(s.read(kRegMailbox), kMailboxStarted);
}

TEST(WlanFirmwareFaults, ShortMessageCutsWhatTheModuleOffers) {
  FirmwareHost h;
  h.associate();
  module_arm_fault(h.m.get(), h.j.get(), h.env, Fault::ShortMessage, 0, 1, 30);
  // An ARP request for the gateway: the answer comes as a received data message, cut.
  Bytes arp = {kMsgData, 0, 36, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x1B, 0xE8, 0x4A, 0x70, 0x31, 0x08, 0x06,
               0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0x1B, 0xE8, 0x4A, 0x70, 0x31,
               192, 168, 50, 10, 0, 0, 0, 0, 0, 0, 192, 168, 50, 1};
  ASSERT_EQ(arp.size(), 4u + 14 + 36);
  h.send(arp);
  Bytes got = h.next();
  EXPECT_EQ(got.size(), 30u);
  EXPECT_EQ(got[0], kMsgReceived);
  h.send(arp);
  EXPECT_EQ(h.next().size(), 36u + 28) << "only the one message";
}
