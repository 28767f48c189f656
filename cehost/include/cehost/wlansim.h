// Control of the device's simulated WLAN board and module, for tests and tools. The driver never
// calls this: it reaches the board only through the platform's calls (VirtualAlloc/VirtualCopy,
// the register accessors, system interrupts, common buffers). Every process of the device
// sees the same board and module. Every function returns false when the device's shared state
// cannot be used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cehost::wlansim {

enum class Phase : uint8_t {
  Off,       // no power, or held in reset
  Loader,    // the ROM boot loader waits for the stub (register 17 = 0x24)
  Stub,      // the stub runs and takes the firmware through the boot port and bursts
  Firmware,  // started at its entry (register 17 = 0x42)
  Dead,      // powered but silent
};

// Faults a test arms: skip `after` occasions, then hit the next `count` (kFaultAlways: every one).
enum class Fault : uint8_t {
  MissAck,        // occasion: an acknowledgement about to be posted; it is not
  WrongEcho,      // occasion: a write of register 11; reads answer its complement until the next
  StubCrash,      // occasion: a write of register 13 while the stub runs; the loader restarts
  Dead,           // occasion: a power-up; the module stays silent until power goes
  Hang,           // occasion: a boot chunk taken; the module falls silent before acknowledging
  CorruptLength,  // occasion: a length read; it answers `value` and the waiting frame is lost
  DmaStall,       // occasion: a DMA transfer started; it never completes (board)
  Count,
};
constexpr uint32_t kFaultAlways = 0xFFFFFFFFu;

// How the stub picks the load-address register for each burst (register 2 bit 0): alternating
// from 27, always 27, always 29, or a pseudo-random sequence.
enum class LoadSelect : uint8_t { Alternate, FixedA, FixedB, Scrambled };

struct ControlWord {
  uint32_t address, value;
};

struct Status {
  bool powered = false;
  bool enableLine = false, resetReleased = false;  // as the GPIO pins drive them
  bool enableWired = true, resetWired = true;
  Phase phase = Phase::Off;
  uint16_t registers[32] = {};  // what a read would answer now (without a read's side effects)
  uint32_t loadAddressA = 0, loadAddressB = 0;  // registers 27 and 29 as the boot port set them
  uint32_t stubSize = 0;
  bool stubValid = false;
  uint8_t stubDigest[32] = {};  // SHA-256 of the stub as received
  uint32_t chunks = 0, bursts = 0, burstBytes = 0, acks = 0, acksMissed = 0;
  uint32_t protocolErrors = 0, strayBytes = 0;
  bool digestValid = false;  // set by the start command
  uint8_t digest[32] = {};   // of the code memory at the start (see firmware_digest)
  uint32_t entry = 0;
  std::vector<ControlWord> controlWords;
  uint32_t framesIn = 0, framesOut = 0, framesDropped = 0;
  uint32_t framesToHostWaiting = 0, framesFromHostWaiting = 0;
  uint32_t hostCommands = 0;
  uint8_t lastHostCommand = 0;
  uint32_t powerUps = 0;
};

// A new board and module, as after the board's reset: the SPI controller and DMA channels not
// set up, the module powered as the GPIO lines say (from its boot loader), wires connected, no
// faults, default stub timing and load-address choice, an empty journal.
bool reset();
bool status(Status* out);
// The register file and boot state, one item a line (what `cehost-wlan regs` prints).
bool regs_lines(std::vector<std::string>* out);
// Journal lines after `after` (0: all that the ring holds), oldest first, and the newest seq.
bool journal_lines(uint64_t after, std::vector<std::string>* out, uint64_t* newest);

bool arm_fault(Fault fault, uint32_t after, uint32_t count, uint32_t value = 0);
bool clear_faults();
// A line that is not wired counts as enabled / released (a board without that GPIO).
bool set_wiring(bool enableWired, bool resetWired);
bool set_load_select(LoadSelect mode);
// Reads of register 17 that still answer 0x24 after the stub was started (default 2).
bool set_stub_start_reads(uint32_t reads);

// A frame the firmware offers to the host (interrupt cause 2, IRQ 197 when enabled); false when
// the firmware does not run, the frame is empty or longer than 2048 bytes, or 32 wait already.
bool queue_frame_to_host(const uint8_t* bytes, size_t size);
// The oldest frame the host sent while the firmware runs; false when there is none.
bool take_frame_from_host(std::vector<uint8_t>* out);
// Starts the firmware without a download, as after an earlier load (register 17 = 0x42).
bool preset_firmware_running();

// The digest a download of `image` leaves in the module (compare with Status::digest).
bool firmware_digest(const uint8_t* image, size_t size, uint8_t digest[32]);

const char* phase_name(Phase phase);
const char* fault_name(Fault fault);
bool fault_from_name(const char* name, Fault* out);

}  // namespace cehost::wlansim
