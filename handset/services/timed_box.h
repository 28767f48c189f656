// The timed message box: a message box shown on a thread of its own once the shell is ready,
// ended by its time-out, never shown twice under one caption, and kept in front when asked
// to be top-most.
#pragma once
#include <atomic>
#include <list>
#include <mutex>

#include "windows.h"

namespace zeft {

constexpr UINT kBoxTopMost = 0x40000;        // kept in front by a watcher thread
constexpr DWORD kBoxFrontCheckMs = 200;      // how often the watcher looks
constexpr DWORD kShellApiSet = 21;           // the shell's API set
extern const WCHAR kShellReadyEvent[];

// The open boxes of one module (the services library and the device manager each have one
// set). Whoever owns a set calls close_all before its module goes away.
class TimedBoxes {
 public:
  TimedBoxes() = default;
  TimedBoxes(const TimedBoxes&) = delete;
  TimedBoxes& operator=(const TimedBoxes&) = delete;

  // Pulses the user-activity event and starts the box's thread: it waits until the shell is
  // ready, then brings a window titled `caption` forward when one exists, else shows the box
  // (`style` as MessageBoxW takes it) until it is answered or `timeoutMs` pass (0: no
  // time-out). false when text or caption is missing or the thread cannot start.
  bool show(HWND owner, const WCHAR* text, const WCHAR* caption, UINT style, DWORD timeoutMs);

  // Ends every box still open or waiting for the shell, and joins their threads.
  void close_all();

  // Boxes whose threads have not been joined yet (finished ones are joined at the next show).
  size_t threads();

 private:
  struct Entry {
    HANDLE thread = 0;
    DWORD threadId = 0;
    HANDLE stop = 0;  // manual reset: ends the shell wait, the front watcher and the box
    std::atomic<bool> finished{false};
  };
  static DWORD WINAPI box_thread(LPVOID param);
  void reap(bool all);

  std::mutex lock_;
  std::list<Entry> entries_;
};

}  // namespace zeft
