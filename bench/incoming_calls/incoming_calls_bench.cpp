// Incoming calls per second: a sipp caller (INVITE with SDP, 180, 200, ACK, BYE; one call at
// a time) against the handset (sipua --auto-answer 0) and against baresip answering by
// itself, side by side in one run. "failed" counts the calls sipp did not complete.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_device.h"
#include "bench_run.h"
#include "cehost/device.h"
#include "winsock2.h"

extern char** environ;

namespace {

constexpr char kCaller[] = "127.0.61.1", kHandset[] = "127.0.61.2", kBaresip[] = "127.0.61.4";
constexpr int kCallerPort = 25071, kHandsetPort = 25072, kBaresipPort = 25074;
const int kCalls = imsbench::rounds(200, 5);


std::string folder() { return getenv("CEHOST_ROOT"); }

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A child process with its output in a file; `input` keeps a pipe to its standard input.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& log, bool input = false) {
    int in[2] = {-1, -1};
    if (input && pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
      close(in[0]);
      in_ = in[1];
    }
  }
  ~Child() {
    if (in_ >= 0) {
      (void)!write(in_, "quit\n", 5);  // sipua stops cleanly
      close(in_);
      if (wait_for(5000)) return;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits up to `ms` for the end; the exit status is kept.
  bool wait_for(int ms) {
    for (int waited = 0; pid_ > 0 && waited <= ms; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid_ <= 0;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the log holds `needle`.
bool log_shows(const std::string& path, const std::string& needle, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (read_whole(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<Child> start_handset() {
  const std::string profile = folder() + "/profile.txt";
  write_file(profile, "Number=1001\nAddress=127.0.61.9\nDomainName=ims.example\n");
  cehost::set_own_address(kHandset);
  // The caller sends to the handset directly (the profile's proxy address is silent).
  if (!cehost::device::set_setting("sip.accept_direct", "1")) return nullptr;
  const std::string log = folder() + "/sipua.log";
  std::unique_ptr<Child> child(new Child({std::string(IMS_BIN_DIR) + "/sipua", "--profile", profile, "--address",
                                          kHandset, "--port", std::to_string(kHandsetPort), "--auto-answer", "0"},
                                         log, true));
  if (!log_shows(log, "start: 0", 10000)) return nullptr;
  return child;
}

std::unique_ptr<Child> start_baresip() {
  const std::string dir = folder() + "/baresip";
  mkdir(dir.c_str(), 0700);
  const std::string address = std::string(kBaresip) + ":" + std::to_string(kBaresipPort);
  write_file(dir + "/config",
             "poll_method epoll\nsip_listen " + address + "\nnet_interface " + kBaresip +
                 "\naudio_player aufile,/dev/null\naudio_source ausine,440\naudio_alert aufile,/dev/null\n"
                 "ausrc_srate 48000\nauplay_srate 48000\nausrc_channels 2\nauplay_channels 2\n"
                 "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\nmodule aufile.so\n"
                 "module_app account.so\nmodule_app menu.so\nrtp_ports 17000-17998\n");
  write_file(dir + "/accounts", "<sip:2002@" + address + ">;regint=0;answermode=auto;audio_codecs=PCMU,PCMA\n");
  const std::string log = dir + "/baresip.log";
  std::unique_ptr<Child> child(new Child({"baresip", "-4", "-f", dir}, log));
  if (!log_shows(log, "baresip is ready", 10000)) return nullptr;
  return child;
}

enum Peer { kHandsetPeer, kBaresipPeer };

void BM_IncomingCalls(benchmark::State& state, Peer peer) {
  std::unique_ptr<Child> answerer = peer == kHandsetPeer ? start_handset() : start_baresip();
  if (!answerer) {
    state.SkipWithError("the answering side did not start");
    return;
  }
  const std::string scenario = std::string(BENCH_SUPPORT_DIR) + "/incoming_call.xml";
  const std::string target = peer == kHandsetPeer ? std::string(kHandset) + ":" + std::to_string(kHandsetPort)
                                                  : std::string(kBaresip) + ":" + std::to_string(kBaresipPort);
  int failed = 0;
  for (auto _ : state) {
    Child sipp({"sipp", "-sf", scenario, "-i", kCaller, "-p", std::to_string(kCallerPort), "-s",
                peer == kHandsetPeer ? "1001" : "2002", "-m", std::to_string(kCalls), "-l", "1", "-r", "1000",
                "-nostdin", "-timeout", "120", target},
               folder() + "/sipp.log");
    if (!sipp.wait_for(130000)) {
      state.SkipWithError("sipp did not end");
      return;
    }
    failed += sipp.status() == 0 ? 0 : 1;
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCalls), benchmark::Counter::kIsRate);
  state.counters["failed_runs"] = failed;
}

}  // namespace

BENCHMARK_CAPTURE(BM_IncomingCalls, handset, kHandsetPeer)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IncomingCalls, baresip, kBaresipPeer)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return imsbench::run_benchmarks(argc, argv, "bench_incoming_calls", [](const imsbench::CpuTimeReporter& reporter) {
    auto rate = [&](const char* name) {
      auto it = reporter.by_function.find(name);
      return it == reporter.by_function.end() || !it->second.counters.count("calls_per_s")
                 ? 0.0
                 : it->second.counters.at("calls_per_s");
    };
    const double handset = rate("BM_IncomingCalls/handset"), baresip = rate("BM_IncomingCalls/baresip");
    if (handset <= 0 || baresip <= 0) return std::string("both the handset and baresip must run");
    imsbench::print_result({"incoming calls answered by the handset", handset, "by baresip", baresip, "calls/s",
                            "", true});
    return std::string();
  });
}
