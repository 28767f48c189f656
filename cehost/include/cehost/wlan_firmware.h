// The WLAN module's firmware image and boot stub record, generated at build time
// (library wlan_firmware) and carried inside the driver that downloads them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 62 records of type 0x0410; the first loads 4080 bytes at 0x0024C000.
extern const unsigned char WlanFirmwareImage[];
extern const unsigned int WlanFirmwareImageSize;  // 228212
// One record of type 0x0410: 172 payload bytes for 0x0009CC40.
extern const unsigned char WlanBootStub[];
extern const unsigned int WlanBootStubSize;  // 180

#ifdef __cplusplus
}
#endif
