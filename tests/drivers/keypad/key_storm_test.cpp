// A storm of key presses and releases at the keypad driver: a thousand random changes of the
// matrix with up to two keys held, each made as soon as the keyboard host (cehost-gwe) reported
// the one before, and among them glitches (a key pressed and released at once, which the driver
// may or may not see). Afterwards the host and the window in front (keypad-window), each its
// own process, still take a marker key, every key the host reported down was reported up again
// before it, and the window got an up for every down. The host then stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cehost/handset_hw.h"
#include "device_helpers.h"
#include "test_support.h"

namespace {

constexpr int kWaitMs = 20000;
constexpr uint32_t kRepeatFlag = 0x1000000;

// Plain keys of the matrix (no long press, no program start): position, virtual key, scan code.
struct Plain {
  unsigned position;
  uint32_t vk, scan;
};
const Plain kStormKeys[] = {
    {0, 0x51, 0x20},  {1, 0x31, 0x26},  {2, 0x32, 0x01},  {3, 0x33, 0x21},  {4, 0x54, 0x02},  {8, 0x41, 0x10},
    {9, 0x34, 0x22},  {10, 0x35, 0x04}, {12, 0x47, 0x05}, {17, 0x37, 0x27}, {18, 0x38, 0x07}, {19, 0x39, 0x12},
    {20, 0x56, 0x08}, {25, 0x30, 0x47}, {32, 0x59, 0x28}, {33, 0x55, 0x03}, {34, 0x49, 0x18}, {35, 0x4F, 0x1E},
    {36, 0x50, 0x1F}, {40, 0x48, 0x17}, {41, 0x4A, 0x06}, {42, 0x4B, 0x1A}, {43, 0x4C, 0x1B}, {48, 0x42, 0x11},
    {49, 0x4E, 0x09}, {50, 0x4D, 0x1C}, {51, 0xBE, 0x44}};
constexpr size_t kStormKeyCount = sizeof kStormKeys / sizeof kStormKeys[0];

// The host's line of a key change, as it ends: " key 0xVK 0xSCAN down|up\n".
std::string host_line(const Plain& key, bool down) {
  char text[48];
  snprintf(text, sizeof text, " key 0x%X 0x%02X %s\n", key.vk, key.scan, down ? "down" : "up");
  return text;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The marker, left out of the storm: the key 6.
constexpr unsigned kMarkerPosition = 11;
constexpr char kMarkerDown[] = "key 0x36 0x15 down", kMarkerUp[] = "key 0x36 0x15 up";

void tool(const std::string& program, const std::vector<std::string>& args) {
  const imstest::ToolRun run = imstest::run_tool(program, args);
  ASSERT_EQ(run.status, 0) << program << " " << args[0] << ": " << run.err;
}

// Whether, in lines "... KIND 0xVK ... down|up" (the host: "TIME key 0xCODE 0xSCAN down|up";
// the window: "keydown|keyup 0xVK 0xSCAN USEC"), every key that went down went up again; the
// keys left down otherwise.
std::string keys_left_down(const std::string& output, bool host) {
  std::map<uint32_t, bool> down;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long time = 0;
    unsigned code = 0, scan = 0;
    char state[16] = {};
    if (host && sscanf(line.c_str(), "%llu key 0x%x 0x%x %15s", &time, &code, &scan, state) == 4) {
      down[code & ~kRepeatFlag] = std::string(state) == "down";
    } else if (!host && sscanf(line.c_str(), "%15s 0x%x 0x%x %llu", state, &code, &scan, &time) == 4) {
      down[code] = std::string(state) == "keydown";
    }
  }
  std::string left;
  for (const auto& [code, isDown] : down) {
    if (!isDown) continue;
    char text[16];
    snprintf(text, sizeof text, " 0x%X", code);
    left += text;
  }
  return left;
}

class KeyStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tool("cehost-shell", {"map", "--defaults", imstest::bin_path("")}));
    for (const char* set : {"16", "17", "21"}) ASSERT_NO_FATAL_FAILURE(tool("cehost-sim", {"api", set, "ready"}));
    ASSERT_NO_FATAL_FAILURE(tool("cehost-sim", {"word", "8", "128"}));
    window_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("keypad-window"),
                                                     std::vector<std::string>{"serve"});
    ASSERT_TRUE(window_->wait_for_output("ready\n", kWaitMs)) << "the window did not start";
    host_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("cehost-gwe"), std::vector<std::string>{});
    std::string said;
    ASSERT_TRUE(host_->wait_for_output(" ready (", kWaitMs, &said)) << "the host did not start: " << said;
  }
  void TearDown() override {
    for (unsigned p = 0; p < cehost::hw::kKeyPositions; ++p) cehost::hw::key_set(p, false);
    if (host_) {
      kill(host_->pid(), SIGTERM);
      EXPECT_EQ(host_->wait(kWaitMs), 0) << "the host stops cleanly (a leak or sanitizer report fails it)";
    }
    if (window_) {
      kill(window_->pid(), SIGTERM);
      window_->wait(kWaitMs);
    }
  }
  std::unique_ptr<imstest::ChildProcess> window_, host_;
};

