#include "qel_ims_call.h"

#include <atomic>

#include "qel_trace.h"

namespace {
std::atomic<uint32_t> g_disconnects{0};
}

extern "C" {

int VadMode = 2;
int DtmfMode = 0;

int IMSVoIPDisconnect(void) {
  g_disconnects++;
  // No application manager takes request 205 yet: the request is not handed over.
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, " Request sending failed\n");
  return 0;
}

uint32_t IMSVoIPDisconnect_Count(void) { return g_disconnects.load(); }

}  // extern "C"
