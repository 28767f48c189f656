// The device's window table: every window of every process of one device folder, in one
// mapped file, so that FindWindowW, IsWindow, texts, positions and the foreground are seen
// machine-wide. Guarded by one robust process-shared lock; no window procedure, wait or
// socket call runs while it is held.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "windows.h"

namespace cehost::wnd {

constexpr uint32_t kMaxWindows = 512;
constexpr size_t kMaxClassChars = 63;
constexpr size_t kMaxTextChars = CEHOST_MAX_WINDOW_TEXT;

enum EntryFlag : uint32_t {
  kVisible = 1u << 0,
  kEnabled = 1u << 1,
  kTopmost = 1u << 2,
  kDestroying = 1u << 3,
};

struct WindowEntry {
  uint32_t hwnd;  // 0: free
  int32_t pid;
  uint64_t pidStart;  // start time of the owner, so a reused pid is not taken for it
  uint32_t thread;
  uint32_t parent;  // parent (child windows) or owner (pop-ups)
  uint32_t style;
  uint32_t exStyle;
  uint32_t flags;  // EntryFlag
  uint32_t z;      // larger is nearer the top
  int32_t id;      // child id
  uint32_t remotePosts;  // posted from other processes and not yet taken
  uint32_t lastPopup;    // top-level windows: the owned pop-up that was active last
  uint32_t focusChild;   // top-level windows: the window that had the focus last
  uint32_t softKeyBar;   // top-level windows: the soft-key bar shown for it last
  int32_t x, y, cx, cy;  // screen coordinates for top-level windows, parent's for children
  uint16_t classLen;
  uint16_t textLen;
  char16_t className[kMaxClassChars + 1];
  char16_t text[kMaxTextChars + 1];
};

struct WindowTable {
  uint32_t magic;
  uint32_t version;
  pthread_mutex_t lock;
  uint32_t zCounter;
  uint32_t foreground;  // the one foreground window of the device
  uint32_t focus;       // the window with the keyboard focus, of the foreground's thread
  uint32_t softKeyBar;  // the bar shown last on the device
  uint32_t softKeyPopup;  // the open pop-up of a soft-key bar, which takes the other keys
  uint32_t reserved[11];
  uint32_t hwnds[kMaxWindows];  // entries[i].hwnd, packed so a look-up scans little memory
  WindowEntry entries[kMaxWindows];
};

// Holds the table's lock (a process that died holding it does not block the others).
class TableLock {
 public:
  TableLock();
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

WindowTable& table();

// The used entries in table order, found through the packed hwnds (caller holds TableLock):
// a scan never touches the memory of an unused entry, so the table's pages become resident
// only as windows use them.
class UsedEntries {
 public:
  struct iterator {
    WindowTable* t;
    uint32_t i;
    void skip() {
      while (i < kMaxWindows && t->hwnds[i] == 0) i++;
    }
    WindowEntry& operator*() const { return t->entries[i]; }
    iterator& operator++() {
      i++;
      skip();
      return *this;
    }
    bool operator!=(const iterator& other) const { return i != other.i; }
  };
  explicit UsedEntries(WindowTable& t) : t_(&t) {}
  iterator begin() const {
    iterator it{t_, 0};
    it.skip();
    return it;
  }
  iterator end() const { return iterator{t_, kMaxWindows}; }

 private:
  WindowTable* t_;
};
inline UsedEntries used_entries() { return UsedEntries(table()); }

// Under TableLock:
// The live entry of hwnd; an entry whose process has ended is freed and not returned.
// checkOwner false skips that check (a send finds a dead owner through its socket).
WindowEntry* entry_of(HWND hwnd, bool checkOwner = true);
WindowEntry* entry_alloc(HWND hwnd);
void entry_free(WindowEntry* entry);
// Next z value, placing a window above every other.
uint32_t next_z();

// Start time of this process (as /proc tells it), used with the pid as its identity.
uint64_t own_start_time();
// Whether the process that owned an entry still runs.
bool owner_alive(int32_t pid, uint64_t start);
// Drops what this process keeps to check `pid` (its connection hung up); the next check of
// one of its windows reads /proc again.
void forget_owner(int32_t pid);

// Bounded copy of a UTF-16 text into a fixed field; false when it does not fit.
bool copy_text(char16_t* field, uint16_t* length, size_t capacity, LPCWSTR text);
bool same_text_folded(const char16_t* a, size_t aLen, LPCWSTR b);
inline bool is_class(const WindowEntry& e, LPCWSTR name) { return same_text_folded(e.className, e.classLen, name); }
// The top-level window of a live entry, or null (caller holds TableLock).
WindowEntry* top_of(WindowEntry* e);
// Makes a soft-key bar the current one of its owner's top-level window (caller holds TableLock).
void record_bar(WindowEntry* bar);
// The current soft-key bar: the foreground window's last shown bar while it is visible
// (caller holds TableLock).
WindowEntry* current_bar_locked();

}  // namespace cehost::wnd
