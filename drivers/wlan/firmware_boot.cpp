// The module's boot: handshake with its boot loader, the firmware download over the boot data
// port and programmed-I/O bursts, and the start command.
#include "firmware_boot.h"

#include <cstring>

#include "cehost/wlan_firmware.h"
#include "spi_bus.h"
#include "wlan_os.h"
#include "wlan_result.h"
#include "windows.h"

namespace {

constexpr uint32_t kHandshakeRounds = 5;
constexpr uint32_t kStatePolls = 513;  // 1 ms apart
constexpr uint32_t kEchoReads = 21;
constexpr uint8_t kEchoValue = 0x34;
constexpr uint8_t kStubLoaded = 0xA5;
constexpr uint8_t kBootDone = 0x40;
constexpr uint32_t kAckReads = 4095;
// A module that stops taking bytes ends the download instead of holding the driver for ever.
constexpr uint32_t kFlowReads = 4095;
constexpr uint32_t kRecordHeaderBytes = 8;
constexpr uint32_t kLengthCountsHeaderBytes = 6;
constexpr uint32_t kNoAckFlag = 0x2000;
constexpr uint32_t kBurstAlign = 16;
constexpr uint32_t kStartKind = 1;
constexpr uint32_t kStartAddress = 0x00000080;
constexpr uint32_t kChipWordKind = 0x0400;
constexpr uint32_t kPostBootAddress = 0x00201C00;
constexpr uint32_t kPostBootValue = 0x0C7D40FE;

uint32_t register_of(uint32_t busAddress) { return (busAddress & 0xFF) / 4; }

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint8_t read_register(uint32_t reg) {
  uint8_t value = 0;
  ChipReadRegister(reg, &value);
  return value;
}

// Reads the register until it holds `value`, at most 513 reads 1 ms apart.
bool poll_register(uint32_t reg, uint8_t value) {
  for (uint32_t i = 0; i < kStatePolls; ++i) {
    if (read_register(reg) == value) return true;
    Sleep(1);
  }
  return false;
}

void wait_ack(BootState* state) {
  for (uint32_t i = 0; i < kAckReads; ++i) {
    uint8_t ack = read_register(kRegMailbox);
    if (ack > 127 && (ack & 0x40) != (state->lastAck & 0x40)) {
      state->lastAck = ack;
      return;
    }
  }
  ++state->missedAcks;
  WlanDebug("!,get_ack_via_header: exceeds max retry!...\r\n");
}

uint32_t send_bytes(BootState* state, const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (SendBootByte(state, bytes[i]) != 0) return 1;
  return 0;
}

void put_header(uint8_t* out, uint32_t n, uint32_t kind) {
  out[0] = static_cast<uint8_t>(n + kLengthCountsHeaderBytes);
  out[1] = static_cast<uint8_t>((n + kLengthCountsHeaderBytes) >> 8);
  out[2] = static_cast<uint8_t>(kind);
  out[3] = static_cast<uint8_t>(kind >> 8);
}

void put_le32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint8_t ReadBootRegister(uint32_t busAddress) { return read_register(register_of(busAddress)); }

uint32_t WriteBootRegisterChecked(uint32_t busAddress, uint8_t value) {
  ChipWriteRegister(register_of(busAddress), value);
  return ReadBootRegister(busAddress) != value ? 1 : 0;
}

uint32_t BootEchoTest() {
  ChipWriteRegister(kRegBootEcho, kEchoValue);
  for (uint32_t i = 0; i < kEchoReads; ++i)
    if (read_register(kRegBootEcho) == kEchoValue) return 0;
  return 1;
}

uint32_t SendBootByte(BootState* state, uint8_t byte) {
  for (uint32_t i = 0; i < kFlowReads; ++i) {
    uint8_t flow = static_cast<uint8_t>((read_register(kRegBootFlow) >> 1) & 1);
    if (flow != state->lastFlowBit) {
      state->lastFlowBit = flow;
      return ChipWriteRegister(kRegBootPort, byte) == kRvSuccess ? 0 : 1;
    }
  }
  WlanDebug("SendBootByte: the module takes no more bytes\r\n");
  return 1;
}

uint32_t SendBootChunk(BootState* state, uint32_t kind, uint32_t address, const uint8_t* data, uint32_t n) {
  if (n > kMaxBootChunk) return 1;
  uint8_t header[8];
  if ((kind & 0xF) == 1) {
    kind |= kNoAckFlag;
    put_header(header, n, kind);
    if (send_bytes(state, header, 4) != 0) return 1;
    read_register(kRegInterruptCause);
    ChipWriteRegister(kRegInterruptCause, 0);
    put_le32(header, address);
    return send_bytes(state, header, 4) == 0 && send_bytes(state, data, n) == 0 ? 0 : 1;
  }
  if ((kind & 0xF) != 0) return 1;
  if (n >= 5) {
    uint32_t target = (read_register(kRegLoadSelect) & 1) ? kLoadAddressRegister29 : kLoadAddressRegister27;
    if (WriteChipWord(state, target, address) != 0) return 1;
    // The burst is padded to 16 bytes with what follows in the image, zeros past its end.
    uint8_t burst[kMaxBootChunk];
    uint32_t padded = (n + kBurstAlign - 1) & ~(kBurstAlign - 1);
    memset(burst, 0, sizeof(burst));
    uint32_t available = n;
    if (state->imageEnd && data + n <= state->imageEnd) {
      size_t inImage = static_cast<size_t>(state->imageEnd - data);
      available = inImage < padded ? static_cast<uint32_t>(inImage) : padded;
    }
    memcpy(burst, data, available);
    return SpiSendFrame(padded, burst, kSpiSendBurst) == kRvSuccess ? 0 : 1;
  }
  put_header(header, n, kind);
  put_le32(header + 4, address);
  if (send_bytes(state, header, 8) != 0 || send_bytes(state, data, n) != 0) return 1;
  wait_ack(state);
  return 0;
}

uint32_t WriteChipWord(BootState* state, uint32_t busAddress, uint32_t value) {
  uint8_t bytes[4];
  put_le32(bytes, value);
  return SendBootChunk(state, kChipWordKind, busAddress, bytes, 4);
}

uint32_t SendBootCommand(BootState* state, uint32_t kind, uint32_t address, uint32_t count, uint32_t w0,
                         uint32_t w1, uint32_t w2) {
  if (count > 3) return 1;
  uint8_t payload[12];
  put_le32(payload, w0);
  put_le32(payload + 4, w1);
  put_le32(payload + 8, w2);
  return SendBootChunk(state, kind, address, payload, 4 * count);
}

uint32_t BootHandshake(BootState* state) {
  uint32_t stubLength = le32(WlanBootStub) & 0x1FFF;
  if (WlanBootStubSize < kRecordHeaderBytes || stubLength < kLengthCountsHeaderBytes ||
      stubLength - kLengthCountsHeaderBytes > WlanBootStubSize - kRecordHeaderBytes)
    return 1;
  uint32_t stubBytes = stubLength - kLengthCountsHeaderBytes;
  for (uint32_t round = 0; round < kHandshakeRounds; ++round) {
    ChipWriteRegister(kRegScratch, 0);
    if (!poll_register(kRegBootState, kBootStateLoader)) {
      WlanDebug("BootHandshake: no boot loader (register 17 never read 0x24)\r\n");
      return 1;
    }
    uint8_t stub[kMaxBootChunk];
    memcpy(stub, WlanBootStub + kRecordHeaderBytes, stubBytes);
    SpiSendFrame(stubBytes, stub, kSpiSendBurst);
    ChipWriteRegister(kRegStubLoaded, kStubLoaded);
    if (BootEchoTest() != 0) {
      WlanDebug("BootHandshake: the stub does not echo register 11\r\n");
      return 1;
    }
    if (!poll_register(kRegBootState, kBootStateRunning)) {
      WlanDebug("BootHandshake: the stub did not start (register 17 never read 0x42)\r\n");
      return 1;
    }
    ChipWriteRegister(kRegInterruptCause, kBootDone);
    if (BootEchoTest() != 0) {
      WlanDebug("BootHandshake: no echo of register 11 after the stub started\r\n");
      return 1;
    }
    if (WriteBootRegisterChecked(kBootRegisterBase + 4 * kRegScratch, kEchoValue) == 0) {
      ChipWriteRegister(kRegScratch, 0);
      return WriteChipWord(state, kPostBootAddress, kPostBootValue);
    }
  }
  WlanDebug("BootHandshake: register 13 never kept what was written\r\n");
  return 1;
}

uint32_t DownloadImage(BootState* state, const uint8_t* image, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    if (size - offset < kRecordHeaderBytes) return 1;
    uint32_t word0 = le32(image + offset);
    uint32_t length = word0 & 0x1FFF;
    uint32_t type = word0 >> 16;
    uint32_t load = le32(image + offset + 4);
    // A length that does not even count its header cannot be walked past.
    if (length < kLengthCountsHeaderBytes) return 1;
    uint32_t payload = length - kLengthCountsHeaderBytes;
    if (size - offset - kRecordHeaderBytes < payload) return 1;
    uint32_t kind = (type & 0x0F00) | (type & 0x000F);
    const uint8_t* data = image + offset + kRecordHeaderBytes;
    for (uint32_t done = 0; done < payload;) {
      uint32_t n = payload - done < kMaxBootChunk ? payload - done : kMaxBootChunk;
      if (SendBootChunk(state, kind, load + done, data + done, n) != 0) return 1;
      done += n;
    }
    offset += kRecordHeaderBytes + payload;
  }
  return 0;
}

uint32_t DownloadFirmware(HalContext*) {
  HANDLE self = GetCurrentThread();
  int saved = OsThreadGetPriority(self);
  SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL);
  BootState state;
  state.imageEnd = WlanFirmwareImage + WlanFirmwareImageSize;
  uint32_t result = 2;
  if (BootHandshake(&state) != 0) {
    WlanDebug("DownloadFirmware: boot handshake failed\r\n");
  } else if (DownloadImage(&state, WlanFirmwareImage, WlanFirmwareImageSize) != 0) {
    WlanDebug("DownloadFirmware: image download failed\r\n");
  } else if (SendBootCommand(&state, kStartKind, kStartAddress, 0) != 0) {
    WlanDebug("DownloadFirmware: start command failed\r\n");
  } else {
    result = 1;
  }
  // The caller's priority comes back on every path.
  OsThreadSetPriority(self, saved);
  // The module holds the firmware now (or boots again from the start): the host need not.
  OsReleaseImageData(WlanFirmwareImage, WlanFirmwareImageSize);
  return result;
}
