// The board under the bus layer: the register blocks mapped into one reserved window, the
// pin functions, the SPI controller, the two DMA channels, the module's power lines and the
// interrupts.
#include <cstring>

#include "ceddk_ce.h"
#include "spi_context.h"
#include "spi_lines.h"

namespace {

// Gives the bus layer its view of the hardware: BoardMap places the register blocks in one window
// and records their addresses in the SpiContext, and the register accessors and the code built on
// them go through those addresses. Mapping therefore comes first, then pins, controller,
// interrupts and DMA set-up, as SpiOpen does it. A DMA transfer programs both channels, since SPI
// shifts in and out together, and waits on the event of the one that carries the frame. The power
// functions drive the module's lines, and ChipPowerCycle takes the board down and maps it again
// while holding the bus.
constexpr DWORD kWindowBytes = 0x10000;
constexpr uint32_t kPageBytes = 0x1000;

constexpr uint32_t page_of(uint32_t physical) { return physical & ~(kPageBytes - 1); }
// Whole pages from the page start to the end of the page's last block: both ends of a mapping
// are page-aligned.
constexpr uint32_t pages_to(uint32_t physical, uint32_t bytes) {
  // For the DMA B block at 0xFFFEDB40 with 64 bytes, the page offset 0xB40 plus 64 rounds up to
  // 0x1000, one page. A slot of the window is one page, so an entry that came to two would run
  // into the next slot.
  return ((physical & (kPageBytes - 1)) + bytes + kPageBytes - 1) & ~(kPageBytes - 1);
}

// The pages mapped (one slot of the window each) and the blocks within them.
struct PageMap {
  uint32_t page;
  uint32_t bytes;
};
constexpr PageMap kPages[] = {
    {page_of(kPinMuxPhysical), pages_to(kPinMuxPhysical, kPinMuxBytes)},
    {page_of(kSpiPhysical), pages_to(kSpiPhysical, kSpiBytes)},
    {page_of(kGpioAPhysical), pages_to(kGpioAPhysical, kGpioABytes)},
    {page_of(kGpioBPhysical), pages_to(kGpioBPhysical, kGpioBBytes)},
    {page_of(kDmaAPhysical), pages_to(kDmaBPhysical, kDmaBytes)},
};
static_assert(sizeof(kPages) / sizeof(kPages[0]) * kPageBytes <= kWindowBytes, "the pages fit the window");
struct BlockPlace {
  uint32_t slot;
  uint32_t physical;
};
// Indexed by Block, so the order must follow the enum; the slot is an index into kPages. The
// assertion below checks the number of entries, not their order.
constexpr BlockPlace kBlocks[] = {
    {0, kPinMuxPhysical}, {1, kSpiPhysical}, {2, kGpioAPhysical},
    {3, kGpioBPhysical},  {4, kDmaAPhysical}, {4, kDmaBPhysical},
};
static_assert(sizeof(kBlocks) / sizeof(kBlocks[0]) == static_cast<size_t>(Block::Count), "a place per block");
static_assert(page_of(kDmaAPhysical) == page_of(kDmaBPhysical), "DMA blocks share a page");

// DMA channel registers (16-bit, by index).
constexpr uint32_t kDmaControl = 1;
constexpr uint32_t kDmaInterruptEnable = 2;
constexpr uint32_t kDmaStatus = 3;
constexpr uint32_t kDmaSourceLow = 4;
constexpr uint32_t kDmaSourceHigh = 5;
constexpr uint32_t kDmaDestinationLow = 6;
constexpr uint32_t kDmaDestinationHigh = 7;
constexpr uint32_t kDmaCount = 9;
constexpr uint16_t kDmaActiveInterrupts = 35;
constexpr uint16_t kDmaStartA = 0x90;
constexpr uint16_t kDmaStartB = 0x91;
constexpr uint16_t kDmaEnableBit = 0x80;
constexpr uint32_t kDummyClockBytes = 16;

struct RegisterValue {
  uint32_t index;
  uint16_t value;
};
// Registers 6 and 7 hold the fixed destination 0xFFFB1006, the SPI block plus kSpiTx. Address and
// count on the memory side are left to dma_start.
constexpr RegisterValue kDmaASetUp[] = {{0, 0x0601}, {1, 0x1470}, {8, 1},  {2, 0},       {6, 0x1006},
                                        {7, 0xFFFB}, {21, 2},     {18, 0}, {20, 0x4000}};
// The mirror of channel A: registers 4 and 5 hold the fixed source 0xFFFB1002, the SPI block plus
// kSpiRx.
constexpr RegisterValue kDmaBSetUp[] = {{0, 0x000D}, {1, 0x4471}, {8, 1},  {2, 0},       {4, 0x1002},
                                        {5, 0xFFFB}, {21, 2},     {18, 0}, {20, 0x4000}};

// Valid only between BoardMap and BoardUnmap; outside that span the block's base is null.
uint8_t* address(Block block, uint32_t offset) { return Spi().blocks[static_cast<int>(block)] + offset; }

// Clears before it sets, so a field can be replaced in one call: clear 0xC00 with set 0x800 leaves
// binary 10 in bits 10 and 11.
void modify32(Block block, uint32_t offset, uint32_t clear, uint32_t set) {
  BoardWrite32(block, offset, (BoardRead32(block, offset) & ~clear) | set);
}

void modify16(Block block, uint32_t offset, uint16_t clear, uint16_t set) {
  BoardWrite16(block, offset, static_cast<uint16_t>((BoardRead16(block, offset) & ~clear) | set));
}

void dma_write(Block channel, uint32_t index, uint16_t value) { BoardWrite16(channel, index * 2, value); }

void dma_start(Block channel, uint32_t physical, bool memoryIsSource, uint32_t elements, bool active,
               uint16_t startBits) {
  // The DMA registers are 16 bits wide, so the address goes in as two halves. The count is cut to
  // 16 bits too, which callers must respect.
  dma_write(channel, memoryIsSource ? kDmaSourceLow : kDmaDestinationLow, static_cast<uint16_t>(physical));
  dma_write(channel, memoryIsSource ? kDmaSourceHigh : kDmaDestinationHigh, static_cast<uint16_t>(physical >> 16));
  dma_write(channel, kDmaCount, static_cast<uint16_t>(elements));
  // Just the channel that is waited for may interrupt; the other one runs silently beside it.
  dma_write(channel, kDmaInterruptEnable, active ? kDmaActiveInterrupts : 0);
  // The control register comes last because its enable bit starts the channel, which by then must
  // have its address and count. Both start values contain kDmaEnableBit, the bit dma_stop clears.
  modify16(channel, kDmaControl * 2, 0, startBits);
}

void dma_stop(Block channel) { modify16(channel, kDmaControl * 2, kDmaEnableBit, 0); }

// Waits for the active channel, then clears its status, acknowledges its interrupt and stops both.
DWORD dma_finish(Block active, HANDLE event, DWORD sysIntr) {
  DWORD rc = WaitForSingleObject(event, kDmaWaitMs);
  // The value is not needed: the read itself clears the status, and it comes before the
  // acknowledgement so that the old cause is gone when the interrupt is enabled again. After a
  // time-out the same steps run, so neither channel is left going.
  BoardRead16(active, kDmaStatus * 2);
  OsInterruptDone(sysIntr);
  dma_stop(Block::DmaA);
  dma_stop(Block::DmaB);
  return rc;
}

}  // namespace

