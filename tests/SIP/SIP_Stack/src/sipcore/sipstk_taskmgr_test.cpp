// The task manager on real sockets: start results, refused starts and stops, a reader blocked
// on the message box at the stop, and many start/stop cycles while a peer sends requests.
#include "sipstk_taskmgr.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "device_helpers.h"
#include "sipstk_queue.h"
#include "test_support.h"
#include "trace_reader.h"
#include "winsock_helpers.h"
#include "proc_counts.h"
#include "thread_marks.h"

namespace {

constexpr char kOwnAddress[] = "127.0.15.2";

SipStackConfig config_for(const char* address, uint32_t port) {
  SipStackConfig config{};
  static char uri[] = "sip:127.0.15.1;lr", empty[] = "", domain[] = "ims.example";
  QEL_SipStack_FillConfig(&config, uri, "127.0.15.1", empty, empty, domain, port, address, 0, 0,
                          port, address, 0, 1);
  return config;
}

// Waits for the start result (message 104) and returns its payload.
int32_t start_result() {
  SipMmMsg msg{};
  for (int i = 0; i < 100; i++) {
    if (SIPStack_MM_PopEvt(&msg, nullptr) == 0 && msg.type == SIP_MM_START_RESULT) {
      EXPECT_EQ(msg.code, SIP_MM_CODE_EVENT);
      int32_t result;
      memcpy(&result, msg.payload, sizeof result);
      return result;
    }
  }
  ADD_FAILURE() << "no start result";
  return -1;
}

void stop_and_join() {
  EXPECT_EQ(SIPStack_MM_Stop(SIP_MM_STARTED), 0);
  EXPECT_EQ(SIPStack_MM_Stop(SIP_MM_STARTED), 1);
  EXPECT_EQ(SIPStack_MM_Join(), 0);
}

TEST(TaskManager, StartAndSecondStart) {
  SIPStack_MM_Init();
  SipStackConfig config = config_for(kOwnAddress, 15160);
  EXPECT_EQ(SIPStack_MM_Start(2, &config), 0);  // not the stack: nothing happens
  EXPECT_EQ(SIPStack_MM_Start(SIP_MM_STARTED, &config), 0);
  EXPECT_EQ(SIPStack_MM_Start(SIP_MM_STARTED, &config), 1);
  EXPECT_EQ(start_result(), 0);
  SipStackContext* stack = SIPStack_MM_GetStack();
  EXPECT_EQ(stack->flags & SIP_STACK_STARTED, SIP_STACK_STARTED);
  EXPECT_STREQ(stack->proxy_host, "127.0.15.1");
  EXPECT_NE(stack->dictionary, nullptr);
  // Only one start entry was queued: the ring is empty again.
  EXPECT_EQ(g_sipQueue.read, g_sipQueue.write);
  stop_and_join();
  EXPECT_EQ(stack->flags, 0);
  std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("RVB_MM_Init_SIPStack success"), std::string::npos);
  EXPECT_NE(trace.find("Shutting down the SIP Stack"), std::string::npos);
}

TEST(TaskManager, TakenPortPostsTheNetworkCodeAndRunsNoLaterStep) {
  imstest::clear_trace();  // what a start of an earlier test traced is not this one's
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET taken = imstest::bound_udp("127.0.15.3", 15161);
  SIPStack_MM_Init();
  SipStackConfig config = config_for("127.0.15.3", 15161);
  ASSERT_EQ(SIPStack_MM_Start(SIP_MM_STARTED, &config), 0);
  int32_t result = start_result();
  EXPECT_NE(result, 0);
  EXPECT_EQ(SIPStack_MM_GetStack()->dictionary, nullptr);
  EXPECT_EQ(SIPStack_MM_Start(SIP_MM_STARTED, &config), 1);  // stays started until stopped
  stop_and_join();
  std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("SIPStack_Init:SIPStack_Nwk_NewServer call  failed "), std::string::npos);
  EXPECT_NE(trace.find("RVB_MM_Init_SIPStack failed"), std::string::npos);
  EXPECT_EQ(trace.find("Successfully initialized"), std::string::npos);
  closesocket(taken);
  WSACleanup();
}

