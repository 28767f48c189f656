// GPIO banks: data-in shows the bank's input lines, data-out its output bits (set and cleared
// through their own registers), and the other registers keep what is written. Lines are added
// by the models that own them, so several models share one bank.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "cehost/device.h"
#include "cehost/seam.h"
#include "seam_internal.h"

namespace cehost::seam {

namespace {

struct GpioState {
  uint8_t regs[kGpioBankSize];
  uint32_t inputs;
  uint32_t dataOut;
};

struct Line {
  uint32_t bank;
  uint32_t mask;
  const char* name;
  bool output;
  bool idleHigh;
  uint32_t irq;
  void (*changed)(uint32_t bank, uint32_t mask, bool high);
};

struct WordWatch {
  uint32_t bank;
  void (*written)(uint32_t bank, uint32_t offset);
};

constexpr size_t kMaxLines = 64;
Line g_lines[kMaxLines];
size_t g_lineCount = 0;
constexpr size_t kMaxWatches = 8;
WordWatch g_watches[kMaxWatches];
size_t g_watchCount = 0;
std::mutex g_lineMutex;

// Runs the watchers of the bank's other registers for a write of the word at `word`.
void words_written(uint32_t base, uint32_t word) {
  std::vector<WordWatch> watches;
  {
    std::lock_guard<std::mutex> guard(g_lineMutex);
    for (size_t i = 0; i < g_watchCount; ++i)
      if (g_watches[i].bank == base) watches.push_back(g_watches[i]);
  }
  for (const WordWatch& w : watches) w.written(base, word);
}

template <typename Visit>
void each_line(uint32_t bank, bool output, Visit visit) {
  std::lock_guard<std::mutex> guard(g_lineMutex);
  for (size_t i = 0; i < g_lineCount; ++i)
    if (g_lines[i].bank == bank && g_lines[i].output == output) visit(g_lines[i]);
}

bool add_line(const Line& line) {
  if (!line.mask || !line.name) return false;
  std::lock_guard<std::mutex> guard(g_lineMutex);
  if (g_lineCount >= kMaxLines) return false;
  for (size_t i = 0; i < g_lineCount; ++i)
    if (g_lines[i].bank == line.bank && (g_lines[i].mask & line.mask)) return false;
  g_lines[g_lineCount++] = line;
  return true;
}

void init(uint32_t base, void* state) {
  auto* s = static_cast<GpioState*>(state);
  each_line(base, false, [&](const Line& l) {
    if (l.idleHigh) s->inputs |= l.mask;
  });
}

// Journals each output bit that changed and runs its line's hook (outside the bank's lock).
void outputs_changed(uint32_t base, uint32_t changed, uint32_t now) {
  uint32_t named = 0;
  std::vector<Line> hooks;
  each_line(base, true, [&](const Line& l) {
    if (!(l.mask & changed)) return;
    named |= l.mask;
    device::journal("gpio 0x%08X 0x%08X %s %s", base, l.mask, l.name, (now & l.mask) ? "high" : "low");
    if (l.changed) hooks.push_back(l);
  });
  for (uint32_t bit = 1; bit; bit <<= 1)
    if ((changed & bit) && !(named & bit))
      device::journal("gpio 0x%08X 0x%08X %s", base, bit, (now & bit) ? "high" : "low");
  for (const Line& l : hooks) l.changed(base, l.mask, (now & l.mask) != 0);
}

uint32_t read(uint32_t, void* state, uint32_t offset, unsigned width) {
  auto* s = static_cast<GpioState*>(state);
  memcpy(s->regs + kGpioDataIn, &s->inputs, 4);
  memcpy(s->regs + kGpioDataOut, &s->dataOut, 4);
  memset(s->regs + kGpioClearDataOut, 0, 4);
  memset(s->regs + kGpioSetDataOut, 0, 4);
  uint32_t v = 0;
  memcpy(&v, s->regs + offset, width);
  return v;
}

void write(uint32_t base, void* state, uint32_t offset, unsigned width, uint32_t value) {
  auto* s = static_cast<GpioState*>(state);
  const uint32_t word = offset & ~3u, shift = (offset & 3u) * 8;
  const uint32_t mask = (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1) << shift;
  const uint32_t bits = (value << shift) & mask;
  uint32_t out = s->dataOut;
  switch (word) {
    case kGpioSetDataOut: out |= bits; break;
    case kGpioClearDataOut: out &= ~bits; break;
    case kGpioDataOut: out = (out & ~mask) | bits; break;
    case kGpioDataIn: break;  // read-only
    default:
      memcpy(s->regs + offset, &value, width);
      after_unlock([base, word] { words_written(base, word); });
      break;
  }
  const uint32_t changed = out ^ s->dataOut;
  if (!changed) return;
  s->dataOut = out;
  after_unlock([base, changed, out] { outputs_changed(base, changed, out); });
}

std::string describe(uint32_t, const void* state) {
  auto* s = static_cast<const GpioState*>(state);
  char line[64];
  snprintf(line, sizeof line, "in 0x%08X out 0x%08X", s->inputs, s->dataOut);
  return line;
}

bool is_bank(uint32_t bank) {
  const detail::Block* b = detail::block_at(bank);
  return b && b->model.base == bank && b->model.read == read;
}

}  // namespace

bool gpio_add_bank(uint32_t base, const char* name) {
  return add_block({name, base, kGpioBankSize, sizeof(GpioState), 1, init, read, write, describe});
}

bool gpio_add_input(uint32_t bank, uint32_t mask, const char* name, bool idleHigh, uint32_t irq) {
  return add_line({bank, mask, name, false, idleHigh, irq, nullptr});
}

bool gpio_add_output(uint32_t bank, uint32_t mask, const char* name,
                     void (*changed)(uint32_t bank, uint32_t mask, bool high)) {
  return add_line({bank, mask, name, true, false, 0, changed});
}

bool gpio_set_input(uint32_t bank, uint32_t mask, bool high) {
  if (!is_bank(bank)) return false;
  uint32_t changed = 0;
  const bool found = with_state(bank, [&](void* state) {
    auto* s = static_cast<GpioState*>(state);
    const uint32_t now = high ? (s->inputs | mask) : (s->inputs & ~mask);
    changed = now ^ s->inputs;
    s->inputs = now;
  });
  if (!found) return false;
  if (changed) {
    each_line(bank, false, [&](const Line& l) {
      if ((l.mask & changed) && l.irq) irq_raise(l.irq);
    });
  }
  return true;
}

uint32_t gpio_output(uint32_t bank) {
  if (!is_bank(bank)) return 0;
  uint32_t out = 0;
  with_state(bank, [&](void* state) { out = static_cast<GpioState*>(state)->dataOut; });
  return out;
}

bool gpio_watch_words(uint32_t bank, void (*written)(uint32_t bank, uint32_t offset)) {
  if (!written) return false;
  std::lock_guard<std::mutex> guard(g_lineMutex);
  if (g_watchCount >= kMaxWatches) return false;
  g_watches[g_watchCount++] = {bank, written};
  return true;
}

uint32_t gpio_word(uint32_t bank, uint32_t offset) {
  if (!is_bank(bank) || offset + 4 > kGpioBankSize) return 0;
  uint32_t word = 0;
  with_state(bank, [&](void* state) { word = read(bank, state, offset & ~3u, 4); });
  return word;
}

}  // namespace cehost::seam