uint16_t BoardRead16(Block block, uint32_t offset) {
  return READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(address(block, offset)));
}
void BoardWrite16(Block block, uint32_t offset, uint16_t value) {
  WRITE_REGISTER_USHORT(reinterpret_cast<PUSHORT>(address(block, offset)), value);
}
uint32_t BoardRead32(Block block, uint32_t offset) {
  return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(address(block, offset)));
}
void BoardWrite32(Block block, uint32_t offset, uint32_t value) {
  WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(address(block, offset)), value);
}

bool BoardMap(SpiContext* spi) {
  spi->window = static_cast<uint8_t*>(VirtualAlloc(nullptr, kWindowBytes, MEM_RESERVE, PAGE_NOACCESS));
  if (!spi->window) return false;
  for (uint32_t slot = 0; slot < sizeof(kPages) / sizeof(kPages[0]); ++slot) {
    // With PAGE_PHYSICAL, VirtualCopy takes the physical address divided by 256, which is why the
    // page is shifted right by 8: 0xFFFB1000 is passed as 0xFFFB10.
    if (!VirtualCopy(spi->window + slot * kPageBytes, reinterpret_cast<LPVOID>(uintptr_t{kPages[slot].page >> 8}),
                     kPages[slot].bytes, PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL)) {
      BoardUnmap(spi);
      return false;
    }
  }
  // Filled in once the whole window is mapped. DMA B, in slot 4 at page offset 0xB40, ends up at
  // window + 0x4B40.
  for (int b = 0; b < static_cast<int>(Block::Count); ++b)
    spi->blocks[b] = spi->window + kBlocks[b].slot * kPageBytes + (kBlocks[b].physical & (kPageBytes - 1));
  return true;
}

