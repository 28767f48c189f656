// The keypad driver's start and stop, its information and mode entry points, power, and the
// helpers its key threads share.
#include "keypad_driver.h"

#include "keypad_keys.h"

#include <cstring>

#include "cehost/handset_regs.h"

namespace keypad {

Driver& driver() {
  static Driver d;
  return d;
}

namespace {

constexpr uint32_t kKeyControllerBytes = 56;
constexpr uint32_t kGpioBankBytes = 244;
constexpr uint32_t kAuxWordBytes = 4;
constexpr uint32_t kBootPageBytes = 2048;
constexpr uint32_t kBootStateOffset = 8;
constexpr uint32_t kKeyConfigOffset = 0x30;
constexpr ULONG kKeyConfigAtStart = 0x7F50;
constexpr DWORD kThreadSpacingMs = 100;
constexpr DWORD kDefaultPriority = 145;

constexpr int32_t kMinDelayMs = 250, kMaxDelayMs = 1000, kMinRate = 2, kMaxRate = 30;
constexpr UINT kEnableFlags = 15;

using ThreadMain = DWORD(WINAPI*)(LPVOID);
constexpr ThreadMain kThreadMains[kThreads] = {KeypadMatrixThread, ActionKeyThread,        SideKeyThreadB,
                                               SideKeyThreadA,     SideKeyConverterThread, KeyEventThread,
                                               ForegroundWatchThread};

void* map_block(uint32_t physical, uint32_t bytes) {
  PHYSICAL_ADDRESS address{};
  address.QuadPart = physical;
  return MmMapIoSpace(address, bytes, FALSE);
}

void unmap(void*& block, uint32_t bytes) {
  if (block) MmUnmapIoSpace(block, bytes);
  block = nullptr;
}

void close_handle(HANDLE& handle) {
  if (handle) CloseHandle(handle);
  handle = 0;
}

// The one release path: safe on a driver that is half started or not started at all.
void shut_down() {
  Driver& d = driver();
  d.stop.store(true);
  if (d.stopEvent) SetEvent(d.stopEvent);
  for (HANDLE& thread : d.threads) {
    if (!thread) continue;
    WaitForSingleObject(thread, INFINITE);
    close_handle(thread);
  }
  for (DWORD& sysintr : d.sysintr) {
    if (sysintr == SYSINTR_UNDEFINED) continue;
    InterruptDisable(sysintr);
    KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof sysintr, nullptr, 0, nullptr);
    sysintr = SYSINTR_UNDEFINED;
  }
  unmap(d.keys, kKeyControllerBytes);
  unmap(d.gpioKeys, kGpioBankBytes);
  unmap(d.gpioSideB, kGpioBankBytes);
  unmap(d.aux, kAuxWordBytes);
  unmap(d.bootPage, kBootPageBytes);
  for (HANDLE& event : d.converter) close_handle(event);
  close_handle(d.keyPress);
  close_handle(d.stopEvent);
  d.callback = nullptr;
  d.paused.store(false);
  d.bootComplete.store(false);
  d.sideDirection.store(0);
  d.lastSideDirection.store(0);
  reset_delivery();
}

bool map_hardware(Driver& d) {
  d.keys = map_block(cehost::hw::kKeyController, kKeyControllerBytes);
  d.gpioKeys = map_block(cehost::hw::kGpioKeys, kGpioBankBytes);
  d.gpioSideB = map_block(cehost::hw::kGpioSideB, kGpioBankBytes);
  d.aux = map_block(cehost::hw::kAuxWord, kAuxWordBytes);
  d.bootPage = map_block(cehost::hw::kBootPage, kBootPageBytes);
  return d.keys && d.gpioKeys && d.gpioSideB && d.aux && d.bootPage;
}

bool request_interrupts(Driver& d) {
  for (unsigned line = 0; line < kLines; ++line) {
    DWORD irq = kIrqs[line], sysintr = SYSINTR_UNDEFINED;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysintr, sizeof sysintr, nullptr))
      return false;
    d.sysintr[line] = sysintr;
    if (!KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &sysintr, sizeof sysintr, nullptr, 0, nullptr)) return false;
  }
  return true;
}

bool make_events(Driver& d) {
  d.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  d.keyPress = CreateEventW(nullptr, FALSE, FALSE, u"_KeyPress");
  for (HANDLE& event : d.converter) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  bool made = d.stopEvent && d.keyPress;
  for (HANDLE event : d.converter) made = made && event;
  return made;
}

bool start_threads(Driver& d) {
  const DWORD base = reg_dword(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\KEYBD", u"Priority256", kDefaultPriority);
  for (unsigned i = 0; i < kThreads; ++i) {
    if (i > 0 && stopped_during(kThreadSpacingMs)) return false;
    d.threads[i] = CreateThread(nullptr, 0, kThreadMains[i], nullptr, 0, nullptr);
    if (!d.threads[i]) return false;
    // A priority the kernel refuses leaves the thread at its default: keys still work.
    CeSetThreadPriority(d.threads[i], static_cast<int>(base + i));
  }
  return true;
}

}  // namespace

ULONG read_reg(void* block, uint32_t offset) {
  return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<uint8_t*>(block) + offset));
}

void write_reg(void* block, uint32_t offset, ULONG value) {
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<uint8_t*>(block) + offset), value);
}

uint32_t boot_state() {
  void* page = driver().bootPage;
  if (!page) return 0;
  return __atomic_load_n(reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(page) + kBootStateOffset),
                         __ATOMIC_ACQUIRE);
}

