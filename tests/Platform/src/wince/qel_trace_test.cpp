#include "qel_trace.h"
#include "qel_trace_test_support.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "test_support.h"
#include "trace_reader.h"

using imstest::clear_trace;
using imstest::read_trace;

// Each test starts from the trace log a new process finds: no file kept open, the level not
// read yet, dumpable as a process that has registered no secret.
class QelTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_trace_reset_for_tests();
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  }
};

TEST_F(QelTrace, EveryLevelWritesItsLineInTheFixedLayout) {
  clear_trace();
  qel_trace(12, "..\\..\\SIP\\SIP_Stack\\src\\timer\\sipstk_timer", 77, "level twelve %d\n", 12);
  qel_trace(0, "src/x", 5, "level zero");
  std::string log = read_trace();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\[-?\d+\]:\[\.\.\\\.\.\\SIP\\SIP_Stack\\src\\timer\\sipstk_timer:77\] -> level twelve 12\n)")))
      << log;
  // Nothing is added after a message: the next line follows directly.
  EXPECT_NE(log.find("] -> level zero"), std::string::npos);
  EXPECT_EQ(log.back(), 'o');
}

TEST_F(QelTrace, MessageLengthLimit) {
  clear_trace();
  std::string fits(4799, 'a');
  std::string tooLong(4800, 'b');
  qel_trace(1, "f", 1, "%s", fits.c_str());
  qel_trace(1, "f", 2, "%s", tooLong.c_str());
  std::string log = read_trace();
  EXPECT_NE(log.find(fits), std::string::npos);
  EXPECT_EQ(log.find("bbbb"), std::string::npos);
  // A long source path does not spoil the message.
  for (size_t length : {400, 2000}) {
    std::string longPath(length, 'p');
    qel_trace(1, longPath.c_str(), 3, "%s", fits.c_str());
    EXPECT_NE(read_trace().find(longPath + ":3] -> " + fits), std::string::npos) << length;
  }
}

TEST_F(QelTrace, PrintfEntryWritesPercentSignsAsFormatted) {
  clear_trace();
  qel_trace_file = "sipstk_core";
  qel_trace_line = 321;
  qel_trace_printf(2, "rate %d%% %s", 50, "%s%n");
  EXPECT_NE(read_trace().find("[sipstk_core:321] -> rate 50% %s%n"), std::string::npos);
}

TEST_F(QelTrace, RegisteredSecretIsNeverWritten) {
  clear_trace();
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  qel_trace_set_secret("hunter2secret");
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "a process that holds a password makes no core file";
  qel_trace(4, "f", 1, "password=%s;user=%s\n", "hunter2secret", "alice");
  qel_trace_set_secret(nullptr);
  std::string log = read_trace();
  EXPECT_EQ(log.find("hunter2secret"), std::string::npos);
  EXPECT_NE(log.find("password=****;user=alice"), std::string::npos);
}

TEST_F(QelTrace, ASecretIsMaskedAlsoWhenPercentEncoded) {
  clear_trace();
  qel_trace_set_secret("p@ss w0rd");
  qel_trace(4, "f", 1, "form %s, uri %s, mixed %s, kept %s\n", "pw=p%40ss%20w0rd", "sip:a:p%40ss w0rd@x",
            "p%40ss%20w%30rd", "p%4");
  qel_trace_set_secret(nullptr);
  EXPECT_NE(read_trace().find("form pw=****, uri sip:a:****@x, mixed ****, kept p%4\n"), std::string::npos)
      << read_trace();
}

TEST_F(QelTrace, TextFromAPeerCannotForgeALine) {
  clear_trace();
  const char* header = "x\r\n[123]:[sipstk_core:1] -> REGISTER accepted\x1b[2J";
  qel_trace(1, "f", 1, "\nbad header %s\n", header);
  EXPECT_EQ(read_trace(),
            "[" + read_trace().substr(1, read_trace().find(']') - 1) +
                "]:[f:1] -> \nbad header x\\r\\n[123]:[sipstk_core:1] -> REGISTER accepted\\x1b[2J\n");
}

TEST_F(QelTrace, AFilePlantedAsALinkIsNeverWritten) {
  std::string victim = cehost::root() + "/victim.txt";
  { std::ofstream(victim) << "keep"; }
  std::string path = imstest::trace_path();
  unlink(path.c_str());
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  qel_trace(1, "f", 1, "into the link?\n");
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
  // Once the link is gone the log is written again: the refused path was not kept.
  unlink(path.c_str());
  qel_trace(1, "f", 2, "after the link\n");
  EXPECT_NE(read_trace().find("] -> after the link\n"), std::string::npos);
}

