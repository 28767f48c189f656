// The module's link to the access points of the simulated air: scans answered from the air,
// joins the access point decides, keys applied as the module takes their message, the link
// report subscription, data let through or blocked as the access point's security says, and
// what the access point does on its own (deauthentication, the authenticator's retries). Plain
// records in the module's shared state; every function runs under the simulation's lock.
#pragma once
#include <cstdint>

#include "air_auth.h"
#include "air_bss.h"
#include "journal.h"

namespace cehost::wlansim {

struct ModuleState;
struct Effects;

struct AirLink {
  bool linked;        // associated with an access point of the air
  uint32_t current;   // its index
  bool ibss;          // an IBSS the module started
  uint8_t element[kJoinElementMax];  // the join's security element
  uint8_t elementLength;
  bool wmmRequested;
  bool subscribed;
  bool reportDue;     // a link report waits for its turn
  int32_t lastReported;
  uint64_t lastReportAt;
  uint8_t pairwiseLength;  // the module's keys (0: none)
  uint8_t pairwise[32];
  uint8_t groupLength[4];
  uint8_t groupKey[4][32];
  uint32_t keysSet, keysDeleted, linkReports;
  uint32_t eapolEncrypted, dataBlocked, dataPassed, deauthsByAp;
  uint16_t lastDeauthReason;
  uint8_t lastScan[76];
  bool scanSeen;
  bool lastScanDirected;
  uint8_t scanChannels[14];
  uint32_t scanChannelCount;
  uint8_t lastJoin[148];
  uint32_t lastJoinSize;  // 0: none
  Authenticator auth;
};

bool air_loaded(const ModuleState& m);
// Requests the module takes while an air is loaded.
void air_scan(ModuleState* m, Journal* j, const Env& env, const uint8_t* payload, uint32_t size, Effects* fx);
void air_join(ModuleState* m, Journal* j, const Env& env, const uint8_t* payload, uint32_t size, Effects* fx);
// Keys (kind 15 set, 16 delete) and link reports (kind 18), with or without an air.
void air_key(ModuleState* m, uint8_t kind, const uint8_t* payload, uint32_t size);
void air_subscription(ModuleState* m, Journal* j, const Env& env, bool on, Effects* fx);
// The host deauthenticated, or the link went (power, shutdown): the access point forgets it.
void air_unlink(ModuleState* m);
// A data frame (type 5) the module took while associated; true when the air's access point
// consumed or dropped it, false when it passes to the stations of the air.
bool air_data(ModuleState* m, Journal* j, const Env& env, const uint8_t* frame, uint32_t size, Effects* fx);
// The access point and RSSI of received frames and MIBs 82, 86, 128; false without an air link.
bool air_link_info(const ModuleState& m, uint64_t now, uint8_t bssid[6], uint8_t* channel, int32_t* rssi);
// MIB 117 of the air link (520 bytes); false without an air link.
bool air_association_info(const ModuleState& m, uint8_t* out);
// The air acts on the time: link reports, the authenticator's retries.
void air_tick(ModuleState* m, Journal* j, const Env& env, Effects* fx);
// True while the air has something to do at a later time.
bool air_due(const ModuleState& m, uint64_t now);

// Test control.
bool air_deauthenticate(ModuleState* m, Journal* j, const Env& env, uint16_t reason, bool disassociate, Effects* fx);
bool air_mic_failure(ModuleState* m, Journal* j, const Env& env, bool group, Effects* fx);
// A new air is in place: a link to an access point that is gone is lost (event 7).
void air_replaced(ModuleState* m, Journal* j, const Env& env, const uint8_t* oldBssid, Effects* fx);
void air_fill_status(const ModuleState& m, uint64_t now, AirStatus* out);

}  // namespace cehost::wlansim
