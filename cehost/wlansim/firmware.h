// The simulated module's firmware: what runs once the boot is done (register 17 = 0x42). It
// answers the hello and the host commands through the mailbox (register 15), posts events in
// register 18, takes the host's messages (requests and data frames), answers them with
// confirms, passes data frames to the air and offers the air's answers as received frames.
// Its state is part of the module's plain record; every function runs under the caller's lock.
#pragma once
#include <cstdint>

#include "air_link.h"
#include "journal.h"

namespace cehost::wlansim {

struct ModuleState;
struct Effects;

constexpr uint32_t kFirmwareQueue = 16;       // mailbox values and event codes waiting
constexpr uint32_t kAnswersHeld = 4;          // answers a late-confirm fault holds back
constexpr uint32_t kAnswerMax = 2048;
constexpr uint32_t kMibSlots = 16;
constexpr uint32_t kMibValueMax = 64;
constexpr uint32_t kHeldRepeatMs = 2;         // the interrupt line repeats while answers are held

// Message types and offsets of the message header: type, 10 zero bytes, kind, sub-kind.
enum : uint8_t {
  kMsgData = 5,
  kMsgReceived = 12,
  kMsgIndication = 16,
  kMsgMlmeConfirm = 17,
  kMsgMibConfirm = 18,
  kMsgRequest = 20,
  kMsgMib = 23,
  kMsgTestMode = 53,
  kMsgInit = 128,
  kMsgInitConfirm = 129,
  kMsgRaw = 255,
};
constexpr uint32_t kMsgKind = 11, kMsgSub = 12, kMsgHeader = 13;
constexpr uint8_t kUserPriorityMax = 7;  // byte 1 of a data frame
constexpr uint32_t kReceivedHeader = 28;  // up to the LLC/SNAP header of a received frame
constexpr uint32_t kInitPayload = 1413;

enum : uint8_t { kHostHello = 0xAA, kHostStart = 1, kHostShutdown = 2, kHelloAnswer = 0xAB, kStartAck = 0xAA };
enum : uint8_t { kMailboxStatus = 0, kMailboxStarted = 1, kMailboxShutdown = 2 };
enum : uint8_t { kRegWake = 8, kRegEvent = 18, kRegDiag0 = 20, kRegDiag1 = 21, kRegAwake = 22 };
constexpr uint8_t kAwake = 2;

template <uint32_t N>
struct ByteQueue {
  uint8_t values[N];
  uint32_t head, count;
};

struct HeldAnswer {
  uint64_t due;
  bool mailbox;  // a mailbox value (bytes[0]) rather than a message
  uint32_t length;
  uint8_t bytes[kAnswerMax];
};

struct MibValue {
  uint16_t id;
  uint16_t length;
  uint8_t value[kMibValueMax];
};

struct FirmwareState {
  bool startAnswered;  // mailbox kind 1 posted, register 13 = 0xAA awaited
  bool started;        // the host acknowledged the start
  bool failed;         // event 9: silent until power goes
  bool associated;
  uint8_t powerMode;   // 0 awake, 1 power save, 3 asleep
  bool awake;          // register 22 reads 2
  bool waking;         // a wake request is under way; awake from wakeDueUs on
  uint64_t wakeDueUs;
  uint8_t queueFull;
  uint8_t mac[6];
  int32_t rssi;
  ByteQueue<kFirmwareQueue> mailbox, events;
  uint8_t lastMailbox, lastEvent;
  HeldAnswer held[kAnswersHeld];
  uint32_t heldCount;
  MibValue mibs[kMibSlots];  // values the host set, and the module's own (set_mib)
  uint32_t mibCount;
  uint8_t initParameters[34];
  bool initParametersSeen;
  uint32_t messages, answers, answersLost, answersLate, events_, dataToAir, dataFromAir, dataDropped;
  uint32_t txPower;
  uint32_t repeatMs;  // the period IRQ 197 repeats at now (0: it does not)
  AirLink link;
};
constexpr uint32_t kAirRepeatMs = 50;  // while the air has something due

// The firmware as it starts (register 17 = 0x42): not started, awake, not associated.
void firmware_start(ModuleState* m);
// The firmware stops (power gone): held answers dropped.
void firmware_stop(ModuleState* m, Effects* fx);
// A value written to register 5 while the firmware runs.
void firmware_host_command(ModuleState* m, Journal* j, const Env& env, uint8_t value, Effects* fx);
// A frame from the host while the firmware runs.
void firmware_message(ModuleState* m, Journal* j, const Env& env, const uint8_t* bytes, uint32_t size, Effects* fx);
// Register writes and reads the firmware handles (8, 13; 15, 18); false: not the firmware's.
bool firmware_write(ModuleState* m, Journal* j, const Env& env, uint8_t reg, uint8_t value, Effects* fx);
bool firmware_read(ModuleState* m, Journal* j, const Env& env, uint8_t reg, uint16_t* value, Effects* fx);
bool firmware_peek(const ModuleState& m, uint8_t reg, uint16_t* value);
// A wake request whose time has come makes the module awake.
void firmware_settle(ModuleState* m, const Env& env);
// In power save or asleep and not woken (register 22 does not read 2): it takes no frame.
bool firmware_dozing(const ModuleState& m);
// Posts the answers held back by a late-confirm fault whose time has come.
void firmware_tick(ModuleState* m, Journal* j, const Env& env, Effects* fx);

// Test control (false when the firmware does not run or the argument is not valid).
bool firmware_inject_event(ModuleState* m, Journal* j, const Env& env, uint8_t code, Effects* fx);
bool firmware_set_associated(ModuleState* m, Journal* j, const Env& env, bool associated, Effects* fx);
bool firmware_set_queue_full(ModuleState* m, Journal* j, const Env& env, uint8_t mask, Effects* fx);
bool firmware_set_mib(ModuleState* m, uint16_t id, const uint8_t* value, uint32_t size);
bool event_code_valid(uint8_t code);

// What the air's link uses of the firmware: an event posted, a message offered to the host, an
// answer (the lose and late faults apply), a frame of the air received for the host (an
// Ethernet II frame), a MIB value the host set; and the interrupt repeat brought in line
// with what is held back or due.
void firmware_post_event(ModuleState* m, Journal* j, const Env& env, uint8_t code, Effects* fx);
void firmware_offer(ModuleState* m, Journal* j, const Env& env, const uint8_t* bytes, uint32_t size, Effects* fx);
void firmware_confirm(ModuleState* m, Journal* j, const Env& env, const uint8_t* bytes, uint32_t size, Effects* fx);
void firmware_receive(ModuleState* m, Journal* j, const Env& env, const uint8_t* frame, uint32_t size, Effects* fx);
bool firmware_mib(const ModuleState& m, uint16_t id, const uint8_t** value, uint16_t* length);
void firmware_update_repeat(ModuleState* m, const Env& env, Effects* fx);

}  // namespace cehost::wlansim
