// The dialer interface: the converter's table of states and events, the caller's user part,
// the dialled target and its escaping, the start's refusals with their events, the bounds of
// the calls, and an end from inside the callback with the stack started for real.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_mngr.h"
#include "device_helpers.h"
#include "media_port.h"
#include "proc_counts.h"
#include "profile_helpers.h"
#include "qel_ims_call.h"
#include "qel_ims_state.h"
#include "sipstk_stack.h"
#include "sipstk_taskmgr.h"
#include "qelims_api.h"
#include "test_support.h"
#include "trace_reader.h"
#include "winsock2.h"

namespace {

struct Heard {
  unsigned int event;
  bool hasData;
  std::string data;
};
std::vector<Heard> g_heard;

int record(unsigned int event, const char* data) {
  g_heard.push_back({event, data != nullptr, data ? data : ""});
  return 1;
}

void set_state(QelImsLoginState state) {
  std::lock_guard<std::recursive_mutex> guard(qelims::lock());
  qelims::login_state() = state;
}

class QelImsInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    g_heard.clear();
    set_state(QEL_IMS_STATE_IDLE);
    ASSERT_EQ(QelIms_RegisterCallback(record), 1);
  }
  void TearDown() override {
    set_state(QEL_IMS_STATE_IDLE);
    std::lock_guard<std::recursive_mutex> guard(qelims::lock());
    QelIms_ClearProxyList(&qelims::proxy_list());
  }
};

struct ConvertCase {
  unsigned int code;
  QelImsLoginState before;
  QelImsLoginState after;
  int event;  // -1: none
};

TEST_F(QelImsInterface, ConverterSetsTheStateAndReportsTheDialerEvent) {
  const ConvertCase cases[] = {
      {EVT_IMS_APP_INIT_SUCCESS, QEL_IMS_STATE_INITIALISING, QEL_IMS_STATE_INITIALISED, 1},
      {EVT_IMS_APP_INIT_FAILURE, QEL_IMS_STATE_INITIALISING, QEL_IMS_STATE_IDLE, 2},
      {EVT_IMS_APP_DEINIT_SUCCESS, QEL_IMS_STATE_DEINITIALISING, QEL_IMS_STATE_IDLE, 3},
      {EVT_IMS_APP_REGISTER_SUCCESS, QEL_IMS_STATE_LOGGING_IN, QEL_IMS_STATE_REGISTERED, 5},
      {EVT_IMS_APP_REGISTER_FAILURE, QEL_IMS_STATE_LOGGING_IN, QEL_IMS_STATE_LOGGING_IN, 6},
      // A failed refresh: the account is no longer registered.
      {EVT_IMS_APP_REGISTER_FAILURE, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_LOGGING_IN, 6},
      {EVT_IMS_APP_DEREGISTER_SUCCESS, QEL_IMS_STATE_LOGGING_OUT, QEL_IMS_STATE_DEREGISTERED, 7},
      {EVT_IMS_APP_DEREGISTER_FAILURE, QEL_IMS_STATE_LOGGING_OUT, QEL_IMS_STATE_DEREGISTERED, 7},
      {EVT_IMS_APP_DEREGISTER_SUCCESS, QEL_IMS_STATE_IDLE, QEL_IMS_STATE_IDLE, 7},
      {EVT_IMS_APP_180_RINGING, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 24},
      {EVT_IMS_APP_CALL_CONNECTED, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 14},
      {EVT_IMS_APP_CALL_REJECTED, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 15},
      {EVT_IMS_APP_ALREADY_IN_CALL, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 16},
      {EVT_IMS_APP_CALL_FAILED, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 17},
      {EVT_IMS_APP_CALL_END, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 18},
      {EVT_IMS_APP_CANCEL_200OK, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 20},
      {EVT_IMS_APP_ACK_RECEIVED, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 22},
      {EVT_IMS_APP_NO_IP_ADDRESS, QEL_IMS_STATE_INITIALISING, QEL_IMS_STATE_IDLE, 25},
      {EVT_IMS_APP_SERVER_UNRESOLVED, QEL_IMS_STATE_INITIALISING, QEL_IMS_STATE_IDLE, 26},
      {EVT_IMS_APP_REGISTER_NOT_FOUND, QEL_IMS_STATE_LOGGING_IN, QEL_IMS_STATE_LOGGING_IN, 27},
      {EVT_IMS_APP_REGISTER_UNAUTHORIZED, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_LOGGING_IN, 28},
      {EVT_IMS_APP_183_PROGRESS, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, 29},
      // A time-out is never reported; with no server left the fail-over sends nothing.
      {EVT_IMS_APP_REGISTER_TIMEOUT, QEL_IMS_STATE_LOGGING_IN, QEL_IMS_STATE_LOGGING_IN, -1},
      // Codes outside the table are dropped.
      {4, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, -1},
      {9, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, -1},
      {189, QEL_IMS_STATE_REGISTERED, QEL_IMS_STATE_REGISTERED, -1},
      // While de-initialising, only its own end moves the state.
      {EVT_IMS_APP_REGISTER_SUCCESS, QEL_IMS_STATE_DEINITIALISING, QEL_IMS_STATE_DEINITIALISING, 5},
      {EVT_IMS_APP_INIT_FAILURE, QEL_IMS_STATE_DEINITIALISING, QEL_IMS_STATE_DEINITIALISING, 2},
  };
  imstest::set_profile({});
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " in state " + std::to_string(c.before));
    g_heard.clear();
    set_state(c.before);
    QelImsAppCallBack(c.code, nullptr);
    EXPECT_EQ(QelIms_GetLoginState(), c.after);
    if (c.event < 0) {
      EXPECT_TRUE(g_heard.empty());
    } else {
      ASSERT_EQ(g_heard.size(), 1u);
      EXPECT_EQ(g_heard[0].event, static_cast<unsigned int>(c.event));
      EXPECT_FALSE(g_heard[0].hasData);
    }
  }
}

