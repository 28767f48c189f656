/*
 * Plays the firmware of a simulated WLAN module: host commands, messages and register accesses go
 * in, and mailbox values, event codes and queued messages come back, each announced by raising a
 * cause bit. Host messages pass through message_body, which checks the start handshake and the
 * header before the MIB, request, init or data code sees them. Confirms run through answer, where
 * faults can lose or delay them, while events and received frames go out directly. State lives in
 * ModuleState and its FirmwareState, and Effects carries interrupt and repeat changes back to the
 * caller. The host must send the start command and acknowledge its mailbox answer before messages
 * are acted on, and delayed answers leave only when firmware_tick runs.
 */
#include "firmware.h"

#include <cstring>

#include "air.h"
#include "air_link.h"
#include "cehost/wlansim.h"
#include "module.h"

namespace cehost::wlansim {

namespace {

// Mode 2 does not exist here: power_mode reports it, like other unlisted values, as a problem and
// leaves the current mode alone.
constexpr uint8_t kPowerAwake = 0, kPowerSave = 1, kPowerAsleep = 3;
constexpr int32_t kDefaultRssi = -50;
constexpr uint32_t kDefaultTxPower = 15;
// 12 records of 128 bytes make 1536, the longest value mib_value builds. mib_get sizes its buffer
// from these two, so a longer computed MIB needs a larger buffer too.
constexpr uint32_t kStatisticsRecords = 12, kStatisticsRecord = 128;
constexpr uint32_t kAssociationInfo = 520;
constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
// In the two bytes after the MAC addresses, a value up to this is an 802.3 length; data_frame
// takes anything above it as an Ethernet type.
constexpr uint16_t kMaxLengthField = 1500;

// MIBs the module reports but does not let the host set.
bool mib_read_only(uint16_t id) { return id == 24 || id == 82 || id == 86 || id == 117 || id == 128 || id == 129; }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Only the low 16 bits are kept, which lets put_le32 pass its whole value for the lower half.
void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}

// A ring that never refuses a value: with N = 16 the seventeenth push moves head past the first
// value, so the reader loses the oldest and still sees the rest in order.
template <uint32_t N>
void push(ByteQueue<N>* q, uint8_t value) {
  if (q->count == N) {  // the oldest gives way
    q->head = (q->head + 1) % N;
    q->count--;
  }
  q->values[(q->head + q->count) % N] = value;
  q->count++;
}
// On an empty queue the output is left untouched, so callers must test the result before using it.
template <uint32_t N>
bool take(ByteQueue<N>* q, uint8_t* value) {
  if (q->count == 0) return false;
  *value = q->values[q->head];
  q->head = (q->head + 1) % N;
  q->count--;
  return true;
}

// One call into the firmware.
struct Fw {
  ModuleState* m;
  Journal* j;
  const Env& env;
  Effects* fx;
  // Refers to m->fw itself, so a change through f lands in the module's record at once. With env
  // also held by reference, an Fw must not outlive the call it was made for.
  FirmwareState& f;

