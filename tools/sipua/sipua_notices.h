// The notices of the stack's message box against the events they announce. The stack queues an
// event in its session and then posts a notice; sipua fetches every queued event of the session
// at a notice, so the notices of events already fetched find nothing. Those are owed and tell
// of nothing; a notice that finds nothing and is owed nothing tells of an event the stack no
// longer holds (its queue ran over, or its session ended first).
#pragma once
#include <stdint.h>

#include <map>

class SipuaNotices {
 public:
  enum class Told { Events, Nothing, Lost };

  // After a notice of `session` whose fetch gave `fetched` events. A notice that announces no
  // event of its own (`ownEvent` false: the stack's word that a registration lapsed) leaves
  // every event it fetched owed to the notices still to come.
  Told after_fetch(int16_t session, int fetched, bool ownEvent = true) {
    int& owed = owed_[session];
    if (fetched > 0) {
      owed += ownEvent ? fetched - 1 : fetched;
      return Told::Events;
    }
    if (!ownEvent) return Told::Nothing;
    if (owed > 0) {
      --owed;
      return Told::Nothing;
    }
    return Told::Lost;
  }

 private:
  std::map<int16_t, int> owed_;
};
