// The keypad driver's state shared by its entry points and its key threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "keybd_ce.h"
#include "windows.h"

namespace keypad {

// Interrupt lines of the key sources, in the order of Driver::sysintr.
enum Line : unsigned { kMatrixLine, kActionLine, kSideLineB, kSideLineA, kLines };
constexpr DWORD kIrqs[kLines] = {33, 167, 171, 186};

enum ThreadIndex : unsigned {
  kMatrixThread, kActionThread, kSideThreadB, kSideThreadA, kConverterThread, kKeyEventThread, kForegroundThread,
  kThreads
};

// Boot-state words of the shared boot page (word 8) that let keys through.
constexpr uint32_t kBootShell = 16;
constexpr uint32_t kBootHome = 32;
constexpr uint32_t kBootComplete = 128;

constexpr uint32_t kDefaultDelayMs = 500;
constexpr uint32_t kDefaultRate = 10;

struct Driver {
  PFN_KEYBD_EVENT_CALLBACK callback = nullptr;
  // Mapped register blocks (null when unmapped).
  void* keys = nullptr;       // key controller
  void* gpioKeys = nullptr;   // action key, side-key bit A
  void* gpioSideB = nullptr;  // side-key bit B
  void* aux = nullptr;
  void* bootPage = nullptr;
  DWORD sysintr[kLines] = {SYSINTR_UNDEFINED, SYSINTR_UNDEFINED, SYSINTR_UNDEFINED, SYSINTR_UNDEFINED};
  HANDLE keyPress = 0;   // "_KeyPress", set on every press
  HANDLE stopEvent = 0;  // manual reset: part of every wait of the key threads
  HANDLE converter[4] = {};
  HANDLE threads[kThreads] = {};
  std::atomic<bool> stop{false};
  std::atomic<bool> detaching{false};  // the library goes: waits that only give time end
  std::atomic<bool> paused{false};
  std::atomic<bool> bootComplete{false};
  std::atomic<int> sideDirection{0};      // 0 released, 1, 2
  std::atomic<int> lastSideDirection{0};
  std::atomic<uint32_t> repeatDelayMs{kDefaultDelayMs};
  std::atomic<uint32_t> repeatRate{kDefaultRate};
  std::atomic<uint32_t> repeatEpoch{0};   // moved to clear the repeat state
  std::mutex hwLock;                       // the key controller's column drive and scan bit
};

Driver& driver();

// Register access within a mapped block.
ULONG read_reg(void* block, uint32_t offset);
void write_reg(void* block, uint32_t offset, ULONG value);

// Word 8 of the shared boot page (0 when it is not mapped).
uint32_t boot_state();
// Whether the matrix keys are taken now (boot word 16, 32 or 128, not paused).
bool matrix_open();
// Whether the action and side keys are taken now (boot word 128, not paused).
bool all_keys_open();

constexpr DWORD kMaxOtherWaits = 4;
// Waits on the stop event and up to four more; WAIT_OBJECT_0 means stop (also when the stop
// flag is set), WAIT_OBJECT_0 + 1 + i the i-th of `others`, or WAIT_TIMEOUT.
DWORD wait_keys(const HANDLE* others, DWORD count, DWORD timeoutMs);
// Sleeps `ms` unless stopped first; true when stopped.
bool stopped_during(DWORD ms);

// Hands a key to the window system: press (state 0x80) or release (0).
void deliver(uint32_t code, uint32_t scan, bool down);

// The class of the window in front (the key policy's).
int foreground_class();

DWORD WINAPI KeypadMatrixThread(LPVOID);
DWORD WINAPI ActionKeyThread(LPVOID);
DWORD WINAPI SideKeyThreadB(LPVOID);
DWORD WINAPI SideKeyThreadA(LPVOID);
DWORD WINAPI SideKeyConverterThread(LPVOID);

}  // namespace keypad
