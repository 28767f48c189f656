// sipua registered through kamailio while sipp floods it through the same proxy at twice the
// rate it can answer, with OPTIONS or with new INVITEs (each refused 415 for want of a common
// codec). The flood follows what sipua answers while flooded: each second its rate is set to
// twice what sipua answered in the seconds before (a loaded machine lets it answer less, and a
// rate fixed beforehand would then bury every call in the proxy's re-sends; a flood that sipua
// keeps up with would show nothing). Under the flood the answers to its own REGISTERs
// (granted 30 s, so refreshed every 22.5 s) and the requests of its calls are what it keeps:
// the refreshes during the flood succeed before the binding could end, and a call that the
// flood lets through sets up and ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "e2e_addresses.h"
#include "hang_bound.h"
#include "kamailio_peer.h"
#include "sipua_helpers.h"
#include "test_support.h"

namespace cehost {
bool set_own_address(std::string_view dotted);
}

namespace {

using sipuatest::cpu_seconds;
using sipuatest::read_file;

constexpr char kPassword[] = "flood-proxy-pw";
const e2e::TestNet kNet(173);

// How many times `text` stands in `all`.
size_t count_of(const std::string& all, const std::string& text) {
  size_t count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}

// sipua's output, read as it comes by a thread of its own (a flood must never find its pipe
// full); the line of each answered OPTIONS is left out.
class Output {
 public:
  explicit Output(imstest::ChildProcess* child) : child_(child), thread_([this] { run(); }) {}
  ~Output() {
    stop_ = true;
    thread_.join();
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }
  // Waits until the output holds `text` `count` times.
  bool wait_for(const std::string& text, size_t count, int ms) {
    return imstest::eventually([&] { return count_of(this->text(), text) >= count; }, ms);
  }

 private:
  void run() {
    size_t done = 0;
    while (!stop_) {
      const std::string all = child_->read_available();
      std::string kept;
      for (size_t end; (end = all.find('\n', done)) != std::string::npos; done = end + 1) {
        const std::string line = all.substr(done, end + 1 - done);
        if (line.find(" options OPTIONS ") == std::string::npos) kept += line;
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        text_ += kept;
      }
      // On when sipua writes again; the stop is looked at between waits. Once its output
      // is closed and read, nothing more comes.
      if (!child_->wait_readable(50)) break;
    }
  }
  imstest::ChildProcess* child_;
  std::mutex lock_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The counts sipp writes each second with -trace_counts: a line of names, then a line a second,
// its first field ending with the time in seconds since the epoch.
class SippCounts {
 public:
  explicit SippCounts(const std::string& path) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
      if (!line.empty()) lines_.push_back(fields(line));
  }
  // Lines of counts read (the names not counted).
  size_t lines() const { return lines_.empty() ? 0 : lines_.size() - 1; }
  // The first count whose name ends with `suffix` (as "_Sent", "_200_Recv") on the line `back`
  // lines before the last; -1 if there is none.
  double count(const std::string& suffix, size_t back = 0) const {
    if (back >= lines()) return -1;
    const std::vector<std::string>& line = lines_[lines_.size() - 1 - back];
    for (size_t column = 0; column < lines_[0].size() && column < line.size(); column++) {
      const std::string& name = lines_[0][column];
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return std::stod(line[column]);
    }
    return -1;
  }
  double time(size_t back = 0) const {
    if (back >= lines()) return -1;
    const std::string& first = lines_[lines_.size() - 1 - back][0];
    return std::stod(first.substr(first.rfind('\t') + 1));
  }

 private:
  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ';');) out.push_back(field);
    return out;
  }
  std::vector<std::vector<std::string>> lines_;
};

// The flood's sender is a sipp whose rate is set through its control port. Each second this
// sets it to twice what sipua answered in the seconds before, read from sipp's counts (the
// `answer` responses received). While sipua keeps up, that doubles the rate; once it falls
// behind, the flood stays at twice what the machine lets sipua answer, however loaded.
class FloodRate {
 public:
  static constexpr int kControlPort = 8800;  // on the flood's own address, clear of sipp's default 8888 and up
  static constexpr int kMostRate = 20000;    // a second: far above what sipua answers

  FloodRate(const std::string& counts, const std::string& answer, const std::string& control, int startRate)
      : rate_(startRate), thread_([this, counts, answer, control] { run(counts, answer, control); }) {}
  ~FloodRate() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // The rates set, one a second.
  std::string history() {
    std::lock_guard<std::mutex> guard(lock_);
    return history_;
  }

