// The manager's reports to the dialer interface.
#include <stdlib.h>

#include <atomic>

#include "app_mngr.h"
#include "qel_trace.h"

extern "C" {

// Without the dialer interface in the library the reports are traced and their data freed.
__attribute__((weak)) int QelImsAppCallBack(unsigned int code, char* data) {
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "QelImsAppCallBack: no dialer interface, event %u dropped\n", code);
  free(data);
  return 0;
}

namespace {
std::atomic<AppMngrUiSink> g_sink{nullptr};
}  // namespace

void AppMngr_NotifyUi(int source, int code, char* data) {
  if (AppMngrUiSink sink = g_sink.load()) {
    sink(source, code, data);
    return;
  }
  QelImsAppCallBack(static_cast<unsigned int>(code), data);
}

void AppMngr_SetUiSink(AppMngrUiSink sink) { g_sink.store(sink); }

}  // extern "C"