  void log(Event event, uint8_t reg = 0, uint16_t code = 0, uint32_t a = 0, uint32_t b = 0) {
    journal_add(j, env, event, reg, code, a, b);
  }
  void problem(Problem what, uint32_t a = 0, uint32_t b = 0) {
    m->protocolErrors++;
    log(Event::Protocol, 0, static_cast<uint16_t>(what), a, b);
  }
  void raise(uint8_t cause) {
    // The cause is recorded even when it is masked. The upper four bits of the cause register act
    // as enables for the lower four: with 0x10 there, cause bit 1 asks for the interrupt, while
    // cause bit 2 only stays pending.
    m->pending |= cause;
    if ((m->regs[kRegCause] >> 4) & cause) fx->irq = true;
  }
};

Fw fw_of(ModuleState* m, Journal* j, const Env& env, Effects* fx) { return Fw{m, j, env, fx, m->fw}; }

void post_mailbox(Fw& s, uint8_t value) {
  push(&s.f.mailbox, value);
  s.log(Event::Mailbox, 0, 0, value);
  // Set here rather than where the command arrives, so a start answer that is lost or still held
  // does not yet allow the host's acknowledgement.
  if (value == kMailboxStarted) s.f.startAnswered = true;
  s.raise(kCauseMailbox);
}

void post_event(Fw& s, uint8_t code) {
  push(&s.f.events, code);
  s.f.events_++;
  // Outlives the queue entry: firmware_peek keeps reporting this code through kRegDiag0 after the
  // host has read the event.
  s.f.lastEvent = code;
  s.log(Event::ModuleEvent, 0, 0, code);
  s.raise(kCauseEvent);
}

// Every message the firmware offers fits one slot of the queue to the host.
static_assert(kAnswerMax <= kFrameToHostMax, "a confirm must fit a slot to the host");
// The bound has some slack, since a received message carries the air frame without its Ethernet
// header, which is already counted in the fixed part.
static_assert(kReceivedHeader + 8 + kAirFrameMax <= kFrameToHostMax, "a received frame must fit a slot to the host");

// A message offered to the host (receive cause).
void offer(Fw& s, const uint8_t* bytes, uint32_t size) {
  ModuleState* m = s.m;
  if (module_fault_hits(m, Fault::ShortMessage)) {
    uint32_t cut = m->faults[static_cast<int>(Fault::ShortMessage)].value;
    // The fault's value is the length to keep, but at least one byte remains and a message never
    // grows: for 50 bytes, a value of 0 gives 1, 20 gives 20 and 200 gives 50.
    size = cut == 0 ? 1 : cut < size ? cut : size;
  }
  // Unlike the byte queues, a full frame queue drops the newcomer, so messages already offered
  // stay intact for the host.
  if (m->toHost.count == kFrameSlots) {
    m->framesDropped++;
    s.log(Event::FrameDropped, 0, static_cast<uint16_t>(Drop::InboxFull), size);
    return;
  }
  auto& slot = m->toHost.slots[(m->toHost.head + m->toHost.count) % kFrameSlots];
  memcpy(slot.bytes, bytes, size);
  slot.length = size;
  m->toHost.count++;
  s.log(Event::Answer, 0, static_cast<uint16_t>(size), bytes[0], size > kMsgKind ? bytes[kMsgKind] : 0);
  s.raise(kCauseReceive);
}

// An answer the host waits for (a confirm, or a mailbox answer to a host command), which the
// lose and late faults reach.
void answer(Fw& s, const uint8_t* bytes, uint32_t size, bool mailbox) {
  FirmwareState& f = s.f;
  uint8_t type = mailbox ? 0 : bytes[0];
  uint8_t kind = mailbox ? bytes[0] & 7 : size > kMsgKind ? bytes[kMsgKind] : 0;
  // Losing is checked before delaying, so an answer hit by both faults is gone and takes no held
  // slot.
  if (module_fault_hits(s.m, Fault::LoseConfirm)) {
    f.answersLost++;
    s.log(Event::AnswerLost, 0, 0, type, kind);
    return;
  }
  // With all four held slots taken, the late fault is not consulted and the answer goes out at
  // once. An answer sent that way can overtake those still held.
  if (f.heldCount < kAnswersHeld && module_fault_hits(s.m, Fault::LateConfirm)) {
    uint32_t delay = s.m->faults[static_cast<int>(Fault::LateConfirm)].value;
    HeldAnswer& h = f.held[f.heldCount++];
    h.due = s.env.now + delay;
    h.mailbox = mailbox;
    h.length = size;
    // The slot holds kAnswerMax bytes and nothing here checks the size, so callers must stay
    // within it. The largest confirm built in this code is a statistics MIB: 16 + 1536 = 1552
    // bytes.
    memcpy(h.bytes, bytes, size);
    f.answersLate++;
    s.log(Event::AnswerLate, 0, 0, type, delay);
    // Starts the short repeat period now, because the held answer needs later ticks to get out.
    firmware_update_repeat(s.m, s.env, s.fx);
    return;
  }
  f.answers++;
  if (mailbox)
    post_mailbox(s, bytes[0]);
  else
    offer(s, bytes, size);
}

void answer_mailbox(Fw& s, uint8_t value) { answer(s, &value, 1, true); }

// A confirm message: type, 10 zero bytes, kind, 0, then the data.
struct Confirm {
  // Zeroed as a whole, so header bytes and result fields that a caller does not fill go out as 0.
  uint8_t bytes[kAnswerMax] = {};
  uint32_t size = kMsgHeader;
  Confirm(uint8_t type, uint8_t kind) {
    bytes[0] = type;
    bytes[kMsgKind] = kind;
  }
};

void mlme_confirm(Fw& s, uint8_t kind, uint8_t result) {
  Confirm c(kMsgMlmeConfirm, kind);
  c.bytes[kMsgHeader] = result;
  // One result byte after the 13-byte header gives 14 bytes; a scan confirm has 15, the last one
  // zero from the initialised buffer.
  c.size = kMsgHeader + 1;
  if (kind == 1) c.size++;  // scan complete: byte 14 holds the number of descriptors (none)
  answer(s, c.bytes, c.size, false);
}

void set_association(Fw& s, bool associated) { s.f.associated = associated; }

// --- MIBs ------------------------------------------------------------------------------------

MibValue* find_mib(FirmwareState& f, uint16_t id) {
  for (uint32_t i = 0; i < f.mibCount; i++)
    if (f.mibs[i].id == id) return &f.mibs[i];
  return nullptr;
}

// Replaces the value of a known id or takes a new slot. It fails without touching the table when
// the value is over 64 bytes or a new id finds all 16 slots used, yet a known id can still be
// rewritten in a full table.
bool store_mib(FirmwareState& f, uint16_t id, const uint8_t* value, uint32_t size) {
  if (size > kMibValueMax) return false;
  MibValue* slot = find_mib(f, id);
  if (!slot) {
    if (f.mibCount == kMibSlots) return false;
    slot = &f.mibs[f.mibCount++];
    slot->id = id;
  }
  slot->length = static_cast<uint16_t>(size);
  if (size) memcpy(slot->value, value, size);
  return true;
}

// The value the module reports for a MIB; false when it has none.
bool mib_value(Fw& s, uint16_t id, uint8_t* out, uint32_t* size) {
  FirmwareState& f = s.f;
  // A stored value wins over the computed ones below, which is how firmware_set_mib can replace
  // what the module would otherwise report, for example its channel.
  if (const MibValue* v = find_mib(f, id)) {
    memcpy(out, v->value, v->length);
    *size = v->length;
    return true;
  }
  switch (id) {
    case 24:  // frames sent again more than once: the simulated air loses nothing
      put_le32(out, 0);
      *size = 4;
      return true;
    case 82:
      // The fixed channel goes in first and is what the host reads unless air_link_info writes
      // another over it.
      out[0] = kAirChannel;
      air_link_info(*s.m, s.env.now, nullptr, &out[0], nullptr);
      *size = 1;
      return true;
    case 86:
      memset(out, 0, 7);
      // Seven bytes: BSSID, then channel. They stay zero while not associated, and the built-in
      // access point fills them when air_link_info returns false.
      if (f.associated && !air_link_info(*s.m, s.env.now, out, &out[6], nullptr)) {
        memcpy(out, kAirBssid, 6);
        out[6] = kAirChannel;
      }
      *size = 7;
      return true;
    case 117: {
      *size = kAssociationInfo;
      // The loaded air gets the first say; the fixed block below is built only when it has no
      // association to describe.
      if (air_association_info(*s.m, out)) return true;
      // Status 0 (valid); response {capabilities, status 0, association id 1, rates};
      // request {capabilities, listen interval 10, rates} at offset 259.
      static const uint8_t kRates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
      memset(out, 0, kAssociationInfo);
      if (!f.associated) {
        *size = kAssociationInfo;
        return true;
      }
      // Byte 0 is the status, bytes 1 and 2 the response length, and the response starts at 3.
      // Here the lengths come to 6 + 6 = 12 for the response and 4 + 6 = 10 for the request.
      uint8_t* response = out + 3;
      put_le16(response, 0x0421);
      put_le16(response + 4, 1);
      memcpy(response + 6, kRates, sizeof(kRates));
      put_le16(out + 1, 6 + sizeof(kRates));
      uint8_t* request = out + 261;
      put_le16(request, 0x0421);
      put_le16(request + 2, 10);
      memcpy(request + 4, kRates, sizeof(kRates));
      put_le16(out + 259, 4 + sizeof(kRates));
      *size = kAssociationInfo;
      return true;
    }
    case 128: {
      int32_t rssi = f.rssi;
      air_link_info(*s.m, s.env.now, nullptr, nullptr, &rssi);
      put_le32(out, static_cast<uint32_t>(rssi));
      *size = 4;
      return true;
    }
    case 129:
      // Twelve records of counters; the frames this power cycle are in the first.
      memset(out, 0, kStatisticsRecords * kStatisticsRecord);
      put_le32(out + 8, f.dataToAir);
      put_le32(out + 16, f.dataFromAir);
      *size = kStatisticsRecords * kStatisticsRecord;
      return true;
    case 134:
      memset(out, 0, 40);
      // Reported in this 40-byte form only until a value for 134 is stored; after that the lookup
      // at the top returns the stored bytes at their own length.
      put_le32(out, f.txPower);
      *size = 40;
      return true;
    default: return false;
  }
}

void mib_confirm(Fw& s, uint16_t id, bool ok, const uint8_t* value, uint32_t size) {
  Confirm c(kMsgMibConfirm, ok ? 1 : 0);
  // The id sits at bytes 14 and 15 and the value from 16 on. A refused request still gets its
  // confirm, with kind 0 and no value, so the host is not left waiting.
  put_le16(c.bytes + 14, id);
  c.size = 16;
  if (ok && size) {
    memcpy(c.bytes + 16, value, size);
    c.size += size;
  }
  answer(s, c.bytes, c.size, false);
}

void mib_set(Fw& s, const uint8_t* payload, uint32_t size) {
  if (size < 3) {
    s.problem(Problem::MessageTooShort, kMsgMib, size);
    return;
  }
  uint16_t id = le16(payload);
  const uint8_t* value = payload + 2;
  // The payload is a two-byte id, the value and one trailing byte that is not part of it: 7 bytes
  // carry a 4-byte value, and the minimum of 3 carries an empty one.
  uint32_t valueSize = size - 3;
  // Storing comes last in the chain, so a set refused by the fault or by the read-only list leaves
  // the table as it was.
  bool ok = !module_fault_hits(s.m, Fault::RefuseMib) && !mib_read_only(id) && store_mib(s.f, id, value, valueSize);
  if (ok && id == 134 && valueSize >= 4) s.f.txPower = value[0] | value[1] << 8 | value[2] << 16 | value[3] << 24;
  mib_confirm(s, id, ok, value, ok ? valueSize : 0);
}

void mib_get(Fw& s, const uint8_t* payload, uint32_t size) {
  if (size < 2) {
    s.problem(Problem::MessageTooShort, kMsgMib, size);
    return;
  }
  uint16_t id = le16(payload);
  uint8_t value[kStatisticsRecords * kStatisticsRecord];
  uint32_t valueSize = 0;
  bool ok = !module_fault_hits(s.m, Fault::RefuseMib) && mib_value(s, id, value, &valueSize);
  // Overwrites only the response length at bytes 1 and 2 of the reply; the response data and the
  // stored state stay unchanged. It applies whichever source mib_value took the block from.
  if (ok && id == 117 && s.m->air.responseOverride) put_le16(value + 1, s.m->air.responseLength);
  mib_confirm(s, id, ok, value, ok ? valueSize : 0);
}

// --- requests --------------------------------------------------------------------------------

void power_mode(Fw& s, uint8_t mode) {
  FirmwareState& f = s.f;
  switch (mode) {
    case kPowerAwake:
      f.powerMode = mode;
      f.awake = true;
      // Cancels a wake still under way, since the module is already awake and firmware_settle has
      // nothing left to do.
      f.waking = false;
      post_event(s, 6);
      return;
    // Power save and sleep: the module dozes once the host has read the event that tells it
    // (firmware_read), so that a host that wakes it whenever it was told so never finds it dozing.
    case kPowerSave:
      f.powerMode = mode;
      // Drops a pending wake so that its due time cannot end the new power save. awake is left
      // alone: it falls only when the host reads event 4.
      f.waking = false;
      post_event(s, 4);
      return;
    case kPowerAsleep:
      f.powerMode = mode;
      f.waking = false;
      post_event(s, 3);
      return;
    default: s.problem(Problem::UnknownMessage, kMsgRequest, mode);
  }
}

// Each kind has a minimum payload, checked before its bytes are read; a short request is reported
// as a problem and gets no confirm.
void request(Fw& s, uint8_t kind, const uint8_t* payload, uint32_t size) {
  switch (kind) {
    case 0:
      if (size < 3) return s.problem(Problem::MessageTooShort, kMsgRequest, size);
      return power_mode(s, payload[0]);
    case 1:  // scan: without an air there are no beacons to report
      if (size < 76) return s.problem(Problem::MessageTooShort, kMsgRequest, size);
      if (air_loaded(*s.m)) return air_scan(s.m, s.j, s.env, payload, size, s.fx);
      return mlme_confirm(s, 1, 0);
    case 4:  // deauthenticate {BSSID, reason}
      // Six bytes of BSSID and two of reason. Neither is compared with the current link, so the
      // request always ends the association.
      if (size < 8) return s.problem(Problem::MessageTooShort, kMsgRequest, size);
      set_association(s, false);
      air_unlink(s.m);
      return mlme_confirm(s, 4, 0);
    case 10:
    case 11:  // traffic streams: kept, not confirmed
      if (size < 66) return s.problem(Problem::MessageTooShort, kMsgRequest, size);
      return;
    case 15:
    case 16:  // set and delete key
      if (size < 58) return s.problem(Problem::MessageTooShort, kMsgRequest, size);
      air_key(s.m, kind, payload, size);  // in force for every frame the module takes after it
      return mlme_confirm(s, kind, 0);
    case 18:  // link-report subscription: not confirmed (a kind-18 confirm is a scan result)
      if (size < 16) return s.problem(Problem::MessageTooShort, kMsgRequest, size);
      return air_subscription(s.m, s.j, s.env, payload[0] == 1, s.fx);
    default: s.problem(Problem::UnknownMessage, kMsgRequest, kind);
  }
}

void init_parameters(Fw& s, const uint8_t* payload, uint32_t size) {
  FirmwareState& f = s.f;
  if (size < kInitPayload) return s.problem(Problem::MessageTooShort, kMsgInit, size);
  // Keeps just the leading 34 bytes of the 1413-byte payload; the station address is the first six
  // of them.
  memcpy(f.initParameters, payload, sizeof(f.initParameters));
  f.initParametersSeen = true;
  // All ones and all zeros both mean the present address stays. Other values with the lowest bit
  // of the first byte set are group addresses and are ignored too.
  static const uint8_t kKeep[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t kNone[6] = {};
  // Another address is taken when it is a unicast address.
  if (memcmp(payload, kKeep, 6) != 0 && memcmp(payload, kNone, 6) != 0 && !(payload[0] & 1)) memcpy(f.mac, payload, 6);
  Confirm c(kMsgInitConfirm, 1);
  // The confirm returns the address now in force, so the host learns whether its own was taken.
  memcpy(c.bytes + 15, f.mac, 6);
  c.size = 21;
  answer(s, c.bytes, c.size, false);
}

// --- data --------------------------------------------------------------------------------------

// The air's answer as a received data message: type 12, priority 0, the bytes from offset 14
// on (little-endian), RSSI, BSSID, then the 802.3 header with LLC/SNAP and the payload.
void receive_from_air(Fw& s, const uint8_t* frame, uint32_t size) {
  // Needs at least a full Ethernet header, or this subtraction wraps, and at most kAirFrameMax
  // bytes, or the local buffer overflows. firmware_receive checks both for outside callers.
  uint32_t payload = size - kEthernetHeader;
  uint8_t message[kReceivedHeader + 8 + kAirFrameMax];
  // A 60-byte frame with its 14-byte header has 46 payload bytes: total is 28 + 8 + 46 = 82, the
  // length field at bytes 2 and 3 is 82 - 14 = 68, and the 802.3 length is 8 + 46 = 54.
  uint32_t total = kReceivedHeader + 8 + payload;
  memset(message, 0, kReceivedHeader);
  message[0] = kMsgReceived;
  put_le16(message + 2, total - 14);
  int32_t rssi = s.f.rssi;
  memcpy(message + 8, kAirBssid, 6);
  // Fallback BSSID and RSSI are set beforehand, so they stand when the air has no link of its own
  // to report.
  air_link_info(*s.m, s.env.now, message + 8, nullptr, &rssi);
  put_le32(message + 4, static_cast<uint32_t>(rssi));
  memcpy(message + 14, frame, 12);
  uint32_t length8023 = 8 + payload;
  // The 802.3 length is in network order, high byte first, unlike the little-endian fields of the
  // module's own header.
  message[26] = static_cast<uint8_t>(length8023 >> 8);
  message[27] = static_cast<uint8_t>(length8023);
  memcpy(message + 28, kSnap, 6);
  memcpy(message + 34, frame + 12, 2);
  memcpy(message + 36, frame + kEthernetHeader, payload);
  s.f.dataFromAir++;
  offer(s, message, total);
}

void data_frame(Fw& s, const uint8_t* b, uint32_t size) {
  FirmwareState& f = s.f;
  if (size < 4 + kEthernetHeader) return s.problem(Problem::MessageTooShort, kMsgData, size);
  if (b[1] > kUserPriorityMax) return s.problem(Problem::BadHeader, kMsgData << 16, 1);
  uint32_t after = le16(b + 2);
  // The length field counts what follows the Ethernet header, LLC/SNAP included. For 46 bytes of
  // user payload it is 8 + 46 = 54, and the whole message must be 4 + 14 + 54 = 72 bytes.
  if (4 + kEthernetHeader + after != size) return s.problem(Problem::DataLength, after, size);
  if (!f.associated) {
    f.dataDropped++;
    s.m->framesDropped++;
    s.log(Event::FrameDropped, 0, static_cast<uint16_t>(Drop::NotAssociated), size);
    return;
  }
  if (air_data(s.m, s.j, s.env, b, size, s.fx)) return;  // the access point took or dropped it
  // Counts frames meant for the built-in air, including those it then ignores or rejects; frames
  // handled by air_data do not reach this counter.
  f.dataToAir++;
  uint16_t type = static_cast<uint16_t>(b[16] << 8 | b[17]);
  if (type <= kMaxLengthField) {  // an 802.3 frame: nothing on this air speaks it
    s.log(Event::Air, 0, 0, type, 0);
    return;
  }
  // The host sends the Ethernet type twice, at 16 in the Ethernet header and at 24 after SNAP, and
  // both must agree. The size test comes first so the comparisons stay inside the message.
  if (size < 26 || memcmp(b + 18, kSnap, 6) != 0 || memcmp(b + 24, b + 16, 2) != 0)
    return s.problem(Problem::DataLength, type, size);
  uint8_t frame[kAirFrameMax];
  uint32_t payload = size - 26;
  if (kEthernetHeader + payload > kAirFrameMax) {
    s.log(Event::Air, 0, 0, type, 0);
    return;
  }
  // Turns the message into an Ethernet II frame: the 14 header bytes from offset 4, then the
  // payload from 26, leaving out the 8 bytes of LLC/SNAP and repeated type.
  memcpy(frame, b + 4, 14);
  memcpy(frame + kEthernetHeader, b + 26, payload);
  uint8_t reply[kAirFrameMax];
  uint32_t replySize = air_answer(frame, kEthernetHeader + payload, reply, sizeof(reply));
  s.log(Event::Air, 0, 0, type, replySize);
  if (replySize) receive_from_air(s, reply, replySize);
}

// The offset of the first byte of a request's header that is not as the firmware takes it, 0
// when the header is right: the ten bytes between the type and the kind are zero, and the
// sub-kind is the one of its type and kind (MIB sets take 0 or 5). A type the firmware does not
// know is refused as such, not here.
uint32_t header_fault(const uint8_t* b) {
  // Covers offsets 1 to 10. Offset 0 is the type and never reported, which frees 0 to mean a right
  // header; a kind-18 request with sub-kind 0 returns 12.
  for (uint32_t i = 1; i < kMsgKind; i++)
    if (b[i]) return i;
  uint8_t kind = b[kMsgKind], sub = b[kMsgSub];
  bool right = true;
  switch (b[0]) {
    case kMsgRequest: right = sub == (kind == 0 || kind == 18 ? 5 : 0); break;
    case kMsgMib: right = kind == 0 ? sub == 0 || sub == 5 : sub == 0; break;
    case kMsgTestMode: right = sub == 0xFF; break;
    case kMsgInit: right = sub == 5; break;
    default: break;
  }
  return right ? 0 : kMsgSub;
}

void clear_held(FirmwareState& f, Effects* fx) {
  // The caller is told of a change only when a repeat was running, so clearing an idle module
  // requests nothing.
  if (f.repeatMs) {
    fx->repeatChange = true;
    fx->repeatMs = 0;
  }
  f.repeatMs = 0;
  f.heldCount = 0;
}

void fail(Fw& s) {
  // The event is queued first, so the host can still read why the module went silent. Held answers
  // are then dropped, as firmware_tick does nothing for a failed module.
  post_event(s, 9);
  s.f.failed = true;
  clear_held(s.f, s.fx);
}

}  // namespace

bool event_code_valid(uint8_t code) { return code == 1 || (code >= 3 && code <= 12) || (code >= 144 && code <= 147); }

void firmware_start(ModuleState* m) {
  FirmwareState& f = m->fw;
  int32_t rssi = f.rssi ? f.rssi : kDefaultRssi;  // the air's signal stays as a test set it
  // Everything else starts from zero: empty queues, no stored MIBs, power mode awake, start not
  // acknowledged. The RSSI must be read before this wipes it.
  memset(static_cast<void*>(&f), 0, sizeof(f));
  f.awake = true;
  memcpy(f.mac, kModuleMac, 6);
  f.rssi = rssi;
  f.txPower = kDefaultTxPower;
}

void firmware_stop(ModuleState* m, Effects* fx) {
  clear_held(m->fw, fx);
  m->fw.mailbox.count = m->fw.events.count = 0;
}

void firmware_host_command(ModuleState* m, Journal* j, const Env& env, uint8_t value, Effects* fx) {
  Fw s = fw_of(m, j, env, fx);
  if (s.f.failed) return;
  switch (value) {
    // Posted directly, so the lose and late faults do not reach the hello; the start and shutdown
    // answers below go through them.
    case kHostHello: post_mailbox(s, kHelloAnswer); return;
    case kHostStart: answer_mailbox(s, kMailboxStarted); return;
    case kHostShutdown:
      // Cleared before the answer is sent, so messages are refused from here on even if the
      // shutdown answer is lost or held.
      s.f.started = s.f.startAnswered = false;
      set_association(s, false);
      air_unlink(m);
      answer_mailbox(s, kMailboxShutdown);
      return;
    default: s.problem(Problem::UnknownHostCommand, value);
  }
}

namespace {

void message_body(ModuleState* m, Journal* j, const Env& env, const uint8_t* b, uint32_t size, Effects* fx) {
  Fw s = fw_of(m, j, env, fx);
  FirmwareState& f = s.f;
  uint8_t type = b[0];
  // Data and raw messages have no kind and sub-kind, so for them, and for messages shorter than
  // the header, the journal gets 0 instead of bytes of another meaning.
  bool headed = type != kMsgData && type != kMsgRaw && size >= kMsgHeader;
  s.log(Event::Message, 0, static_cast<uint16_t>(size), type, headed ? b[kMsgKind] << 8 | b[kMsgSub] : 0);
  if (f.failed) {
    m->framesDropped++;
    s.log(Event::FrameDropped, 0, static_cast<uint16_t>(Drop::ModuleFailed), size);
    return;
  }
  // Includes messages that arrive before the start, but not those dropped after a failure.
  // kRegDiag1 shows the low eight bits: 300 reads as 44.
  f.messages++;
  if (!f.started) return s.problem(Problem::NotStarted, type, size);
  // Data and raw messages must leave before the header checks, which would misread their bytes.
  if (type == kMsgData) return data_frame(s, b, size);
  if (type == kMsgRaw) return;  // no header, nothing the firmware acts on
  if (size < kMsgHeader) return s.problem(Problem::MessageTooShort, type, size);
  uint8_t kind = b[kMsgKind];
  if (uint32_t at = header_fault(b)) return s.problem(Problem::BadHeader, type << 16 | kind << 8 | b[kMsgSub], at);
  const uint8_t* payload = b + kMsgHeader;
  uint32_t payloadSize = size - kMsgHeader;
  switch (type) {
    case kMsgMib:
      if (kind == 0) return mib_set(s, payload, payloadSize);
      if (kind == 1) return mib_get(s, payload, payloadSize);
      break;
    case kMsgRequest: return request(s, kind, payload, payloadSize);
    case kMsgInit:
      if (kind == 0) return init_parameters(s, payload, payloadSize);
      if (kind == 1) {  // join: without an air the one access point always accepts
        if (payloadSize < 1400) return s.problem(Problem::MessageTooShort, type, payloadSize);
        if (air_loaded(*m)) return air_join(m, j, env, payload, payloadSize, fx);
        // The built-in access point skips any exchange: the link is up before the confirm of kind
        // 5 with result 0 goes out.
        set_association(s, true);
        return mlme_confirm(s, 5, 0);
      }
      break;
    case kMsgTestMode:
      if (kind == 1 || kind == 32) return;  // taken, not confirmed
      break;
    default: break;
  }
  s.problem(Problem::UnknownMessage, type, kind);
}

}  // namespace

void firmware_message(ModuleState* m, Journal* j, const Env& env, const uint8_t* b, uint32_t size, Effects* fx) {
  // The wrapper lets message_body return from many places while the repeat period is still brought
  // up to date after each message.
  message_body(m, j, env, b, size, fx);
  firmware_update_repeat(m, env, fx);
}

bool firmware_write(ModuleState* m, Journal* j, const Env& env, uint8_t reg, uint8_t value, Effects* fx) {
  Fw s = fw_of(m, j, env, fx);
  switch (reg) {
    case kRegWake:
      // A dozing module wakes some time after the request; a request repeated while it wakes
      // does not start the time again.
      if (value == 1 && !s.f.awake && !s.f.waking) {
        uint32_t delay = m->air.wakeDelayUs ? m->air.wakeDelayUs : kWakeDelayUs;
        if (module_fault_hits(m, Fault::SlowWake)) delay = m->faults[static_cast<int>(Fault::SlowWake)].value;
        s.f.waking = true;
        s.f.wakeDueUs = env.us + delay;
        // With a delay of 0 the due time equals the present, so the module is awake before this
        // write returns.
        firmware_settle(m, env);
      }
      return true;
    case kRegScratch:
      if (value != kStartAck) return false;
      // An acknowledgement without a posted start answer is reported and has no effect, but still
      // counts as handled. Each posted answer is good for one acknowledgement.
      if (!s.f.startAnswered) {
        s.problem(Problem::UnexpectedAck, value);
        return true;
      }
      s.f.startAnswered = false;
      s.f.started = true;
      return true;
    default: return false;
  }
}

// Looks without taking: the queues keep their heads and no cause is raised. An empty mailbox or
// event queue reads as 0.
bool firmware_peek(const ModuleState& m, uint8_t reg, uint16_t* value) {
  const FirmwareState& f = m.fw;
  switch (reg) {
    case kRegMailbox: *value = f.mailbox.count ? f.mailbox.values[f.mailbox.head] : 0; return true;
    case kRegEvent: *value = f.events.count ? f.events.values[f.events.head] : 0; return true;
    case kRegDiag0: *value = f.lastEvent; return true;
    case kRegDiag1: *value = static_cast<uint8_t>(f.messages); return true;
    case kRegAwake: *value = f.awake ? kAwake : 0; return true;
    default: return false;
  }
}

bool firmware_read(ModuleState* m, Journal* j, const Env& env, uint8_t reg, uint16_t* value, Effects* fx) {
  if (!firmware_peek(*m, reg, value)) return false;
  Fw s = fw_of(m, j, env, fx);
  uint8_t taken = 0;
  if (reg == kRegMailbox && take(&s.f.mailbox, &taken)) {
    s.f.lastMailbox = taken;
    // One cause bit stands for the whole queue, so it is raised again while values remain;
    // otherwise the host might stop after the first.
    if (s.f.mailbox.count) s.raise(kCauseMailbox);
  }
  if (reg == kRegEvent && take(&s.f.events, &taken)) {
    if (s.f.events.count) s.raise(kCauseEvent);
    // Dozes only when the event read matches the present mode. If the host asked for power save
    // and then for awake before reading, event 4 finds mode 0 and the module stays awake.
    if ((taken == 4 && s.f.powerMode == kPowerSave) || (taken == 3 && s.f.powerMode == kPowerAsleep))
      s.f.awake = s.f.waking = false;
  }
  return true;
}

// Between a power request and the host's reading of its event, awake is still true, so frames are
// still taken.
bool firmware_dozing(const ModuleState& m) { return m.fw.powerMode != kPowerAwake && !m.fw.awake; }

void firmware_settle(ModuleState* m, const Env& env) {
  FirmwareState& f = m->fw;
  if (f.waking && env.us >= f.wakeDueUs) {
    f.waking = false;
    f.awake = true;
  }
}

void firmware_tick(ModuleState* m, Journal* j, const Env& env, Effects* fx) {
  FirmwareState& f = m->fw;
  if (f.failed) return;
  air_tick(m, j, env, fx);
  if (f.heldCount == 0) return firmware_update_repeat(m, env, fx);
  Fw s = fw_of(m, j, env, fx);
  uint32_t kept = 0;
  // Sends what is due in the order it was held and slides the rest down. With due times 5, 9 and 7
  // at time 7, the first and third go and the second moves to slot 0. Released answers bypass
  // answer, so they cannot be held or lost a second time.
  for (uint32_t i = 0; i < f.heldCount; i++) {
    HeldAnswer& h = f.held[i];
    if (h.due > env.now) {
      if (kept != i) f.held[kept] = h;
      kept++;
      continue;
    }
    f.answers++;
    if (h.mailbox)
      post_mailbox(s, h.bytes[0]);
    else
      offer(s, h.bytes, h.length);
  }
  f.heldCount = kept;
  firmware_update_repeat(m, env, fx);
}

bool firmware_inject_event(ModuleState* m, Journal* j, const Env& env, uint8_t code, Effects* fx) {
  if (m->phase != Phase::Firmware || m->fw.failed || !event_code_valid(code)) return false;
  Fw s = fw_of(m, j, env, fx);
  if (code == 9) {
    fail(s);
    return true;
  }
  // The association changes before the event is posted, so the state already matches when the host
  // reacts. Codes without a rule here only reach the queue.
  if (code == 8) set_association(s, true);
  if (code == 7 || code == 12 || code == 146) set_association(s, false);
  post_event(s, code);
  return true;
}

bool firmware_set_associated(ModuleState* m, Journal* j, const Env& env, bool associated, Effects* fx) {
  return firmware_inject_event(m, j, env, associated ? 8 : 7, fx);
}

bool firmware_set_queue_full(ModuleState* m, Journal* j, const Env& env, uint8_t mask, Effects* fx) {
  if (m->phase != Phase::Firmware || m->fw.failed) return false;
  Fw s = fw_of(m, j, env, fx);
  // The low three bits of a mailbox value carry its kind, so only the upper five are kept: a mask
  // of 0x0F becomes 0x08.
  s.f.queueFull = mask & 0xF8;
  post_mailbox(s, static_cast<uint8_t>(s.f.queueFull | kMailboxStatus));
  return true;
}

bool firmware_set_mib(ModuleState* m, uint16_t id, const uint8_t* value, uint32_t size) {
  // 117 and 129 are always computed from the air and the counters. Other ids the host may not set,
  // such as 82, can be given a value here.
  if (m->phase != Phase::Firmware || id == 117 || id == 129) return false;
  return store_mib(m->fw, id, value, size);
}

void firmware_post_event(ModuleState* m, Journal* j, const Env& env, uint8_t code, Effects* fx) {
  Fw s = fw_of(m, j, env, fx);
  post_event(s, code);
}

void firmware_offer(ModuleState* m, Journal* j, const Env& env, const uint8_t* bytes, uint32_t size, Effects* fx) {
  // Skips the lose and late faults, which firmware_confirm applies; the short-message fault and
  // the full-queue drop still hold.
  Fw s = fw_of(m, j, env, fx);
  offer(s, bytes, size);
}

void firmware_confirm(ModuleState* m, Journal* j, const Env& env, const uint8_t* bytes, uint32_t size, Effects* fx) {
  Fw s = fw_of(m, j, env, fx);
  answer(s, bytes, size, false);
}

void firmware_receive(ModuleState* m, Journal* j, const Env& env, const uint8_t* frame, uint32_t size, Effects* fx) {
  if (size < kEthernetHeader || size > kAirFrameMax) return;
  Fw s = fw_of(m, j, env, fx);
  receive_from_air(s, frame, size);
}

// Finds stored values only, not those mib_value computes. The pointer leads into the module's own
// table, so a later store for the same id changes the bytes behind it.
bool firmware_mib(const ModuleState& m, uint16_t id, const uint8_t** value, uint16_t* length) {
  for (uint32_t i = 0; i < m.fw.mibCount; i++)
    if (m.fw.mibs[i].id == id) {
      *value = m.fw.mibs[i].value;
      *length = m.fw.mibs[i].length;
      return true;
    }
  return false;
}

void firmware_update_repeat(ModuleState* m, const Env& env, Effects* fx) {
  FirmwareState& f = m->fw;
  // Held answers take precedence with the 2 ms period, then air work at 50 ms, otherwise 0 stops
  // the repeat. A failed module does not poll the air.
  uint32_t wanted = f.heldCount ? kHeldRepeatMs : (!f.failed && air_due(*m, env.now)) ? kAirRepeatMs : 0;
  // An unchanged period is not reported, so calling this after every step does not ask the caller
  // to set the repeat again.
  if (wanted == f.repeatMs) return;
  f.repeatMs = wanted;
  fx->repeatChange = true;
  fx->repeatMs = wanted;
}

}  // namespace cehost::wlansim
