// cehost-sim: drives the handset's simulated hardware and the platform's outside parts.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <thread>

#include "sim.h"
#include "tool_common.h"

namespace {

const char kUsage[] =
    "usage: cehost-sim COMMAND [ARGUMENTS]\n"
    "Drives the handset's simulated hardware and the platform's parts outside the system, on\n"
    "the device of $CEHOST_ROOT. Commands (also one a line in a script):\n"
    "  run [SCRIPT] [--idle MS]        runs the boot script (default boot.sim beside the tool),\n"
    "                                  then plays the platform until SIGTERM: answers serial-path\n"
    "                                  requests, watches the user-activity event (--idle: the\n"
    "                                  user goes inactive after MS without activity); a stop\n"
    "                                  before the script ended says at which line\n"
    "  api N ready|down                the platform's API set N (IsAPIReady)\n"
    "  event create NAME [manual] [set]   a named event (held while a run lasts)\n"
    "  event set|pulse|reset NAME [DATA]  acts on an existing event, with its event data\n"
    "  word N [VALUE]                  prints or writes the boot page's word at byte offset N\n"
    "  wait word N VALUE [--timeout MS]   waits (default 10000 ms) until the word holds VALUE\n"
    "  sleep MS                        pauses (device time)\n"
    "  key press|release KEY           a key of the matrix: 0-9 STAR POUND LEFT RIGHT UP DOWN\n"
    "  key hold KEY MS                 ENTER BACK SOFT1 SOFT2 TALK END HOME PROFILE MAIL HOT\n"
    "                                  VIDEO SIDEUP SIDEDOWN VK:0xNN, or a position 00 to 63\n"
    "  action press|release | action hold MS   the centre action key\n"
    "  side up|down|release            the two-way side key\n"
    "  headset plug|unplug             the detect bit and Headset under System\\State\\Hardware\n"
    "  reg ADDRESS [= V | set BITS | clear BITS]   a 32-bit register through the models:\n"
    "                                  prints ADDRESS = VALUE, or after a write what it wrote\n"
    "                                  and what the register reads back\n"
    "  map fail|ok ADDRESS             mappings of the block at ADDRESS fail, or work again\n"
    "  device NAME fail|ok             the device (\"SPK1:\", \"BKL1:\", ...) fails, or works\n"
    "  backlight on|off                writes BKLState\n"
    "  user active|inactive            the user's activity state and its two events\n"
    "  power suspend|resume            the system power state\n"
    "  cpu busy PERCENT                the processor's busy share from now on (GetIdleTime)\n"
    "  time set YYYY-MM-DDThh:mm:ss    the device's date and time (UTC); sets the events kept\n"
    "                                  for time changes\n"
    "  clock rate R | advance MS | tick T   the device clock\n"
    "  stub CEPATH stay|exit           cehost-stub runs until ended, or ends at once, for CEPATH\n"
    "  state                           a line per model\n"
    "  journal [--follow] [--after MS] the device, wave and input journals: TIME PID SOURCE TEXT\n"
    "                                  (--after: only lines later than device time MS)\n"
    "A script is checked whole before it runs (\"SCRIPT line N: reason\"); '#' starts a comment\n"
    "and double quotes keep blanks in a word. Keys work only once word 8 of the boot page is\n"
    "16, 32 or 128: the default script writes 128 after the device manager wrote 2.\n"
    "Exit status: 0 done, 1 not found or timed out, 2 bad usage or another error (also: the\n"
    "device folder cannot be used).\n";

sim::Context g_ctx;

// SIGINT and SIGTERM are taken by this thread, which stops whatever runs.
void take_signals(sigset_t set) {
  int signal = 0;
  sigwait(&set, &signal);
  g_ctx.stop = true;
  SetEvent(g_ctx.stopEvent);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(kUsage, stdout);
    return sim::kExitOk;
  }
  if (argc == 2 && !strcmp(argv[1], "--version")) {
    tool::print_version("cehost-sim");
    return sim::kExitOk;
  }
  const std::vector<std::string> words(argv + 1, argv + argc);
  sim::Command command;
  std::string reason;
  if (words.empty() || !sim::parse(words, &command, &reason)) {
    if (reason.empty()) reason = "no command";
    fprintf(stderr, "cehost-sim: %s (see cehost-sim --help)\n", reason.c_str());
    return sim::kExitUsage;
  }
  if (!tool::device_ready("cehost-sim")) return sim::kExitUsage;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_ctx.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread signals(take_signals, set);

  std::string error;
  const int rc = sim::execute(command, g_ctx, &error);
  if (rc != sim::kExitOk && !error.empty()) fprintf(stderr, "cehost-sim: %s\n", error.c_str());

  // The signal thread ends on a signal of its own when none came.
  if (!g_ctx.stop) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  CloseHandle(g_ctx.stopEvent);
  return rc;
}
