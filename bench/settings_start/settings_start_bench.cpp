// From the start of VoipAccountSetup to its first published frame, against the same for
// cehost-hello, twenty of each, alternating, in the same run: the medians and their ratio.
// Goals: a median of at most 100 ms, and at most 1.5 times cehost-hello's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_device.h"
#include "cehost/screen.h"
#include "windows.h"

extern char** environ;

namespace {

constexpr int kStarts = 20;
constexpr int kWaitMs = 20000;

std::string bin_dir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string dir(path);
  return dir.substr(0, dir.rfind('/'));
}

// Starts the program, waits for its window's first frame, closes it and waits for its end.
// The milliseconds to the frame; a negative value when it did not come.
double start_to_frame(const std::string& program, const char16_t* windowClass) {
  const std::string path = bin_dir() + "/" + program;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  double ms = -1;
  HWND window = 0;
  cehost::screen::Frame frame;
  for (;;) {
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > kWaitMs) break;
    if (!window) window = FindWindowW(windowClass, nullptr);
    if (window && cehost::screen::read_frame(window, &frame)) {
      ms = elapsed;
      break;
    }
    usleep(200);
  }
  if (window) PostMessageW(window, WM_CLOSE, 0, 0);
  int status = 0;
  for (int i = 0; i < kWaitMs / 10 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (!imsbench::kDeviceFolder) return 1;
  std::vector<double> account, hello;
  // One start of each first: the device's shared state is made by the first program.
  start_to_frame("cehost-hello", u"CEHOSTHELLO");
  start_to_frame("VoipAccountSetup", u"VOIPACCOUNTSETUP");
  for (int i = 0; i < kStarts; ++i) {
    const double a = start_to_frame("VoipAccountSetup", u"VOIPACCOUNTSETUP");
    const double h = start_to_frame("cehost-hello", u"CEHOSTHELLO");
    if (a < 0 || h < 0) {
      fprintf(stderr, "bench_settings_start: a program showed no frame within %d ms\n", kWaitMs);
      return 1;
    }
    account.push_back(a);
    hello.push_back(h);
  }
  const double a = median(account), h = median(hello);
  printf("start to first frame, %d starts each, alternating: VoipAccountSetup median %.1f ms (goal at most 100 ms), "
         "cehost-hello %.1f ms, ratio %.2f (goal at most 1.5)\n",
         kStarts, a, h, a / h);
  return 0;
}