TEST_F(QelImsInterface, RegistrationSuccessEmptiesTheProxyList) {
  {
    std::lock_guard<std::recursive_mutex> guard(qelims::lock());
    ASSERT_EQ(QelIms_ResolveProxyHostName("127.0.196.1", &qelims::proxy_list()), 1);
  }
  QelImsAppCallBack(EVT_IMS_APP_REGISTER_SUCCESS, nullptr);
  std::lock_guard<std::recursive_mutex> guard(qelims::lock());
  EXPECT_EQ(qelims::proxy_list(), nullptr);
}

TEST_F(QelImsInterface, AFailOverWithNothingLeftOwesTheReRegistrationAfter403ItsOneReport) {
  imstest::set_profile({{"Number", "1001"}, {"Password", "pw"}, {"Address", "nowhere.invalid"}, {"Port", "5060"}});
  set_state(QEL_IMS_STATE_REGISTERED);
  AppMngr_Set403Flag(1);
  QelImsAppCallBack(EVT_IMS_APP_REGISTER_TIMEOUT, nullptr);
  QelImsAppCallBack(EVT_IMS_APP_REGISTER_TIMEOUT, nullptr);
  ASSERT_EQ(g_heard.size(), 1u);
  EXPECT_EQ(g_heard[0].event, 17u);
  EXPECT_EQ(QelIms_GetLoginState(), QEL_IMS_STATE_REGISTERED);
}

// Takes the interface's lock on another thread and waits for it: this hangs if the lock is
// held while the callback runs.
int lock_from_another_thread(unsigned int event, const char* data) {
  std::thread other([] { QelIms_GetLoginState(); });
  other.join();
  return record(event, data);
}