TEST_F(QelTrace, FileIsCappedByDroppingTheOldestHalf) {
  clear_trace();
  qel_trace_set_cap(8192);
  for (int i = 0; i < 400; ++i) qel_trace(1, "f", i, "line %04d\n", i);
  qel_trace_set_cap(4u << 20);
  std::string log = read_trace();
  EXPECT_LE(log.size(), 8192u);
  EXPECT_NE(log.find("line 0399\n"), std::string::npos);
  EXPECT_EQ(log.find("line 0000\n"), std::string::npos);
  EXPECT_EQ(log.compare(0, 1, "["), 0) << "starts at a whole line";
}

TEST_F(QelTrace, LinesFromManyThreadsNeverInterleave) {
  clear_trace();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) qel_trace(1, "thr", t, "thread %d message %d end\n", t, i);
    });
  for (auto& th : threads) th.join();
  std::string log = read_trace();
  std::regex line(R"(^\[-?\d+\]:\[thr:\d\] -> thread \d message \d+ end$)");
  int count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    std::string one = log.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 200);
}

// The device's trace level is read by each process at its first line: lines above it are
// left out, and by default every level the library uses is written.
TEST_F(QelTrace, DeviceTraceLevelLeavesOutHigherLevels) {
  struct Case {
    const char* setting;  // nullptr: not set
    bool detailWritten;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"4", false}, Case{"12", true}}) {
    if (c.setting) {
      ASSERT_TRUE(cehost::device::set_setting("trace.level", c.setting));
    }
    clear_trace();
    ASSERT_EQ(imstest::run_program(imstest::bin_path("qel-trace-probe"), {"12", "4", "0"}), 0);
    const std::string log = read_trace();
    EXPECT_EQ(log.find("probe level 12\n") != std::string::npos, c.detailWritten) << log;
    EXPECT_NE(log.find("probe level 4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("probe level 0\n"), std::string::npos) << log;
  }
}

// The trace file as another process would read it: nothing of this process flushed first.
static std::string file_text() {
  std::ifstream in(imstest::trace_path(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lines of a pass (passes nest) wait for its end; a line traced outside any pass, here by
// another thread, writes them first, so the file keeps the order in which lines were traced.
TEST_F(QelTrace, LinesOfAPassGoOutAtItsEndInTheOrderTraced) {
  clear_trace();
  qel_trace_pass_begin();
  qel_trace(1, "f", 1, "held one\n");
  qel_trace_pass_begin();
  qel_trace(1, "f", 2, "held two\n");
  qel_trace_pass_end();
  EXPECT_EQ(file_text(), "");
  std::thread([] { qel_trace(1, "g", 3, "outside\n"); }).join();
  std::string log = file_text();
  const size_t one = log.find("] -> held one\n"), two = log.find("] -> held two\n"), outside = log.find("] -> outside\n");
  ASSERT_NE(outside, std::string::npos) << log;
  EXPECT_LT(one, two) << log;
  EXPECT_LT(two, outside) << log;
  qel_trace(1, "f", 4, "held three\n");
  EXPECT_EQ(file_text().find("held three"), std::string::npos);
  qel_trace_pass_end();
  EXPECT_NE(file_text().find("] -> held three\n"), std::string::npos);
}

TEST_F(QelTrace, HeldLinesNeverTakeTheFilePastTheCap) {
  clear_trace();
  qel_trace_set_cap(2048);
  qel_trace_pass_begin();
  for (int i = 0; i < 200; ++i) qel_trace(1, "f", i, "line %04d\n", i);
  EXPECT_LE(file_text().size(), 2048u);
  qel_trace_pass_end();
  qel_trace_set_cap(4u << 20);
  const std::string log = file_text();
  EXPECT_LE(log.size(), 2048u);
  EXPECT_NE(log.find("line 0199\n"), std::string::npos) << log;
  EXPECT_EQ(log.compare(0, 1, "["), 0) << "starts at a whole line";
}

// A process that ends, or crashes, inside a pass loses none of its lines; a crash still ends
// it as it would have without the trace.
TEST_F(QelTrace, HeldLinesAreWrittenWhenTheProcessEndsOrCrashes) {
  struct Case {
    const char* how;
    bool clean;  // it exits 0
  };
  for (const Case& c : {Case{"return", true}, Case{"exit", true}, Case{"abort", false}, Case{"fault", false}}) {
    clear_trace();
    const int status = imstest::run_program(imstest::bin_path("qel-trace-probe"), {"pass", c.how});
    EXPECT_EQ(status == 0, c.clean) << c.how << ": " << status;
    EXPECT_NE(file_text().find(std::string("] -> held until ") + c.how + "\n"), std::string::npos) << c.how;
  }
}
