// The keypad driver on the device: keys pressed in the handset's models reach the keyboard
// host (cehost-gwe, its own process) and the window in front (another process), as the
// driver's threads scan, repeat and gate them; the host's end by SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cehost/debug_output.h"
#include "cehost/device.h"
#include "cehost/handset_hw.h"
#include "cehost/host.h"
#include "cehost/power.h"
#include "cehost/seam.h"
#include "device_helpers.h"
#include "fresh_device.h"
#include "keybd_ce.h"
#include "keypad_test_support.h"
#include "peer_process.h"
#include "proc_counts.h"
#include "stepped_clock.h"
#include "test_support.h"
#include "windows.h"
#include "dialer_window.h"

namespace {

using cehost::hw::Side;

// Waits for what the host or the window prints: they only end a hang.
constexpr int kLineWaitMs = imstest::kHangMs;
constexpr uint32_t kRepeat = 0x1000000;

// The device clock, where it is stepped, goes on by the shortest wait of the matrix thread (a
// column's settling), so its scans see the device times they would see on the handset.
constexpr uint32_t kStepMs = 2;
// A change of the matrix is scanned within this much device time: its interrupt or the scan
// period (20 ms) starts a scan, which takes eight columns of 2 ms.
constexpr uint32_t kWholeScanMs = 80;

// The handset's keys by matrix position (column * 8 + row): virtual key and scan code.
struct PositionKey {
  unsigned position;
  uint32_t vk;
  uint32_t scan;
};
const PositionKey kMatrix[] = {
    {0, 0x51, 0x20}, {1, 0x31, 0x26}, {2, 0x32, 0x01}, {3, 0x33, 0x21}, {4, 0x54, 0x02}, {5, 0, 0},
    {6, 0x26, 0},    {7, 0x73, 0},    {8, 0x41, 0x10}, {9, 0x34, 0x22}, {10, 0x35, 0x04}, {11, 0x36, 0x15},
    {12, 0x47, 0x05}, {13, 0xB4, 0},  {14, 0x28, 0},   {15, 0xC4, 0},   {16, 0x10, 0x29}, {17, 0x37, 0x27},
    {18, 0x38, 0x07}, {19, 0x39, 0x12}, {20, 0x56, 0x08}, {21, 0x70, 0}, {22, 0x25, 0},   {23, 0, 0},
    {24, 0x77, 0x33}, {25, 0x30, 0x47}, {26, 0x78, 0x3F}, {27, 0x20, 0}, {28, 0x40, 0x3C}, {29, 0x71, 0},
    {30, 0x27, 0},   {31, 0x76, 0},   {32, 0x59, 0x28}, {33, 0x55, 0x03}, {34, 0x49, 0x18}, {35, 0x4F, 0x1E},
    {36, 0x50, 0x1F}, {37, 0x5B, 0},  {38, 0x0D, 0},   {39, 0x75, 0},   {40, 0x48, 0x17}, {41, 0x4A, 0x06},
    {42, 0x4B, 0x1A}, {43, 0x4C, 0x1B}, {44, 0x08, 0x31}, {45, 0x72, 0}, {46, 0, 0},      {47, 0, 0},
    {48, 0x42, 0x11}, {49, 0x4E, 0x09}, {50, 0x4D, 0x1C}, {51, 0xBE, 0x44}, {52, 0x0D, 0x36}, {53, 0x1B, 0x31},
    {54, 0xC1, 0},   {55, 0x11, 0x45}, {56, 0, 0},      {57, 0, 0},      {58, 0, 0},      {59, 0, 0},
    {60, 0, 0},      {61, 0, 0},      {62, 0, 0},      {63, 0, 0},
};
constexpr unsigned kKey5 = 10;
constexpr unsigned kProfile = 15;
constexpr uint32_t kSpecial = 0x2000000;  // Back and Home

// Keys held back until the release to tell a short press from a long one.
bool long_press_key(uint32_t vk) {
  for (uint32_t k : {0x73u, 0xC4u, 0xB4u, 0xC1u, 0x5Bu, 0x72u, 0x78u, 0x77u, 0x76u, 0x75u, 0x11u, 0x1Bu, 0xACu})
    if (k == vk) return true;
  return false;
}

// One key as the host reports it ("TIME key 0xCODE 0xSCAN down|up") or the window gets it
// ("keydown|keyup 0xVK 0xSCAN USEC").
struct Key {
  uint64_t time = 0;
  uint32_t code = 0;
  uint32_t scan = 0;
  bool down = false;
  bool operator==(const Key& o) const { return code == o.code && scan == o.scan && down == o.down; }
};
std::ostream& operator<<(std::ostream& out, const Key& k) {
  char text[48];
  snprintf(text, sizeof text, "0x%X 0x%02X %s", k.code, k.scan, k.down ? "down" : "up");
  return out << text;
}
Key key(uint32_t code, uint32_t scan, bool down) { return Key{0, code, scan, down}; }

// Lines of a child's standard output, one at a time (read_available gives all output so far).
class Lines {
 public:
  explicit Lines(imstest::ChildProcess& child) : child_(child) {}
  // Waits on the child's output (not on a poll's period) for up to `ms`.
  bool next(std::string* line, int ms = kLineWaitMs) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      output_ = child_.read_available();
      const size_t end = output_.find('\n', consumed_);
      if (end != std::string::npos) {
        *line = output_.substr(consumed_, end - consumed_);
        consumed_ = end + 1;
        return true;
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long left = ms - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
      if (left <= 0 || !child_.wait_readable(static_cast<int>(left))) return false;
    }
  }
  // Whole lines printed and not read yet.
  size_t waiting() {
    output_ = child_.read_available();
    size_t n = 0;
    for (size_t at = output_.find('\n', consumed_); at != std::string::npos; at = output_.find('\n', at + 1)) ++n;
    return n;
  }

 private:
  imstest::ChildProcess& child_;
  std::string output_;
  size_t consumed_ = 0;
};

bool host_key(Lines& lines, Key* out, int ms = kLineWaitMs) {
  std::string line;
  while (lines.next(&line, ms)) {
    unsigned long long time = 0;
    unsigned code = 0, scan = 0;
    char state[8] = {};
    if (sscanf(line.c_str(), "%llu key 0x%x 0x%x %7s", &time, &code, &scan, state) == 4) {
      *out = Key{time, code, scan, std::string(state) == "down"};
      return true;
    }
  }
  return false;
}

bool window_key(Lines& lines, Key* out, int ms = kLineWaitMs) {
  std::string line;
  while (lines.next(&line, ms)) {
    char kind[16] = {};
    unsigned vk = 0, scan = 0;
    unsigned long long us = 0;
    if (sscanf(line.c_str(), "%15s 0x%x 0x%x %llu", kind, &vk, &scan, &us) == 4) {
      *out = Key{us / 1000, vk, scan, std::string(kind) == "keydown"};
      return true;
    }
  }
  return false;
}

void sim(const std::vector<std::string>& args) {
  const imstest::ToolRun run = imstest::run_tool("cehost-sim", args);
  ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
}

void map_programs() {
  const imstest::ToolRun run = imstest::run_tool("cehost-shell", {"map", "--defaults", imstest::bin_path("")});
  ASSERT_EQ(run.status, 0) << run.err;
}

// The platform up to the home screen: API sets ready, boot word 128, powered (a case that
// failed while the device was suspended leaves it so for the next).
void boot_platform() {
  map_programs();
  for (const char* set : {"16", "17", "21"}) sim({"api", set, "ready"});
  sim({"word", "8", "128"});
  sim({"power", "resume"});
}

