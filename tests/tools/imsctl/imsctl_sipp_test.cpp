// imsctl against sipp on loopback, on real time: a registration with digest and its end by
// log-out; bad input that gets its event or 0 and sends nothing; callers turned down; twenty start, log-in and end cycles and two starts
// on a taken port that leave no thread or descriptor behind; a second imsctl on a device whose
// stack runs; the password in neither the trace nor the output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cehost/host.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "host_socket.h"
#include "proc_counts.h"
#include "sip_message_log.h"
#include "profile_helpers.h"
#include "test_support.h"
#include "trace_reader.h"

namespace {

constexpr char kPassword[] = "s3cret-pw";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The device's own address (none for an empty text), in its network file.
bool set_own_address(const std::string& address) {
  std::ofstream out(imstest::test_root() + "/network");
  out << (address.empty() ? "" : "address " + address + "\n");
  return static_cast<bool>(out);
}

// The account of 1001 at ims.example, its server at `server` (port 5060 unless given).
std::map<std::string, std::string> account(const std::string& server, const std::string& port = "5060") {
  return {{"Number", "1001"}, {"Password", kPassword}, {"Address", server}, {"DomainName", "ims.example"},
          {"Port", port},     {"RegisterExpire", "600"}};
}

// Imports the account through imsctl, as a user does.
void import_account(const std::map<std::string, std::string>& values) {
  static int files = 0;
  const std::string path = imstest::test_root() + "/account" + std::to_string(++files) + ".txt";
  {
    std::ofstream out(path);
    for (const auto& [name, value] : values) out << name << " = " << value << "\n";
  }
  chmod(path.c_str(), 0600);
  // Values not in this account are dropped first, so each row stands alone.
  imstest::run_tool("cehost-reg", {"delete", "HKCU\\Software\\Tarvell\\VOIP"});
  imstest::ToolRun run = imstest::run_tool("imsctl", {"account", "import", path});
  ASSERT_EQ(run.status, 0) << run.err;
}

std::unique_ptr<imstest::ChildProcess> sipp(const char* scenario, const std::string& ip, const std::string& log,
                                            int calls = 1, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-sf", std::string(E2E_DIR) + "/" + scenario, "-i", ip, "-p", "5060",
                                "-m", std::to_string(calls), "-nostdin", "-trace_msg", "-message_file", log};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = std::make_unique<imstest::ChildProcess>("/usr/bin/sipp", args);
  EXPECT_TRUE(imstest::listens(ip, 5060)) << "sipp does not listen";
  return child;
}