 private:
  void run(const std::string& counts, const std::string& answer, const std::string& control) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kControlPort);
    inet_pton(AF_INET, control.c_str(), &to.sin_addr);
    std::unique_lock<std::mutex> guard(lock_);
    history_ = std::to_string(rate_);
    double seen = 0;
    // Looked at twice a second, so each line of sipp's is acted on once and soon.
    while (!wake_.wait_for(guard, std::chrono::milliseconds(500), [this] { return stop_; })) {
      const SippCounts read(counts);
      if (read.lines() < 2 || read.time() == seen) continue;
      seen = read.time();
      // Over the last three seconds at most, so that one second in which the machine held sipp
      // or sipua back does not stop the flood.
      const size_t back = std::min<size_t>(3, read.lines() - 1);
      const double answered = (read.count("_" + answer + "_Recv") - read.count("_" + answer + "_Recv", back)) /
                              (read.time() - read.time(back));
      rate_ = std::min(kMostRate, std::max(10, static_cast<int>(2 * answered)));
      const std::string command = "cset rate " + std::to_string(rate_);
      sendto(fd, command.data(), command.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      history_ += " " + std::to_string(rate_);
    }
    close(fd);
  }

  int rate_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string history_;
  std::thread thread_;
};

// What kamailio's log says of requests other than OPTIONS.
std::string calls_at_proxy(const std::string& log) {
  std::istringstream lines(log);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.find("OPTIONS") == std::string::npos) out += line + "\n";
  return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// sipp with `scenario`, from `own` through the proxy; run in `folder` where given (where it
// writes its counts file).
std::unique_ptr<imstest::ChildProcess> sipp(const std::string& scenario, const std::string& own,
                                            const std::vector<std::string>& extra, const std::string& log,
                                            const std::string& folder = "") {
  std::vector<std::string> args = {"-sf", std::string(E2E_DIR) + "/" + scenario, "-i", own, "-p", "5060",
                                   "-nostdin", "-trace_err", "-error_file", log};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(kNet.kamailio() + ":5060");
  if (folder.empty()) return std::unique_ptr<imstest::ChildProcess>(new imstest::ChildProcess("/usr/bin/sipp", args));
  args.insert(args.begin(), {"-c", "cd \"$0\" && exec /usr/bin/sipp \"$@\"", folder});
  return std::unique_ptr<imstest::ChildProcess>(new imstest::ChildProcess("/bin/sh", args));
}

class SipuaFloodThroughProxy : public ::testing::Test {
 protected:
  const std::string granted = " REGISTER 200 OK";
  e2e::KamailioPeer kamailio{kNet.kamailio(), e2e::kDomain, {{"1001", kPassword}}};
  std::unique_ptr<imstest::ChildProcess> sipua;
  std::unique_ptr<Output> out;
  double floodCpu_ = 0;
  std::string answer_;
  std::string counts_;
  std::unique_ptr<FloodRate> rate_;

  // kamailio, and sipua registered through it for 30 s, answering calls after 100 ms.
  void start_registered() {
    kamailio.set_children(4);  // one worker would fall behind the flood before sipua does
    // Every request of the flood waits in a transaction of the proxy until it is answered or
    // times out: while sipua answers half of them, tens of thousands. With 256 MB a loaded
    // machine ran the proxy out of shared memory, and it refused a reply it had to relay ("500
    // Reply processing error"); a deployed proxy has the memory for its load.
    kamailio.set_shared_memory(1024);
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error << kamailio.log();
    const std::string profile = imstest::test_root() + "/profile.txt";
    std::ofstream(profile) << "Number=1001\nPassword=" << kPassword << "\nAddress=" << kNet.kamailio()
                           << "\nDomainName=" << e2e::kDomain << "\n";
    chmod(profile.c_str(), 0600);
    ASSERT_TRUE(cehost::set_own_address(kNet.handset()));
    sipua = std::make_unique<imstest::ChildProcess>(
        imstest::bin_path("sipua"),
        std::vector<std::string>{"--profile", profile, "--address", kNet.handset(), "--port", "5060",
                                 "--auto-answer", "100"},
        true);
    std::string started;
    ASSERT_TRUE(sipua->wait_for_output("start: 0\n", imstest::kHangMs, &started)) << started;
    out = std::make_unique<Output>(sipua.get());
    sipua->write_input("register 30\n");
    ASSERT_TRUE(out->wait_for(granted, 1, imstest::kHangMs)) << out->text() << kamailio.log();
  }

  // The flood, through the proxy, for as long as the test needs it: each request sent once,
  // since the proxy re-sends it, and each waited for at most `waitSeconds`. It starts at
  // `startRate` and follows what sipua answers (its `answer` responses) from there.
  std::unique_ptr<imstest::ChildProcess> flood(const char* scenario, const char* answer, int startRate,
                                               int waitSeconds) {
    floodCpu_ = cpu_seconds(sipua->pid());
    answer_ = answer;
    const std::string folder = imstest::test_root();
    auto flooding = sipp(scenario, kNet.sipp(0),
                         {"-r", std::to_string(startRate), "-l", std::to_string(FloodRate::kMostRate * waitSeconds), "-nr",
                          "-trace_counts", "-fd", "1", "-ci", kNet.sipp(0), "-cp",
                          std::to_string(FloodRate::kControlPort)},
                         folder + "/flood.log", folder);
    const std::string name = std::string(scenario).substr(0, std::string(scenario).rfind('.'));
    counts_ = folder + "/" + name + "_" + std::to_string(flooding->pid()) + "_counts.csv";
    rate_ = std::make_unique<FloodRate>(counts_, answer, kNet.sipp(0), startRate);
    return flooding;
  }

