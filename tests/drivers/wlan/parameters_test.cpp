// The adapter's parameters: every default, the conversions, the texts cut to their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cehost/ndis.h"
#include "spi_lines.h"
#include "wlan_parameters.h"
#include "windows.h"

namespace {

constexpr char16_t kParms[] = u"Comm\\Ravenmx1\\Parms";

class ParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParms);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\ZeroConfig");
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParms, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Bluetooth", 0);
  }
  void dword(const char16_t* name, DWORD value) {
    ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, kParms, name, value), S_OK);
  }
  void text(const char16_t* name, const char16_t* value) {
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, kParms, name, value), S_OK);
  }
  WlanParameters read() {
    WlanParameters p;
    memset(&p, 0xA5, sizeof(p));
    EXPECT_EQ(ReadAdapterParameters(&p, cehost::ndis::configuration_context(u"Ravenmx1")), NDIS_STATUS_SUCCESS);
    return p;
  }
};

struct Default {
  int32_t WlanParameters::*field;
  int32_t value;
};

TEST_F(ParametersTest, EveryIntegerTakesItsDefaultWhenMissing) {
  const Default defaults[] = {
      {&WlanParameters::GspiUseOemWlanEnable, 1}, {&WlanParameters::GspiGpioOemWlanEnable, 0},
      {&WlanParameters::GspiUseOemResetEnable, 1}, {&WlanParameters::GspiGpioOemResetEnable, 0},
      {&WlanParameters::MulticastReceive, 1}, {&WlanParameters::PSMode, 0},
      {&WlanParameters::AutoDozeThreshold, 3}, {&WlanParameters::RTSThreshold, 2347},
      {&WlanParameters::FragThreshold, 2346}, {&WlanParameters::Country, 48},
      {&WlanParameters::PreambleType, 0}, {&WlanParameters::LinkAdaptation, 0},
      {&WlanParameters::Channel, 0}, {&WlanParameters::AuthenticationType, 0},
      {&WlanParameters::WEP_ON, 0}, {&WlanParameters::QosEnable, 0},
      {&WlanParameters::RX_DMA_802_2_LLC_SNAP_HDR, 8}, {&WlanParameters::RX_802_2_LLC_SNAP_OFFSET, 0},
      {&WlanParameters::BLD_OPTION, 1}, {&WlanParameters::CHECK_FOR_HANG_TIME, 50},
      {&WlanParameters::SPI_CCR, 0}, {&WlanParameters::SPI_Phase, 0},
      {&WlanParameters::SPI_SYSINT, 47}, {&WlanParameters::CFG_FILE_LEN, 10},
      {&WlanParameters::BOOT_FILE_LEN, 100}, {&WlanParameters::DEFAULT_RATE, 16},
      {&WlanParameters::LISTEN_INTERVAL, 1}, {&WlanParameters::PROBE_DELAY, 400},
      {&WlanParameters::MIN_TIMEOUT, 50000}, {&WlanParameters::MAX_TIMEOUT, 60000},
      {&WlanParameters::BEACON_INTERVAL, 100}, {&WlanParameters::JOIN_TIMEOUT, 10},
      {&WlanParameters::SCAN_NEEDED, 1}, {&WlanParameters::ScanType, 0},
      {&WlanParameters::ENCRY_TYPE, 0}, {&WlanParameters::WUCON, 0},
      {&WlanParameters::TestMode, 0}, {&WlanParameters::BTMode, 0},
      {&WlanParameters::FWdbg, 0}, {&WlanParameters::TxPower, 0},
      {&WlanParameters::ANTENNA_CONTROL, 13310000}, {&WlanParameters::CELL_SEARCH_INTERVAL, 2710},
      {&WlanParameters::DELTA_SNR_VALUE, 50}, {&WlanParameters::RSSI_THRESHOLD, 50},
      {&WlanParameters::RETRY_COUNT, 4}, {&WlanParameters::LINK_RECOVER_TIME, 5},
      {&WlanParameters::RssiEvent, 1}, {&WlanParameters::RoamTrigger, -75},
      {&WlanParameters::RoamCheckTime, 20}, {&WlanParameters::RoamDeltaRssiTrigger, 8},
      {&WlanParameters::CMEnable, 0}, {&WlanParameters::LEDControl, 0},
      {&WlanParameters::UAPSDInterval, 20}, {&WlanParameters::RebindAdapter, 1},
      {&WlanParameters::MethodCheckBTState, 1},
  };
  WlanParameters p = read();
  WlanParameters q;
  SetDefaultParameters(&q);
  for (size_t i = 0; i < sizeof(defaults) / sizeof(defaults[0]); ++i) {
    EXPECT_EQ(p.*defaults[i].field, defaults[i].value) << "row " << i;
    EXPECT_EQ(q.*defaults[i].field, defaults[i].value) << "row " << i;
  }
  EXPECT_STREQ(p.BL_CFG_FILE, "abc.bin");
  EXPECT_STREQ(p.BL_IMG_FILE, "def.bin");
  EXPECT_STREQ(p.SSID, "washington");
  EXPECT_STREQ(p.MACADDRESS, kDefaultMacAddress);
  EXPECT_EQ(std::string(p.MACADDRESS).substr(6), "f0f0f0");
  EXPECT_STREQ(p.MACADDRESSBSSID, "a0a2a3a342a6");
  EXPECT_STREQ(p.HOSTMAC, "000000000000");
  EXPECT_EQ(p.ConnectionManager, 0u);
  EXPECT_EQ(p.HostMacUsed, 0u);
  EXPECT_EQ(memcmp(&p, &q, sizeof(p)), 0);
}

