// The WLAN signal strength as the dialer samples it: OID_802_11_RSSI of the adapter
// "Ravenmx1" through the NDIS user-mode I/O device "UIO1:", and the indicator's level of it.
#pragma once
#include <stdint.h>

#include "windows.h"

// The indicator's levels 0 to 4.
constexpr int kSignalLevels = 5;

// 0 below -90 dBm, 1 below -81, 2 below -71, 3 below -67, else 4.
int SignalLevel(int32_t dbm);

class WlanSignalMeter {
 public:
  WlanSignalMeter() = default;
  ~WlanSignalMeter() { Close(); }
  WlanSignalMeter(const WlanSignalMeter&) = delete;
  WlanSignalMeter& operator=(const WlanSignalMeter&) = delete;

  // Opens "UIO1:" once; false (with a line in the debug log) when it cannot, and every
  // query then fails.
  bool Open();
  void Close();
  // The received signal strength in dBm; false when the device gave none.
  bool Query(int32_t* dbm) const;

 private:
  HANDLE m_device = INVALID_HANDLE_VALUE;
};
