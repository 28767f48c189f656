// Booting the module: the stub into its boot loader, the handshake that shows the stub runs,
// the firmware image record by record, and the start command. The image and the stub are
// carried in the driver; only their record framing is read here.
#pragma once
#include <cstddef>
#include <cstdint>

struct HalContext;

constexpr uint8_t kBootStateLoader = 0x24;
constexpr uint8_t kBootStateRunning = 0x42;
constexpr uint32_t kMaxBootChunk = 256;

// Module bus addresses of the host-interface registers: 0x23800 + 4 x register.
constexpr uint32_t kBootRegisterBase = 0x00023800;
constexpr uint32_t kLoadAddressRegister27 = 0x0002386C;
constexpr uint32_t kLoadAddressRegister29 = 0x00023874;

// 1 when the firmware was loaded and started, 2 on any failure.
uint32_t DownloadFirmware(HalContext* hal);

// The steps, for the download and for tests.
struct BootState {
  uint8_t lastFlowBit = 0;      // register 16 bit 1 as last seen
  uint8_t lastAck = 0xD6;       // the last acknowledgement byte
  const uint8_t* imageEnd = nullptr;  // padding of a burst stops here (zeros past it)
  uint32_t missedAcks = 0;
};
uint32_t BootHandshake(BootState* state);
uint32_t DownloadImage(BootState* state, const uint8_t* image, size_t size);
uint32_t SendBootChunk(BootState* state, uint32_t kind, uint32_t address, const uint8_t* data, uint32_t n);
uint32_t SendBootByte(BootState* state, uint8_t byte);
uint32_t WriteChipWord(BootState* state, uint32_t busAddress, uint32_t value);
uint32_t SendBootCommand(BootState* state, uint32_t kind, uint32_t address, uint32_t count, uint32_t w0 = 0,
                         uint32_t w1 = 0, uint32_t w2 = 0);
uint8_t ReadBootRegister(uint32_t busAddress);
uint32_t WriteBootRegisterChecked(uint32_t busAddress, uint8_t value);
uint32_t BootEchoTest();
