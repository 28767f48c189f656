// Byte framing of the module's register accesses over the SPI controller, and the bus lock
// that keeps one transaction on the wire at a time.
#include "spi_context.h"

namespace {

constexpr uint32_t kLockLooks = 7;  // the first look, then one after each of six 1-ms waits
constexpr uint32_t kBoardTag = 8;   // the bus held while the board changes under it

uint8_t read_command(uint32_t reg) { return static_cast<uint8_t>((reg & 31) << 2); }
uint8_t write_command(uint32_t reg) { return static_cast<uint8_t>(0x80 | (reg & 31) << 2); }

bool try_take(SpiContext& spi, uint32_t tag) {
  uint32_t idle = 0;
  if (!spi.busBusy.compare_exchange_strong(idle, 1, std::memory_order_acquire)) return false;
  spi.busTag.store(tag, std::memory_order_relaxed);
  return true;
}

}  // namespace

uint8_t SpiExchangeByte(uint8_t byte) {
  while (!(BoardRead16(Block::Spi, kSpiStatus) & kSpiReadyBit)) {
  }
  BoardWrite16(Block::Spi, kSpiTx, byte);
  while (!(BoardRead16(Block::Spi, kSpiStatus) & kSpiReadyBit) ||
         !(BoardRead16(Block::Spi, kSpiStatus2) & kSpiReadyBit)) {
  }
  return static_cast<uint8_t>(BoardRead16(Block::Spi, kSpiRx));
}

// The flag is taken with one atomic test-and-set, so two threads never both find it free.
uint32_t SpiAcquireBus(uint32_t tag) {
  SpiContext& spi = Spi();
  for (uint32_t look = 0; look < kLockLooks; ++look) {
    if (look) Sleep(1);
    if (try_take(spi, tag)) return kRvSuccess;
  }
  return kRvFailure;
}

void SpiHoldBusForBoard() {
  SpiContext& spi = Spi();
  while (!try_take(spi, kBoardTag)) Sleep(1);
}

void SpiReleaseBus() {
  SpiContext& spi = Spi();
  spi.busTag.store(0, std::memory_order_relaxed);
  spi.busBusy.store(0, std::memory_order_release);
}

uint32_t ChipReadRegister(uint32_t reg, uint8_t* value) {
  if (Spi().deviceDisabled) return kRvFailure;
  if (SpiAcquireBus(6) != kRvSuccess) return kRvFailure;
  SpiExchangeByte(read_command(reg));
  SpiExchangeByte(0);
  SpiExchangeByte(0);  // the high byte of a 16-bit register
  *value = SpiExchangeByte(0);
  SpiReleaseBus();
  return kRvSuccess;
}

void ChipWriteRegisterHeld(uint32_t reg, uint8_t value) {
  if (Spi().deviceDisabled) return;
  SpiExchangeByte(write_command(reg));
  SpiExchangeByte(value);
}

uint32_t ChipWriteRegister(uint32_t reg, uint8_t value) {
  if (Spi().deviceDisabled) return kRvFailure;
  if (SpiAcquireBus(5) != kRvSuccess) return kRvFailure;
  ChipWriteRegisterHeld(reg, value);
  SpiReleaseBus();
  return kRvSuccess;
}

void ChipWriteLengthHeld(uint16_t length) {
  ChipWriteRegisterHeld(kRegWriteLength, 0);
  SpiExchangeByte(static_cast<uint8_t>(length >> 8));
  SpiExchangeByte(static_cast<uint8_t>(length));
}

uint32_t ChipWriteLength(uint32_t, uint16_t length) {
  if (Spi().deviceDisabled) return kRvFailure;
  if (SpiAcquireBus(5) != kRvSuccess) return kRvFailure;
  ChipWriteLengthHeld(length);
  SpiReleaseBus();
  return kRvSuccess;
}

uint16_t ChipReadLengthHeld() {
  SpiExchangeByte(read_command(kRegReadLength));
  SpiExchangeByte(0);
  uint8_t high = SpiExchangeByte(0);
  uint8_t low = SpiExchangeByte(0);
  return static_cast<uint16_t>(high << 8 | low);
}

uint32_t SpiBusBusy() { return Spi().busBusy.load(); }
uint32_t SpiDeviceDisabled() { return Spi().deviceDisabled.load(); }
