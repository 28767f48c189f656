// sipua registered through kamailio while sipp floods it through the same proxy at twice the
// rate it can answer, with OPTIONS or with new INVITEs (each refused 415 for want of a common
// codec). What sipua can answer is measured first: the CPU time it spends on such requests sent
// well below that rate, all of them answered. Under the flood the answers to its own REGISTERs
// (granted 30 s, so refreshed every 22.5 s) and the requests of its calls are what it keeps:
// the refreshes during the flood succeed before the binding could end, and a call that the
// flood lets through sets up and ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// What kamailio's log says of requests other than OPTIONS.
std::string calls_at_proxy(const std::string& log) {
  std::istringstream lines(log);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.find("OPTIONS") == std::string::npos) out += line + "\n";
  return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

std::unique_ptr<imstest::ChildProcess> sipp(const std::string& scenario, const std::string& own,
                                            const std::vector<std::string>& extra, const std::string& log) {
  std::vector<std::string> args = {"-sf", std::string(E2E_DIR) + "/" + scenario, "-i", own, "-p", "5060",
                                   "-nostdin", "-trace_err", "-error_file", log};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(kNet.kamailio() + ":5060");
  return std::unique_ptr<imstest::ChildProcess>(new imstest::ChildProcess("/usr/bin/sipp", args));
}

class SipuaFloodThroughProxy : public ::testing::Test {
 protected:
  const std::string granted = " REGISTER 200 OK";
  e2e::KamailioPeer kamailio{kNet.kamailio(), e2e::kDomain, {{"1001", kPassword}}};
  std::unique_ptr<imstest::ChildProcess> sipua;
  std::unique_ptr<Output> out;
  double floodCpu_ = 0;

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

  // Twice what sipua answers a second of `scenario`'s requests: `count` of them sent at `rate`
  // through the proxy, every one answered, and the CPU time sipua spent on them.
  void flood_rate(const char* scenario, const char* what, int rate, int count, int* floodRate) {
    const std::string measureLog = imstest::test_root() + "/measure.log";
    const double before = cpu_seconds(sipua->pid());
    auto measure = sipp(scenario, kNet.sipp(0),
                        {"-r", std::to_string(rate), "-m", std::to_string(count), "-l", std::to_string(count)},
                        measureLog);
    ASSERT_EQ(measure->wait(imstest::kHangMs), 0) << read_file(measureLog);
    const double perRequest = (cpu_seconds(sipua->pid()) - before) / count;
    ASSERT_GT(perRequest, 0.0);
    const int answerRate = static_cast<int>(1 / perRequest);
    *floodRate = 2 * answerRate;
    std::cout << "sipua answers " << answerRate << " " << what << " a second (" << perRequest * 1000
              << " ms of CPU each); the flood sends " << *floodRate << " a second" << std::endl;
  }

  // The flood, through the proxy, for as long as the test needs it: each request sent once,
  // since the proxy re-sends it.
  std::unique_ptr<imstest::ChildProcess> flood(const char* scenario, int rate, int waitSeconds) {
    floodCpu_ = cpu_seconds(sipua->pid());
    return sipp(scenario, kNet.sipp(0),
                {"-r", std::to_string(rate), "-m", std::to_string(rate * 300), "-l",
                 std::to_string(rate * waitSeconds), "-nr"},
                imstest::test_root() + "/flood.log");
  }

  // A call: tried again while the flood drops its INVITE before sipua ever saw it; once sipua
  // has seen it, it must set up and end.
  void expect_a_call_sets_up() {
    const std::string incoming = " incoming-call INVITE ";
    bool setUp = false;
    for (int attempt = 0; attempt < 3 && !setUp; attempt++) {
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

  // Ends the flood and tells the CPU it cost sipua (a figure, not a bound).
  void end_flood(imstest::ChildProcess* flooding) {
    flooding->terminate();
    std::cout << "under the flood sipua used " << cpu_seconds(sipua->pid()) - floodCpu_ << " s of CPU" << std::endl;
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
  int floodRate = 0;
  ASSERT_NO_FATAL_FAILURE(flood_rate("robust_options.xml", "OPTIONS", 100, 300, &floodRate));
  auto flooding = flood("flood_options.xml", floodRate, 5);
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
  int floodRate = 0;
  ASSERT_NO_FATAL_FAILURE(flood_rate("flood_invite.xml", "INVITEs", 50, 150, &floodRate));
  auto flooding = flood("flood_invite_once.xml", floodRate, 10);
  const size_t grantsBefore = count_of(out->text(), granted);
  ASSERT_NO_FATAL_FAILURE(expect_a_call_sets_up());
  EXPECT_TRUE(out->wait_for(granted, grantsBefore + 1, 40000)) << "no refresh granted under the flood";
  end_flood(flooding.get());
  expect_no_lapse_and_quit();
}

}  // namespace