void set_boot_word(uint32_t value) { ASSERT_TRUE(cehost::hw::set_boot_word(cehost::hw::kBootStateWord, value)); }

// The window system's record of the keys it was given: "TIME PID 0xVK down|up to HWND CLASS".
std::vector<std::string> input_journal() {
  std::ifstream in(cehost::device_dir("run") + "/input-journal");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The window in front and the keyboard host, each its own process.
class KeypadDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // What earlier tests of the process left: registry values, journal and input lines.
    ASSERT_TRUE(imstest::clear_registry());
    ASSERT_NO_FATAL_FAILURE(set_registry());
    journalMark_ = imstest::journal_mark();
    inputMark_ = input_journal().size();
    ASSERT_NO_FATAL_FAILURE(boot_platform());
    ASSERT_NO_FATAL_FAILURE(start_windows());
    start_host();
  }
  void TearDown() override {
    cehost::clock_set_rate(1);
    if (HasFailure() && host_) fprintf(stderr, "host output:\n%s\nwindow output:\n%s\n", host_->read_available().c_str(),
                                      window_ ? window_->read_available().c_str() : "");
    for (unsigned p = 0; p < cehost::hw::kKeyPositions; ++p) cehost::hw::key_set(p, false);
    cehost::hw::action_key(false);
    cehost::hw::side_key(Side::Released);
    if (host_) {
      kill(host_->pid(), SIGTERM);
      EXPECT_EQ(host_->wait(imstest::kHangMs), 0) << "the host stops cleanly (a leak or sanitizer report fails it)";
    }
    if (window_) {
      kill(window_->pid(), SIGTERM);
      window_->wait(imstest::kHangMs);
    }
  }
  // The windows that get the keys: the test's own home screen with a window in front of it.
  virtual void start_windows() {
    window_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("keypad-window"),
                                                     std::vector<std::string>{"serve"});
    windowLines_ = std::make_unique<Lines>(*window_);
    std::string line;
    ASSERT_TRUE(windowLines_->next(&line)) << "the window did not start";
    ASSERT_EQ(line, "ready");
  }
  void start_host() {
    host_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("cehost-gwe"), std::vector<std::string>{});
    hostLines_ = std::make_unique<Lines>(*host_);
    std::string line;
    ASSERT_TRUE(hostLines_->next(&line)) << "the host did not start";
    ASSERT_NE(line.find("ready (repeat after 500 ms, 10 per second)"), std::string::npos) << line;
  }

  // The next key the host reports; and the next the window gets.
  Key host_next() {
    Key k;
    EXPECT_TRUE(host_key(*hostLines_, &k)) << "no key reached the host";
    return k;
  }
  Key window_next() {
    Key k;
    EXPECT_TRUE(window_key(*windowLines_, &k)) << "no key reached the window";
    return k;
  }
  // Presses or releases a matrix position and expects the host and the window to get it. A
  // key held past the repeat delay while this process read the press (a loaded machine) has
  // repeated before its release: those repeats are passed over.
  void matrix(unsigned position, bool down, uint32_t vk, uint32_t scan) {
    ASSERT_TRUE(cehost::hw::key_set(position, down));
    Key got = host_next();
    while (!down && got == key(vk | kRepeat, scan, true)) got = host_next();
    EXPECT_EQ(got, key(vk, scan, down)) << "position " << position;
    got = window_next();
    while (!down && got == key(vk, scan, true)) got = window_next();
    EXPECT_EQ(got, key(vk, scan, down)) << "position " << position;
  }
  void tap(unsigned position, uint32_t vk, uint32_t scan) {
    matrix(position, true, vk, scan);
    matrix(position, false, vk, scan);
  }
  void expect_host(const std::vector<Key>& keys) {
    for (const Key& k : keys) EXPECT_EQ(host_next(), k);
  }
  // Nothing more reached the host: the key 5 pressed and released now gives its next lines
  // (the driver reports what it took in order).
  void later_key_comes_next(const char* what) {
    ASSERT_TRUE(cehost::hw::key_set(kKey5, true));
    EXPECT_EQ(host_next(), key(0x35, 0x04, true)) << what;
    ASSERT_TRUE(cehost::hw::key_set(kKey5, false));
    EXPECT_EQ(host_next(), key(0x35, 0x04, false)) << what;
  }

  // Values the windows and the host start with.
  virtual void set_registry() {}
  // Voluntary switches so far of the host's thread `name` ("kpd matrix", "kpd action", ...):
  // one more each time it blocks; -1 when it is not found.
  long long host_thread_blocks(const std::string& name) const {
    const long tid = imstest::thread_named(host_->pid(), name);
    return tid ? imstest::thread_blocks(host_->pid(), tid) : -1;
  }
  // The device clock held still and stepped with the host's thread `name` (null when the host
  // has no such thread): a hold then lasts the device time the test steps, however long the
  // machine takes for it. The host names each thread as it starts, which may be after its
  // "ready".
  std::unique_ptr<imstest::SteppedClock> stepped(const std::string& name) const {
    std::vector<long> threads;
    imstest::eventually([&] { return !(threads = imstest::threads_named(host_->pid(), name)).empty(); }, kLineWaitMs);
    return threads.empty() ? nullptr : std::make_unique<imstest::SteppedClock>(host_->pid(), std::move(threads), kStepMs);
  }
  // Returns once the host's thread `name` has blocked `times` times since `before`: it woke
  // for what was done in between and has taken it (a key that a closed gate leaves out shows
  // nothing else). A thread that waits for a change blocks once more after taking it, twice
  // counting a wake it was already in; the matrix thread also blocks at each column of a scan
  // (8) and passes over interrupts less than a scan period after its last scan (2 at most).
  void host_thread_took(const std::string& name, long long before, long long times = 2) const {
    ASSERT_GE(before, 0) << name;
    ASSERT_TRUE(imstest::eventually([&] { return host_thread_blocks(name) >= before + times; }, kLineWaitMs))
        << name;
  }
  static constexpr long long kMatrixScanBlocks = 2 * 8 + 3;  // a whole scan after any begun
  // A matrix key held `heldMs` of device time and released, its press and its release each
  // scanned: on a stepped clock, so that a long-press key held so is a short press however
  // slow the machine is.
  void matrix_held(unsigned position, uint32_t heldMs = kWholeScanMs) {
    const auto clock = stepped("kpd matrix");
    ASSERT_TRUE(clock) << "no matrix thread";
    ASSERT_TRUE(cehost::hw::key_set(position, true));
    ASSERT_TRUE(clock->run(heldMs)) << "the matrix thread took no step";
    ASSERT_TRUE(cehost::hw::key_set(position, false));
    ASSERT_TRUE(clock->run(kWholeScanMs)) << "the matrix thread took no step";
  }
  // A matrix key pressed and released, each once the matrix thread has scanned it.
  void matrix_taken(unsigned position) { ASSERT_NO_FATAL_FAILURE(matrix_held(position)); }
  // The action key pressed and released, each once its thread has polled it (every 20 ms of
  // device time while it is held), on a stepped clock: well short of its long time.
  void action_taken() {
    const auto clock = stepped("kpd action");
    ASSERT_TRUE(clock) << "no action key thread";
    for (const bool down : {true, false}) {
      ASSERT_TRUE(cehost::hw::action_key(down));
      ASSERT_TRUE(clock->run(kWholeScanMs)) << "the action key thread took no step";
    }
  }
  // The side key turned down (its line B) and let go, each change taken by the line's thread.
  void side_down_taken() {
    long long before = host_thread_blocks("kpd side 171");
    ASSERT_TRUE(cehost::hw::side_key(Side::Down));
    ASSERT_NO_FATAL_FAILURE(host_thread_took("kpd side 171", before));
    before = host_thread_blocks("kpd side 171");
    ASSERT_TRUE(cehost::hw::side_key(Side::Released));
    ASSERT_NO_FATAL_FAILURE(host_thread_took("kpd side 171", before));
  }
  // The window system's record of the keys it was given since the test began.
  std::vector<std::string> input_since_start() const {
    const std::vector<std::string> all = input_journal();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(inputMark_, all.size())), all.end());
  }

  std::unique_ptr<imstest::ChildProcess> window_, host_;
  std::unique_ptr<Lines> windowLines_, hostLines_;
  int64_t journalMark_ = 0;
  size_t inputMark_ = 0;
};

