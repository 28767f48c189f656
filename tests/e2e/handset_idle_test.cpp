// An idle registered handset (imsctl on libIMS.so, registered at a scripted registrar) sleeps.
// Its own 127.0.N.x (N = 229): the handset on .2, sipp on .4.
//
// This program sees real time by nature: what it measures is how often the handset's threads
// wake while nothing happens, over seconds of the machine's own time; the device's clock
// cannot stand in for that. It is labelled realtime, and its bound is generous: a thread that
// polls (every 100 ms, say) wakes a hundred times in the window, far past it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "handset_sipp.h"

namespace {

using namespace handset_sipp;

// Context switches so far of each thread of the process, by "TID NAME".
std::map<std::string, long long> switches_by_thread(pid_t pid) {
  std::map<std::string, long long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string name;
    long long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atoll(line.c_str() + line.find(':') + 1);
    }
    out[std::string(entry->d_name) + " " + name] = total;
  }
  closedir(dir);
  return out;
}

// An idle registered handset sleeps: over 10 s, once the stack's timers of the registration
// have run out, its threads together wake at most once a second (each wait without a time-out
// sleeps until it is woken), and it has loaded none of the libraries that only a call or a
// registration-state document needs.
TEST_F(HandsetSipp, IdleRegisteredHandsetSleeps) {
  prepare(229);
  sipp("registrar.xml", net->sipp(), {"-m", "1", "-set", "user", "1001", "-set", "password", kPassword, "-set",
                                      "expires", "600"});
  start();
  ASSERT_TRUE(handset->wait_event(5, 10000)) << handset->output();
  // Real time, both: the registration's transaction timers run out, then the window measured.
  usleep(3000000);
  const std::map<std::string, long long> before = switches_by_thread(handset->pid());
  usleep(10000000);
  const std::map<std::string, long long> after = switches_by_thread(handset->pid());
  long long total = 0;
  std::string woke;
  for (const auto& [thread, count] : after) {
    const auto it = before.find(thread);
    const long long delta = count - (it == before.end() ? 0 : it->second);
    total += delta;
    if (delta > 0) woke += "  thread " + thread + ": " + std::to_string(delta) + "\n";
  }
  EXPECT_LE(total, 10) << "wake-ups in 10 s by thread:\n" << woke;
  const std::string maps = e2e::read_file("/proc/" + std::to_string(handset->pid()) + "/maps");
  for (const char* library : {"libspandsp", "libwebrtc_audio_processing", "libsndfile", "libasound", "libxml2", "libicu"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded in an idle handset";
}

}  // namespace