  // A call: tried again while the flood drops its INVITE before sipua ever saw it; once sipua
  // has seen it, it must set up and end. A call's INVITE is a new request like the flood's, and
  // sipua drops about half of those: every copy the proxy sends of one call's INVITE is dropped
  // about one try in three.
  void expect_a_call_sets_up() {
    constexpr int kCallAttempts = 6;
    const std::string incoming = " incoming-call INVITE ";
    bool setUp = false;
    for (int attempt = 0; attempt < kCallAttempts && !setUp; attempt++) {
      const size_t callsBefore = count_of(out->text(), incoming);
      const std::string callLog = imstest::test_root() + "/call" + std::to_string(attempt) + ".log";
      const std::string messages = callLog + ".messages";
      auto caller = sipp("flood_caller.xml", kNet.sipp(1),
                         {"-m", "1", "-timeout", "40", "-trace_msg", "-message_file", messages}, callLog);
      const int result = caller->wait(imstest::kHangMs);
      setUp = result == 0;
      if (!setUp) {
        ASSERT_EQ(count_of(out->text(), incoming), callsBefore)
            << "sipua took the call in, and it did not set up:\n"
            << read_file(callLog) << read_file(messages) << calls_at_proxy(kamailio.log());
        std::cout << "the flood dropped every INVITE of call " << attempt << std::endl;
      }
    }
    EXPECT_TRUE(setUp) << "no call got through the flood";
  }

  // Ends the flood and tells what it sent, what sipua answered of it, at what rates and at what
  // cost in CPU (figures, not bounds). The flood must have outrun sipua, or it showed nothing.
  void end_flood(imstest::ChildProcess* flooding) {
    const std::string rates = rate_->history();
    rate_.reset();
    flooding->terminate();
    const SippCounts counts(counts_);
    const double sent = counts.count("_Sent"), answered = counts.count("_" + answer_ + "_Recv");
    std::cout << "the flood sent " << sent << " requests, of which sipua answered " << answered
              << ", at these rates a second apart: " << rates << "\nunder the flood sipua used "
              << cpu_seconds(sipua->pid()) - floodCpu_ << " s of CPU" << std::endl;
    EXPECT_GT(answered, 0) << "sipua answered none of the flood";
    EXPECT_LT(answered, 0.9 * sent) << "sipua kept up with the flood: it was no flood";
  }

  // The binding never ended (that would be told as a registration failure without a session)
  // and no REGISTER was refused; sipua then quits.
  void expect_no_lapse_and_quit() {
    const std::string said = out->text();
    EXPECT_EQ(said.find("registration: failed"), std::string::npos)
        << said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    for (const char* refusal : {" REGISTER 400", " REGISTER 403", " REGISTER 408", " REGISTER 5"})
      EXPECT_EQ(said.find(refusal), std::string::npos) << said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    sipua->write_input("quit\n");
    EXPECT_EQ(sipua->wait(imstest::kHangMs), 0);
  }
};

// OPTIONS, for two refreshes.
TEST_F(SipuaFloodThroughProxy, RefreshesAndACallGetThroughAFloodOfTwiceWhatItAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto flooding = flood("flood_options.xml", "200", 200, 5);
  const size_t grantsBefore = count_of(out->text(), granted);
  EXPECT_TRUE(out->wait_for(granted, grantsBefore + 1, 40000)) << "no refresh granted under the flood";
  ASSERT_NO_FATAL_FAILURE(expect_a_call_sets_up());
  EXPECT_TRUE(out->wait_for(granted, grantsBefore + 2, 40000)) << "no second refresh granted under the flood";
  end_flood(flooding.get());
  expect_no_lapse_and_quit();
}

// New INVITEs, each refused by the stack itself, for the refresh after the flood began and a
// call while it runs.
TEST_F(SipuaFloodThroughProxy, ARefreshAndACallGetThroughAnInviteFloodOfTwiceWhatItAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto flooding = flood("flood_invite_once.xml", "415", 100, 10);
  const size_t grantsBefore = count_of(out->text(), granted);
  ASSERT_NO_FATAL_FAILURE(expect_a_call_sets_up());
  EXPECT_TRUE(out->wait_for(granted, grantsBefore + 1, 40000)) << "no refresh granted under the flood";
  end_flood(flooding.get());
  expect_no_lapse_and_quit();
}

}  // namespace
