// The wave device's settings: the device file $CEHOST_ROOT/audio and a per-process override.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "cehost/host.h"
#include "cehost/wave.h"

namespace cehost {

namespace {
// Guards the four override values as one set, so that a reader cannot pair one call's backend with
// another call's target.
std::mutex g_overrideMutex;
std::string g_overrideBackend;
std::string g_overrideTarget;
std::string g_overrideInput;
bool g_overrideHasInput = false;  // the input too, not only the output, is replaced

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// An empty path stays empty, which the file backend takes as no file; "in.wav" becomes root() +
// "/in.wav".
std::string device_relative(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return root() + "/" + path;
}
}  // namespace

// The device file is read again on each call, so an edit counts from the next device start;
// without the file, WaveConfig's defaults stand.
WaveConfig wave_config() {
  WaveConfig config;
  std::string path = root() + "/audio";
  if (FILE* f = fopen(path.c_str(), "r")) {
    char line[1024];
    while (fgets(line, sizeof line, f)) {
      std::string text = trim(line);
      if (text.empty() || text[0] == '#') continue;
      // Only the first blank splits: "output my file.wav" gives key "output" and value "my
      // file.wav".
      size_t space = text.find_first_of(" \t");
      std::string key = text.substr(0, space);
      std::string value = space == std::string::npos ? std::string() : trim(text.substr(space));
      if (key == "backend") config.backend = value;
      else if (key == "input") config.input = device_relative(value);
      else if (key == "output") config.output = device_relative(value);
      else if (key == "device") config.device = value;
    }
    fclose(f);
  }
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  // Applied after the file, so the override wins; a name matching neither branch, such as the
  // initial empty one, changes nothing.
  if (g_overrideBackend == "file") {
    config.backend = "file";
    config.output = g_overrideTarget;
    if (g_overrideHasInput) config.input = g_overrideInput;
  } else if (g_overrideBackend == "alsa") {
    config.backend = "alsa";
    config.device = g_overrideTarget.empty() ? "default" : g_overrideTarget;
  }
  return config;
}

void wave_override(const std::string& backend, const std::string& target) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  g_overrideBackend = backend;
  g_overrideTarget = target;
  // Drops the input of an earlier wave_override_files(), so the device file's input counts again.
  g_overrideInput.clear();
  g_overrideHasInput = false;
}

void wave_override_files(const std::string& input, const std::string& output) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  g_overrideBackend = "file";
  g_overrideTarget = output;
  g_overrideInput = input;
  // Set even for an empty input, which then replaces the device file's input with silence.
  g_overrideHasInput = true;
}

std::string wave_journal_path() { return device_dir("run") + "/wave-journal"; }

}  // namespace cehost
