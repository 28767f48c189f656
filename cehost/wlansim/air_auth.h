// The simulated access point's authenticator: the 4-way handshake with a PSK (WPA with key
// descriptor 254 and a group key handshake after it; WPA2 with descriptor 2 and the group key
// in message 3), its retries on the device clock and its give-up. One plain record per
// association, in the module's shared state; keys stay in it and never reach the journal.
#pragma once
#include <cstdint>
#include <vector>

#include "air_bss.h"

namespace cehost::wlansim {

constexpr uint32_t kJoinElementMax = 64;

struct Authenticator {
  AirStatus::Handshake state;
  uint8_t tries;
  uint64_t due;  // device ms of the next retry
  uint64_t replay;
  bool rsn;
  uint8_t version;  // key descriptor version: 1 TKIP, 2 CCMP pairwise
  uint8_t pairwise, group;  // kAirTkip / kAirCcmp
  uint8_t ap[6], sta[6];
  uint8_t element[kJoinElementMax];  // the association request's element
  uint8_t elementLength;
  uint8_t anonce[32], iv[16];
  uint8_t kck[16], kek[16], tk[32];
  uint8_t tkLength;
  uint8_t gtk[32];
  uint8_t gtkLength;
  bool portAuthorized;
  bool keyInUse;  // the AP protects the station's frames with its TK
  uint32_t toStation, fromStation, badMic, elementMismatch, micReports;
  uint64_t requestReplay;  // the last request counter the station used
};

// What the authenticator asks of the air: packets for the station, a deauthentication.
struct AuthOutput {
  std::vector<std::vector<uint8_t>> packets;
  uint16_t deauthReason = 0;
};

// Starts the handshake after the association: message 1.
void auth_start(Authenticator* a, const AirBssRecord& bss, const uint8_t sta[6], const uint8_t* element,
                uint32_t elementLength, uint64_t now, AuthOutput* out);
// An EAPOL packet from the station (the 802.1X packet, after the EtherType).
void auth_receive(Authenticator* a, const AirBssRecord& bss, const uint8_t* packet, uint32_t size, uint64_t now,
                  AuthOutput* out);
// Sends again, or gives up, when a message waited too long.
void auth_tick(Authenticator* a, const AirBssRecord& bss, uint64_t now, AuthOutput* out);
bool auth_waiting(const Authenticator& a);

}  // namespace cehost::wlansim