TEST_F(KeypadDevice, EveryPositionGivesItsKeyAndScanCode) {
  for (const PositionKey& p : kMatrix) {
    if (long_press_key(p.vk)) continue;  // TheLongPressKeysGiveTheirShortPressAtTheRelease
    if (p.vk == 0) {
      // No key sits there: nothing is reported once it is scanned (the next key's lines come
      // first).
      ASSERT_NO_FATAL_FAILURE(matrix_taken(p.position));
      continue;
    }
    tap(p.position, p.vk, p.scan);
  }
  tap(kKey5, 0x35, 0x04);
}

TEST_F(KeypadDevice, ThreeKeysGiveNothingUntilOneIsReleased) {
  matrix(1, true, 0x31, 0x26);
  matrix(9, true, 0x34, 0x22);
  // Three keys down report nothing: the release's lines come next.
  const long long before = host_thread_blocks("kpd matrix");
  ASSERT_TRUE(cehost::hw::key_set(17, true));
  ASSERT_NO_FATAL_FAILURE(host_thread_took("kpd matrix", before, kMatrixScanBlocks));
  // One released: the scan reports both changes, in position order.
  ASSERT_TRUE(cehost::hw::key_set(1, false));
  expect_host({key(0x31, 0x26, false), key(0x37, 0x27, true)});
  // The last two are released one after the other: a scan may pass between them, or read
  // the first one's column before and the second one's after both releases, so either may
  // be reported first.
  ASSERT_TRUE(cehost::hw::key_set(9, false));
  ASSERT_TRUE(cehost::hw::key_set(17, false));
  Key a = host_next(), b = host_next();
  if (a == key(0x37, 0x27, false)) std::swap(a, b);
  EXPECT_EQ(a, key(0x34, 0x22, false));
  EXPECT_EQ(b, key(0x37, 0x27, false));
}

// The repeat runs on the driver's scans, which a busy machine delays in real time: the clock is
// stepped with the matrix thread, so the key times are the device times of its scans.
TEST_F(KeypadDevice, AHeldKeyRepeatsAfterHalfASecondTenTimesASecond) {
  {
    const auto clock = stepped("kpd matrix");
    ASSERT_TRUE(clock) << "no matrix thread";
    ASSERT_TRUE(cehost::hw::key_set(kKey5, true));
    // The press and six repeats, or the time they would take twice over.
    ASSERT_TRUE(clock->until([&] { return hostLines_->waiting() >= 7; }, 2 * (500 + 6 * 100)));
    ASSERT_TRUE(cehost::hw::key_set(kKey5, false));
    ASSERT_TRUE(clock->run(kWholeScanMs));
  }
  const Key pressed = host_next();
  ASSERT_EQ(pressed, key(0x35, 0x04, true));
  std::vector<Key> repeats;
  while (repeats.size() < 6) {
    const Key k = host_next();
    ASSERT_EQ(k, key(0x35 | kRepeat, 0x04, true)) << "repeats carry the flag";
    repeats.push_back(k);
  }
  // Released at the sixth, and its scan well before a seventh was due.
  EXPECT_EQ(host_next(), key(0x35, 0x04, false));
  const uint64_t first = repeats.front().time - pressed.time;
  // The press is stamped when it is delivered, a little after the scan that starts the repeat
  // delay; so the stamps may show a millisecond or a few less than the delay itself.
  EXPECT_GE(first, 480u);
  EXPECT_LE(first, 620u) << "the first repeat is due after 500 ms";
  const double mean = static_cast<double>(repeats.back().time - repeats.front().time) / (repeats.size() - 1);
  EXPECT_GE(mean, 85.0);
  EXPECT_LE(mean, 130.0) << "then one every 100 ms";
  // The window got them too, as presses.
  EXPECT_EQ(window_next(), key(0x35, 0x04, true));
  for (size_t i = 0; i < repeats.size(); ++i) EXPECT_EQ(window_next(), key(0x35, 0x04, true)) << i;
}

