#include "spandsp_calls.h"

#include "cehost/lazy_library.h"

namespace cehost {

namespace {
bool fill(LazyLibrary& l, SpandspCalls& c) {
  return CEHOST_LAZY_SET(l, c.g711_init, g711_init) && CEHOST_LAZY_SET(l, c.g711_encode, g711_encode) &&
         CEHOST_LAZY_SET(l, c.g711_decode, g711_decode) && CEHOST_LAZY_SET(l, c.plc_init, plc_init) &&
         CEHOST_LAZY_SET(l, c.plc_rx, plc_rx) && CEHOST_LAZY_SET(l, c.plc_fillin, plc_fillin) &&
         CEHOST_LAZY_SET(l, c.noise_init_dbov, noise_init_dbov) && CEHOST_LAZY_SET(l, c.noise, noise) &&
         CEHOST_LAZY_SET(l, c.dtmf_tx_init, dtmf_tx_init) &&
         CEHOST_LAZY_SET(l, c.dtmf_tx_set_timing, dtmf_tx_set_timing) &&
         CEHOST_LAZY_SET(l, c.dtmf_tx_put, dtmf_tx_put) && CEHOST_LAZY_SET(l, c.dtmf_tx, dtmf_tx) &&
         CEHOST_LAZY_SET(l, c.dtmf_tx_free, dtmf_tx_free);
}
}  // namespace

const SpandspCalls* spandsp() { return lazy_table<SpandspCalls>(CEHOST_SONAME_SPANDSP, fill); }

}  // namespace cehost