// Can be called again or after a failed map. The null window is what BoardMapped tests, so
// ChipPowerOn and ChipPowerOff leave the lines alone afterwards.
void BoardUnmap(SpiContext* spi) {
  if (spi->window) VirtualFree(spi->window, 0, MEM_RELEASE);
  spi->window = nullptr;
  for (auto& b : spi->blocks) b = nullptr;
}

bool BoardMapped(const SpiContext* spi) { return spi->window != nullptr; }

void BoardSetUpPins(SpiContext*) {
  // These bits are 26, 27, 29 and 31, the same four that BoardRestorePins clears in this register.
  modify32(Block::PinMux, 188, 0, 0xAC000000);
  modify32(Block::PinMux, 52, 0x30E3E, 0x8001);
  modify32(Block::PinMux, 40, 0, 0x38000);
  modify32(Block::PinMux, 148, 0, 0x7000);
  modify32(Block::PinMux, 24, 0, 0x38000000);
  modify32(Block::PinMux, 272, 0x200000, 0);
  BoardWrite32(Block::PinMux, 12, 0xEAEF);
  // A cleared direction bit makes the pin an output, which the enable and reset lines must be
  // before ChipPowerOn can drive them.
  modify32(Block::GpioB, kGpioDirection, kResetBit, 0);
  modify32(Block::GpioA, kGpioDirection, kEnableBit, 0);
  modify32(Block::GpioA, kGpioDirection, 0, 0x20);
  modify32(Block::GpioA, kGpioEdge, 0xC00, 0x800);
  modify32(Block::PinMux, 64, 0x20000000, 0);
  modify32(Block::PinMux, 180, 0x20000000, 0);
}

void BoardRestorePins(SpiContext*) {
  // The mask is 0x38E3F, exactly the bits BoardSetUpPins cleared or set in register 52, so its
  // four 3-bit fields all go to 7. Several other set-up registers are not put back.
  modify32(Block::PinMux, 52, 0, 0x38 | 0xE00 | 7 | 0x38000);
  modify32(Block::GpioB, kGpioDirection, 0, 0x20);
  constexpr uint32_t kPinBits = (1u << 27) | (1u << 29) | (1u << 26) | (1u << 31);
  modify32(Block::PinMux, 72, kPinBits, 0);
  modify32(Block::PinMux, 188, kPinBits, 0);
}

void BoardSetUpController(SpiContext*) {
  // Bit 0 of registers 8 and 10 is cleared before the configuration and set again near the end,
  // once the values between are in place.
  modify16(Block::Spi, 8, 0x0001, 0);
  modify16(Block::Spi, 10, 0x0001, 0);
  modify16(Block::Spi, 8, 0x0040, 0);
  BoardWrite16(Block::Spi, 10, 0);
  BoardWrite16(Block::Spi, 8, 0);
  modify16(Block::Spi, 10, 0, 0x1800);
  modify16(Block::Spi, 36, 0, 0x0F0D);
  BoardWrite16(Block::Spi, 14, 0);
  BoardWrite16(Block::Spi, 12, 2);
  BoardWrite16(Block::Spi, 18, 0);
  BoardWrite16(Block::Spi, 16, 2);
  BoardWrite16(Block::Spi, 20, 0x0108);
  BoardWrite16(Block::Spi, 22, 0x1002);
  modify16(Block::Spi, 10, 0, 1);
  modify16(Block::Spi, 8, 0, 0xC1);
  BoardWrite16(Block::Spi, 2, 0);
  Sleep(10);
}

// The control values 0x1470 and 0x4471 lack kDmaEnableBit, so both channels stay stopped until
// dma_start.
void BoardConfigureDma(SpiContext*) {
  for (const auto& r : kDmaASetUp) dma_write(Block::DmaA, r.index, r.value);
  for (const auto& r : kDmaBSetUp) dma_write(Block::DmaB, r.index, r.value);
}

// Turns an IRQ into a SYSINTR, then binds that to an event. If the kernel grants no SYSINTR,
// *event is not written; a later failure releases both and zeroes them.
bool BoardRequestInterrupt(DWORD irq, DWORD* sysIntr, HANDLE* event) {
  DWORD returned = 0;
  *sysIntr = 0;
  if (!KernelIoControl(kIoctlRequestSysIntr, &irq, sizeof(irq), sysIntr, sizeof(*sysIntr), &returned) || !*sysIntr) {
    *sysIntr = 0;
    return false;
  }
  *event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!*event || OsInterruptInitialize(*sysIntr, *event) != 0) {
    BoardReleaseInterrupt(sysIntr, event);
    return false;
  }
  return true;
}

