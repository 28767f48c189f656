// The ALSA backend, for a person with a sound card: the mix is written to the device and
// capture read from it, both without blocking, so the audio thread keeps the device clock;
// a card that falls behind loses samples rather than stalling every stream.
#include <alsa/asoundlib.h>
#include <string.h>

#include "cehost/lazy_library.h"
#include "wave_internal.h"

namespace cehost::wave {

namespace {

constexpr unsigned kLatencyUs = 100000;

// ALSA's functions, the library loaded when the backend is first made.
struct Alsa {
  decltype(&::snd_pcm_open) pcm_open;
  decltype(&::snd_pcm_set_params) pcm_set_params;
  decltype(&::snd_pcm_close) pcm_close;
  decltype(&::snd_pcm_start) pcm_start;
  decltype(&::snd_pcm_prepare) pcm_prepare;
  decltype(&::snd_pcm_writei) pcm_writei;
  decltype(&::snd_pcm_readi) pcm_readi;
  decltype(&::snd_strerror) strerror;
  decltype(&::snd_config_update_free_global) config_update_free_global;
};

bool fill(LazyLibrary& l, Alsa& c) {
  return CEHOST_LAZY_SET(l, c.pcm_open, snd_pcm_open) && CEHOST_LAZY_SET(l, c.pcm_set_params, snd_pcm_set_params) &&
         CEHOST_LAZY_SET(l, c.pcm_close, snd_pcm_close) && CEHOST_LAZY_SET(l, c.pcm_start, snd_pcm_start) &&
         CEHOST_LAZY_SET(l, c.pcm_prepare, snd_pcm_prepare) && CEHOST_LAZY_SET(l, c.pcm_writei, snd_pcm_writei) &&
         CEHOST_LAZY_SET(l, c.pcm_readi, snd_pcm_readi) && CEHOST_LAZY_SET(l, c.strerror, snd_strerror) &&
         CEHOST_LAZY_SET(l, c.config_update_free_global, snd_config_update_free_global);
}

const Alsa* alsa() { return lazy_table<Alsa>(CEHOST_SONAME_ALSA, fill); }

snd_pcm_t* open_pcm(const std::string& device, snd_pcm_stream_t direction, std::string* error) {
  snd_pcm_t* pcm = nullptr;
  int rc = alsa()->pcm_open(&pcm, device.c_str(), direction, SND_PCM_NONBLOCK);
  if (rc == 0)
    rc = alsa()->pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                                kLatencyUs);
  if (rc != 0) {
    *error = "ALSA device " + device + ": " + alsa()->strerror(rc);
    if (pcm) alsa()->pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

class AlsaBackend : public Backend {
 public:
  ~AlsaBackend() override {
    if (out_) alsa()->pcm_close(out_);
    if (in_) alsa()->pcm_close(in_);
    alsa()->config_update_free_global();
  }

  bool open(const WaveConfig& config, std::string* error) {
    out_ = open_pcm(config.device, SND_PCM_STREAM_PLAYBACK, error);
    if (!out_) return false;
    // A device without capture still plays; its capture is silence.
    std::string ignored;
    in_ = open_pcm(config.device, SND_PCM_STREAM_CAPTURE, &ignored);
    if (in_) alsa()->pcm_start(in_);
    return true;
  }

  void play(const int16_t* pcm, size_t count) override {
    snd_pcm_sframes_t n = alsa()->pcm_writei(out_, pcm, count);
    if (n == -EPIPE || n == -ESTRPIPE) {
      alsa()->pcm_prepare(out_);
      alsa()->pcm_writei(out_, pcm, count);
    }
  }

  void capture(uint64_t, int16_t* pcm, size_t count) override {
    size_t got = 0;
    if (in_) {
      snd_pcm_sframes_t n = alsa()->pcm_readi(in_, pcm, count);
      if (n > 0) {
        got = static_cast<size_t>(n);
      } else if (n == -EPIPE || n == -ESTRPIPE) {
        alsa()->pcm_prepare(in_);
        alsa()->pcm_start(in_);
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
  if (!alsa()) {
    *error = "the ALSA library cannot be loaded";
    return nullptr;
  }
  auto backend = std::make_unique<AlsaBackend>();
  if (!backend->open(config, error)) return nullptr;
  return backend;
}

}  // namespace cehost::wave