// A plain UDP socket on ip:5060 that tells whether anything reached it.
class Listener {
 public:
  explicit Listener(const char* ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5060);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  int received() {
    char buffer[4096];
    int n = 0;
    while (recv(fd_, buffer, sizeof buffer, 0) >= 0) n++;
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ImsctlSipp, RegistersWithDigestAndNeverShowsThePassword) {
  ASSERT_TRUE(set_own_address("127.0.191.2"));
  import_account(account("127.0.191.1"));
  const std::string log = imstest::test_root() + "/digest_messages.log";
  auto registrar = sipp("registrar_digest.xml", "127.0.191.1", log);
  imstest::ToolRun run = imstest::run_tool("imsctl", {"-e", "init; wait 1 5; wait 5 10"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(registrar->wait(10000), 0) << read_file(log);
  const std::string& out = run.out;
  EXPECT_NE(out.find("[ui] version 8.1."), std::string::npos) << out;
  EXPECT_NE(out.find("[ui] call QelIms_SetTimerHandle(window) = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[ui] call QelIms_RegisterCallback(callback) = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[init] call QelIms_Init() = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[app] event 1 EVT_UI_IMS_INIT_SUCCESS"), std::string::npos) << out;
  EXPECT_NE(out.find("[app] call QelIms_login(\"1001\", \"****\") = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[app] event 5 EVT_UI_IMS_REGISTER_SUCCESS"), std::string::npos) << out;
  EXPECT_NE(out.find("[cmd] wait 5 EVT_UI_IMS_REGISTER_SUCCESS seen"), std::string::npos) << out;
  // It logs out, so the registrar drops the binding, and de-initialises before it exits.
  EXPECT_NE(out.find("[ui] call QelIms_logout() = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("event 7 EVT_UI_IMS_DEREGISTER_SUCCESS"), std::string::npos) << out;
  EXPECT_LT(out.find("event 7 EVT_UI_IMS_DEREGISTER_SUCCESS"), out.find("[ui] call QelIms_DeInit() = 1")) << out;
  EXPECT_NE(out.find("[ui] event 3 EVT_UI_IMS_DEINIT_SUCCESS"), std::string::npos) << out;
  const std::string messages = read_file(log);
  EXPECT_EQ(imstest::count_distinct(messages, "REGISTER sip:ims.example SIP/2.0"), 3) << messages;
  EXPECT_EQ(imstest::count_distinct(messages, "REGISTER sip:", "\nExpires: 0\r"), 1) << messages;
  EXPECT_NE(messages.find("Authorization: Digest username=\"1001\""), std::string::npos) << messages;
  // The password is on neither the wire, the output nor the trace.
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_EQ(run.err.find(kPassword), std::string::npos);
  EXPECT_EQ(messages.find(kPassword), std::string::npos);
  const std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("Entered QelIms_Init"), std::string::npos);
  EXPECT_EQ(trace.find(kPassword), std::string::npos);
}

struct BadStart {
  const char* name;
  int server;              // the server is 127.0.192.N, N of the case's own (cases run side by side)
  const char* ownAddress;  // null: the device has no address
  std::map<std::string, std::string> changes;
  int event;
};

void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }

// A case a test: each start is a whole imsctl run (the device booted, the library loaded),
// seconds on a loaded machine, so a table in one test would near its time-out.
class ImsctlBadStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(ImsctlBadStart, GetsItsEventAndNothingReachesTheWire) {
  const BadStart& c = GetParam();
  const std::string server = "127.0.192." + std::to_string(c.server);
  {
    std::ofstream hosts(imstest::test_root() + "/hosts");
    hosts << server << " ims-server\n";
  }
  Listener wire(server.c_str());
  ASSERT_TRUE(wire.bound());
  ASSERT_TRUE(set_own_address(c.ownAddress ? c.ownAddress : ""));
  std::map<std::string, std::string> values = account("ims-server");
  for (const auto& [name, value] : c.changes) values[name] = value;
  imstest::set_profile(values);  // written here: some rows hold what an import refuses
  imstest::ToolRun run = imstest::run_tool("imsctl", {"-e", "init; wait " + std::to_string(c.event) + " 5"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[init] event " + std::to_string(c.event) + " "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[init] call QelIms_Init() = 0"), std::string::npos) << run.out;
  // Nothing was started, so nothing is ended.
  EXPECT_EQ(run.out.find("QelIms_DeInit"), std::string::npos) << run.out;
  EXPECT_EQ(wire.received(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Input, ImsctlBadStart,
    ::testing::Values(BadStart{"NoOwnAddress", 10, nullptr, {}, 25},
                      BadStart{"OwnAddressLoopback", 11, "127.0.0.1", {}, 25},
                      BadStart{"EmptyNumber", 12, "127.0.192.2", {{"Number", ""}}, 27},
                      BadStart{"NumberOf30", 13, "127.0.192.2", {{"Number", std::string(30, '1')}}, 27},
                      BadStart{"NumberWithABlank", 14, "127.0.192.2", {{"Number", "10 01"}}, 27},
                      BadStart{"NumberWithLessThan", 15, "127.0.192.2", {{"Number", "1001<sip:x>"}}, 27},
                      BadStart{"EmptyPassword", 16, "127.0.192.2", {{"Password", ""}}, 28},
                      BadStart{"PasswordOf30", 17, "127.0.192.2", {{"Password", std::string(30, 'p')}}, 28},
                      BadStart{"EmptyAddress", 18, "127.0.192.2", {{"Address", ""}}, 26},
                      BadStart{"DottedAddressOutOfRange", 19, "127.0.192.2", {{"Address", "127.0.192.256"}}, 26},
                      BadStart{"AddressWithABlank", 20, "127.0.192.2", {{"Address", "ims-server x"}}, 26},
                      BadStart{"AddressOf64", 21, "127.0.192.2", {{"Address", std::string(64, 'a')}}, 26},
                      BadStart{"UnresolvableName", 22, "127.0.192.2", {{"Address", "nowhere.invalid"}}, 26},
                      BadStart{"DomainWithAQuote", 23, "127.0.192.2", {{"DomainName", "ims\".example"}}, 26},
                      BadStart{"Port0", 24, "127.0.192.2", {{"Port", "0"}}, 26},
                      BadStart{"Port65536", 25, "127.0.192.2", {{"Port", "65536"}}, 26}),
    [](const ::testing::TestParamInfo<BadStart>& p) { return std::string(p.param.name); });

TEST(ImsctlSipp, BadDialsGiveZeroAndSendNothing) {
  ASSERT_TRUE(set_own_address("127.0.193.2"));
  import_account(account("127.0.193.1"));
  const std::string log = imstest::test_root() + "/quiet_messages.log";
  auto registrar = sipp("registrar_then_quiet.xml", "127.0.193.1", log);
  const std::string script = imstest::test_root() + "/bad-dials.script";
  {
    std::ofstream out(script);
    out << "init\nwait 5 10\n"
        << "call\n"                                             // no text at all
        << "call sip:2002@ims.example x\n"                      // a blank in a URI
        << "call sip:2002@ims.example>;x=\"\n"                  // > and " in a URI
        << "dial " << std::string(345, '1') << "\n"             // 350 characters with sip: and the domain
        << "call " << std::string(150, '#') << "\n"             // 450 characters once escaped
        << "quit\n";
  }
  imstest::ToolRun run = imstest::run_tool("imsctl", {"--script", script});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(count_of(run.out, "call QelIms_StartVoipCall("), 5) << run.out;
  EXPECT_EQ(count_of(run.out, "call QelIms_StartVoipCall(null) = 0"), 1) << run.out;
  EXPECT_EQ(count_of(run.out, ") = 0"), 5) << run.out;
  EXPECT_EQ(run.out.find("EVT_UI_IMS_CALL_FAILED"), std::string::npos) << run.out;
  EXPECT_EQ(registrar->wait(10000), 0);
  const std::string messages = read_file(log);
  // The registration and, at quit, its removal; nothing else.
  EXPECT_EQ(imstest::count_distinct(messages, "REGISTER sip:ims.example SIP/2.0"), 2) << messages;
  EXPECT_EQ(imstest::count_distinct(messages, "REGISTER sip:", "\nExpires: 0\r"), 1) << messages;
  EXPECT_EQ(messages.find("INVITE"), std::string::npos) << messages;
}

TEST(ImsctlSipp, ACallRingsBackTakesKeysAndTheEndReleasesIt) {
  ASSERT_TRUE(set_own_address("127.0.198.2"));
  import_account(account("127.0.198.1"));
  // A ring-back tone in the device's file system: raw 8-bit PCM, two blocks of silence.
  const std::string windows = imstest::test_root() + "/fs/windows";
  std::filesystem::create_directories(windows);
  std::ofstream(windows + "/rb.pcm", std::ios::binary) << std::string(1920, '\x80');
  const std::string log = imstest::test_root() + "/callee_messages.log";
  auto callee = sipp("registrar_and_callee.xml", "127.0.198.1", log, 2);
  imstest::ToolRun run = imstest::run_tool(
      "imsctl", {"--ringback", "\\windows\\rb.pcm", "-e",
                 "init; wait 5 10; dial 2002; wait 24 10; wait 14 10; dtmf 1#; mute; unmute; sleep 200; deinit"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string& out = run.out;
  auto at = [&](const std::string& line) { return out.find(line); };
  EXPECT_NE(at("[ui] call QelIms_StartVoipCall(\"2002\") = 1"), std::string::npos) << out;
  // The ring-back plays from the 180 until the callee answers.
  ASSERT_NE(at("event 24 EVT_UI_IMS_180_RINGING"), std::string::npos) << out;
  ASSERT_NE(at("[ui] call QelIms_PlayPcm(\"\\\\windows\\\\rb.pcm\") = 1"), std::string::npos) << out;
  ASSERT_NE(at("event 14 EVT_UI_IMS_CALL_ACCEPTED"), std::string::npos) << out;
  ASSERT_NE(at("[ui] call QelIms_StopPcm() = 1"), std::string::npos) << out;
  EXPECT_LT(at("event 24"), at("QelIms_PlayPcm"));
  EXPECT_LT(at("event 14"), at("QelIms_StopPcm"));
  // Each key is pressed and then released.
  const char* keys[] = {"QelIms_SendDTMF(1, 257) = 1", "QelIms_SendDTMF(1, 258) = 1", "QelIms_SendDTMF(11, 257) = 1",
                        "QelIms_SendDTMF(11, 258) = 1", "QelIms_MuteVoice() = 1", "QelIms_UnMuteVoice() = 1"};
  size_t last = 0;
  for (const char* key : keys) {
    const size_t where = at(std::string("[ui] call ") + key);
    ASSERT_NE(where, std::string::npos) << key << "\n" << out;
    EXPECT_GT(where, last) << key;
    last = where;
  }
  EXPECT_NE(at("[ui] event 3 EVT_UI_IMS_DEINIT_SUCCESS"), std::string::npos) << out;
  // The peer does not stay in the call: the end sent BYE and the callee answered it.
  EXPECT_EQ(callee->wait(10000), 0) << read_file(log);
  const std::string messages = read_file(log);
  EXPECT_NE(messages.find("INVITE sip:2002@ims.example SIP/2.0"), std::string::npos) << messages;
  EXPECT_EQ(imstest::count_distinct(messages, "BYE sip:2002@127.0.198.1"), 1) << messages;
}

// A refused call: the event carries the far end's status, the wait for the answer ends at
// once with exit 1 (the commands after it are not run), and --wire shows each message.
TEST(ImsctlSipp, ARefusedCallEndsItsWaitAtOnceWithTheStatus) {
  ASSERT_TRUE(set_own_address("127.0.187.2"));
  import_account(account("127.0.187.1"));
  const std::string log = imstest::test_root() + "/busy_messages.log";
  // The registration, the call and the log-out, each a call of sipp's (the log-out's Call-ID
  // is the registration's, so that call is not kept as a dead one).
  auto callee = sipp("../sipp/uas_486.xml", "127.0.187.1", log, 3, {"-set", "expires", "600", "-deadcall_wait", "1"});
  // The wait's own time-out is beyond the hang bound: imsctl ends within that bound only when
  // the refusal ended the wait.
  imstest::ChildProcess run(imstest::bin_path("imsctl"), {"--wire", "-e", "init; wait 5 10; dial 2002; wait 14 120; dial 3003"});
  const int status = run.wait(imstest::kHangMs);
  const std::string out = run.read_available();
  EXPECT_NE(status, -1) << "the wait ran on after the failure:\n" << out;
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("event 15 EVT_UI_IMS_CALL_REJECTED (486 Busy Here)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cmd] wait 14 EVT_UI_IMS_CALL_ACCEPTED ended by event 15 EVT_UI_IMS_CALL_REJECTED (486 Busy Here)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\"3003\""), std::string::npos) << "nothing runs after a failed wait:\n" << out;
  EXPECT_NE(out.find("wire: sent 127.0.187.1:5060 UDP REGISTER sip:ims.example SIP/2.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wire: received 127.0.187.1:5060 UDP SIP/2.0 200 OK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wire: sent 127.0.187.1:5060 UDP INVITE sip:2002@ims.example SIP/2.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wire: received 127.0.187.1:5060 UDP SIP/2.0 486 Busy Here\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wire: sent 127.0.187.1:5060 UDP ACK sip:2002@ims.example SIP/2.0\n"), std::string::npos) << out;
  // Still logged in when the wait failed: it logs out before it ends.
  EXPECT_NE(out.find("[ui] call QelIms_logout() = 1"), std::string::npos) << out;
  EXPECT_EQ(callee->wait(10000), 0) << read_file(log);
}

// A signal in a call: the call is ended with BYE, the registration removed, the interface
// de-initialised, and imsctl exits with 128 + the signal, leaving no window socket.
TEST(ImsctlSipp, ASignalInACallEndsTheCallAndTheRegistration) {
  ASSERT_TRUE(set_own_address("127.0.186.2"));
  import_account(account("127.0.186.1"));
  const std::string log = imstest::test_root() + "/signal_messages.log";
  // The registration, the call and the log-out (the registration's Call-ID again).
  auto callee = sipp("registrar_and_callee.xml", "127.0.186.1", log, 3, {"-deadcall_wait", "1"});
  imstest::ChildProcess child(imstest::bin_path("imsctl"), {"-e", "init; wait 5 10; dial 2002; wait 14 10; sleep 60000"});
  std::string seen;
  ASSERT_TRUE(child.wait_for_output("wait 14 EVT_UI_IMS_CALL_ACCEPTED seen", 20000, &seen)) << seen;
  const int pid = child.pid();
  kill(pid, SIGTERM);
  EXPECT_EQ(child.wait(15000), 143);
  seen += child.read_available();
  auto at = [&](const std::string& line) { return seen.find(line); };
  ASSERT_NE(at("[ui] call QelIms_StopVoipCall() = 1"), std::string::npos) << seen;
  ASSERT_NE(at("event 18 EVT_UI_IMS_CALL_END"), std::string::npos) << seen;
  ASSERT_NE(at("[ui] call QelIms_logout() = 1"), std::string::npos) << seen;
  ASSERT_NE(at("event 7 EVT_UI_IMS_DEREGISTER_SUCCESS"), std::string::npos) << seen;
  ASSERT_NE(at("[ui] event 3 EVT_UI_IMS_DEINIT_SUCCESS"), std::string::npos) << seen;
  EXPECT_LT(at("QelIms_StopVoipCall"), at("QelIms_logout"));
  EXPECT_LT(at("event 7 "), at("QelIms_DeInit"));
  EXPECT_EQ(callee->wait(10000), 0) << read_file(log);
  const std::string messages = read_file(log);
  EXPECT_EQ(imstest::count_distinct(messages, "BYE sip:2002@127.0.186.1"), 1) << messages;
  EXPECT_EQ(imstest::count_distinct(messages, "REGISTER sip:", "\nExpires: 0\r"), 1) << messages;
  EXPECT_FALSE(std::filesystem::exists(imstest::test_root() + "/run/wnd-" + std::to_string(pid) + ".sock"));
}

TEST(ImsctlSipp, AnIncomingCallIsAnsweredAfterTheDelayAndTheCallerHangsUp) {
  ASSERT_TRUE(set_own_address("127.0.199.2"));
  // The caller sends to the handset directly, not through the registrar.
  ASSERT_TRUE(imstest::accept_direct_peers());
  import_account(account("127.0.199.1"));
  const std::string registrarLog = imstest::test_root() + "/registrar_messages.log";
  auto registrar = sipp("registrar_ok.xml", "127.0.199.1", registrarLog);
  imstest::ChildProcess child(imstest::bin_path("imsctl"),
                              {"--answer-after", "300", "-e", "init; wait 5 10; wait 9 20; wait 22 10; wait 18 10"});
  std::string seen;
  ASSERT_TRUE(child.wait_for_output("wait 5 EVT_UI_IMS_REGISTER_SUCCESS seen", 20000, &seen)) << seen;
  const std::string callerLog = imstest::test_root() + "/caller_messages.log";
  imstest::ChildProcess caller("/usr/bin/sipp",
                               {"-sf", std::string(E2E_DIR) + "/caller_hangs_up.xml", "-i", "127.0.199.3", "-p",
                                "5060", "-m", "1", "-nostdin", "-trace_msg", "-message_file", callerLog,
                                "127.0.199.2:5060"});
  EXPECT_EQ(caller.wait(20000), 0) << read_file(callerLog);
  EXPECT_EQ(child.wait(20000), 0) << child.read_available();
  seen = child.read_available();
  auto at = [&](const std::string& line) { return seen.find(line); };
  ASSERT_NE(at("[app] event 9 EVT_UI_IMS_INCOMING_CALL \"2002\""), std::string::npos) << seen;
  ASSERT_NE(at("[ui] call QelIms_AcceptVoipCall() = 1"), std::string::npos) << seen;
  ASSERT_NE(at("[app] event 22 EVT_UI_IMS_200OK_ACK"), std::string::npos) << seen;
  ASSERT_NE(at("[app] event 18 EVT_UI_IMS_CALL_END (BYE from the far end)\n"), std::string::npos) << seen;
  EXPECT_LT(at("event 9 "), at("QelIms_AcceptVoipCall"));
  EXPECT_LT(at("QelIms_AcceptVoipCall"), at("event 22 "));
  EXPECT_LT(at("event 22 "), at("event 18 "));
  EXPECT_EQ(registrar->wait(10000), 0);
}

TEST(ImsctlSipp, LogoutDeRegistersAndReportsTheEnd) {
  ASSERT_TRUE(set_own_address("127.0.190.2"));
  import_account(account("127.0.190.1"));
  const std::string log = imstest::test_root() + "/logout_messages.log";
  auto registrar = sipp("registrar_logout.xml", "127.0.190.1", log);
  imstest::ToolRun run = imstest::run_tool("imsctl", {"-e", "init; wait 5 10; logout; wait 7 10"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string& out = run.out;
  EXPECT_NE(out.find("[ui] call QelIms_logout() = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("[app] event 7 EVT_UI_IMS_DEREGISTER_SUCCESS"), std::string::npos) << out;
  // The call's line is printed once QelIms_logout returns, and its report may come first on
  // the manager's thread: the de-registration is ordered after the registration it ends.
  EXPECT_LT(out.find("event 5 "), out.find("event 7 "));
  EXPECT_NE(out.find("[ui] event 3 EVT_UI_IMS_DEINIT_SUCCESS"), std::string::npos) << out;
  // The registrar took the de-REGISTER (its expiry 0 is checked there) and answered it.
  EXPECT_EQ(registrar->wait(10000), 0) << read_file(log);
  EXPECT_EQ(imstest::count_distinct(read_file(log), "REGISTER sip:ims.example SIP/2.0"), 2) << read_file(log);
}

TEST(ImsctlSipp, RejectAndIgnoreTurnTheCallerDown) {
  ASSERT_TRUE(set_own_address("127.0.189.2"));
  // The callers send to the handset directly, not through the registrar.
  ASSERT_TRUE(imstest::accept_direct_peers());
  import_account(account("127.0.189.1"));
  const std::string registrarLog = imstest::test_root() + "/registrar_messages.log";
  auto registrar = sipp("registrar_ok.xml", "127.0.189.1", registrarLog);
  imstest::ChildProcess child(imstest::bin_path("imsctl"),
                              {"-e", "init; wait 5 10; wait 9 20; reject; wait 9 20; ignore; sleep 1000"});
  std::string seen;
  ASSERT_TRUE(child.wait_for_output("wait 5 EVT_UI_IMS_REGISTER_SUCCESS seen", 20000, &seen)) << seen;
  // One caller after the other, each from an address of its own; each hears 180, then 486.
  const char* callers[] = {"127.0.189.3", "127.0.189.4"};
  for (const char* address : callers) {
    SCOPED_TRACE(address);
    const std::string callerLog = imstest::test_root() + "/caller_" + address + ".log";
    imstest::ChildProcess caller("/usr/bin/sipp",
                                 {"-sf", std::string(E2E_DIR) + "/caller_turned_down.xml", "-i", address, "-p",
                                  "5060", "-m", "1", "-nostdin", "-trace_msg", "-message_file", callerLog,
                                  "127.0.189.2:5060"});
    EXPECT_EQ(caller.wait(20000), 0) << read_file(callerLog);
    EXPECT_EQ(imstest::count_distinct(read_file(callerLog), "SIP/2.0 486"), 1) << read_file(callerLog);
  }
  EXPECT_EQ(child.wait(20000), 0) << child.read_available();
  seen += child.read_available();
  auto at = [&](const std::string& line) { return seen.find(line); };
  ASSERT_NE(at("[ui] call QelIms_RejectVoipCall() = 1"), std::string::npos) << seen;
  ASSERT_NE(at("[ui] call QelIms_IgnoreVoipCall() = 1"), std::string::npos) << seen;
  EXPECT_EQ(count_of(seen, "event 9 EVT_UI_IMS_INCOMING_CALL \"2002\""), 2) << seen;
  EXPECT_LT(at("event 9 "), at("QelIms_RejectVoipCall"));
  EXPECT_LT(at("QelIms_RejectVoipCall"), at("QelIms_IgnoreVoipCall"));
  // A call turned down is over for the dialer: no other event follows it.
  EXPECT_EQ(seen.find("event 18 "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("event 17 "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("event 22 "), std::string::npos) << seen;
  EXPECT_EQ(registrar->wait(10000), 0);
}

// Threads and descriptors of a running process.
struct Counts {
  int threads = -1;
  int descriptors = -1;
};
Counts counts_of(int pid) {
  return {imstest::count_dir_entries(("/proc/" + std::to_string(pid) + "/task").c_str()),
          imstest::count_dir_entries(("/proc/" + std::to_string(pid) + "/fd").c_str())};
}

// Runs imsctl with `commands`, which call "first" and later "last" each followed by a pause,
// and expects the same threads and descriptors at both pauses. Returns the whole output.
std::string run_with_steady_counts(const std::string& commands) {
  imstest::ChildProcess child(imstest::bin_path("imsctl"), {"-e", commands});
  std::string seen;
  Counts at[2];
  const char* marks[2] = {"QelIms_StartVoipCall(\"first\")", "QelIms_StartVoipCall(\"last\")"};
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(child.wait_for_output(marks[i], 60000, &seen)) << seen;
    usleep(200 * 1000);  // counted inside the call's 1.5 s pause, once what the call began has settled
    at[i] = counts_of(child.pid());
  }
  EXPECT_EQ(child.wait(20000), 0) << child.read_available();
  EXPECT_GT(at[0].threads, 0);
  EXPECT_EQ(at[1].threads, at[0].threads) << "threads left running";
  EXPECT_EQ(at[1].descriptors, at[0].descriptors) << "descriptors left open";
  return child.read_available();
}

TEST(ImsctlSipp, TwentyCyclesLeaveNoThreadOrDescriptor) {
  ASSERT_TRUE(set_own_address("127.0.194.2"));
  import_account(account("127.0.194.1"));
  const std::string log = imstest::test_root() + "/cycles_messages.log";
  auto registrar = sipp("registrar_ok.xml", "127.0.194.1", log, 20);
  std::string commands;
  for (int cycle = 1; cycle <= 20; cycle++) {
    commands += "init; wait 5 10; deinit; wait 3 5; ";
    if (cycle == 1) commands += "call first; sleep 1500; ";
    if (cycle == 20) commands += "call last; sleep 1500; ";
  }
  commands += "quit";
  const std::string seen = run_with_steady_counts(commands);
  EXPECT_EQ(count_of(seen, "event 5 EVT_UI_IMS_REGISTER_SUCCESS"), 20) << seen;
  EXPECT_EQ(count_of(seen, "event 3 EVT_UI_IMS_DEINIT_SUCCESS"), 20) << seen;
  // After the end a call is reported failed, and nothing goes out.
  EXPECT_EQ(count_of(seen, "event 17 EVT_UI_IMS_CALL_FAILED"), 2) << seen;
  EXPECT_EQ(registrar->wait(10000), 0);
  EXPECT_EQ(read_file(log).find("INVITE"), std::string::npos);
}

TEST(ImsctlSipp, TwoStartsOnATakenPortFailEachTimeAndLeaveNothing) {
  ASSERT_TRUE(set_own_address("127.0.195.2"));
  import_account(account("127.0.195.1"));
  imstest::PortHolder taken("127.0.195.2", 5060, false);
  ASSERT_TRUE(taken.ok());
  const std::string seen =
      run_with_steady_counts("init; wait 2 10; call first; sleep 1500; init; wait 2 10; call last; sleep 1500; quit");
  EXPECT_EQ(count_of(seen, "event 2 EVT_UI_IMS_INIT_FAILURE"), 2) << seen;
  EXPECT_EQ(count_of(seen, "call QelIms_login"), 0) << seen;
}

// The seconds imsctl printed before the first line holding `needle` (-1 when none).
double seconds_of(const std::string& output, const std::string& needle) {
  const size_t at = output.find(needle);
  if (at == std::string::npos) return -1;
  const size_t start = output.rfind('\n', at);
  return std::atof(output.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// A second imsctl on a device whose stack runs hears at once that its start failed, and the
// first one runs on untouched and ends cleanly.
TEST(ImsctlSipp, ASecondImsctlOnTheDeviceGetsInitFailureAtOnce) {
  ASSERT_TRUE(set_own_address("127.0.185.2"));
  import_account(account("127.0.185.1"));
  imstest::ChildProcess first(imstest::bin_path("imsctl"), {"--no-login", "-e", "init; wait 1 10; sleep 6000; quit"});
  std::string firstSeen;
  ASSERT_TRUE(first.wait_for_output("event 1 EVT_UI_IMS_INIT_SUCCESS", 10000, &firstSeen)) << firstSeen;
  imstest::ChildProcess second(imstest::bin_path("imsctl"), {"--no-login", "-e", "init; wait 2 5; quit"});
  EXPECT_EQ(second.wait(15000), 0) << second.read_available();
  const std::string seen = second.read_available();
  const double init = seconds_of(seen, "call QelIms_Init()"), failure = seconds_of(seen, "event 2 EVT_UI_IMS_INIT_FAILURE");
  ASSERT_GE(failure, 0) << seen;
  EXPECT_LE(failure - init, 1.0) << seen;
  EXPECT_EQ(first.wait(20000), 0) << first.read_available();
  firstSeen += first.read_available();
  EXPECT_EQ(count_of(firstSeen, "EVT_UI_IMS_INIT_FAILURE"), 0) << firstSeen;
  EXPECT_EQ(count_of(firstSeen, "event 3 EVT_UI_IMS_DEINIT_SUCCESS"), 1) << firstSeen;
}

// A stack killed with -9 holds the device no longer, even while its process is still a zombie
// that nobody reaped: the next imsctl starts at once, and the old one's socket is cleared.
TEST(ImsctlSipp, AStartRightAfterKillNineInitialises) {
  ASSERT_TRUE(set_own_address("127.0.186.2"));
  import_account(account("127.0.186.1"));
  imstest::ChildProcess first(imstest::bin_path("imsctl"), {"--no-login", "-e", "init; wait 1 10; sleep 60000; quit"});
  std::string firstSeen;
  ASSERT_TRUE(first.wait_for_output("event 1 EVT_UI_IMS_INIT_SUCCESS", 10000, &firstSeen)) << firstSeen;
  const std::string oldSocket = cehost::device_dir("run") + "/wnd-" + std::to_string(first.pid()) + ".sock";
  ASSERT_TRUE(std::filesystem::exists(oldSocket));
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  // Waited for without reaping: the killed imsctl stays a zombie while the second one starts.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first.pid()), &info, WEXITED | WNOWAIT), 0);
  imstest::ChildProcess second(imstest::bin_path("imsctl"), {"--no-login", "-e", "init; wait 1 10; quit"});
  EXPECT_EQ(second.wait(20000), 0) << second.read_available();
  const std::string seen = second.read_available();
  EXPECT_EQ(count_of(seen, "event 1 EVT_UI_IMS_INIT_SUCCESS"), 1) << seen;
  EXPECT_EQ(count_of(seen, "EVT_UI_IMS_INIT_FAILURE"), 0) << seen;
  EXPECT_FALSE(std::filesystem::exists(oldSocket));
}

}  // namespace