// The long-press keys held for less than their long time give their short press at the
// release: the key itself, or what the key policy makes of it (the mail key with the key filter
// on: 0xC5; the hot key: Back; Home carries 0x2000000). End is left to its own test (it starts
// a program and presses End again).
TEST_F(KeypadDevice, TheLongPressKeysGiveTheirShortPressAtTheRelease) {
  struct Case {
    unsigned position;
    std::vector<Key> keys;
  };
  const Case cases[] = {
      {13, {key(0xC5, 0, true), key(0xC5, 0, false)}},
      {15, {key(0xC4, 0, true), key(0xC4, 0, false)}},
      {24, {key(0x77, 0x33, true), key(0x77, 0x33, false)}},
      {26, {key(0x78, 0x3F, true), key(0x78, 0x3F, false)}},
      {31, {key(0x76, 0, true), key(0x76, 0, false)}},
      {37, {key(kSpecial | 0x5B, 0, true), key(kSpecial | 0x5B, 0, false)}},
      {39, {key(0x75, 0, true), key(0x75, 0, false)}},
      {45, {key(0x72, 0, true), key(0x72, 0, false)}},
      {54, {key(kSpecial | 0x1B, 0, true), key(kSpecial | 0x1B, 0, false)}},
      {55, {key(0x11, 0x45, true), key(0x11, 0x45, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // Nothing while the key is held: the release's lines come first.
    ASSERT_NO_FATAL_FAILURE(matrix_taken(c.position));
    expect_host(c.keys);
  }
}

constexpr uint32_t kHeldPastRepeatMs = 700;

TEST_F(KeypadDevice, TheTwelveKeysThatNeverRepeat) {
  // 0x90 (Num Lock) has no place on the matrix; Enter has two. The long-press keys among them
  // come at the release, as the key policy makes them (the hot key as Back, the mail key as
  // 0xC5); a short End also starts "\Windows\cprog.exe" and presses End again (0x1000073).
  struct Case {
    unsigned position;
    uint32_t vk, scan;
    std::vector<Key> afterRelease;
  };
  const Case cases[] = {
      {21, 0x70, 0, {key(0x70, 0, false)}},
      {29, 0x71, 0, {key(0x71, 0, false)}},
      {37, 0x5B, 0, {key(kSpecial | 0x5B, 0, true), key(kSpecial | 0x5B, 0, false)}},
      {45, 0x72, 0, {key(0x72, 0, true), key(0x72, 0, false)}},
      {7, 0x73, 0, {key(0x73, 0, true), key(0x73, 0, false), key(0x1000073, 0, true), key(0x1000073, 0, false)}},
      {55, 0x11, 0x45, {key(0x11, 0x45, true), key(0x11, 0x45, false)}},
      {13, 0xB4, 0, {key(0xC5, 0, true), key(0xC5, 0, false)}},
      {54, 0xC1, 0, {key(kSpecial | 0x1B, 0, true), key(kSpecial | 0x1B, 0, false)}},
      {15, 0xC4, 0, {key(0xC4, 0, true), key(0xC4, 0, false)}},
      {16, 0x10, 0x29, {key(0x10, 0x29, false)}},
      {38, 0x0D, 0, {key(0x0D, 0, false)}},
      {52, 0x0D, 0x36, {key(0x0D, 0x36, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // Held 700 ms of device time: past the repeat delay (500 ms after the scan that found the
    // press, within a scan of the press) with whole scans after it, and short of the long
    // press (900 ms) with the release's scan.
    ASSERT_NO_FATAL_FAILURE(matrix_held(c.position, kHeldPastRepeatMs));
    if (!long_press_key(c.vk)) {
      EXPECT_EQ(host_next(), key(c.vk, c.scan, true));
    }
    std::vector<Key> got;
    for (size_t i = 0; i < c.afterRelease.size(); ++i) got.push_back(host_next());
    if (c.vk == 0x73) {
      // The program start runs beside the delivery: the two End pairs may come in either order.
      std::stable_sort(got.begin(), got.end(), [](const Key& a, const Key& b) { return a.code < b.code; });
    }
    EXPECT_EQ(got, c.afterRelease) << "0x" << std::hex << c.vk << " never repeats";
    ASSERT_NO_FATAL_FAILURE(later_key_comes_next("nothing more"));
  }
}

TEST_F(KeypadDevice, TheActionKeyGivesEnterOrItsLongKeyOnce) {
  ASSERT_NO_FATAL_FAILURE(action_taken());
  expect_host({key(0x0D, 0, true), key(0x0D, 0, false)});
  EXPECT_EQ(window_next(), key(0x0D, 0, true));
  EXPECT_EQ(window_next(), key(0x0D, 0, false));

  // Held past its long time: the long key comes while it is held.
  ASSERT_TRUE(cehost::hw::action_key(true));
  expect_host({key(0xC5, 0, true), key(0xC5, 0, false)});
  const long long before = host_thread_blocks("kpd action");
  ASSERT_TRUE(cehost::hw::action_key(false));
  ASSERT_NO_FATAL_FAILURE(host_thread_took("kpd action", before));
  // The long key once, and no Enter after it: the next key's lines come first.
  ASSERT_TRUE(cehost::hw::key_set(kKey5, true));
  EXPECT_EQ(host_next(), key(0x35, 0x04, true));
  ASSERT_TRUE(cehost::hw::key_set(kKey5, false));
  EXPECT_EQ(host_next(), key(0x35, 0x04, false));
}

TEST_F(KeypadDevice, TheSideKeyGivesArrows) {
  struct Case {
    Side side;
    uint32_t arrow;
  };
  for (const Case& c : {Case{Side::Down, 0x28}, Case{Side::Up, 0x26}, Case{Side::Down, 0x28}}) {
    ASSERT_TRUE(cehost::hw::side_key(c.side));
    expect_host({key(c.arrow | kRepeat, 0, true), key(c.arrow, 0, false)});
    EXPECT_EQ(window_next(), key(c.arrow, 0, true));
    EXPECT_EQ(window_next(), key(c.arrow, 0, false));
    // A release of the side key gives nothing: once its line's thread has taken it, the next
    // key's lines come first.
    const char* line = c.side == Side::Down ? "kpd side 171" : "kpd side 186";
    const long long before = host_thread_blocks(line);
    ASSERT_TRUE(cehost::hw::side_key(Side::Released));
    ASSERT_NO_FATAL_FAILURE(host_thread_took(line, before));
    ASSERT_NO_FATAL_FAILURE(tap(kKey5, 0x35, 0x04));
  }
}

// Each key is held until the thread that reads it has taken the press; what a closed gate
// left out shows as nothing before the keys of the next step.
TEST_F(KeypadDevice, TheBootWordGatesTheKeys) {
  set_boot_word(2);  // the shell is starting: word 8 at 2 lets no key through
  ASSERT_NO_FATAL_FAILURE(matrix_taken(kKey5));
  ASSERT_NO_FATAL_FAILURE(matrix_taken(kProfile));
  ASSERT_NO_FATAL_FAILURE(action_taken());
  ASSERT_NO_FATAL_FAILURE(side_down_taken());

  set_boot_word(16);  // matrix keys but the profile key; the action and side keys wait for 128
  ASSERT_NO_FATAL_FAILURE(tap(kKey5, 0x35, 0x04));
  ASSERT_TRUE(cehost::hw::key_set(kProfile, true));
  ASSERT_NO_FATAL_FAILURE(tap(kKey5, 0x35, 0x04));  // scanned with the profile key held
  ASSERT_TRUE(cehost::hw::key_set(kProfile, false));
  ASSERT_NO_FATAL_FAILURE(action_taken());
  ASSERT_NO_FATAL_FAILURE(side_down_taken());

  set_boot_word(32);
  ASSERT_NO_FATAL_FAILURE(matrix_taken(kProfile));
  expect_host({key(0xC4, 0, true), key(0xC4, 0, false)});
  EXPECT_EQ(window_next(), key(0xC4, 0, true));
  EXPECT_EQ(window_next(), key(0xC4, 0, false));

  set_boot_word(128);
  ASSERT_NO_FATAL_FAILURE(tap(kKey5, 0x35, 0x04));
  ASSERT_NO_FATAL_FAILURE(matrix_taken(kProfile));
  expect_host({key(0xC4, 0, true), key(0xC4, 0, false)});
  ASSERT_NO_FATAL_FAILURE(action_taken());
  expect_host({key(0x0D, 0, true), key(0x0D, 0, false)});
  ASSERT_TRUE(cehost::hw::side_key(Side::Down));
  expect_host({key(0x28 | kRepeat, 0, true), key(0x28, 0, false)});
  ASSERT_TRUE(cehost::hw::side_key(Side::Released));
}

// Each step waits for the line that tells it was taken. The power state is set here as
// `cehost-sim power` sets it: forty starts of that tool made the case take minutes on a loaded
// machine.
TEST_F(KeypadDevice, KeysWorkAfterEachSuspendAndResume) {
  std::string line;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(cehost::power::set_system_suspended(true));
    ASSERT_TRUE(hostLines_->next(&line));
    ASSERT_NE(line.find(" power off"), std::string::npos) << line;
    ASSERT_TRUE(cehost::power::set_system_suspended(false));
    ASSERT_TRUE(hostLines_->next(&line));
    ASSERT_NE(line.find(" power on"), std::string::npos) << line;
    ASSERT_NO_FATAL_FAILURE(tap(kKey5, 0x35, 0x04));
  }
  // The driver left the hardware mapped and its threads running throughout.
  EXPECT_FALSE(cehost::device::journal_contains("FreeLibrary", journalMark_));
}

// A key held across a suspend repeats neither while the handset is suspended nor after it:
// power-off stops the scans and clears the repeat state. Decided on the device's clock and by
// the line that follows, not by a quiet window.
TEST_F(KeypadDevice, ASuspendEndsTheRepeatOfAHeldKey) {
  ASSERT_TRUE(cehost::hw::key_set(33, true));  // 'U'
  EXPECT_EQ(host_next(), key(0x55, 0x03, true));
  ASSERT_NO_FATAL_FAILURE(sim({"power", "suspend"}));
  std::string line;
  while (hostLines_->next(&line) && line.find(" power off") == std::string::npos)
    ASSERT_NE(line.find(" key 0x1000055 0x03 down"), std::string::npos) << "only repeats before the power-off: " << line;
  ASSERT_NE(line.find(" power off"), std::string::npos) << line;
  // Suspended for longer than the repeat delay on the device's clock, and the matrix thread
  // woken after that (it wakes every scan period while a key is down): a repeat due in that
  // time would have been reported before the power-on line.
  const uint64_t off = cehost::clock_ms();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() >= off + 900; }, kLineWaitMs));
  ASSERT_NO_FATAL_FAILURE(host_thread_took("kpd matrix", host_thread_blocks("kpd matrix")));
  ASSERT_NO_FATAL_FAILURE(sim({"power", "resume"}));
  ASSERT_TRUE(hostLines_->next(&line));
  EXPECT_NE(line.find(" power on"), std::string::npos) << "no repeat while suspended: " << line;
  // Resumed with the key still held: a whole scan finds it held, past its repeat time, and
  // repeats nothing; its release is the next line.
  ASSERT_NO_FATAL_FAILURE(host_thread_took("kpd matrix", host_thread_blocks("kpd matrix"), kMatrixScanBlocks));
  ASSERT_TRUE(cehost::hw::key_set(33, false));
  EXPECT_EQ(host_next(), key(0x55, 0x03, false)) << "no repeat after the resume";
}

// SIGINT ends the keyboard host, and SIGTERM ends it while a held key repeats: the driver is
// freed, its threads stopped and joined. Exit 0, no sanitizer finding, nothing of it left running.
TEST_F(KeypadDevice, StopSignalsEndTheHostIdleAndWhileAKeyRepeats) {
  // The fixture's host makes way for hosts whose standard error is read.
  kill(host_->pid(), SIGTERM);
  ASSERT_EQ(host_->wait(imstest::kHangMs), 0);
  hostLines_.reset();
  host_.reset();
  const struct {
    const char* name;
    int signal;
    bool held;
  } cases[] = {{"idle, SIGINT", SIGINT, false}, {"a key repeating, SIGTERM", SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::PeerProcess host;
    const std::string log = imstest::test_root() + "/gwe-" + std::to_string(c.signal) + ".log";
    std::string error;
    ASSERT_TRUE(host.start(imstest::bin_path("cehost-gwe"), {}, log, "", &error)) << error;
    ASSERT_TRUE(imstest::eventually([&] { return host.log().find(" ready (") != std::string::npos; })) << host.log();
    if (c.held) {
      ASSERT_TRUE(cehost::hw::key_set(kKey5, true));
      ASSERT_TRUE(imstest::eventually([&] { return host.log().find(" key 0x1000035 0x04 down") != std::string::npos; }))
          << host.log();
    }
    EXPECT_EQ(e2e::end_by_signal(host, c.signal, imstest::kHangMs), "");
    ASSERT_TRUE(cehost::hw::key_set(kKey5, false));
  }
}

// The handset's special keys across processes: the keyboard host, the platform's own windows
// with the home screen in front (cehost-shell platform), a test dialer (each its own process),
// the key policy's hand-overs.
class KeypadHandset : public KeypadDevice {
 protected:
  void set_registry() override { set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"WIPI_KeyFilterEnable", 0); }
  void start_windows() override {
    window_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("cehost-shell"),
                                                     std::vector<std::string>{"platform"}, false, true);
    ASSERT_TRUE(imstest::eventually([] { return front_class() == u"DesktopExplorerWindow"; }, kLineWaitMs))
        << "the home screen did not come to the front: " << window_->read_available();
  }
  // How many presses of `vk` the window system gave to a window of the class `cls` since the
  // test began.
  size_t presses_to(uint32_t vk, const std::string& cls) const {
    char needle[32];
    snprintf(needle, sizeof needle, " 0x%02x down to ", vk);
    size_t n = 0;
    for (const std::string& line : input_since_start()) {
      const size_t at = line.find(needle);
      if (at != std::string::npos && line.size() > cls.size() &&
          line.compare(line.size() - cls.size() - 1, std::string::npos, " " + cls) == 0)
        ++n;
    }
    return n;
  }
  static std::u16string front_class() {
    WCHAR name[64] = {};
    const HWND front = GetForegroundWindow();
    return front && GetClassNameW(front, name, 64) > 0 ? std::u16string(name) : std::u16string();
  }
  static void set_dword(HKEY root, const char16_t* key, const char16_t* name, DWORD value) {
    HKEY opened = 0;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr), ERROR_SUCCESS);
    RegSetValueExW(opened, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(opened);
  }
  static DWORD get_dword(HKEY root, const char16_t* key, const char16_t* name) {
    HKEY opened = 0;
    DWORD value = 0, size = sizeof value;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return 0;
    RegQueryValueExW(opened, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(opened);
    return value;
  }
  // A test dialer answering WM_DIALER_KEY after `answerMs`, its window (of the class `cls`)
  // named by `Handle`.
  void start_dialer(unsigned answerMs, const std::string& cls = "VoipDialer") {
    dialer_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("keypad-window"),
                                                     std::vector<std::string>{"dialer", std::to_string(answerMs), cls});
    dialerLines_ = std::make_unique<Lines>(*dialer_);
    std::string line;
    ASSERT_TRUE(dialerLines_->next(&line));
    unsigned window = 0;
    ASSERT_EQ(sscanf(line.c_str(), "dialer %u", &window), 1) << line;
    set_dword(HKEY_LOCAL_MACHINE, kVoipStateKey, u"Handle", window);
  }
  // The dialer's process ends: its window is gone, `Handle` stale.
  void stop_dialer() {
    kill(dialer_->pid(), SIGTERM);
    dialer_->wait(imstest::kHangMs);
  }
  std::unique_ptr<imstest::ChildProcess> dialer_;
  std::unique_ptr<Lines> dialerLines_;
};

