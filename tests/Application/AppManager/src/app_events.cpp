#include "app_events.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app_mngr.h"
#include "windows.h"

namespace apptest {
namespace {
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Report> g_reports;
std::function<void(int)> g_hook;
}  // namespace

void set_hook(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_hook = std::move(hook);
}

std::vector<Report> reports() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_reports;
}

std::vector<int> codes() {
  std::vector<int> out;
  for (const Report& r : reports()) out.push_back(r.code);
  return out;
}

void clear_reports() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_reports.clear();
}

bool wait_for(int code, int ms) {
  std::unique_lock<std::mutex> guard(g_lock);
  return g_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
    for (const Report& r : g_reports)
      if (r.code == code) return true;
    return false;
  });
}

int count(int code) {
  int n = 0;
  for (const Report& r : reports()) n += r.code == code;
  return n;
}

}  // namespace apptest

namespace {

void record_report(int, int code, char* data) {
  {
    std::lock_guard<std::mutex> guard(apptest::g_lock);
    apptest::g_reports.push_back({code, data ? data : "(null)", static_cast<unsigned long>(GetCurrentThreadId())});
  }
  free(data);
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> guard(apptest::g_lock);
    hook = apptest::g_hook;
  }
  if (hook) hook(code);
  apptest::g_changed.notify_all();
}

// Every report of the program is recorded from before main.
const bool g_recording = (AppMngr_SetUiSink(record_report), true);

}  // namespace
