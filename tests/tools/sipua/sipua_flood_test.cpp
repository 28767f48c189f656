// sipua under a flood on the wire, on real time: sipp sends 300 INVITEs a second for 30 s
// (each refused 415 for want of a common codec and acknowledged, so each costs the stack a
// transaction and its timers). The test is the outbound proxy and registrar, a UDP socket of
// its own that grants 60 s. The registration's refresh goes out on time (75 % of 60 s after
// the grant), an OPTIONS sent late in the flood keeps its retransmission schedule, and
// afterwards sipua's memory and CPU are back where they were before the flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device_helpers.h"
#include "hang_bound.h"
#include "sipua_helpers.h"
#include "test_support.h"

namespace cehost {
bool set_own_address(std::string_view dotted);
}

namespace {

using sipuatest::cpu_seconds;
using Clock = std::chrono::steady_clock;

constexpr char kProxy[] = "127.0.170.1", kHandset[] = "127.0.170.2", kFlooder[] = "127.0.170.4";

double seconds_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double>(at - start).count();
}

// The proxy and registrar: answers each REGISTER with a grant of 60 s and nothing else, and
// notes when each request arrived.
class Registrar {
 public:
  struct Heard {
    Clock::time_point at;
    std::string method;
  };

  Registrar() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5060);
    inet_pton(AF_INET, kProxy, &at.sin_addr);
    if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(socket_);
      socket_ = -1;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Registrar() {
    stop_ = true;
    thread_.join();
    if (socket_ >= 0) ::close(socket_);
  }
  bool ok() const { return socket_ >= 0; }
  std::vector<Heard> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  // Times of the requests of `method`, and of the grants sent.
  std::vector<Clock::time_point> times(const std::string& method) {
    std::vector<Clock::time_point> out;
    for (const Heard& h : heard())
      if (h.method == method) out.push_back(h.at);
    return out;
  }
  std::vector<Clock::time_point> grants() {
    std::lock_guard<std::mutex> lock(mutex_);
    return grants_;
  }

 private:
  void run() {
    char buffer[4096];
    while (!stop_ && socket_ >= 0) {
      pollfd p{socket_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
      if (n <= 0) continue;
      const std::string text(buffer, static_cast<size_t>(n));
      const std::string method = text.substr(0, text.find(' '));
      const Clock::time_point now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back({now, method});
      }
      if (method != "REGISTER") continue;
      const std::string grant = answer(text);
      ::sendto(socket_, grant.data(), grant.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      std::lock_guard<std::mutex> lock(mutex_);
      grants_.push_back(Clock::now());
    }
  }
  // 200 to a REGISTER: its Via, From, To (with a tag), Call-ID and CSeq, its contact for 60 s.
  static std::string answer(const std::string& request) {
    std::string out = "SIP/2.0 200 OK\r\n", contact;
    std::istringstream lines(request);
    for (std::string line; std::getline(lines, line) && line != "\r";) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string name = line.substr(0, line.find(':'));
      if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") out += line + "\r\n";
      if (name == "To") out += line + (line.find(";tag=") == std::string::npos ? ";tag=reg1" : "") + "\r\n";
      if (name == "Contact") contact = line.substr(0, line.find('>') + 1);
    }
    return out + contact + ";expires=60\r\nExpires: 60\r\nContent-Length: 0\r\n\r\n";
  }

  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Heard> heard_;
  std::vector<Clock::time_point> grants_;
};

// VmRSS of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The share of one core a process uses over `window`.
double cpu_share(pid_t pid, std::chrono::milliseconds window) {
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(window);
  return (cpu_seconds(pid) - before) / std::chrono::duration<double>(window).count();
}