TEST_F(QelImsInterface, TheCallbackRunsWithTheInterfacesLockFree) {
  ASSERT_EQ(QelIms_RegisterCallback(lock_from_another_thread), 1);
  set_state(QEL_IMS_STATE_LOGGING_IN);
  QelImsAppCallBack(EVT_IMS_APP_REGISTER_SUCCESS, nullptr);
  QelImsAppCallBack(EVT_IMS_APP_INCOMING_CALL, strdup("sip:2002@x"));
  set_state(QEL_IMS_STATE_IDLE);
  ASSERT_TRUE(cehost::set_own_address(""));
  EXPECT_EQ(QelIms_Init(), 0);  // its failure is reported on this thread
  imstest::set_profile({});
  ASSERT_TRUE(cehost::set_own_address("127.0.196.2"));
  EXPECT_EQ(QelIms_Init(), 0);
  EXPECT_EQ(QelIms_StartVoipCall("2002"), 1);
  ASSERT_EQ(g_heard.size(), 5u);
  EXPECT_EQ(g_heard[2].event, 25u);
  EXPECT_EQ(g_heard[3].event, 27u);
  EXPECT_EQ(g_heard[4].event, 17u);
}

struct CallerCase {
  const char* uri;
  bool found;
  const char* user;
};

TEST_F(QelImsInterface, IncomingCallGivesTheCallersUserPartAndFreesTheUri) {
  const CallerCase cases[] = {
      {"\"Bob\" <sip:1234@ims.example>", true, "1234"},
      {"sip:Anonymous@anonymous.invalid", true, "Anonymous"},
      {"<sip:2002@127.0.196.1:5060>;tag=x", true, "2002"},
      {"sip:ims.example", true, "ims.example"},
      {"tel:+821012345678", false, ""},
      {"", false, ""},
  };
  for (const CallerCase& c : cases) {
    SCOPED_TRACE(c.uri);
    g_heard.clear();
    // The converter takes the text over and frees it (the sanitizer would see a leak).
    QelImsAppCallBack(EVT_IMS_APP_INCOMING_CALL, strdup(c.uri));
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].event, 9u);
    EXPECT_EQ(g_heard[0].hasData, c.found);
    EXPECT_EQ(g_heard[0].data, c.user);
  }
  // A caller text longer than the dialer takes is not cut: no user part.
  g_heard.clear();
  QelImsAppCallBack(EVT_IMS_APP_INCOMING_CALL, strdup(("sip:" + std::string(300, '7') + "@x").c_str()));
  ASSERT_EQ(g_heard.size(), 1u);
  EXPECT_FALSE(g_heard[0].hasData);
  // No callback registered yet is not a reason to keep the text.
  QelImsAppCallBack(EVT_IMS_APP_CALL_END, strdup("sip:1@x"));
}

TEST_F(QelImsInterface, CallsOutsideTheirBoundsAreRefused) {
  EXPECT_EQ(QelIms_SendDTMF(16, 257), 0);
  EXPECT_EQ(QelIms_SendDTMF(-1, 257), 0);
  EXPECT_EQ(QelIms_SendDTMF(5, 255), 0);
  EXPECT_EQ(QelIms_SendDTMF(5, 259), 0);
  EXPECT_EQ(QelIms_SendDTMF(15, 256), 1);
  EXPECT_EQ(QelIms_SendDTMF(0, 258), 1);
  // A null callback keeps the one registered.
  EXPECT_EQ(QelIms_RegisterCallback(nullptr), 0);
  QelImsAppCallBack(EVT_IMS_APP_CALL_END, nullptr);
  ASSERT_EQ(g_heard.size(), 1u);
  EXPECT_EQ(get_init_ind(), 0);
  EXPECT_EQ(QelIms_PlayPcm(nullptr), 0);
}

TEST_F(QelImsInterface, WrongStatesAreRefusedWithoutAReport) {
  for (QelImsLoginState state : {QEL_IMS_STATE_IDLE, QEL_IMS_STATE_INITIALISING, QEL_IMS_STATE_DEINITIALISING}) {
    set_state(state);
    EXPECT_EQ(QelIms_DeInit(), 0) << state;
    EXPECT_EQ(QelIms_login("1001", "pw"), 0) << state;
    EXPECT_EQ(QelIms_GetLoginState(), state);
  }
  for (QelImsLoginState state : {QEL_IMS_STATE_INITIALISING, QEL_IMS_STATE_INITIALISED, QEL_IMS_STATE_REGISTERED}) {
    set_state(state);
    EXPECT_EQ(QelIms_Init(), 0) << state;
    EXPECT_EQ(QelIms_GetLoginState(), state);
  }
  set_state(QEL_IMS_STATE_INITIALISED);
  EXPECT_EQ(QelIms_logout(), 1);
  EXPECT_EQ(QelIms_GetLoginState(), QEL_IMS_STATE_INITIALISED);
  // Texts the profile would refuse are refused at log-in too, before the state is looked at.
  for (auto [number, password] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "pw"}, {"1001", nullptr}, {"", "pw"}, {"1001", ""}, {"10 01", "pw"},
           {"1001\r\nVia: x", "pw"}, {"123456789012345678901234567890", "pw"},
           {"1001", "123456789012345678901234567890"}}) {
    EXPECT_EQ(QelIms_login(number, password), 0);
    EXPECT_EQ(QelIms_GetLoginState(), QEL_IMS_STATE_INITIALISED);
  }
  EXPECT_TRUE(g_heard.empty());
}

