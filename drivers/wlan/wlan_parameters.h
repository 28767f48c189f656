// The adapter's parameters under HKLM\Comm\Ravenmx1\Parms, read once when the adapter is
// initialised: integers kept as 32-bit words, texts as fixed-width narrow fields (cut to the
// width, always terminated).
#pragma once
#include <cstdint>

#include "ndis_ce.h"

struct WlanParameters {
  int32_t GspiUseOemWlanEnable;
  int32_t GspiGpioOemWlanEnable;
  int32_t GspiUseOemResetEnable;
  int32_t GspiGpioOemResetEnable;
  int32_t MulticastReceive;
  int32_t PSMode;
  int32_t AutoDozeThreshold;
  int32_t RTSThreshold;
  int32_t FragThreshold;
  int32_t Country;
  int32_t PreambleType;
  int32_t LinkAdaptation;
  int32_t Channel;
  int32_t AuthenticationType;
  int32_t WEP_ON;
  int32_t QosEnable;
  int32_t RX_DMA_802_2_LLC_SNAP_HDR;
  int32_t RX_802_2_LLC_SNAP_OFFSET;
  int32_t BLD_OPTION;
  int32_t CHECK_FOR_HANG_TIME;
  int32_t SPI_CCR;     // one byte
  int32_t SPI_Phase;   // one byte
  int32_t SPI_SYSINT;  // one byte
  int32_t CFG_FILE_LEN;
  int32_t BOOT_FILE_LEN;
  int32_t DEFAULT_RATE;
  int32_t LISTEN_INTERVAL;
  int32_t PROBE_DELAY;
  int32_t MIN_TIMEOUT;
  int32_t MAX_TIMEOUT;
  int32_t BEACON_INTERVAL;
  int32_t JOIN_TIMEOUT;
  int32_t SCAN_NEEDED;
  int32_t ScanType;
  int32_t ENCRY_TYPE;
  int32_t WUCON;
  int32_t TestMode;
  int32_t BTMode;
  int32_t FWdbg;
  int32_t TxPower;
  int32_t ANTENNA_CONTROL;
  int32_t CELL_SEARCH_INTERVAL;
  int32_t DELTA_SNR_VALUE;
  int32_t RSSI_THRESHOLD;
  int32_t RETRY_COUNT;
  int32_t LINK_RECOVER_TIME;
  int32_t RssiEvent;
  int32_t RoamTrigger;  // dBm; -255: roaming off
  int32_t RoamCheckTime;
  int32_t RoamDeltaRssiTrigger;
  int32_t CMEnable;
  int32_t LEDControl;
  int32_t UAPSDInterval;
  int32_t RebindAdapter;
  int32_t MethodCheckBTState;

  char BL_CFG_FILE[16 + 1];
  char BL_IMG_FILE[16 + 1];
  char SSID[32 + 1];
  char MACADDRESS[12 + 1];
  char MACADDRESSBSSID[12 + 1];
  char HOSTMAC[12 + 1];

  // 1 when another connection manager than Wireless Zero Config is configured (CMEnable).
  uint32_t ConnectionManager;
  // 1 when HOSTMAC replaced MACADDRESS: the module is told to use that address.
  uint32_t HostMacUsed;
};

// The words an OID set may change while the adapter's threads read them (AuthenticationType,
// PSMode, Channel, TestMode and the three roaming values) are read and written whole, as relaxed
// atomic words; the others stay as they were read at initialisation.
inline int32_t ParamRead(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
inline void ParamWrite(int32_t& field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELAXED); }

// The default station address: the module maker's IEEE OUI, then "f0f0f0".
extern const char kDefaultMacAddress[13];
constexpr int32_t kRoamTriggerOff = -255;
constexpr int32_t kRoamTriggerDefault = -75;

// Every parameter at its default, with the conversions applied.
void SetDefaultParameters(WlanParameters* params);
// Opens the configuration of `wrapperConfigurationContext`, reads the line options into the
// board layer first, then every parameter in table order (a missing or unreadable value keeps
// its default), applies the conversions and closes it. Returns the status of the open.
NDIS_STATUS ReadAdapterParameters(WlanParameters* params, NDIS_HANDLE wrapperConfigurationContext);
