// A host that talks to the simulated module byte by byte, as the board's SPI port carries it:
// register reads and writes, frames each way, and the boot protocol (stub, handshake, chunks,
// acknowledgements, bursts, start). SpiHost speaks the protocol over any byte exchange;
// ModuleHost drives the module model directly.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module.h"

namespace wlansimtest {

using namespace cehost::wlansim;

struct SpiHost {
  // Boot-protocol state of the host.
  uint8_t lastFlow = 0;
  uint8_t lastAck = 0xD6;
  int ackTimeouts = 0;
  bool followLoadSelect = true;  // false: every burst address goes to register 27
  bool padBursts = true;
  bool waitFlow = true;  // false: boot port bytes go without looking at register 16

  virtual ~SpiHost() = default;
  virtual uint8_t x(uint8_t b) = 0;  // one byte each way
  uint8_t read(uint8_t reg) {
    x(static_cast<uint8_t>(reg << 2));
    x(0);
    x(0);
    return x(0);
  }
  uint16_t read16(uint8_t reg) {
    x(static_cast<uint8_t>(reg << 2));
    x(0);
    uint8_t high = x(0);
    return static_cast<uint16_t>(high << 8 | x(0));
  }
  void write(uint8_t reg, uint8_t value) {
    x(static_cast<uint8_t>(0x80 | reg << 2));
    x(value);
  }
  void write_length(uint16_t length) {
    x(0x8C);
    x(0);
    x(static_cast<uint8_t>(length >> 8));
    x(static_cast<uint8_t>(length));
  }
  void send_frame(const uint8_t* bytes, size_t size) {
    write_length(static_cast<uint16_t>(size));
    for (size_t i = 0; i < size; i++) x(bytes[i]);
  }
  std::vector<uint8_t> receive_frame() {
    uint16_t length = read16(kRegLengthOut);
    std::vector<uint8_t> out;
    for (uint16_t i = 0; i < length; i++) out.push_back(x(0));
    return out;
  }
  // Boot port: waits (boundedly) for register 16 bit 1 to change, then writes the byte.
  bool boot_byte(uint8_t b) {
    if (!waitFlow) {
      write(kRegBootPort, b);
      return true;
    }
    for (int i = 0; i < 64; i++) {
      uint8_t flow = read(kRegFlow) & kFlowBit;
      if (flow != lastFlow) {
        lastFlow = flow;
        write(kRegBootPort, b);
        return true;
      }
    }
    return false;
  }
  bool wait_ack() {
    for (int i = 0; i < 4095; i++) {
      uint8_t v = read(kRegMailbox);
      if (v > 127 && ((v ^ lastAck) & kAckToggle)) {
        lastAck = v;
        return true;
      }
    }
    ackTimeouts++;
    return false;
  }
  bool chunk_bytewise(uint16_t kind, uint32_t address, const uint8_t* data, uint32_t size) {
    uint8_t header[8] = {static_cast<uint8_t>(size + 6), static_cast<uint8_t>((size + 6) >> 8),
                         static_cast<uint8_t>(kind), static_cast<uint8_t>(kind >> 8),
                         static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    for (int i = 0; i < 4; i++)
      if (!boot_byte(header[i])) return false;
    if (kind & kKindNoAck) {
      read(kRegCause);
      write(kRegCause, 0);
    }
    for (int i = 4; i < 8; i++)
      if (!boot_byte(header[i])) return false;
    for (uint32_t i = 0; i < size; i++)
      if (!boot_byte(data[i])) return false;
    if (!(kind & kKindNoAck)) wait_ack();
    return true;
  }
  bool write_word(uint32_t address, uint32_t value) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return chunk_bytewise(0x0400, address, bytes, 4);
  }
  // One chunk of a firmware record, as the download sends it.
  bool send_chunk(const uint8_t* image, size_t imageSize, uint32_t from, uint32_t address, uint32_t size) {
    if (size < kBurstMin) return chunk_bytewise(0x0400, address, image + from, size);
    bool second = followLoadSelect && (read(kRegLoadSelect) & 1);
    if (!write_word(second ? 0x00023874 : 0x0002386C, address)) return false;
    uint32_t sent = padBursts ? (size + 15) / 16 * 16 : size;
    std::vector<uint8_t> burst(sent);
    for (uint32_t k = 0; k < sent; k++) burst[k] = from + k < imageSize ? image[from + k] : 0;
    send_frame(burst.data(), burst.size());
    return true;
  }
  bool echo_test() {
    write(kRegEcho, 0x34);
    for (int i = 0; i < 21; i++)
      if (read(kRegEcho) == 0x34) return true;
    return false;
  }
  bool poll_boot_state(uint8_t wanted) {
    for (int i = 0; i < 513; i++)
      if (read(kRegBootState) == wanted) return true;
    return false;
  }
  // The handshake of up to five rounds; `stub` is the stub record (header and payload).
  bool handshake(const uint8_t* stub, size_t stubSize) {
    for (int round = 0; round < 5; round++) {
      write(kRegScratch, 0);
      if (!poll_boot_state(kLoaderWaiting)) return false;
      send_frame(stub + kRecordHeader, stubSize - kRecordHeader);
      write(kRegStubLoaded, kStubLoaded);
      if (!echo_test()) return false;
      if (!poll_boot_state(kFirmwareRunning)) return false;
      write(kRegCause, 0x40);
      if (!echo_test()) return false;
      write(kRegScratch, 0x34);
      if (read(kRegScratch) == 0x34) {
        write(kRegScratch, 0);
        return write_word(0x00201C00, 0x0C7D40FE);
      }
    }
    return false;
  }
  bool download(const uint8_t* image, size_t size) {
    std::vector<Record> records;
    std::string error;
    if (!walk_records(image, size, &records, &error)) return false;
    for (const Record& r : records)
      for (uint32_t done = 0; done < r.payloadSize; done += kChunkMax) {
        uint32_t n = r.payloadSize - done < kChunkMax ? r.payloadSize - done : kChunkMax;
        if (!send_chunk(image, size, r.payloadOffset + done, r.address + done, n)) return false;
      }
    return true;
  }
  bool start() { return chunk_bytewise(0x0001 | kKindNoAck, kFirmwareEntry, nullptr, 0); }
  bool boot(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& image) {
    return handshake(stub.data(), stub.size()) && download(image.data(), image.size()) && start();
  }
};

struct ModuleHost : SpiHost {
  std::unique_ptr<ModuleState> m{new ModuleState};
  std::unique_ptr<Journal> j{new Journal};
  Env env;
  int irqs = 0;
  int repeatChanges = 0;
  uint32_t repeatMs = 0;  // the last period the module asked the interrupt line to repeat at