TEST_F(ParametersTest, StoredValuesAndTheirConversions) {
  struct Case {
    const char16_t* name;
    DWORD stored;
    int32_t WlanParameters::*field;
    int32_t expected;
  };
  const Case cases[] = {
      {u"PSMode", 2, &WlanParameters::PSMode, 1},
      {u"PSMode", 10, &WlanParameters::PSMode, 10},
      {u"PSMode", 1, &WlanParameters::PSMode, 1},
      {u"RoamTrigger", 0, &WlanParameters::RoamTrigger, -255},
      {u"RoamTrigger", 1, &WlanParameters::RoamTrigger, -75},
      {u"RoamTrigger", static_cast<DWORD>(-60), &WlanParameters::RoamTrigger, -60},
      {u"SPI_CCR", 0x1FF, &WlanParameters::SPI_CCR, 0xFF},
      {u"SPI_SYSINT", 0x12F, &WlanParameters::SPI_SYSINT, 0x2F},
      {u"RTSThreshold", 500, &WlanParameters::RTSThreshold, 500},
      {u"AutoDozeThreshold", 0, &WlanParameters::AutoDozeThreshold, 0},
      {u"ScanType", 1, &WlanParameters::ScanType, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored));
    dword(c.name, c.stored);
    EXPECT_EQ(read().*c.field, c.expected);
  }
  // A text number counts as the number; other texts leave the default.
  text(u"RoamTrigger", u"-62");
  EXPECT_EQ(read().RoamTrigger, -62);
  text(u"Country", u"Korea");
  EXPECT_EQ(read().Country, 48);
}

TEST_F(ParametersTest, BluetoothCoexistenceNeedsThePlatformsBit) {
  struct Case {
    DWORD btMode;
    bool platformSet;
    DWORD platform;
    int32_t expected;
  };
  const Case cases[] = {{5, true, 8, 1}, {5, true, 1, 0}, {1, true, 0xF, 1},
                        {0, true, 8, 0}, {5, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.btMode) + " " + std::to_string(c.platform));
    dword(u"BTMode", c.btMode);
    if (c.platformSet)
      RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Bluetooth", c.platform);
    else
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware");
    EXPECT_EQ(read().BTMode, c.expected);
  }
}

TEST_F(ParametersTest, HostMacReplacesTheStationAddressOnlyWhenItIsOne) {
  struct Case {
    const char16_t* hostMac;
    const char* expectedMac;
    uint32_t used;
  };
  text(u"MACADDRESS", u"001122334455");
  const Case cases[] = {
      {u"0a0b0c0d0e0f", "0a0b0c0d0e0f", 1},
      {u"000000000000", "001122334455", 0},
      {u"0A0B0C0D0E0F", "0A0B0C0D0E0F", 1},
      {u"0a0b0c0d0e", "001122334455", 0},      // too short
      {u"0a0b0c0d0ezz", "001122334455", 0},    // not hex
      {u"0a0b0c0d0e0f77", "0a0b0c0d0e0f", 1},  // cut to its field first, as every text
  };
  for (const auto& c : cases) {
    text(u"HOSTMAC", c.hostMac);
    WlanParameters p = read();
    EXPECT_STREQ(p.MACADDRESS, c.expectedMac);
    EXPECT_EQ(p.HostMacUsed, c.used);
  }
}

TEST_F(ParametersTest, ConnectionManagerFlagFromZeroConfig) {
  struct Case {
    DWORD cmEnable;
    const char16_t* dll;  // null: no value; u"-": no key
    uint32_t expected;
  };
  const Case cases[] = {
      {0, u"other.dll", 0}, {1, u"-", 1},          {1, nullptr, 1},
      {1, u"WZCSVC.dll", 0}, {1, u"wzcsvc.dll", 1}, {1, u"Other.dll", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dll ? std::u16string(c.dll).size() : 0);
    dword(u"CMEnable", c.cmEnable);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\ZeroConfig");
    if (!c.dll || std::u16string(c.dll) != u"-") {
      HKEY key = 0;
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\ZeroConfig", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr);
      RegCloseKey(key);
      if (c.dll) RegistrySetString(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\ZeroConfig", u"Dll", c.dll);
    }
    EXPECT_EQ(read().ConnectionManager, c.expected);
  }
}

TEST_F(ParametersTest, TextsAreCutToTheirFieldsAndOtherTypesLeaveTheDefault) {
  text(u"SSID", u"an SSID that is longer than thirty-two characters");
  text(u"BL_CFG_FILE", u"");
  dword(u"BL_IMG_FILE", 7);
  text(u"MACADDRESSBSSID", u"0123456789abcdef");
  WlanParameters p = read();
  EXPECT_STREQ(p.SSID, "an SSID that is longer than thir");
  EXPECT_STREQ(p.BL_CFG_FILE, "");
  EXPECT_STREQ(p.BL_IMG_FILE, "def.bin");
  EXPECT_STREQ(p.MACADDRESSBSSID, "0123456789ab");
}

TEST_F(ParametersTest, LineOptionsGoToTheBoardLayer) {
  dword(u"GspiUseOemWlanEnable", 0);
  dword(u"GspiGpioOemWlanEnable", 12);
  dword(u"GspiUseOemResetEnable", 1);
  dword(u"GspiGpioOemResetEnable", 34);
  read();
  SpiLineOptions lines = SpiGetLineOptions();
  EXPECT_EQ(lines.useWlanEnable, 0);
  EXPECT_EQ(lines.wlanEnableGpio, 12);
  EXPECT_EQ(lines.useResetEnable, 1);
  EXPECT_EQ(lines.resetEnableGpio, 34);
}

TEST_F(ParametersTest, AMissingConfigurationFailsTheRead) {
  WlanParameters p;
  EXPECT_EQ(ReadAdapterParameters(&p, cehost::ndis::configuration_context(u"Ravenmx9")), NDIS_STATUS_FAILURE);
}

}  // namespace