// Takes a half-made pair, and does nothing on a second call because both values are zeroed. The
// interrupt is disabled before its event is closed.
void BoardReleaseInterrupt(DWORD* sysIntr, HANDLE* event) {
  if (*sysIntr) {
    OsInterruptDisable(*sysIntr);
    KernelIoControl(kIoctlReleaseSysIntr, sysIntr, sizeof(*sysIntr), nullptr, 0, nullptr);
  }
  if (*event) CloseHandle(*event);
  *sysIntr = 0;
  *event = 0;
}

DWORD BoardDmaReceive(SpiContext* spi, uint32_t physical, uint32_t elements) {
  // The transmit side clocks zeros from the cleared head of the bounce buffer.
  memset(spi->bounce, 0, kDummyClockBytes);
  // A transfer that finished just after its time-out may have left the event set, which would end
  // this wait at once.
  ResetEvent(spi->dmaBEvent);
  // The receiving channel is started first, so that it is ready when channel A begins to clock
  // data in.
  dma_start(Block::DmaB, physical, false, elements, true, kDmaStartB);
  dma_start(Block::DmaA, spi->bouncePhysical, true, elements, false, kDmaStartA);
  return dma_finish(Block::DmaB, spi->dmaBEvent, spi->dmaBSysIntr);
}

DWORD BoardDmaTransmit(SpiContext* spi, uint32_t physical, uint32_t elements) {
  ResetEvent(spi->dmaAEvent);
  dma_start(Block::DmaA, physical, true, elements, true, kDmaStartA);
  // The bytes that come in while sending are taken off the receive register into the dummy buffer.
  dma_start(Block::DmaB, spi->dummyPhysical, false, elements, false, kDmaStartB);
  return dma_finish(Block::DmaA, spi->dmaAEvent, spi->dmaASysIntr);
}

// Lifts deviceDisabled even when the board is not mapped; the lines are driven only when it is.
// Enable comes before the reset pulse, and the options decide which of the two lines are used.
void ChipPowerOn() {
  SpiContext& spi = Spi();
  spi.deviceDisabled = 0;
  if (!BoardMapped(&spi)) return;
  SpiLineOptions lines = SpiGetLineOptions();
  if (lines.useWlanEnable) {
    BoardWrite32(Block::GpioA, kGpioSetData, kEnableBit);
    Sleep(50);
  }
  if (lines.useResetEnable) {
    BoardWrite32(Block::GpioB, kGpioClearData, kResetBit);  // reset held
    Sleep(5);
    BoardWrite32(Block::GpioB, kGpioSetData, kResetBit);  // reset released
    Sleep(50);
  }
}

// Needs the mapping, so it must run before BoardUnmap. It leaves deviceDisabled alone; SpiClose
// sets that itself.
void ChipPowerOff() {
  SpiContext& spi = Spi();
  if (!BoardMapped(&spi)) return;
  SpiLineOptions lines = SpiGetLineOptions();
  if (lines.useWlanEnable) BoardWrite32(Block::GpioA, kGpioClearData, kEnableBit);
  if (lines.useResetEnable) BoardWrite32(Block::GpioB, kGpioClearData, kResetBit);
  modify32(Block::GpioA, kGpioDirection, 0x20, 0);
  BoardWrite32(Block::GpioA, kGpioClearData, 0x20);
}

// The caller must not hold the bus, since SpiHoldBusForBoard waits for it without limit. With a
// null or unmapped context it goes straight to ChipPowerOn.
void ChipPowerCycle(SpiContext* spi) {
  if (spi && BoardMapped(spi)) {
    // No transfer runs while the blocks are mapped again.
    SpiHoldBusForBoard();
    // Restoring the pins and powering off both write registers, so they come before the unmapping.
    // The DMA interrupts and their events stay in place throughout.
    BoardRestorePins(spi);
    ChipPowerOff();
    Sleep(1);
    BoardUnmap(spi);
    if (BoardMap(spi)) {
      BoardSetUpPins(spi);
      BoardSetUpController(spi);
      BoardConfigureDma(spi);
    }
    SpiReleaseBus();
  }
  ChipPowerOn();
  Sleep(5);
}