  ModuleHost() {
    module_init(m.get());
    journal_clear(j.get());
  }
  // An air in the format of an air file, in place around the module.
  void load_air_text(const std::string& text) {
    std::vector<AirBss> air;
    AirModule module;
    std::string error;
    ASSERT_TRUE(parse_air(text, "", &air, &error, &module)) << error;
    ASSERT_TRUE(air_build(air, 0, &m->air, &error, module)) << error;
  }
  void power(bool enable = true, bool resetReleased = true) {
    Effects fx;
    module_set_lines(m.get(), j.get(), env, enable, resetReleased, &fx);
    irqs += fx.irq;
  }
  // One byte on the bus takes a microsecond of the device's clock.
  uint8_t x(uint8_t b) override {
    env.us++;
    Effects fx;
    uint8_t r = module_exchange(m.get(), j.get(), env, b, &fx);
    irqs += fx.irq;
    if (fx.repeatChange) {
      repeatChanges++;
      repeatMs = fx.repeatMs;
    }
    return r;
  }
  bool queue_to_host(const std::vector<uint8_t>& frame) {
    Effects fx;
    bool ok = module_queue_to_host(m.get(), j.get(), env, frame.data(), static_cast<uint32_t>(frame.size()), &fx);
    irqs += fx.irq;
    return ok;
  }
};

// Whether a line of the module's journal holds `text`.
inline bool journal_has(const ModuleHost& h, const std::string& text) {
  std::vector<JournalEntry> entries;
  journal_after(*h.j, 0, &entries);
  for (const JournalEntry& e : entries)
    if (journal_line(e).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace wlansimtest