bool matrix_open() {
  Driver& d = driver();
  if (d.paused.load()) return false;
  const uint32_t state = boot_state();
  if (state == kBootComplete) d.bootComplete.store(true);
  return state == kBootShell || state == kBootHome || state == kBootComplete;
}

bool all_keys_open() { return !driver().paused.load() && boot_state() == kBootComplete; }

DWORD wait_keys(const HANDLE* others, DWORD count, DWORD timeoutMs) {
  Driver& d = driver();
  HANDLE handles[1 + kMaxOtherWaits] = {d.stopEvent};
  if (count > kMaxOtherWaits) count = kMaxOtherWaits;
  for (DWORD i = 0; i < count; ++i) handles[1 + i] = others[i];
  const DWORD got = WaitForMultipleObjects(1 + count, handles, FALSE, timeoutMs);
  if (d.stop.load() || got == WAIT_FAILED) return WAIT_OBJECT_0;
  return got;
}

bool stopped_during(DWORD ms) { return wait_keys(nullptr, 0, ms) == WAIT_OBJECT_0; }

void deliver(uint32_t code, uint32_t scan, bool down) {
  PFN_KEYBD_EVENT_CALLBACK callback = driver().callback;
  if (callback) callback(code, scan, down ? KEY_STATE_DOWN : 0);
}

int foreground_class() { return policy().foreground.load(); }

}  // namespace keypad

using namespace keypad;

extern "C" {

BOOL KeybdDriverInitializeEx(PFN_KEYBD_EVENT_CALLBACK callback) {
  Driver& d = driver();
  if (!callback || d.callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  d.stop.store(false);
  d.callback = callback;
  load_diag_code();
  if (!map_hardware(d) || !request_interrupts(d) || !make_events(d)) {
    shut_down();
    return FALSE;
  }
  write_reg(d.keys, kKeyConfigOffset, kKeyConfigAtStart);
  if (!start_threads(d)) {
    shut_down();
    return FALSE;
  }
  return callback(KEYBD_DRIVER_READY, 0, 0);
}

BOOL KeybdDriverInitStates(void*, BYTE* keyState) {
  if (!keyState) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  memset(keyState, 0, KEY_STATE_ARRAY_BYTES);
  return TRUE;
}

BOOL KeybdDriverGetInfo(void*, UINT id, void* out) {
  Driver& d = driver();
  if (!out || id > KBDI_KEYBOARD_ENABLE_FLAGS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int32_t* words = static_cast<int32_t*>(out);
  switch (id) {
    case KBDI_VKEY_TO_UNICODE_INFO_ID:
      words[0] = 0;
      words[1] = 1;
      break;
    case KBDI_AUTOREPEAT_INFO_ID:
      words[0] = static_cast<int32_t>(d.repeatDelayMs.load());
      words[1] = static_cast<int32_t>(d.repeatRate.load());
      words[2] = -1;
      words[3] = -1;
      break;
    case KBDI_AUTOREPEAT_SELECTIONS_INFO_ID:
      words[0] = kMinDelayMs;
      words[1] = kMaxDelayMs;
      words[2] = kMinRate;
      words[3] = kMaxRate;
      break;
    default:
      *static_cast<UINT*>(out) = kEnableFlags;
      break;
  }
  return TRUE;
}

BOOL KeybdDriverSetMode(void*, UINT id, void* record) {
  if (!record || id != KBDI_AUTOREPEAT_INFO_ID) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int32_t* words = static_cast<const int32_t*>(record);
  int32_t delay = words[0], rate = words[1];
  delay = delay < kMinDelayMs ? kMinDelayMs : delay > kMaxDelayMs ? kMaxDelayMs : delay;
  // Rate 0 means no repeat; 1 is below what the keypad can time and becomes 2.
  if (rate < 0) rate = 0;
  if (rate == 1) rate = kMinRate;
  if (rate > kMaxRate) rate = kMaxRate;
  driver().repeatDelayMs.store(static_cast<uint32_t>(delay));
  driver().repeatRate.store(static_cast<uint32_t>(rate));
  return TRUE;
}

// Power-off leaves the hardware mapped and the threads waiting, paused: keys work again at
// power-on without anything started afresh.
void KeybdDriverPowerHandler(BOOL off) {
  Driver& d = driver();
  d.repeatEpoch.fetch_add(1);
  std::lock_guard<std::mutex> lock(d.hwLock);
  if (!d.keys) return;
  if (off) {
    d.paused.store(true);
    write_reg(d.keys, cehost::hw::kKeyColumns, 0xFF);
    write_reg(d.keys, cehost::hw::kKeyScan, 1);
  } else {
    // The idle drive between scans: every column low, so any press raises the interrupt.
    write_reg(d.keys, cehost::hw::kKeyColumns, 0);
    write_reg(d.keys, cehost::hw::kKeyScan, 0);
    d.paused.store(false);
  }
}

// The key policy's registry watches are made at load; one that cannot be made fails it.
KEYBD_DRIVER_EXPORT BOOL DllMain(HANDLE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    driver().detaching.store(false);
    if (!open_policy()) {
      close_policy();
      return FALSE;
    }
  }
  if (reason == DLL_PROCESS_DETACH) {
    driver().detaching.store(true);
    shut_down();
    close_policy();
  }
  return TRUE;
}

}  // extern "C"
