// Fuzz target of the modem answer readers: each reads the input as its answer, exactly as
// large as the input (a copy of its own, so a read past the end is caught), and what it
// gives back stays within its bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>
#include <memory>

#include "modem_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::unique_ptr<uint8_t[]> answer(new uint8_t[size ? size : 1]);
  for (size_t i = 0; i < size; ++i) answer[i] = data[i];
  const uint8_t* a = size ? answer.get() : nullptr;

  uint8_t imei[zeft::kImeiChars];
  if (zeft::imei_from_answer(a, size, imei) != (size >= zeft::kImeiAnswer)) abort();
  zeft::Versions versions;
  if (zeft::versions_from_answer(a, size, &versions)) {
    for (const WCHAR* text : {versions.software, versions.hardware, versions.rfCalibration}) {
      size_t n = 0;
      while (text[n]) ++n;
      if (n > zeft::kVersionField) abort();
    }
  }
  uint8_t mac[zeft::kMacBytes];
  zeft::mac_from_answer(a, size, mac);
  const DWORD mode = zeft::service_mode_from_answer(a, size);
  if (size < 4 && mode != zeft::kServiceModeNone) abort();
  zeft::system_info_has_3g(a, size);
  uint32_t channels[zeft::kMaxCbEntries];
  if (zeft::cb_channels_from_answer(a, size, channels) > zeft::kMaxCbEntries) abort();
  WCHAR imsi[zeft::kMaxImsiChars + 1];
  if (zeft::imsi_from_answer(a, size, imsi)) {
    size_t n = 0;
    while (imsi[n]) ++n;
    if (n > zeft::kMaxImsiChars) abort();
  }
  return 0;
}