TEST_F(QelImsInterface, ACallWithNoStackIsReportedFailedAndNothingIsSent) {
  EXPECT_EQ(QelIms_StartVoipCall(nullptr), 0);
  EXPECT_EQ(QelIms_StartVoipCall(""), 0);
  EXPECT_TRUE(g_heard.empty());
  EXPECT_EQ(QelIms_StartVoipCall("2002"), 1);
  ASSERT_EQ(g_heard.size(), 1u);
  EXPECT_EQ(g_heard[0].event, 17u);
  // With no application running, a hang-up is not handed over.
  EXPECT_EQ(IMSVoIPDisconnect(), 0);
  EXPECT_EQ(QelIms_StopVoipCall(), 1);
}

struct StartCase {
  const char* name;
  const char* ownAddress;  // null: none
  std::map<std::string, std::string> profile;
  unsigned int event;
};

TEST_F(QelImsInterface, StartRefusalsReportTheirEventAndLeaveTheStateIdle) {
  std::ofstream(imstest::test_root() + "/hosts") << "127.0.196.1 ims-server\n";
  const std::map<std::string, std::string> good = {{"Number", "1001"},    {"Password", "pw"},
                                                   {"Address", "ims-server"}, {"DomainName", "ims.example"},
                                                   {"Port", "5060"}};
  auto with = [&](const std::string& name, const std::string& value) {
    auto profile = good;
    profile[name] = value;
    return profile;
  };
  const StartCase cases[] = {
      {"no own address", nullptr, good, 25},
      {"own address 127.0.0.1", "127.0.0.1", good, 25},
      {"empty number", "127.0.196.2", with("Number", ""), 27},
      {"number of 30", "127.0.196.2", with("Number", std::string(30, '1')), 27},
      {"number with CR LF", "127.0.196.2", with("Number", "1001\r\nVia: x"), 27},
      {"empty password", "127.0.196.2", with("Password", ""), 28},
      {"password of 30", "127.0.196.2", with("Password", std::string(30, 'p')), 28},
      {"invalid dotted address", "127.0.196.2", with("Address", "127.0.196.300"), 26},
      {"address of 64", "127.0.196.2", with("Address", std::string(64, 'a')), 26},
      {"address with CR LF", "127.0.196.2", with("Address", "ims-server\r\nX: y"), 26},
      {"unresolvable", "127.0.196.2", with("Address", "nowhere.invalid"), 26},
      {"domain of 64", "127.0.196.2", with("DomainName", std::string(64, 'd')), 26},
      {"domain with a blank", "127.0.196.2", with("DomainName", "ims example"), 26},
      {"port 0", "127.0.196.2", with("Port", "0"), 26},
      {"port 65536", "127.0.196.2", with("Port", "65536"), 26},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_heard.clear();
    ASSERT_TRUE(cehost::set_own_address(c.ownAddress ? c.ownAddress : ""));
    imstest::set_profile(c.profile);
    EXPECT_EQ(QelIms_Init(), 0);
    EXPECT_EQ(QelIms_GetLoginState(), QEL_IMS_STATE_IDLE);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].event, c.event);
  }
}

