// cehost-sim's commands: one command parsed from its words (given on the command line or a
// line of a script), run against the device's models and shared state.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cehost/handset_hw.h"
#include "windows.h"

namespace sim {

constexpr int kExitOk = 0, kExitNotFound = 1, kExitUsage = 2;

enum class Op {
  Api, EventCreate, EventSet, EventPulse, EventReset, Word, WaitWord, Sleep, Key, KeyHold, Action, ActionHold,
  Side, Headset, Reg, Map, Device, Backlight, User, Power, Cpu, TimeSet, ClockRate, ClockAdvance, ClockTick, Stub,
  State, Journal, Run
};

enum class RegOp { Read, Write, Set, Clear };

struct Command {
  Op op = Op::State;
  std::string name;       // event or device name, CE path, script
  uint32_t number = 0;    // API set, word offset, address, key position, milliseconds
  uint32_t value = 0;     // event data, word value, register bits, milliseconds
  bool hasValue = false;
  bool on = false;        // ready, press, manual, plug, fail, active, suspend, stay, follow...
  bool set = false;       // event create ... set
  uint32_t timeoutMs = 0;
  double rate = 0;
  SYSTEMTIME time{};
  RegOp regOp = RegOp::Read;
  cehost::hw::Side side = cehost::hw::Side::Released;
};

// Splits a script line into words: blanks separate, double quotes keep blanks inside one word,
// '#' at the start of a word begins a comment. false with a reason.
bool split_line(const std::string& line, std::vector<std::string>* words, std::string* reason);
// Parses one command; false with a reason naming what is wrong.
bool parse(const std::vector<std::string>& words, Command* out, std::string* reason);

// What a command runs with: a stop that SIGTERM and SIGINT set, and the events that a run
// holds (created by `event create` in its script).
struct Context {
  std::atomic<bool> stop{false};
  HANDLE stopEvent = 0;  // set with stop: ends waits however the device clock runs
  bool holdEvents = false;
  std::mutex heldMutex;
  std::vector<HANDLE> held;
};

// Runs a command; the exit code, with a reason in *error when it is not 0.
int execute(const Command& c, Context& ctx, std::string* error);

// `state` and `journal` (sim_report.cpp).
int report_state();
int report_journal(bool follow, bool hasAfter, uint64_t after, Context& ctx);

// `run` (sim_run.cpp).
int run(const Command& c, Context& ctx);

// Sleeps `ms` of device time, in steps that notice the stop; false when stopped.
bool sleep_unless_stopped(uint32_t ms, const Context& ctx);

// The user's activity: the user state, and the two events that show it when they exist.
bool set_user(bool active);

}  // namespace sim