TEST(SipuaFlood, TimersKeepTheirTimeAndTheProcessRecovers) {
  // The flood comes from a third host, not through the proxy: direct peers are let in, so that
  // every INVITE reaches the stack and costs it timers.
  ASSERT_TRUE(imstest::accept_direct_peers());
  Registrar registrar;
  ASSERT_TRUE(registrar.ok());
  const std::string profile = imstest::test_root() + "/profile.txt";
  std::ofstream(profile) << "Number=1001\nPassword=flood-pw\nAddress=" << kProxy << "\nDomainName=ims.example\n";
  chmod(profile.c_str(), 0600);
  ASSERT_TRUE(cehost::set_own_address(kHandset));
  // Freed memory goes back to the allocator at once (a sanitizer build would otherwise keep it
  // aside for a while), so that what the process holds after the flood is what it still uses.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=100:malloc_context_size=0").c_str(), 1);
  imstest::ChildProcess sipua(imstest::bin_path("sipua"),
                              {"--profile", profile, "--address", kHandset, "--port", "5060", "--wire"}, true);
  if (sanitizer) {
    setenv("ASAN_OPTIONS", sanitizer, 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  std::string out;
  ASSERT_TRUE(sipua.wait_for_output("start: 0\n", imstest::kHangMs, &out)) << out;
  // sipua's lines (one per event of each flooding call) are read as they come.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      sipua.read_available();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } join{reading, reader};
  // No timer of the registration runs before this.
  const Clock::time_point asked = Clock::now();
  sipua.write_input("register 60\n");
  ASSERT_TRUE(imstest::eventually([&] { return !registrar.grants().empty(); }, imstest::kHangMs));
  const Clock::time_point granted = registrar.grants().front();

  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long rssBefore = rss_kib(sipua.pid());
  const double idleBefore = cpu_share(sipua.pid(), std::chrono::milliseconds(2000));

  // 30 s of 300 INVITEs a second, from 15 s after the grant: the refresh (45 s after the
  // grant) falls in the flood, and the OPTIONS goes out after 28 s of it.
  std::this_thread::sleep_until(granted + std::chrono::seconds(15));
  const std::string log = imstest::test_root() + "/flood.log";
  imstest::ChildProcess sipp("/usr/bin/sipp",
                             {"-sf", std::string(E2E_DIR) + "/flood_invite.xml", "-i", kFlooder, "-p", "5060", "-r",
                              "300", "-m", "9000", "-l", "5000", "-nostdin", "-trace_err",
                              "-error_file", log, std::string(kHandset) + ":5060"});
  const Clock::time_point floodStart = Clock::now();
  std::this_thread::sleep_until(floodStart + std::chrono::seconds(28));
  // Before sipua is asked: no timer of the OPTIONS runs before this.
  const Clock::time_point optionsSent = Clock::now();
  sipua.write_input("options sip:2002@ims.example\n");
  // The flood ends after its 30 s: sipp would go on re-sending what went unanswered.
  std::this_thread::sleep_until(floodStart + std::chrono::seconds(30));
  sipp.terminate();
  const Clock::time_point floodEnd = Clock::now();
  std::this_thread::sleep_until(floodEnd + std::chrono::seconds(5));
  const double busyAfter = cpu_share(sipua.pid(), std::chrono::milliseconds(2000));

  // Once the flood's transactions have ended, the memory is back too.
  std::this_thread::sleep_until(floodEnd + std::chrono::seconds(35));
  const long rssAfter = rss_kib(sipua.pid());
  const std::vector<Clock::time_point> registers = registrar.times("REGISTER");
  const std::vector<Clock::time_point> options = registrar.times("OPTIONS");
  std::cout << "flood: refresh " << (registers.size() > 1 ? seconds_since(granted, registers[1]) : -1.0)
            << " s after the grant; OPTIONS at";
  for (size_t i = 0; i < options.size() && i < 8; ++i) std::cout << " " << seconds_since(options[0], options[i]);
  std::cout << " s; CPU " << idleBefore << " before, " << busyAfter << " 5 s after; VmRSS " << rssBefore << " -> "
            << rssAfter << " KiB" << std::endl;

  // The refresh at 75 % of the grant, and the OPTIONS's re-sends at 0.5, 1.5, 3.5, 7.5 and
  // 23.5 s (E doubling from 0.5 s, then 16 s). A timer never goes off early: each is checked
  // against the moment sipua was asked, which comes before the timer's start, so the check
  // holds however loaded the machine is. How late one may come is a judgement of real time
  // (the test is labelled realtime): it is loose, as on a loaded machine sipua shares its
  // core with the flood and everything else; the refresh must still come well before the
  // grant's 60 s run out.
  constexpr double kClocks = 0.05;  // the device's tick and this steady clock, a few ms apart
  constexpr double kLate = 5.0;
  ASSERT_GE(registers.size(), 2u);
  EXPECT_GE(seconds_since(asked, registers[1]), 45.0 - kClocks) << "the refresh came early";
  EXPECT_LE(seconds_since(granted, registers[1]), 45.0 + kLate) << "the refresh";
  if (options.size() < 6) {
    // What sipua did from its OPTIONS on, the flood's lines left out.
    const std::string said = sipua.read_available();
    std::istringstream lines(said.substr(std::min(said.size(), said.find("OPTIONS sip:2002"))));
    int shown = 0;
    for (std::string line; std::getline(lines, line) && shown < 40;)
      if (line.find(kFlooder) == std::string::npos && line.find("session") == std::string::npos) {
        std::cout << "sipua: " << line << "\n";
        ++shown;
      }
  }
  // Timer F ends the transaction at 32 s, before a seventh would go.
  ASSERT_EQ(options.size(), 6u) << options.size() << " OPTIONS heard";
  const double schedule[] = {0, 0.5, 1.5, 3.5, 7.5, 23.5};
  // Each re-send's timer starts when the one before went, so lateness adds up over the
  // schedule: how late one may come is bounded a re-send at a time.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_GE(seconds_since(optionsSent, options[i]), schedule[i] - kClocks) << "OPTIONS " << i << " came early";
    if (i > 0) {
      EXPECT_LE(seconds_since(options[i - 1], options[i]), schedule[i] - schedule[i - 1] + kLate) << "OPTIONS " << i;
    }
  }
  EXPECT_LT(seconds_since(optionsSent, options[0]), kLate);
  // Back to idle within 5 s of the flood's end.
  EXPECT_LT(busyAfter, idleBefore + 0.05) << "idle " << idleBefore << ", after the flood " << busyAfter;
  EXPECT_LE(rssAfter - rssBefore, 2048) << "VmRSS " << rssBefore << " KiB before, " << rssAfter << " KiB after";
  reading = false;
  reader.join();
  sipua.write_input("quit\n");
  EXPECT_EQ(sipua.wait(imstest::kHangMs), 0);
}

}  // namespace