TEST_F(QelImsInterface, AnInvalidDottedAddressGives26EvenWithAddressesLeftFromBefore) {
  std::ofstream(imstest::test_root() + "/hosts") << "127.0.196.1 ims-server\n";
  ASSERT_TRUE(cehost::set_own_address("127.0.196.2"));
  {
    std::lock_guard<std::recursive_mutex> guard(qelims::lock());
    ASSERT_EQ(QelIms_ResolveProxyHostName("127.0.196.1", &qelims::proxy_list()), 1);
  }
  imstest::set_profile({{"Number", "1001"}, {"Password", "pw"}, {"Address", "127.0.196.256"}, {"Port", "5060"}});
  EXPECT_EQ(QelIms_Init(), 0);
  ASSERT_EQ(g_heard.size(), 1u);
  EXPECT_EQ(g_heard[0].event, 26u);
  std::lock_guard<std::recursive_mutex> guard(qelims::lock());
  EXPECT_EQ(qelims::proxy_list(), nullptr);
}

}  // namespace

namespace {

// The stack started for real (no peer is needed: nobody logs in). The SIP port is fixed at
// 5060, so each test binds an own address of its own: ctest runs them side by side. The
// fixture's address is the first test's; every other test sets one before its start.
class QelImsStarted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test's own: a test may point the names elsewhere.
    std::ofstream(imstest::test_root() + "/hosts") << "127.0.197.1 ims-server\n";
    ASSERT_TRUE(cehost::set_own_address("127.0.197.2"));
    imstest::set_profile({{"Number", "1001"}, {"Password", "pw"}, {"Address", "ims-server"},
                          {"DomainName", "ims.example"}, {"Port", "5060"}});
    std::lock_guard<std::mutex> guard(lock_);
    heard_.clear();
  }
  void TearDown() override {
    QelIms_DeInit();
    set_state(QEL_IMS_STATE_IDLE);
  }

  static int on_event(unsigned int event, const char*) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      heard_.push_back(event);
    }
    // The dialer may end the use from inside its callback, on the manager's own thread.
    if (event == EVT_UI_IMS_INIT_SUCCESS && deinitInside_) deinitResult_ = QelIms_DeInit();
    return 1;
  }
  bool heard(unsigned int event) {
    std::lock_guard<std::mutex> guard(lock_);
    for (unsigned int e : heard_)
      if (e == event) return true;
    return false;
  }

  static std::mutex lock_;
  static std::vector<unsigned int> heard_;
  static std::atomic<bool> deinitInside_;
  static std::atomic<int> deinitResult_;
};
std::mutex QelImsStarted::lock_;
std::vector<unsigned int> QelImsStarted::heard_;
std::atomic<bool> QelImsStarted::deinitInside_{false};
std::atomic<int> QelImsStarted::deinitResult_{-1};

TEST_F(QelImsStarted, DeInitInsideTheCallbackEndsItAndTheNextStartJoinsTheThread) {
  ASSERT_EQ(QelIms_RegisterCallback(on_event), 1);
  // A first start and end set the baseline of threads.
  ASSERT_EQ(QelIms_Init(), 1);
  ASSERT_TRUE(imstest::eventually([&] { return heard(EVT_UI_IMS_INIT_SUCCESS); }, 10000));
  EXPECT_EQ(QelIms_GetLoginState(), QEL_IMS_STATE_INITIALISED);
  EXPECT_EQ(QelIms_DeInit(), 1);
  EXPECT_EQ(QelIms_GetLoginState(), QEL_IMS_STATE_IDLE);
  EXPECT_TRUE(heard(EVT_UI_IMS_DEINIT_SUCCESS));
  const int threads = imstest::settled_thread_count();
  const int descriptors = imstest::open_descriptors();

  deinitInside_ = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    heard_.clear();
  }
  ASSERT_EQ(QelIms_Init(), 1);
  // The end is reported inside the callback's QelIms_DeInit, before it returns its result.
  ASSERT_TRUE(imstest::eventually([&] { return heard(EVT_UI_IMS_DEINIT_SUCCESS) && deinitResult_ != -1; }, 10000));
  EXPECT_EQ(deinitResult_.load(), 1);
  EXPECT_EQ(QelIms_GetLoginState(), QEL_IMS_STATE_IDLE);
  deinitInside_ = false;
  // Afterwards nothing is sent: a hang-up is not handed over and a call is reported failed.
  EXPECT_EQ(IMSVoIPDisconnect(), 0);
  {
    std::lock_guard<std::mutex> guard(lock_);
    heard_.clear();
  }
  EXPECT_EQ(QelIms_StartVoipCall("2002"), 1);
  EXPECT_TRUE(heard(EVT_UI_IMS_CALL_FAILED));

  // The next start joins the thread that ended on its own.
  ASSERT_EQ(QelIms_Init(), 1);
  ASSERT_TRUE(imstest::eventually([&] { return heard(EVT_UI_IMS_INIT_SUCCESS); }, 10000));
  EXPECT_EQ(QelIms_DeInit(), 1);
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
}

