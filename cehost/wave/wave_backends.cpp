// The null and file backends. The file backend writes the mix as a 16-bit 8000 Hz WAV and
// reads capture from a WAV of that rate (mono only), whose sample 0 is device sample 0;
// past its end the capture is silence.
#include <fcntl.h>
#include <sndfile.h>
#include <string.h>
#include <unistd.h>

#include "wave_internal.h"

namespace cehost::wave {

namespace {

class NullBackend : public Backend {
 public:
  void play(const int16_t*, size_t) override {}
  void capture(uint64_t, int16_t* pcm, size_t count) override { memset(pcm, 0, count * sizeof *pcm); }
};

class FileBackend : public Backend {
 public:
  ~FileBackend() override {
    if (out_) sf_close(out_);
    if (in_) sf_close(in_);
  }

  bool open(const WaveConfig& config, std::string* error) {
    if (!config.input.empty()) {
      SF_INFO info{};
      in_ = sf_open(config.input.c_str(), SFM_READ, &info);
      if (!in_) {
        *error = "cannot read input " + config.input + ": " + sf_strerror(nullptr);
        return false;
      }
      if (info.samplerate != static_cast<int>(kRate) || info.channels != 1) {
        *error = "input " + config.input + " is not 8000 Hz mono";
        return false;
      }
      inFrames_ = static_cast<uint64_t>(info.frames);
    }
    if (!config.output.empty()) {
      // Device files are owner-only, so the descriptor is made here rather than by libsndfile.
      int fd = ::open(config.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        *error = "cannot write output " + config.output + ": " + strerror(errno);
        return false;
      }
      SF_INFO info{};
      info.samplerate = kRate;
      info.channels = 1;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      out_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
      if (!out_) {
        close(fd);
        *error = "cannot write output " + config.output + ": " + sf_strerror(nullptr);
        return false;
      }
    }
    return true;
  }

  void play(const int16_t* pcm, size_t count) override {
    if (out_) sf_write_short(out_, pcm, static_cast<sf_count_t>(count));
  }

  void capture(uint64_t first, int16_t* pcm, size_t count) override {
    size_t got = 0;
    if (in_ && first < inFrames_ && sf_seek(in_, static_cast<sf_count_t>(first), SEEK_SET) >= 0) {
      sf_count_t n = sf_readf_short(in_, pcm, static_cast<sf_count_t>(count));
      got = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (got < count) memset(pcm + got, 0, (count - got) * sizeof *pcm);
  }

 private:
  SNDFILE* in_ = nullptr;
  SNDFILE* out_ = nullptr;
  uint64_t inFrames_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_null_backend() { return std::make_unique<NullBackend>(); }

std::unique_ptr<Backend> make_file_backend(const WaveConfig& config, std::string* error) {
  auto backend = std::make_unique<FileBackend>();
  if (!backend->open(config, error)) return nullptr;
  return backend;
}

}  // namespace cehost::wave
