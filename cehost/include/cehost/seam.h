// The register seam between drivers and the device's hardware models.
//
// A block is a range of physical addresses that a model answers for. Its state lives in the
// device's shared state (run/io/ADDRESS.shm), so every process that maps the block reaches
// one device; the model's code runs in the process that makes the access, under the block's
// lock (a robust lock shared by the processes). A model of another cehost folder adds its
// blocks, lines and GPIO bits from a static initialiser:
//
//   namespace {
//   uint32_t read(uint32_t base, void* state, uint32_t offset, unsigned width) { ... }
//   void write(uint32_t base, void* state, uint32_t offset, unsigned width, uint32_t value) { ... }
//   const bool added = cehost::seam::add_block({"SPI controller", 0xFFFB1000, 62,
//                                               sizeof(SpiState), 1, nullptr, read, write, nullptr}) &&
//                      cehost::seam::add_irq_line(197, "WLAN module");
//   }
//
// A model raises an interrupt with irq_raise(line) when its source changes: each process that
// bound the line's system interrupt (InterruptInitialize) sets its event from its own thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cehost::seam {

struct BlockModel {
  const char* name;
  uint32_t base;       // physical address of the block's first byte
  uint32_t size;       // bytes the block answers for
  uint32_t stateSize;  // bytes of shared state the model keeps
  uint32_t layout;     // version of that state's layout: state of another layout starts afresh
  // Each call gets the block's base, so one model can serve several blocks.
  // Fills fresh state (zeroed before); may be null.
  void (*init)(uint32_t base, void* state);
  // An access of `width` bytes (1, 2 or 4) at `offset`, aligned to its width, inside the block.
  uint32_t (*read)(uint32_t base, void* state, uint32_t offset, unsigned width);
  void (*write)(uint32_t base, void* state, uint32_t offset, unsigned width, uint32_t value);
  // One line for `cehost-sim state` (without the address and name); may be null.
  std::string (*describe)(uint32_t base, const void* state);
};

// Adds a block of registers. false when it overlaps a block added before or is malformed.
bool add_block(const BlockModel& model);
// Adds a block of memory (`size` bytes, zero at first) that mappings reach as real shared
// memory: plain loads and stores work on it, and so do the accessors.
bool add_memory_block(const char* name, uint32_t base, uint32_t size);
// Adds a block of plain registers that keep what is written (reads give it back).
bool add_plain_block(const char* name, uint32_t base, uint32_t size);

// Runs `work` after the current model call has released its block's lock: what a model does
// beyond its own state (journal lines, other blocks, hooks) goes here. Outside a model call
// the work runs at once.
void after_unlock(std::function<void()> work);

// Runs `work` on the block's state under its lock (for the block that holds `address`);
// false when no block is there. Work given to after_unlock runs once the lock is released.
bool with_state(uint32_t address, const std::function<void(void* state)>& work);
// This process's view of a memory block's bytes (null when there is none at `base`).
void* memory(uint32_t base);

// Blocks as the tool shows them.
struct BlockInfo {
  std::string name;
  uint32_t base;
  uint32_t size;
  bool memory;
  bool failing;         // mappings of it are refused
  uint32_t mappings;    // live mappings by the device's processes
  std::string state;    // the model's line
};
std::vector<BlockInfo> blocks();
// Makes mappings of the block at `address` fail (or work again); false when there is none.
bool set_map_failing(uint32_t address, bool failing);
// Mappings this process holds now.
uint32_t live_mappings();

// Interrupt lines (hardware IRQ numbers, 0 to 255) that system interrupts can be requested for.
bool add_irq_line(uint32_t irq, const char* name);
// The line's source changed: every bound system interrupt of it signals its event.
void irq_raise(uint32_t irq);
// While `periodMs` is nonzero the line is raised again every period of device time (timed from
// the call; set it after the irq_raise of the change that starts it).
void irq_repeat(uint32_t irq, uint32_t periodMs);

struct IrqInfo {
  uint32_t irq;
  std::string name;
  uint32_t raised;      // changes so far
  uint32_t repeatMs;
  uint32_t sysintr;     // 0 when none is allocated
  int32_t boundPid;     // process whose event it sets, 0 when not bound
  bool wakeSource;
};
std::vector<IrqInfo> irq_lines();

// GPIO banks: 244 bytes each. Data-in (read-only) shows the bank's input lines; data-out holds
// the output bits; writing bits to set-data-out or clear-data-out sets or clears them. Other
// offsets keep what is written. Several models may add lines to one bank.
constexpr uint32_t kGpioBankSize = 244;
constexpr uint32_t kGpioDataIn = 0x2C;
constexpr uint32_t kGpioDataOut = 0x30;
constexpr uint32_t kGpioClearDataOut = 0xB0;
constexpr uint32_t kGpioSetDataOut = 0xF0;

bool gpio_add_bank(uint32_t base, const char* name);
// An input bit: its level when nothing drives it, and the IRQ raised when it changes (0: none).
bool gpio_add_input(uint32_t bank, uint32_t mask, const char* name, bool idleHigh, uint32_t irq);
// An output bit: `changed` runs (outside the bank's lock, in the writing process) each time
// the bit's level changes; it may be null. Every change is journaled with the name.
bool gpio_add_output(uint32_t bank, uint32_t mask, const char* name,
                     void (*changed)(uint32_t bank, uint32_t mask, bool high));
// Drives input bits; raises the line's IRQ when the level changed. false without such a bank.
bool gpio_set_input(uint32_t bank, uint32_t mask, bool high);
// The bank's output bits now (0 without such a bank).
uint32_t gpio_output(uint32_t bank);
// A model that follows the bank's other registers (direction, edge): `written` runs (outside
// the bank's lock, in the writing process) after each write of any of them, with the word's
// byte offset.
bool gpio_watch_words(uint32_t bank, void (*written)(uint32_t bank, uint32_t offset));
// The 32-bit register word at `offset` of the bank (0 without such a bank).
uint32_t gpio_word(uint32_t bank, uint32_t offset);

}  // namespace cehost::seam