constexpr unsigned kTalk = 45, kEnd = 7, kStar = 24;
// Long holds, in device time: past the long-press times (900 ms, End 1500 ms).
constexpr uint32_t kLongHoldMs = 1300, kLongEndHoldMs = 2000;

TEST_F(KeypadHandset, AShortTalkGoesToALiveDialerAndToTheHomeScreenWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(start_dialer(0));
  ASSERT_NO_FATAL_FAILURE(matrix_held(kTalk, 150));
  std::string line;
  ASSERT_TRUE(dialerLines_->next(&line));
  EXPECT_EQ(line.rfind("dialerkey 1 8908 ", 0), 0u) << line;
  ASSERT_NO_FATAL_FAILURE(later_key_comes_next("no Talk reaches the window system"));
  EXPECT_EQ(presses_to(0x72, "DesktopExplorerWindow"), 0u);
  stop_dialer();
  // `Handle` naming a live window of another class, then a stale one (the dialer's process
  // ended): Talk goes to the home screen, which opens the phone screen.
  ASSERT_NO_FATAL_FAILURE(start_dialer(0, "NotTheDialer"));
  ASSERT_NO_FATAL_FAILURE(matrix_held(kTalk, 150));
  expect_host({key(0x72, 0, true), key(0x72, 0, false)});
  EXPECT_TRUE(imstest::eventually([&] { return presses_to(0x72, "DesktopExplorerWindow") == 1; }, kLineWaitMs));
  EXPECT_TRUE(imstest::journal_shows("DesktopExplorerWindow Talk opens the phone screen", kLineWaitMs));
  // The window of another class got no WM_DIALER_KEY: the next it prints is one the test sends
  // it now.
  const HWND other = static_cast<HWND>(get_dword(HKEY_LOCAL_MACHINE, kVoipStateKey, u"Handle"));
  EXPECT_EQ(SendMessageW(other, WM_DIALER_KEY, 7, 77), 1);
  ASSERT_TRUE(dialerLines_->next(&line));
  EXPECT_EQ(line.rfind("dialerkey 7 77 ", 0), 0u) << "the window of another class got no WM_DIALER_KEY: " << line;
  stop_dialer();
  ASSERT_NO_FATAL_FAILURE(matrix_held(kTalk, 150));
  expect_host({key(0x72, 0, true), key(0x72, 0, false)});
  EXPECT_TRUE(imstest::eventually([&] { return presses_to(0x72, "DesktopExplorerWindow") == 2; }, kLineWaitMs));
}

