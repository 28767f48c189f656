// The handset's registration through a long OPTIONS flood: sipua registered through kamailio
// (granted 30 s, so refreshed every 22.5 s) while this program sends it OPTIONS through
// kamailio at twice the rate sipua answers, for 5 minutes (30 s in a smoke run). The answer
// rate is measured first: the CPU time sipua spends on 300 OPTIONS sent through the proxy at
// 100 a second. Counters: "answer_rate" and "flood_rate" (a second), "answered" (the share of
// the flood's OPTIONS whose 200 came back), "unbound" (those the proxy answered 404: the
// binding had lapsed), "refreshes" (grants sipua told during the flood), "longest_gap_s" (the
// longest time between the grants it told, read every second, from the last before the flood
// to the flood's end) and "failures" (refused refreshes and registrations reported lost).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench_device.h"
#include "bench_run.h"
#include "call_capture.h"
#include "host_address.h"
#include "kamailio_peer.h"
#include "sipua_process.h"

namespace {

constexpr char kProxy[] = "127.0.65.1", kHandset[] = "127.0.65.2", kSender[] = "127.0.65.4";
constexpr char kPassword[] = "flood-refresh-pw";
constexpr int kSenderPort = 25101, kHandsetPort = 5060, kProxyPort = 5060;
const int kFloodSeconds = imsbench::rounds(300, 30);
constexpr char kGranted[] = " REGISTER 200 OK";

using Clock = std::chrono::steady_clock;

size_t count_of(const std::string& all, const std::string& text) {
  size_t count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}

// An OPTIONS to the handset's number, sent to the proxy.
std::string options(const char* kind, long n) {
  const std::string id = std::string(kind) + std::to_string(n) + "@" + kSender;
  return std::string("OPTIONS sip:1001@ims.example SIP/2.0\r\nVia: SIP/2.0/UDP ") + kSender + ":" +
         std::to_string(kSenderPort) + ";branch=z9hG4bK" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:3003@far.example>;tag=" + std::to_string(n) +
         "\r\nTo: <sip:1001@ims.example>\r\nCall-ID: " + id + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// 404s from the proxy: an OPTIONS for a number with no binding (the registration lapsed).
long g_unbound = 0;

// Reads every answer waiting on the socket; returns how many were a 200.
long drain(int s) {
  char buffer[4096];
  long n = 0;
  for (ssize_t got; (got = recv(s, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    if (got > 12 && memcmp(buffer, "SIP/2.0 200 ", 12) == 0) n++;
    if (got > 12 && memcmp(buffer, "SIP/2.0 404 ", 12) == 0) g_unbound++;
  }
  return n;
}

// What sipua's output file has gained since the last call, up to its last whole line.
class OutputTail {
 public:
  OutputTail(std::string path, size_t from) : path_(std::move(path)), offset_(from) {}
  std::string next() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return std::string();
    offset_ += end + 1;
    return text.substr(0, end + 1);
  }

 private:
  std::string path_;
  size_t offset_;
};

// Sends `count` OPTIONS at `rate` a second (or for `seconds` when count is 0) and the 200s
// that came back, waiting for the last up to 5 s; `progress` is told the seconds gone, the
// OPTIONS sent and the 200s so far every second.
long send_at(int s, const sockaddr_in& to, const char* kind, int rate, long count, int seconds, long* sent,
             const std::function<void(int, long, long)>& progress = nullptr) {
  const auto gap = std::chrono::nanoseconds(1000000000 / rate);
  const auto begin = Clock::now(), stop = begin + std::chrono::seconds(seconds);
  auto next = begin, told = begin + std::chrono::seconds(1);
  long answered = 0;
  *sent = 0;
  while (count ? *sent < count : Clock::now() < stop) {
    const std::string text = options(kind, *sent);
    sendto(s, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++*sent;
    next += gap;
    do answered += drain(s);
    while (Clock::now() < next);
    if (progress && Clock::now() >= told) {
      progress(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(told - begin).count()), *sent,
               answered);
      told += std::chrono::seconds(1);
    }
  }
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end && answered < *sent) {
    answered += drain(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return answered;
}

void BM_FloodRefresh(benchmark::State& state) {
  e2e::KamailioPeer kamailio(kProxy, "ims.example", {{"1001", kPassword}});
  kamailio.set_children(4);        // one worker would fall behind the flood before sipua does
  kamailio.set_shared_memory(1024);  // a transaction for every OPTIONS it forwards, kept until answered or 30 s
  kamailio.keep_log_at(std::string(getenv("CEHOST_ROOT")) + "/kamailio.log");  // beside sipua's
  std::string error;
  if (!kamailio.start(&error)) {
    state.SkipWithError(("kamailio did not start: " + error).c_str());
    return;
  }
  imsbench::SipuaProcess sipua(kHandset, kHandsetPort, kProxy, kPassword);
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in own = imsbench::host_address(kSender, kSenderPort);
  const sockaddr_in proxy = imsbench::host_address(kProxy, kProxyPort);
  if (!sipua.started() || s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    state.SkipWithError(("sipua did not start: " + sipua.log()).c_str());
    if (s >= 0) close(s);
    return;
  }
  sipua.say("register 30\n");
  for (int waited = 0; waited < 15000 && count_of(sipua.log(), kGranted) == 0; waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (count_of(sipua.log(), kGranted) == 0) {
    state.SkipWithError(("sipua did not register: " + sipua.log()).c_str());
    close(s);
    return;
  }
  for (auto _ : state) {
    long sent = 0;
    const double cpuBefore = imsbench::cpu_ms(sipua.pid());
    const auto measureStart = Clock::now();
    const long measured = send_at(s, proxy, "measure", 100, 300, 0, &sent);
    const double measuredSeconds = std::chrono::duration<double>(Clock::now() - measureStart).count();
    const double perOptions = (imsbench::cpu_ms(sipua.pid()) - cpuBefore) / 300;
    if (measured < 300 || perOptions <= 0) {
      state.SkipWithError("sipua did not answer every OPTIONS of the measurement");
      break;
    }
    const int answerRate = static_cast<int>(1000 / perOptions), floodRate = 2 * answerRate;
    printf("sipua answers %d OPTIONS a second (%.3f ms of CPU each); the flood sends %d a second for %d s\n",
           answerRate, perOptions, floodRate, kFloodSeconds);
    OutputTail output(sipua.log_path(), sipua.log().size());
    // Registration failures told since the flood began: refused refreshes and a binding lost.
    auto failures_in = [](const std::string& said) {
      long failures = static_cast<long>(count_of(said, "registration: failed"));
      for (const char* refusal : {" REGISTER 4", " REGISTER 5"}) failures += static_cast<long>(count_of(said, refusal));
      return failures;
    };
    long sentBefore = 0, answeredBefore = 0, failures = 0;
    size_t refreshes = 0;
    // The grant before the flood was told before the measurement; it counts from there.
    double lastGrant = -measuredSeconds, longestGap = 0;
    auto take_output = [&](double seconds) {
      const std::string said = output.next();
      failures += failures_in(said);
      if (count_of(said, kGranted) == 0) return;
      refreshes += count_of(said, kGranted);
      longestGap = std::max(longestGap, seconds - lastGrant);
      lastGrant = seconds;
    };
    g_unbound = 0;
    const long answered = send_at(s, proxy, "flood", floodRate, 0, kFloodSeconds, &sent,
                                  [&](int seconds, long sentNow, long answeredNow) {
                                    take_output(seconds);
                                    if (seconds % 30 != 0) return;
                                    printf("at %d s: answers in the last 30 s %.1f %% of the OPTIONS sent in them; %zu "
                                           "refreshes granted, %ld failures\n",
                                           seconds, 100.0 * (answeredNow - answeredBefore) / (sentNow - sentBefore),
                                           refreshes, failures);
                                    fflush(stdout);
                                    sentBefore = sentNow;
                                    answeredBefore = answeredNow;
                                  });
    take_output(kFloodSeconds);
    longestGap = std::max(longestGap, kFloodSeconds - lastGrant);
    state.counters["answer_rate"] = answerRate;
    state.counters["flood_rate"] = floodRate;
    state.counters["answered"] = sent > 0 ? static_cast<double>(answered) / sent : 0;
    state.counters["unbound"] = static_cast<double>(g_unbound);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["refreshes"] = static_cast<double>(refreshes);
    state.counters["longest_gap_s"] = longestGap;
    state.counters["failures"] = static_cast<double>(failures);
  }
  close(s);
}

}  // namespace

BENCHMARK(BM_FloodRefresh)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The result: the flood's OPTIONS the proxy refused for want of a binding against those sent;
// the goal is none (the registration never lapsed) and no refresh failed.
int main(int argc, char** argv) {
  return imsbench::run_benchmarks(argc, argv, "bench_flood_refresh", [](const imsbench::CpuTimeReporter& reporter) {
    const auto* c = imsbench::counters_of(reporter, "BM_FloodRefresh", "unbound");
    if (!c) return std::string("BM_FloodRefresh did not run");
    const double failures = c->at("failures");
    printf("under the flood: %s refresh failed; %.0f refreshes granted (at most %.1f s apart, as sipua told "
           "them); %.1f %% of the flood's OPTIONS answered\n",
           failures > 0 ? "a" : "no", c->at("refreshes"), c->at("longest_gap_s"), 100 * c->at("answered"));
    imsbench::print_result({"refused 404 for want of a binding", c->at("unbound"), "sent", c->at("sent"), "OPTIONS",
                            "none, and no refresh failed",
                            c->at("unbound") == 0 && failures == 0});
    return std::string();
  });
}
