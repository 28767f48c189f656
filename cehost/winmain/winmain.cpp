// main() of every program built on cehost: the libraries the program links are attached, the
// command line, as the starter gave it, goes to the program's WinMain in UTF-16, and the
// libraries are detached after it. SIGTERM and SIGINT post WM_QUIT to the main thread, so a
// program with a message loop ends the way it ends on the handset; a program whose main
// thread has no message queue ends on them as it would without this.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cehost/device.h"
#include "cehost/host.h"
#include "windows.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (write(g_signalPipe[1], &byte, 1) < 0) {
    // The pipe is full of signals already on their way; this one adds nothing.
  }
  errno = saved;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Hands SIGTERM and SIGINT to the main thread's message queue from a thread of its own (a
// signal handler may not touch the queue's locks). Only that thread takes the two signals:
// every other thread, made after this, has them blocked.
class QuitOnSignals {
 public:
  QuitOnSignals() : mainThread_(GetCurrentThreadId()) {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~QuitOnSignals() { stop(); }

  // From here the two signals act as they would without this; the thread is joined.
  void stop() {
    if (!thread_.joinable()) return;
    restore_default(SIGTERM);
    restore_default(SIGINT);
    const char byte = 0;
    if (write(stopPipe_[1], &byte, 1) != 1) {
      // Nothing else could wake the thread; it reads its stop pipe only.
    }
    thread_.join();
    for (int* fds : {g_signalPipe, stopPipe_})
      for (int i = 0; i < 2; ++i) close(fds[i]), fds[i] = -1;
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }

 private:
  // Only a handler of ours is replaced: a program that set its own keeps it.
  static void restore_default(int sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == on_stop_signal) signal(sig, SIG_DFL);
  }

  void run() {
    cehost::name_thread("quit-on-signal");
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    for (;;) {
      pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      unsigned char sig = 0;
      while (read(g_signalPipe[0], &sig, 1) == 1) {
        if (PostThreadMessageW(mainThread_, WM_QUIT, 0, 0)) continue;
        // No message queue on the main thread: nothing would read WM_QUIT.
        signal(sig, SIG_DFL);
        kill(getpid(), sig);
      }
    }
  }

  DWORD mainThread_;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // A start through CreateProcessW passes exactly one argument; words typed by hand are
  // joined as a shell would have kept them.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  std::u16string wide = cehost::to_utf16(line);
  QuitOnSignals quit;
  if (!cehost::attach_linked_libraries()) return 1;
  HINSTANCE self = cehost::handle_new(cehost::HandleKind::Module, nullptr);
  constexpr int kShowNormal = 1;
  int rc = WinMain(self, 0, wide.data(), kShowNormal);
  quit.stop();
  cehost::handle_free(self, cehost::HandleKind::Module);
  cehost::detach_linked_libraries();
  return rc;
}