// The start hands the core the media engine, and the engine's packet time-out of a call to
// the hang-up.
TEST_F(QelImsStarted, TheStartInstallsTheMediaEngineAndThePacketTimeOutHangsUp) {
  ASSERT_TRUE(cehost::set_own_address("127.0.197.6"));
  ASSERT_EQ(SIPStack_SetMediaPort(nullptr), 0);
  Media_SetPacketTimeoutHandler(nullptr);
  ASSERT_EQ(QelIms_RegisterCallback(on_event), 1);
  ASSERT_EQ(QelIms_Init(), 1);
  EXPECT_EQ(SIPStack_GetMediaPort(), Media_GetPort());
  const uint32_t before = IMSVoIPDisconnect_Count();
  Media_PacketTimeout();
  EXPECT_EQ(IMSVoIPDisconnect_Count(), before + 1);
  EXPECT_TRUE(imstest::eventually([&] { return heard(EVT_UI_IMS_INIT_SUCCESS); }, 10000));
}

TEST_F(QelImsStarted, ATimeOutMovesToTheNextAddressAndAfterTheLastResolvesAgain) {
  ASSERT_TRUE(cehost::set_own_address("127.0.197.4"));
  std::ofstream(imstest::test_root() + "/hosts") << "127.0.197.1 two.example\n127.0.197.3 two.example\n";
  imstest::set_profile({{"Number", "1001"}, {"Password", "pw"}, {"Address", "two.example"},
                        {"DomainName", "ims.example"}, {"Port", "5062"}});
  ASSERT_EQ(QelIms_RegisterCallback(on_event), 1);
  ASSERT_EQ(QelIms_Init(), 1);
  ASSERT_TRUE(imstest::eventually([&] { return heard(EVT_UI_IMS_INIT_SUCCESS); }, 10000));
  auto list = [] {
    std::vector<std::string> out;
    std::lock_guard<std::recursive_mutex> guard(qelims::lock());
    for (QelImsProxyAddr* p = qelims::proxy_list(); p; p = p->next) out.push_back(p->addr);
    return out;
  };
  SipStackContext* stack = SIPStack_MM_GetStack();
  EXPECT_EQ(list(), (std::vector<std::string>{"127.0.197.1", "127.0.197.3"}));
  EXPECT_STREQ(stack->proxy_uri, "sip:127.0.197.1:5062;lr");
  {
    std::lock_guard<std::mutex> guard(lock_);
    heard_.clear();
  }
  QelImsAppCallBack(EVT_IMS_APP_REGISTER_TIMEOUT, nullptr);
  EXPECT_EQ(list(), (std::vector<std::string>{"127.0.197.3"}));
  EXPECT_STREQ(stack->proxy_uri, "sip:127.0.197.3:5062;lr");
  // The digest user name used when AuthenticationId is empty becomes the bare number.
  EXPECT_STREQ(stack->proxy_user, "1001");
  QelImsAppCallBack(EVT_IMS_APP_REGISTER_TIMEOUT, nullptr);
  EXPECT_EQ(list(), (std::vector<std::string>{"127.0.197.1", "127.0.197.3"}));
  EXPECT_STREQ(stack->proxy_uri, "sip:127.0.197.1:5062;lr");
  // Time-outs are never reported.
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_TRUE(heard_.empty());
}

}  // namespace
