// KeypadMatrixThread: scans the key matrix on its interrupt, reports the keys that changed
// in position order and repeats a held key.
#include <cstdint>

#include "cehost/handset_regs.h"
#include "cehost/host.h"
#include "keypad_driver.h"
#include "keypad_keys.h"
#include "keypad_tables.h"

namespace keypad {

namespace {

constexpr DWORD kStartDelayMs = 100;
constexpr DWORD kApiPollMs = 500;
constexpr DWORD kApiSets[] = {21, 16, 17};  // shell, graphics, window manager
constexpr DWORD kScanPeriodMs = 20;
constexpr DWORD kIdleTimeoutMs = 255;
constexpr DWORD kColumnSettleMs = 2;
constexpr unsigned kMaxKeysDown = 2;
constexpr uint8_t kProfileKey = 0xC4;
constexpr unsigned kNoPosition = kPositions;

// Keys that never repeat: soft keys, Talk, End, Home, video call, mail, hot key, profile,
// Shift, Enter and Num Lock.
constexpr uint8_t kNoRepeat[] = {0x70, 0x71, 0x5B, 0x72, 0x73, 0x11, 0xB4, 0xC1, 0xC4, 0x10, 0x0D, 0x90};

bool repeats(uint8_t vk) {
  for (uint8_t key : kNoRepeat)
    if (key == vk) return false;
  return true;
}

struct Matrix {
  uint64_t down = 0;        // positions down after the last scan
  uint64_t lastScan = 0;    // device ms
  bool scanned = false;
  unsigned held = kNoPosition;  // the key that auto-repeats
  uint32_t heldEpoch = 0;
  uint64_t repeatDue = 0;
};

void auto_repeat(Driver& d, Matrix& m, uint64_t now);

bool api_sets_ready() {
  for (DWORD set : kApiSets)
    if (!IsAPIReady(set)) return false;
  return true;
}

// One pass over the columns; false when more than two keys are down (the scan is ignored).
bool scan(Driver& d, uint64_t* down) {
  std::lock_guard<std::mutex> lock(d.hwLock);
  if (d.paused.load()) return false;
  write_reg(d.keys, cehost::hw::kKeyScan, 1);
  write_reg(d.keys, cehost::hw::kKeyColumns, 0xFF);
  uint64_t found = 0;
  for (unsigned column = 0; column < 8; ++column) {
    write_reg(d.keys, cehost::hw::kKeyColumns, 0xFF & ~(1u << column));
    Sleep(kColumnSettleMs);
    const uint32_t rows = read_reg(d.keys, cehost::hw::kKeyRows) & 0xFF;  // active low
    uint32_t pressed = ~rows & 0xFF;
    // Columns 2 and 3: rows 5 and 6 read low together only through the soft key's line, so
    // row 6 counts as released then.
    if ((column == 2 || column == 3) && !(rows & 0x60)) pressed &= ~0x40u;
    found |= static_cast<uint64_t>(pressed) << (column * 8);
  }
  write_reg(d.keys, cehost::hw::kKeyColumns, 0);
  write_reg(d.keys, cehost::hw::kKeyScan, 0);
  if (static_cast<unsigned>(__builtin_popcountll(found)) > kMaxKeysDown) return false;
  *down = found;
  return true;
}

void report(Driver& d, Matrix& m, unsigned position, bool pressed, uint64_t now, bool* first) {
  const KeyAt key = kPositionKeys[position];
  if (key.vk == 0) return;  // no key sits there
  if (key.vk == kProfileKey && boot_state() == kBootShell) return;
  if (pressed) {
    SetEvent(d.keyPress);
    m.held = position;
    m.heldEpoch = d.repeatEpoch.load();
    m.repeatDue = now + d.repeatDelayMs.load();
    press_path(key.vk, key.scan, *first);
    *first = false;
  } else {
    if (m.held == position) m.held = kNoPosition;
    release_path(key.vk, key.scan);
  }
}

void apply(Driver& d, Matrix& m, uint64_t down, uint64_t now) {
  const uint64_t changed = m.down ^ down;
  m.down = down;
  bool first = true;
  for (unsigned position = 0; position < kPositions; ++position)
    if (changed & (uint64_t{1} << position)) report(d, m, position, (down >> position) & 1, now, &first);
}

// A scan without a change: Talk, Star and Pound held pulse their Down events, the long-press
// filter checks its deadlines, and a held key repeats.
void unchanged(Driver& d, Matrix& m, uint64_t now) {
  for (unsigned position = 0; position < kPositions; ++position)
    if (m.down & (uint64_t{1} << position)) pulse_held(kPositionKeys[position].vk);
  long_check();
  auto_repeat(d, m, now);
}

void auto_repeat(Driver& d, Matrix& m, uint64_t now) {
  if (m.held == kNoPosition) return;
  if (m.heldEpoch != d.repeatEpoch.load()) {  // cleared by the power handler
    m.held = kNoPosition;
    return;
  }
  const uint32_t rate = d.repeatRate.load();
  if (rate == 0 || now < m.repeatDue) return;
  const KeyAt key = kPositionKeys[m.held];
  if (!repeats(key.vk) || long_holds(key.vk) || !policy().backlight.load()) return;
  deliver_press(key.vk | KEY_FLAG_REPEAT, key.scan);
  const uint64_t period = 1000 / rate;
  m.repeatDue += period;
  if (m.repeatDue <= now) m.repeatDue = now + period;  // a late scan does not bunch repeats
}

}  // namespace

DWORD WINAPI KeypadMatrixThread(LPVOID) {
  Driver& d = driver();
  cehost::name_thread("kpd matrix");
  if (stopped_during(kStartDelayMs)) return 0;
  HANDLE interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!interrupt) return 1;
  while (!api_sets_ready()) {
    if (stopped_during(kApiPollMs)) {
      CloseHandle(interrupt);
      return 0;
    }
  }
  const DWORD sysintr = d.sysintr[kMatrixLine];
  if (!InterruptInitialize(sysintr, interrupt, nullptr, 0)) {
    CloseHandle(interrupt);
    return 1;
  }
  Matrix m;
  DWORD timeout = INFINITE;
  for (;;) {
    const DWORD got = wait_keys(&interrupt, 1, timeout);
    if (got == WAIT_OBJECT_0) break;
    const bool fromInterrupt = got == WAIT_OBJECT_0 + 1;
    if (!matrix_open()) {
      if (fromInterrupt) InterruptDone(sysintr);
      continue;
    }
    const uint64_t now = GetTickCount();
    if (!fromInterrupt) {
      // No interrupt for a scan period: a held key keeps raising it, so the keys are up. A
      // scan confirms it first, so an interrupt that comes late on a busy device does not
      // make a held key go up and down again.
      if (m.down == 0) {
        long_check();
        timeout = kIdleTimeoutMs;
        continue;
      }
      uint64_t down = 0;
      const bool whole = scan(d, &down);
      m.scanned = true;
      m.lastScan = GetTickCount();
      timeout = kScanPeriodMs;
      if (!whole) continue;  // three keys down: no change
      if (down == m.down) {
        unchanged(d, m, m.lastScan);
        continue;
      }
      apply(d, m, down, m.lastScan);
      if (down == 0) timeout = kIdleTimeoutMs;
      continue;
    }
    if (m.scanned && now - m.lastScan < kScanPeriodMs) {
      InterruptDone(sysintr);
      continue;
    }
    m.scanned = true;
    m.lastScan = now;
    uint64_t down = 0;
    const bool whole = scan(d, &down);
    InterruptDone(sysintr);
    timeout = kScanPeriodMs;
    if (!whole) continue;
    if (down == m.down)
      unchanged(d, m, GetTickCount());
    else
      apply(d, m, down, GetTickCount());
  }
  CloseHandle(interrupt);
  return 0;
}

}  // namespace keypad