// The key thread's 2 s and the dialer's 3 s both run on the device clock, here stepped with
// the key thread: it gives up at 2 s of device time, before the dialer's answer is due, however
// busy the machine is.
TEST_F(KeypadHandset, ADialerThatTakesThreeSecondsIsGivenUpAfterTwo) {
  ASSERT_NO_FATAL_FAILURE(start_dialer(3000));
  const int64_t mark = imstest::journal_mark();
  {
    const auto clock = stepped("kpd events");
    ASSERT_TRUE(clock) << "no key event thread";
    ASSERT_NO_FATAL_FAILURE(matrix_held(kTalk, 150));
    EXPECT_TRUE(clock->until([&] { return cehost::device::journal_contains(keypadtest::kDialerGivenUp, mark); }, 5000))
        << "the send did not give up before the dialer answered";
  }
  std::string line;
  ASSERT_TRUE(dialerLines_->next(&line));
  EXPECT_EQ(line.rfind("dialerkey 1 8908 ", 0), 0u) << line;
  const int64_t waited = keypadtest::dialer_send_wait_ms(mark);
  ASSERT_GE(waited, 0) << "the send and its giving up are journaled";
  EXPECT_GE(waited, 2000);
  EXPECT_LE(waited, 2000 + 5 * static_cast<int64_t>(kStepMs)) << "the key thread gave up once its 2 s had passed";
  ASSERT_NO_FATAL_FAILURE(later_key_comes_next("the Talk is not delivered after the time-out"));
  // The key thread takes the next key: the dialer gets it once it has answered the first.
  ASSERT_NO_FATAL_FAILURE(matrix_held(kTalk, 150));
  ASSERT_TRUE(dialerLines_->next(&line));
  EXPECT_EQ(line.rfind("dialerkey 1 8908 ", 0), 0u) << line;
  stop_dialer();
}

TEST_F(KeypadHandset, HoldingEndGivesC6AndNoEnd) {
  ASSERT_NO_FATAL_FAILURE(matrix_held(kEnd, kLongEndHoldMs));
  expect_host({key(0xC6, 0, true), key(0xC6, 0, false)});
  ASSERT_NO_FATAL_FAILURE(later_key_comes_next("no End"));
  EXPECT_TRUE(imstest::eventually([&] { return presses_to(0xC6, "DesktopExplorerWindow") == 1; }, kLineWaitMs));
  EXPECT_EQ(presses_to(0x73, "DesktopExplorerWindow"), 0u);
}

TEST_F(KeypadHandset, HoldingStarOnTheHomeScreenHandsScanCode120ToTheDeviceManager) {
  ASSERT_NO_FATAL_FAILURE(matrix_held(kStar, kLongHoldMs));
  expect_host({key(0xC5, 0, true), key(0xC5, 0, false)});
  ASSERT_NO_FATAL_FAILURE(later_key_comes_next("only 0xC5 from the keypad"));
  EXPECT_TRUE(imstest::eventually(
      [] { return get_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"ScanCode") == 120; }, imstest::kHangMs));
  EXPECT_TRUE(imstest::eventually([&] { return presses_to(0xC5, "DesktopExplorerWindow") == 1; }, kLineWaitMs));
  EXPECT_EQ(presses_to(0x77, "DesktopExplorerWindow"), 0u);
}

// With the platform running (cehost-sim run) and the device manager: holding Star for 1 s on
// the home screen makes ZeftMan switch to "Silent", vibrate about 500 ms and press key 91;
// from the keypad only 0xC5 reaches the window system.
class KeypadWithZeftMan : public KeypadHandset {
 protected:
  void SetUp() override {
    KeypadHandset::SetUp();
    if (HasFatalFailure()) return;
    sim_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("cehost-sim"), std::vector<std::string>{"run"});
    ASSERT_TRUE(sim_->wait_for_output("running ", imstest::kHangMs));
    set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", 0);
    HKEY profiles = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Profiles", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &profiles, nullptr),
              ERROR_SUCCESS);
    static const char16_t kNormal[] = u"Normal";
    RegSetValueExW(profiles, u"ActiveProfile", 0, REG_SZ, reinterpret_cast<const BYTE*>(kNormal), sizeof kNormal);
    RegCloseKey(profiles);
    // Its debug lines are read on its standard error, where the environment setting sends them too.
    zeftman_ = std::make_unique<imstest::ChildProcess>(
        "/usr/bin/env", std::vector<std::string>{std::string(cehost::kDebugStderrSetting) + "=1", imstest::bin_path("ZeftMan")},
        false, true);
    std::string seen;
    ASSERT_TRUE(zeftman_->wait_for_output("ZeftMan: running", imstest::kHangMs, &seen)) << seen;
    // The boot script writes 128 again once the device manager has seen the shell.
    ASSERT_TRUE(imstest::eventually([] {
      uint32_t word = 0;
      return cehost::hw::boot_word(cehost::hw::kBootStateWord, &word) && word == 128;
    }, imstest::kHangMs));
  }
  void TearDown() override {
    if (zeftman_) {
      kill(zeftman_->pid(), SIGTERM);
      EXPECT_EQ(zeftman_->wait(imstest::kHangMs), 0);
    }
    if (sim_) {
      kill(sim_->pid(), SIGTERM);
      EXPECT_EQ(sim_->wait(imstest::kHangMs), 0);
    }
    KeypadHandset::TearDown();
  }
  std::unique_ptr<imstest::ChildProcess> sim_, zeftman_;
};

