// spandsp's functions that the G.711 kit and the voice engine call, found at their first use
// (cehost/lazy_library.h): spandsp and the image libraries it brings are mapped only by a
// process that codes audio.
#pragma once
#include <stdint.h>

#include <spandsp.h>

namespace cehost {

struct SpandspCalls {
  decltype(&::g711_init) g711_init;
  decltype(&::g711_encode) g711_encode;
  decltype(&::g711_decode) g711_decode;
  decltype(&::plc_init) plc_init;
  decltype(&::plc_rx) plc_rx;
  decltype(&::plc_fillin) plc_fillin;
  decltype(&::noise_init_dbov) noise_init_dbov;
  decltype(&::noise) noise;
  decltype(&::dtmf_tx_init) dtmf_tx_init;
  decltype(&::dtmf_tx_set_timing) dtmf_tx_set_timing;
  decltype(&::dtmf_tx_put) dtmf_tx_put;
  decltype(&::dtmf_tx) dtmf_tx;
  decltype(&::dtmf_tx_free) dtmf_tx_free;
};

// The functions, the library loaded at the first call; null when it cannot be loaded.
const SpandspCalls* spandsp();

}  // namespace cehost
