// Datagrams from a peer through the voice engine's receive code: RTP validation, the source
// and jitter bookkeeping, RFC 4733 events, comfort noise into the jitter buffer and decoder,
// and RTCP compounds. Input: records of [flags][length high][length low][bytes], flags bit 0
// choosing the RTCP port; the playout is pulled after each datagram.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <cehost/host.h>
#include <cehost/voiceengine_kit.h>
#include <voiceengine.h>
#include <winsock2.h>

namespace {

VeCodecRecord pcmu() {
  VeCodecRecord r{};
  r.pltype = 0;
  const char16_t name[] = u"PCMU";
  memcpy(r.plname, name, sizeof name);
  r.plfreq = 8000;
  r.pacsize = 20;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "/tmp/fuzz-voiceengine-XXXXXX";
  if (mkdtemp(root)) setenv("CEHOST_ROOT", root, 1);
  cehost::set_own_address("127.0.0.1");
  cehost::voiceengine_set_external_audio(true);
  GipsPocketPcVoiceEngine* e = VoiceEngineKit_Get();
  const VeCodecRecord codec = pcmu();
  e->GIPS_PPC_VE_Init(0, 0, 0);
  e->GIPS_PPC_VE_SetRecPayloadType(&codec, 0);
  e->GIPS_PPC_VE_SetDTMFPayloadType(101, 0);
  e->GIPS_PPC_VE_StartReceiving(0);
  e->GIPS_PPC_VE_StartPlayOut(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int16_t played[80];
  while (size >= 3) {
    const bool rtcp = data[0] & 1;
    size_t length = static_cast<size_t>(data[1]) << 8 | data[2];
    data += 3;
    size -= 3;
    if (length > size) length = size;
    cehost::voiceengine_receive(data, length, rtcp);
    cehost::voiceengine_playout(played, 80);
    data += length;
    size -= length;
  }
  return 0;
}