TEST_F(KeypadWithZeftMan, HoldingStarSilencesTheHandset) {
  const int64_t mark = imstest::journal_mark();
  ASSERT_NO_FATAL_FAILURE(matrix_held(kStar, kLongHoldMs));
  expect_host({key(0xC5, 0, true), key(0xC5, 0, false)});
  {
    // ZeftMan handles the long key on a clock stepped with its event thread: the vibration
    // lasts device time however busy the machine is.
    std::vector<long> events = imstest::threads_named(zeftman_->pid(), "SystemEvents");
    ASSERT_FALSE(events.empty()) << "no event thread in ZeftMan";
    imstest::SteppedClock clock(zeftman_->pid(), std::move(events), 100);
    ASSERT_TRUE(clock.until([&] { return zeftman_->read_available().find("long key 120 handled") != std::string::npos; },
                            30000));
  }
  ASSERT_NO_FATAL_FAILURE(later_key_comes_next("only 0xC5 from the keypad"));
  HKEY profiles = 0;
  char16_t active[32] = {};
  DWORD size = sizeof active;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Profiles", 0, KEY_READ, &profiles), ERROR_SUCCESS);
  RegQueryValueExW(profiles, u"ActiveProfile", nullptr, nullptr, reinterpret_cast<BYTE*>(active), &size);
  RegCloseKey(profiles);
  EXPECT_EQ(std::u16string(active), u"Silent");
  std::vector<cehost::device::JournalLine> lines;
  ASSERT_TRUE(cehost::device::journal_after(mark, 1000, &lines));
  std::vector<uint64_t> vibrator;
  for (const auto& l : lines)
    if (l.text.find("vibrator") != std::string::npos) vibrator.push_back(l.time);
  ASSERT_EQ(vibrator.size(), 2u);
  EXPECT_GE(vibrator[1] - vibrator[0], 450u);
  EXPECT_LE(vibrator[1] - vibrator[0], 1500u);
  // ZeftMan's key 91 reaches the home screen.
  EXPECT_TRUE(imstest::eventually([&] { return presses_to(0x5B, "DesktopExplorerWindow") == 1; }, kLineWaitMs));
  EXPECT_TRUE(imstest::journal_shows("DesktopExplorerWindow Home", kLineWaitMs));
}

// The driver loaded in this process, as the host would, with a callback that records keys.
struct Recorded {
  std::mutex lock;
  std::vector<Key> keys;
};
Recorded g_recorded;

BOOL record(UINT code, UINT scan, UINT state) {
  std::lock_guard<std::mutex> guard(g_recorded.lock);
  g_recorded.keys.push_back(Key{GetTickCount(), code, scan, (state & KEY_STATE_DOWN) != 0});
  return TRUE;
}

std::vector<Key> recorded() {
  std::lock_guard<std::mutex> guard(g_recorded.lock);
  return g_recorded.keys;
}

class KeypadInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(boot_platform());
    { std::lock_guard<std::mutex> guard(g_recorded.lock); g_recorded.keys.clear(); }
  }
  bool load(PFN_KEYBD_EVENT_CALLBACK callback = record) {
    library_ = LoadLibraryW(u"\\Windows\\keypad.dll");
    if (!library_) return false;
    auto init = reinterpret_cast<PFN_KeybdDriverInitializeEx>(GetProcAddressA(library_, "KeybdDriverInitializeEx"));
    setMode_ = reinterpret_cast<PFN_KeybdDriverSetMode>(GetProcAddressA(library_, "KeybdDriverSetMode"));
    return init && setMode_ && init(callback);
  }
  void unload() {
    if (library_) FreeLibrary(library_);
    library_ = 0;
  }
  void TearDown() override {
    for (unsigned p = 0; p < cehost::hw::kKeyPositions; ++p) cehost::hw::key_set(p, false);
    unload();
  }
  // Holds a key for `ms` of device time and returns what came, from the press to the release:
  // the clock stepped with the driver's matrix thread, so its scans and the key times (stamped
  // with the device's tick) are those of a handset however busy the machine is.
  std::vector<Key> hold(unsigned position, uint32_t ms) {
    { std::lock_guard<std::mutex> guard(g_recorded.lock); g_recorded.keys.clear(); }
    std::vector<long> matrix;
    EXPECT_TRUE(imstest::eventually([&] { return !(matrix = imstest::threads_named(getpid(), "kpd matrix")).empty(); },
                                    imstest::kHangMs))
        << "no matrix thread";
    imstest::SteppedClock clock(getpid(), std::move(matrix), kStepMs);
    cehost::hw::key_set(position, true);
    EXPECT_TRUE(clock.run(ms)) << "the matrix thread took no step";
    cehost::hw::key_set(position, false);
    EXPECT_TRUE(clock.until([] { const auto k = recorded(); return !k.empty() && !k.back().down; }, kWholeScanMs))
        << "the release";
    return recorded();
  }
  HMODULE library_ = 0;
  PFN_KeybdDriverSetMode setMode_ = nullptr;
};

TEST_F(KeypadInProcess, SetModeChangesTheRepeatAndRateZeroStopsIt) {
  ASSERT_TRUE(load());
  int32_t mode[2] = {750, 20};
  ASSERT_TRUE(setMode_(nullptr, 1, mode));
  std::vector<Key> keys = hold(kKey5, 1300);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys.front(), key(0x35, 0x04, true));
  EXPECT_EQ(keys.back(), key(0x35, 0x04, false));
  std::vector<Key> repeats(keys.begin() + 1, keys.end() - 1);
  ASSERT_GE(repeats.size(), 5u);
  for (const Key& k : repeats) EXPECT_EQ(k, key(0x35 | kRepeat, 0x04, true));
  const uint32_t first = repeats.front().time - keys.front().time;
  // The press is stamped when it is delivered, after the scan that starts the repeat delay; a
  // scan slower than the one that repeats makes the stamps show a few ms less than the delay.
  EXPECT_GE(first, 730u);
  EXPECT_LE(first, 870u);
  const double mean = static_cast<double>(repeats.back().time - repeats.front().time) / (repeats.size() - 1);
  EXPECT_GE(mean, 40.0);
  EXPECT_LE(mean, 75.0) << "20 per second";

  mode[0] = 250;
  mode[1] = 0;
  ASSERT_TRUE(setMode_(nullptr, 1, mode));
  keys = hold(kKey5, 700);
  EXPECT_EQ(keys, (std::vector<Key>{key(0x35, 0x04, true), key(0x35, 0x04, false)})) << "rate 0: no repeat";
}

// Held on the matrix, Talk, Star and Pound pulse their Down event at each scan without a
// change (every 20 ms or more) and their Up event once, at the release; other keys pulse none.
TEST_F(KeypadInProcess, HeldTalkStarAndPoundPulseDownAtEachScanAndUpAtTheRelease) {
  struct Case {
    unsigned position;
    const char* down;
    const char* up;
  };
  const Case cases[] = {
      {45, "KPD/TalkDown", "KPD/TalkUp"},
      {24, "KPD/StarDown", "KPD/StarUp"},
      {26, "KPD/PoundDown", "KPD/PoundUp"},
      {kKey5, nullptr, nullptr},
  };
  ASSERT_TRUE(load());
  keypadtest::PulseCounter pulses(keypadtest::kpd_event_names());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ASSERT_TRUE(pulses.armed());
    const uint64_t start = GetTickCount();
    const std::vector<Key> keys = hold(c.position, 450);
    const uint64_t heldMs = GetTickCount() - start;
    ASSERT_EQ(keys.size(), 2u) << "a short press";
    if (!c.down) {
      EXPECT_EQ(pulses.take({}), keypadtest::Pulses{});
      continue;
    }
    ASSERT_TRUE(imstest::eventually([&] { return pulses.counts()[c.up] == 1; }, kLineWaitMs));
    const keypadtest::Pulses got = pulses.take();
    EXPECT_EQ(got.size(), 2u) << "only the key's own events";
    const int downs = got.count(c.down) ? got.at(c.down) : 0;
    EXPECT_GE(downs, 3) << "a Down at each scan while held";
    EXPECT_LE(downs, static_cast<int>(heldMs / 20 + 2)) << "at most one a scan";
    EXPECT_EQ(got.count(c.up) ? got.at(c.up) : 0, 1);
  }
}

