// What answering one OPTIONS costs the handset, beside baresip in the same run: sipua (the
// stack as the application manager starts it) and baresip each get the same OPTIONS (with
// Accept: application/sdp, answered with the offer) straight from this program, 2,000 at
// 250 a second, well below what either answers, in three rounds taken in turn. A side's CPU per
// OPTIONS is the CPU time its process used over the round, less what it uses idle over as long
// (measured just before), divided by the OPTIONS it answered; the figure of each side is the
// median of its rounds (an OPTIONS left unanswered counts in the CPU, not in the answers).
// "answer_rate" is what the handset can answer a second at that cost on one core.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baresip_peer.h"
#include "bench_device.h"
#include "bench_run.h"
#include "call_capture.h"
#include "sipua_process.h"
#include "host_address.h"

namespace {

constexpr char kSender[] = "127.0.64.1", kHandset[] = "127.0.64.2", kBaresip[] = "127.0.64.3";
constexpr char kSilentProxy[] = "127.0.64.9";
constexpr int kSenderPort = 25091, kHandsetPort = 5060, kBaresipPort = 5062;
constexpr int kRate = 250;
// A smoke run (BENCH_SMOKE) takes one round of 200.
const int kRounds = imsbench::rounds(3, 1), kPerRound = imsbench::rounds(2000, 200);

using Clock = std::chrono::steady_clock;

std::string options(const char* to, int port, int round, int n) {
  const std::string id = "cost" + std::to_string(round) + "-" + std::to_string(n) + "@" + kSender;
  const std::string uri = std::string("sip:") + (port == kHandsetPort ? "1001" : "2002") + "@" + to + ":" +
                          std::to_string(port);
  return "OPTIONS " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + kSender + ":" + std::to_string(kSenderPort) +
         ";branch=z9hG4bK" + id + "\r\nMax-Forwards: 70\r\nFrom: <sip:3003@far.example>;tag=" +
         std::to_string(n) + "\r\nTo: <" + uri + ">\r\nCall-ID: " + id +
         "\r\nCSeq: 1 OPTIONS\r\nAccept: application/sdp\r\nContent-Length: 0\r\n\r\n";
}

int g_otherAnswers = 0;  // answers other than 200

// Reads every answer waiting on the socket; returns how many were a 200 from `from` (answers
// from the other side, late, are left out).
int drain(int s, const sockaddr_in& from) {
  char buffer[4096];
  int n = 0;
  sockaddr_in source{};
  socklen_t length = sizeof source;
  for (ssize_t got; (got = recvfrom(s, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                                    &length)) > 0;
       length = sizeof source)
    if (source.sin_addr.s_addr == from.sin_addr.s_addr && source.sin_port == from.sin_port && got > 12) {
      if (memcmp(buffer, "SIP/2.0 200 ", 12) == 0)
        n++;
      else if (g_otherAnswers++ < 3)
        fprintf(stderr, "%.*s\n", (int)std::min<ssize_t>(got, 300), buffer);
    }
  return n;
}

// One side's round: CPU ms per answered OPTIONS, less its idle CPU over as long; 0 when none
// was answered.
double round_cost(int s, pid_t pid, const char* to, int port, int round, int* answered) {
  const double idleStart = imsbench::cpu_ms(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idlePerSecond = (imsbench::cpu_ms(pid) - idleStart) / 2;
  const sockaddr_in target = imsbench::host_address(to, static_cast<uint16_t>(port));
  const double start = imsbench::cpu_ms(pid);
  const auto begin = Clock::now();
  const auto gap = std::chrono::nanoseconds(1000000000 / kRate);
  auto next = begin;
  *answered = 0;
  for (int n = 0; n < kPerRound; n++) {
    const std::string text = options(to, port, round, n);
    sendto(s, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    next += gap;
    do *answered += drain(s, target);
    while (Clock::now() < next);
  }
  // The last answers.
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end && *answered < kPerRound) *answered += drain(s, target);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double used = imsbench::cpu_ms(pid) - start - idlePerSecond * seconds;
  return *answered > 0 ? used / *answered : 0;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_OptionsCost(benchmark::State& state) {
  imsbench::SipuaProcess sipua(kHandset, kHandsetPort, kSilentProxy);
  e2e::BaresipPeer baresip({kBaresip, {"2002", "cost-2002"}, "ims.example",
                            std::string("sip:") + kSilentProxy + ":5060;lr", ""});
  std::string error;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in own = imsbench::host_address(kSender, kSenderPort);
  if (!sipua.started() || !baresip.start(&error, false) || s < 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    state.SkipWithError(("a side did not start: " + error + sipua.log()).c_str());
    if (s >= 0) close(s);
    return;
  }
  for (auto _ : state) {
    std::vector<double> handset, far;
    int handsetAnswered = 0, baresipAnswered = 0;
    for (int round = 0; round < kRounds; round++) {
      int answered = 0;
      handset.push_back(round_cost(s, sipua.pid(), kHandset, kHandsetPort, round, &answered));
      handsetAnswered += answered;
      far.push_back(round_cost(s, baresip.pid(), kBaresip, kBaresipPort, round, &answered));
      baresipAnswered += answered;
    }
    const double h = median_of(handset), b = median_of(far);
    state.counters["handset_ms"] = h;
    state.counters["baresip_ms"] = b;
    state.counters["answer_rate"] = h > 0 ? 1000 / h : 0;
    state.counters["handset_answered"] = static_cast<double>(handsetAnswered) / (kRounds * kPerRound);
    state.counters["baresip_answered"] = static_cast<double>(baresipAnswered) / (kRounds * kPerRound);
  }
  close(s);
}

}  // namespace

BENCHMARK(BM_OptionsCost)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The result: the handset's CPU per OPTIONS against baresip's; the goal is at most 3 times.
int main(int argc, char** argv) {
  return imsbench::run_benchmarks(argc, argv, "bench_options_cost", [](const imsbench::CpuTimeReporter& reporter) {
    const auto* c = imsbench::counters_of(reporter, "BM_OptionsCost", "handset_ms");
    if (!c) return std::string("BM_OptionsCost did not run");
    const double h = c->at("handset_ms"), b = c->at("baresip_ms");
    // On a loaded machine baresip leaves a few in ten unanswered; the figures are per answer.
    if (c->at("handset_answered") < 0.9 || c->at("baresip_answered") < 0.9 || b <= 0)
      return std::string("too few OPTIONS were answered");
    printf("the handset answers %.0f OPTIONS a second (%.3f ms of CPU each, %.1f %% answered); baresip %.3f ms "
           "each (%.1f %% answered)\n",
           c->at("answer_rate"), h, 100 * c->at("handset_answered"), b, 100 * c->at("baresip_answered"));
    imsbench::print_result({"handset CPU per OPTIONS", h, "baresip", b, "ms", "ratio at most 3", h <= 3 * b});
    return std::string();
  });
}