TEST(TaskManager, BlockedReaderReturnsAtTheStop) {
  SIPStack_MM_Init();
  SipStackConfig config = config_for(kOwnAddress, 15162);
  ASSERT_EQ(SIPStack_MM_Start(SIP_MM_STARTED, &config), 0);
  ASSERT_EQ(start_result(), 0);
  std::atomic<int> popped{-1};
  std::atomic<long> readerId{0};
  std::thread reader([&] {
    readerId = static_cast<long>(gettid());
    SipMmMsg msg{};
    popped = SIPStack_MM_PopEvt(&msg, nullptr);
  });
  EXPECT_TRUE(imstest::returned_or_waits(readerId, [&] { return popped.load() != -1; }));
  EXPECT_EQ(popped.load(), -1);  // still waiting
  stop_and_join();
  reader.join();
  EXPECT_EQ(popped.load(), 1);
  SipMmMsg msg{};
  EXPECT_EQ(SIPStack_MM_PopEvt(&msg, nullptr), 1);  // the box is gone
}

TEST(TaskManager, StopAndStartRefusedWithoutAScheduler) {
  EXPECT_EQ(SIPStack_MM_Stop(SIP_MM_STARTED), 1);
  // No scheduler runs and its events are closed: the start cannot be queued.
  SipStackConfig config = config_for(kOwnAddress, 15163);
  EXPECT_EQ(SIPStack_MM_Start(SIP_MM_STARTED, &config), 1);
  EXPECT_EQ(SIPStack_MM_Stop(SIP_MM_STARTED), 1);  // the started bit was restored to clear
  RVB_FlushQueue(&g_sipQueue);
}

TEST(TaskManagerLifecycle, HundredCyclesWhileAPeerSendsOptions) {
  // The peer sends to the stack directly, not from its proxy address: direct peers are let in
  // so that its requests reach sessions while the stack stops and starts.
  ASSERT_TRUE(imstest::accept_direct_peers());
  imstest::ChildProcess sipp("/usr/bin/sipp",
                             {"-sf", SCENARIO_DIR "/options_flood.xml", "-i", "127.0.15.5", "-p", "15171",
                              "-m", "1000000", "-r", "200", "-nostdin", "127.0.15.4:15170"});
  int threads = 0, fds = 0;
  for (int cycle = 0; cycle <= 100; cycle++) {
    if (cycle == 1) {
      threads = imstest::settled_thread_count();
      fds = imstest::open_descriptors();
    }
    SIPStack_MM_Init();
    SipStackConfig config = config_for("127.0.15.4", 15170);
    ASSERT_EQ(SIPStack_MM_Start(SIP_MM_STARTED, &config), 0);
    ASSERT_EQ(start_result(), 0);
    SipStackContext* stack = SIPStack_MM_GetStack();
    int16_t ua = -1;
    QEL_SipStack_AddUa(stack, &ua, "1001", "sip:1001@ims.example", "", "1001@ims.example",
                       "sip:1001@ims.example", "3GPP-GERAN", "handset", "", "pw", "", "", 0, 1, 1);
    ASSERT_EQ(ua, 0);
    ASSERT_EQ(SIPStack_UA_SetAllowList(stack, ua, "UPDATE,BYE,CANCEL,ACK"), 0);
    if (cycle == 50) {
      // Lets requests in: waits until one reached the stack (sipp may start late on a busy
      // machine), up to 10 s.
      for (int waited = 0; waited < 10000 && imstest::read_trace().find("SIP_NETWORK_EVENT") == std::string::npos;
           waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_and_join();
  }
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), fds);
  EXPECT_NE(imstest::read_trace().find("SIP_NETWORK_EVENT"), std::string::npos);
}

}  // namespace
