// The ALSA backend, for a person with a sound card: the mix is written to the device and
// capture read from it, both without blocking, so the audio thread keeps the device clock;
// a card that falls behind loses samples rather than stalling every stream.
#include <alsa/asoundlib.h>
#include <string.h>

#include "wave_internal.h"

namespace cehost::wave {

namespace {

constexpr unsigned kLatencyUs = 100000;

snd_pcm_t* open_pcm(const std::string& device, snd_pcm_stream_t direction, std::string* error) {
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, device.c_str(), direction, SND_PCM_NONBLOCK);
  if (rc == 0)
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                            kLatencyUs);
  if (rc != 0) {
    *error = "ALSA device " + device + ": " + snd_strerror(rc);
    if (pcm) snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

class AlsaBackend : public Backend {
 public:
  ~AlsaBackend() override {
    if (out_) snd_pcm_close(out_);
    if (in_) snd_pcm_close(in_);
    snd_config_update_free_global();
  }

  bool open(const WaveConfig& config, std::string* error) {
    out_ = open_pcm(config.device, SND_PCM_STREAM_PLAYBACK, error);
    if (!out_) return false;
    // A device without capture still plays; its capture is silence.
    std::string ignored;
    in_ = open_pcm(config.device, SND_PCM_STREAM_CAPTURE, &ignored);
    if (in_) snd_pcm_start(in_);
    return true;
  }

  void play(const int16_t* pcm, size_t count) override {
    snd_pcm_sframes_t n = snd_pcm_writei(out_, pcm, count);
    if (n == -EPIPE || n == -ESTRPIPE) {
      snd_pcm_prepare(out_);
      snd_pcm_writei(out_, pcm, count);
    }
  }

  void capture(uint64_t, int16_t* pcm, size_t count) override {
    size_t got = 0;
    if (in_) {
      snd_pcm_sframes_t n = snd_pcm_readi(in_, pcm, count);
      if (n > 0) {
        got = static_cast<size_t>(n);
      } else if (n == -EPIPE || n == -ESTRPIPE) {
        snd_pcm_prepare(in_);
        snd_pcm_start(in_);
      }
    }
    if (got < count) memset(pcm + got, 0, (count - got) * sizeof *pcm);
  }

 private:
  snd_pcm_t* out_ = nullptr;
  snd_pcm_t* in_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> make_alsa_backend(const WaveConfig& config, std::string* error) {
  auto backend = std::make_unique<AlsaBackend>();
  if (!backend->open(config, error)) return nullptr;
  return backend;
}

}  // namespace cehost::wave
