// The application manager's one state, shared by its files.
#pragma once
#include <stdint.h>

#include <atomic>

#include "app_mngr.h"
#include "qel_platform.h"
#include "sipstk_stack.h"

namespace appmngr {

struct Ring {
  uint16_t read;
  uint16_t write;
  AppMngrRequest slots[APPMNGR_RING_SLOTS];
  HANDLE mutex;
};

struct State {
  std::atomic<int> last_error;
  int app_count;
  uint32_t thread;                // handle of the application-manager thread, 0 when none
  std::atomic<uint32_t> thread_id;  // its id, for calls made on it
  std::atomic<int> run;           // 1 while the thread loops
  std::atomic<int> serving;       // 1 from AppMngr_Init until AppMngr_Shutdown
  Ring ring;
  AppMngrAppEntry apps[APPMNGR_MAX_APPS];
  std::atomic<int> reg_state;
  uint32_t main_thread;
  char* aggn_proxy;
  int aggn_port;
  AppMngrIdentity identity;
  AppMngrConfig config;
  SipStackConfig start_config;
  // Registration bookkeeping beyond the state.
  std::atomic<int> flag403;          // the re-registration after a 403 has not reported yet
  std::atomic<int> failure_reported; // a registration failure went to the dialer
};

State& state();
// Number of the current start; a manager thread of another number ends.
uintptr_t generation();
inline Ring& ring() { return state().ring; }
void set_error(int code);

// Holds the ring mutex while it lives.
class RingLock {
 public:
  RingLock() : held_(ring().mutex && ring().mutex != INVALID_HANDLE_VALUE && qel_mutex_lock(&ring().mutex) == 1) {}
  ~RingLock() {
    if (held_) qel_mutex_unlock(&ring().mutex);
  }
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

void unpush_last();
void clear_ring();
// Number of requests waiting in the ring.
int ring_count();
// The registration indication of a message 105: what to report, the new state.
void handle_registration(uint8_t code, int16_t sessionId);
// Frees a text field and clears it.
void free_text(char** field);

}  // namespace appmngr
