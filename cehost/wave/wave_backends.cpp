// The null and file backends. The file backend writes the mix as a 16-bit 8000 Hz WAV, or
// writes on after the end of the one an earlier device of the process wrote, and reads
// capture from a WAV of that rate (mono only); past its end the capture is silence.
#include <fcntl.h>
#include <sndfile.h>
#include <string.h>
#include <unistd.h>

#include "cehost/lazy_library.h"
#include "wave_internal.h"

namespace cehost::wave {

namespace {

// libsndfile's functions, the library (and the codecs it brings) loaded when a file backend
// is first made.
struct Sndfile {
  decltype(&::sf_open) open;
  decltype(&::sf_open_fd) open_fd;
  decltype(&::sf_close) close;
  decltype(&::sf_strerror) strerror;
  decltype(&::sf_write_short) write_short;
  decltype(&::sf_readf_short) readf_short;
  decltype(&::sf_seek) seek;
};

bool fill(LazyLibrary& l, Sndfile& c) {
  return CEHOST_LAZY_SET(l, c.open, sf_open) && CEHOST_LAZY_SET(l, c.open_fd, sf_open_fd) &&
         CEHOST_LAZY_SET(l, c.close, sf_close) && CEHOST_LAZY_SET(l, c.strerror, sf_strerror) &&
         CEHOST_LAZY_SET(l, c.write_short, sf_write_short) && CEHOST_LAZY_SET(l, c.readf_short, sf_readf_short) &&
         CEHOST_LAZY_SET(l, c.seek, sf_seek);
}

const Sndfile* sndfile() { return lazy_table<Sndfile>(CEHOST_SONAME_SNDFILE, fill); }

class NullBackend : public Backend {
 public:
  void play(const int16_t*, size_t) override {}
  void capture(uint64_t, int16_t* pcm, size_t count) override { memset(pcm, 0, count * sizeof *pcm); }
};

class FileBackend : public Backend {
 public:
  ~FileBackend() override {
    if (out_) sndfile()->close(out_);
    if (outFd_ >= 0) close(outFd_);
    if (in_) sndfile()->close(in_);
  }

  bool open(const WaveConfig& config, const uint64_t* continueFrames, std::string* error) {
    if (!config.input.empty()) {
      SF_INFO info{};
      in_ = sndfile()->open(config.input.c_str(), SFM_READ, &info);
      if (!in_) {
        *error = "cannot read input " + config.input + ": " + sndfile()->strerror(nullptr);
        return false;
      }
      if (info.samplerate != static_cast<int>(kRate) || info.channels != 1) {
        *error = "input " + config.input + " is not 8000 Hz mono";
        return false;
      }
      inFrames_ = static_cast<uint64_t>(info.frames);
    }
    if (!config.output.empty() && continueFrames && write_on(config.output, *continueFrames)) return true;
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
      out_ = sndfile()->open_fd(fd, SFM_WRITE, &info, SF_TRUE);
      if (!out_) {
        close(fd);
        *error = "cannot write output " + config.output + ": " + sndfile()->strerror(nullptr);
        return false;
      }
    }
    return true;
  }

  bool continued() const override { return continued_; }

  void play(const int16_t* pcm, size_t count) override {
    if (out_) sndfile()->write_short(out_, pcm, static_cast<sf_count_t>(count));
  }

  void capture(uint64_t first, int16_t* pcm, size_t count) override {
    size_t got = 0;
    // Capture steps follow each other: the read goes on from where the last one ended, and
    // a seek is made only when the device asks for another place.
    if (in_ && first < inFrames_ &&
        (first == inAt_ || sndfile()->seek(in_, static_cast<sf_count_t>(first), SEEK_SET) >= 0)) {
      sf_count_t n = sndfile()->readf_short(in_, pcm, static_cast<sf_count_t>(count));
      got = n > 0 ? static_cast<size_t>(n) : 0;
      inAt_ = n >= 0 ? first + got : kUnknownPlace;
    } else {
      inAt_ = kUnknownPlace;
    }
    if (got < count) memset(pcm + got, 0, (count - got) * sizeof *pcm);
  }

 private:
  // Opens the output to write after its end when it is still this backend's format and
  // holds `frames` frames; false (nothing open) otherwise, e.g. when it was removed or
  // another process wrote it since.
  bool write_on(const std::string& path, uint64_t frames) {
    // The descriptor stays this backend's own (closed after the file), whatever the library
    // does with it on a failed open.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    SF_INFO info{};
    SNDFILE* file = sndfile()->open_fd(fd, SFM_RDWR, &info, SF_FALSE);
    if (file && info.samplerate == static_cast<int>(kRate) && info.channels == 1 &&
        info.format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16) && static_cast<uint64_t>(info.frames) == frames &&
        sndfile()->seek(file, 0, SEEK_END) >= 0) {
      out_ = file;
      outFd_ = fd;
      continued_ = true;
      return true;
    }
    if (file) sndfile()->close(file);
    close(fd);
    return false;
  }

  static constexpr uint64_t kUnknownPlace = UINT64_MAX;
  SNDFILE* in_ = nullptr;
  SNDFILE* out_ = nullptr;
  uint64_t inFrames_ = 0;
  uint64_t inAt_ = 0;  // the input's read position (frames), kUnknownPlace after a failure
  int outFd_ = -1;  // the descriptor of a continued output, else the library's
  bool continued_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_null_backend() { return std::make_unique<NullBackend>(); }

std::unique_ptr<Backend> make_file_backend(const WaveConfig& config, const uint64_t* continueFrames,
                                           std::string* error) {
  if (!sndfile()) {
    *error = "the sound file library cannot be loaded";
    return nullptr;
  }
  auto backend = std::make_unique<FileBackend>();
  if (!backend->open(config, continueFrames, error)) return nullptr;
  return backend;
}

}  // namespace cehost::wave
