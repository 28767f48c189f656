// The toy miniport's OIDs and records, shared by the library and the tests that drive it.
#pragma once
#include <cstdint>

constexpr uint32_t kToyValue = 0xFF000001;        // query/set a 4-byte value
constexpr uint32_t kToyWaitIndicate = 0xFF000002;  // query: the worker indicates, the handler waits
constexpr uint32_t kToyPending = 0xFF000003;      // query: pended, completed by the worker
constexpr uint32_t kToyCounters = 0xFF000004;     // query: ToyCounters
constexpr uint32_t kToyReadConfig = 0xFF000005;   // query: in ToyConfigQuery, out ToyConfigAnswer
constexpr uint32_t kToyHang = 0xFF000006;         // set: the next hang check reports a hang
constexpr uint32_t kToyIndicate = 0xFF000007;     // set: indicate status (4 bytes) + payload
constexpr uint32_t kToyRebind = 0xFF000008;       // set: ask NDIS to rebind the protocols
constexpr uint32_t kToyTimer = 0xFF000009;        // set: {period ms, 0 stop} of a periodic timer
constexpr uint32_t kToyHoldLoop = 0xFF00000A;     // set: 1 sent frames stay queued (the loop fills), 0 go on

struct ToyCounters {
  uint32_t hangChecks;
  uint32_t resets;
  uint32_t returned;   // packets given back through MiniportReturnPacket
  uint32_t recycled;   // packets the indication left to the miniport
  uint32_t sent;
  uint32_t lastPriority;
  uint32_t timerTicks;
  uint32_t indicated;  // receive indications that have returned
};

struct ToyConfigQuery {
  uint32_t type;  // NDIS_PARAMETER_TYPE
  char16_t keyword[32];
};

struct ToyConfigAnswer {
  uint32_t status;
  uint32_t integer;
  char16_t text[64];
};