// The threads of this process named "kpd ...": the driver's seven key threads, and the
// platform's interrupt helpers that the key threads started (which take their names).
std::multiset<std::string> kpd_threads() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("kpd ", 0) == 0) names.insert(name);
  }
  return names;
}

// The shutdown screen in front: the seven key threads end by themselves, no key comes after
// that, and the driver still unloads cleanly.
TEST_F(KeypadInProcess, TheShutdownScreenStopsEveryKeyThread) {
  ASSERT_TRUE(load());
  const std::set<std::string> keyThreads = {"kpd matrix",   "kpd action",    "kpd side 171",  "kpd side 186",
                                            "kpd side conv", "kpd events", "kpd foreground"};
  std::multiset<std::string> before;
  ASSERT_TRUE(imstest::eventually(
      [&] {
        before = kpd_threads();
        return std::set<std::string>(before.begin(), before.end()) == keyThreads;
      },
      kLineWaitMs));
  const HWND screen = keypadtest::make_window(u"ShutdownScreenClass");
  ASSERT_TRUE(screen && SetForegroundWindow(screen));
  // The screen's `Active Application` or the next press makes the driver look at the front:
  // the key is held until the key threads have ended.
  ASSERT_TRUE(cehost::hw::key_set(kKey5, true));
  EXPECT_TRUE(imstest::eventually([&] { return kpd_threads().size() == before.size() - keyThreads.size(); },
                                  kLineWaitMs))
      << "the seven key threads end: " << kpd_threads().size() << " of " << before.size() << " left";
  ASSERT_TRUE(cehost::hw::key_set(kKey5, false));
  // With the key threads gone nothing delivers a key; the unload joins whatever is left. The
  // keys are held for device time on a clock stepped with the threads still running (the
  // interrupt helpers), which see each step.
  { std::lock_guard<std::mutex> guard(g_recorded.lock); g_recorded.keys.clear(); }
  {
    std::vector<long> left;
    for (const std::string& name : std::set<std::string>(before.begin(), before.end()))
      for (const long tid : imstest::threads_named(getpid(), name)) left.push_back(tid);
    imstest::SteppedClock clock(getpid(), std::move(left), kStepMs);
    ASSERT_TRUE(cehost::hw::key_set(kKey5, true));
    ASSERT_TRUE(clock.run(300)) << "a thread left took no step";
    ASSERT_TRUE(cehost::hw::key_set(kKey5, false));
    ASSERT_TRUE(cehost::hw::action_key(true));
    ASSERT_TRUE(clock.run(300)) << "a thread left took no step";
    ASSERT_TRUE(cehost::hw::action_key(false));
    ASSERT_TRUE(clock.run(kWholeScanMs)) << "a thread left took no step";
  }
  unload();
  EXPECT_TRUE(recorded().empty()) << "no key after the shutdown screen";
  EXPECT_EQ(cehost::seam::live_mappings(), 0u);
  EXPECT_TRUE(imstest::eventually([] { return kpd_threads().empty(); }, kLineWaitMs));
  DestroyWindow(screen);
}

// The start returns what the window system answered to the driver's first call.
TEST_F(KeypadInProcess, TheStartReturnsTheCallbacksAnswer) {
  static std::vector<Key> calls;
  calls.clear();
  EXPECT_FALSE(load([](UINT code, UINT scan, UINT state) -> BOOL {
    calls.push_back(Key{0, code, scan, state != 0});
    return FALSE;
  }));
  EXPECT_EQ(calls, (std::vector<Key>{key(0x10000, 0, false)}));
  unload();
  calls.clear();
  EXPECT_TRUE(load([](UINT code, UINT scan, UINT state) -> BOOL {
    calls.push_back(Key{0, code, scan, state != 0});
    return 7;
  }));
  EXPECT_EQ(calls, (std::vector<Key>{key(0x10000, 0, false)}));
}

TEST_F(KeypadInProcess, AMappingThatFailsFailsTheStartAndLeavesNothing) {
  const imstest::ToolRun fail = imstest::run_tool("cehost-sim", {"map", "fail", "0xFFFB5000"});
  ASSERT_EQ(fail.status, 0) << fail.err;
  EXPECT_FALSE(load());
  for (const cehost::seam::BlockInfo& b : cehost::seam::blocks()) EXPECT_EQ(b.mappings, 0u) << b.name;
  for (const cehost::seam::IrqInfo& l : cehost::seam::irq_lines()) EXPECT_EQ(l.sysintr, 0u) << l.name;
  unload();
  // The host says so and exits 1.
  const imstest::ToolRun host = imstest::run_tool("cehost-gwe", {});
  EXPECT_EQ(host.status, 1) << host.out << host.err;
  EXPECT_NE(host.err.find("did not start"), std::string::npos) << host.err;
  sim({"map", "ok", "0xFFFB5000"});
  EXPECT_TRUE(load());
}

TEST_F(KeypadInProcess, TwentyStartsAndStopsLeaveNothingBehind) {
  // A first start lets the platform make what it keeps for the process (its helper threads).
  ASSERT_TRUE(load());
  unload();
  const int threads = imstest::settled_thread_count();
  const int descriptors = imstest::open_descriptors();
  const uint32_t handles = cehost::handles_held();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(load()) << i;
    unload();
    EXPECT_EQ(cehost::seam::live_mappings(), 0u) << i;
    for (const cehost::seam::IrqInfo& l : cehost::seam::irq_lines()) {
      EXPECT_EQ(l.sysintr, 0u) << i << " " << l.name;
      EXPECT_EQ(l.boundPid, 0) << i << " " << l.name;
    }
  }
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  EXPECT_EQ(cehost::handles_held(), handles);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"_KeyPress"), 0u) << "the driver's named event went with it";

  // The host the same way, twenty times: each stops cleanly (a leak would fail its exit).
  for (int i = 0; i < 20; ++i) {
    imstest::ChildProcess host(imstest::bin_path("cehost-gwe"), {});
    ASSERT_TRUE(host.wait_for_output(" ready (", kLineWaitMs)) << i;
    kill(host.pid(), SIGTERM);
    ASSERT_EQ(host.wait(imstest::kHangMs), 0) << i;
    for (const cehost::seam::IrqInfo& l : cehost::seam::irq_lines()) EXPECT_EQ(l.sysintr, 0u) << i << " " << l.name;
    for (const cehost::seam::BlockInfo& b : cehost::seam::blocks()) EXPECT_EQ(b.mappings, 0u) << i << " " << b.name;
  }
}

TEST(KeypadHost, UsageAndMissingDriversNameWhatIsWrong) {
  imstest::expect_help_and_version("cehost-gwe");
  ASSERT_NO_FATAL_FAILURE(map_programs());
  imstest::expect_bad_invocations(
      "cehost-gwe", {
                        {{"--bogus"}, 2, "unknown argument: --bogus"},
                        {{"--driver"}, 2, "--driver takes a CE path"},
                        {{"--driver", "\\Windows\\nothere.dll"}, 3, "cannot load \\Windows\\nothere.dll"},
                        {{"--driver", "\\Windows\\ZeftSvcs.dll"}, 3, "no entry point KeybdDriverInitializeEx"},
                    });
}

}  // namespace
