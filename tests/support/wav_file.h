// Reads and writes the 16-bit WAV files of the wave device's file backend.
#pragma once
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

namespace imstest {

inline std::vector<int16_t> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  EXPECT_EQ(info.samplerate, 8000) << path;
  EXPECT_EQ(info.channels, 1) << path;
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  sf_readf_short(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

inline void write_wav(const std::string& path, const std::vector<int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path;
  sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

}  // namespace imstest