TEST_F(KeyStorm, AThousandRandomChangesLeaveNoKeyDownAndTheMarkerThrough) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<size_t> held;  // indexes into kStormKeys
  size_t presses = 0, glitches = 0;
  for (int change = 0; change < 1000; ++change) {
    const size_t pick = random() % kStormKeyCount;
    bool isHeld = false;
    for (size_t index : held) isHeld |= index == pick;
    if (!isHeld && held.size() < 2 && random() % 4 == 0) {
      // A glitch: pressed and released before the driver can be sure to scan it.
      ASSERT_TRUE(cehost::hw::key_set(kStormKeys[pick].position, true));
      ASSERT_TRUE(cehost::hw::key_set(kStormKeys[pick].position, false));
      ++glitches;
      continue;
    }
    // A change the host reports: a press with fewer than two keys held, else a release.
    const bool press = !isHeld && held.size() < 2;
    const size_t index = press ? pick : held[random() % held.size()];
    const Plain& key = kStormKeys[index];
    const std::string line = host_line(key, press);
    const size_t before = count_of(host_->read_available(), line);
    ASSERT_TRUE(cehost::hw::key_set(key.position, press));
    if (press) {
      held.push_back(index);
      ++presses;
    } else {
      held.erase(std::find(held.begin(), held.end(), index));
    }
    ASSERT_TRUE(imstest::eventually([&] { return count_of(host_->read_available(), line) > before; }, kWaitMs))
        << "change " << change << ": the host did not report" << line << host_->read_available();
    if (change % 50 == 0) window_->read_available();  // its pipe never fills
  }
  for (size_t index : held) ASSERT_TRUE(cehost::hw::key_set(kStormKeys[index].position, false));
  ASSERT_EQ(cehost::hw::keys_pressed(), 0u);

  // The marker reaches the host and the window, after whatever the storm left.
  ASSERT_TRUE(cehost::hw::key_set(kMarkerPosition, true));
  std::string hostSaid;
  ASSERT_TRUE(host_->wait_for_output(kMarkerDown, kWaitMs, &hostSaid)) << "the host took no marker:\n" << hostSaid;
  ASSERT_TRUE(cehost::hw::key_set(kMarkerPosition, false));
  ASSERT_TRUE(host_->wait_for_output(kMarkerUp, kWaitMs, &hostSaid)) << hostSaid;
  std::string windowSaid;
  ASSERT_TRUE(window_->wait_for_output("keyup 0x36 0x15", kWaitMs, &windowSaid)) << windowSaid;

  // What came before the marker: every key down went up again.
  const std::string beforeMarker = hostSaid.substr(0, hostSaid.find(kMarkerDown));
  size_t reported = 0;
  for (size_t at = beforeMarker.find(" down\n"); at != std::string::npos; at = beforeMarker.find(" down\n", at + 1))
    ++reported;
  printf("%zu presses and %zu glitches in the storm; the host reported %zu key downs before the marker\n", presses,
         glitches, reported);
  EXPECT_EQ(keys_left_down(hostSaid, true), "") << "keys the host left down:\n" << hostSaid;
  EXPECT_EQ(keys_left_down(windowSaid, false), "") << "keys the window has down:\n" << windowSaid;
}

}  // namespace
