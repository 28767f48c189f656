// The trace log "qel_trace.txt" in the device's root folder. One line per call, under one
// lock of the process, assembled in the lock's own buffers and appended with one write to
// the file kept open, whose size is counted here. Lines traced during a pass of an event loop
// wait in the lock's pending buffer and go out together at the end of the pass (a call costs
// a handful of writes, not one a line); the pending lines are written also at the next line
// outside a pass, at a flush, at the process's exit and at a fatal signal. The
// file is capped: when a line would take it past the cap, the oldest half is dropped and the
// file is opened again. A registered secret is never written. Lines above the device's trace
// level (device setting "trace.level", default QEL_TRACE_LEVEL_ALL) are not written.
#include "qel_trace.h"
#include "qel_trace_test_support.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "qel_platform.h"

const char* qel_trace_file = "";
int qel_trace_line = 0;
uint32_t qel_trace_threshold = UINT32_MAX;

namespace {

constexpr size_t kWorkBuffer = 5000;
constexpr size_t kMaxMessage = 4800;  // a message of this many characters or more gives no line

// The trace lock: the file is written by this process only, so the lock is the process's.
std::mutex g_traceLock;
// Guarded by the trace lock:
size_t g_capBytes = 4u << 20;
std::string* g_secret = nullptr;
int g_fd = -1;           // the open trace file, -1 before the first line
size_t g_fileBytes = 0;  // its size as far as this process knows
bool g_levelRead = false;
uint32_t g_level = QEL_TRACE_LEVEL_ALL;
std::string g_path;  // the open trace file's path, found again at each open

// Lines of passes not yet written, in the order they were traced. They never take the file
// past the cap: a line that would is written at once, after them.
constexpr size_t kPendingBytes = 32 * 1024;
char g_pending[kPendingBytes];
size_t g_pendingBytes = 0;

thread_local int t_passDepth = 0;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the secret at `pos` of the line, each of its characters written as it is or
// percent-encoded (as in a URI or a form body); 0 when it is not there.
size_t secret_at(const char* line, size_t size, size_t pos, const std::string& secret) {
  size_t at = pos;
  for (char wanted : secret) {
    if (at < size && line[at] == wanted) {
      at++;
    } else if (at + 2 < size && line[at] == '%' && hex_value(line[at + 1]) >= 0 &&
               hex_value(line[at + 2]) >= 0 &&
               (char)(hex_value(line[at + 1]) * 16 + hex_value(line[at + 2])) == wanted) {
      at += 3;
    } else {
      return 0;
    }
  }
  return at - pos;
}

// A line as it is assembled: the trace lock's own buffer, so a line costs no allocation.
// The header is at most kHeaderBytes (a source path of up to 480 characters); a message of
// up to kMaxMessage characters grows to at most four times that when escaped, and each
// character to "****" at most when masked.
constexpr size_t kHeaderBytes = 512;
constexpr size_t kLineBytes = kHeaderBytes + 4 * kMaxMessage;
char g_message[kWorkBuffer];
char g_line[kLineBytes];
char g_masked[4 * kLineBytes];

// Writes the line with every occurrence of the secret as "****" into `masked` (room for four
// times the line); returns that, with its size, or the line itself when nothing is masked.
const char* redact(const char* line, size_t* size, char* masked) {
  if (!g_secret || g_secret->empty()) return line;
  size_t pos = 0, length = 0;
  // Only where the secret's first character stands, as it is or percent-encoded, can it begin.
  const char first = (*g_secret)[0];
  while (pos < *size && ((line[pos] != first && line[pos] != '%') ||
                         (length = secret_at(line, *size, pos, *g_secret)) == 0))
    pos++;
  if (pos == *size) return line;  // the usual case: nothing copied
  memcpy(masked, line, pos);
  size_t out = pos;
  while (pos < *size) {
    if (length != 0) {
      memcpy(masked + out, "****", 4);
      out += 4;
      pos += length;
    } else {
      masked[out++] = line[pos++];
    }
    length = pos < *size ? secret_at(line, *size, pos, *g_secret) : 0;
  }
  *size = out;
  return masked;
}

// Appends the decimal text of `value` at `out`; returns the characters written.
size_t put_decimal(char* out, long long value) {
  char digits[24];
  unsigned long long magnitude = value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t written = 0;
  if (value < 0) out[written++] = '-';
  while (n > 0) out[written++] = digits[--n];
  return written;
}

// Control characters inside a message are written escaped (\r, \n, \xHH), so that text
// from a peer cannot end a trace line and forge the next one. The line ends of the library's
// own messages, at their start and end, stay as they are. One pass; returns the size written.
size_t put_escaped(char* out, const char* message, size_t length) {
  size_t begin = 0, end = length;
  while (begin < end && message[begin] == '\n') begin++;
  while (end > begin && message[end - 1] == '\n') end--;
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < begin; i++) out[n++] = '\n';
  for (size_t i = begin; i < end; i++) {
    const unsigned char c = (unsigned char)message[i];
    if (c >= 0x20 && c != 0x7f) {
      out[n++] = (char)c;
    } else if (c == '\r') {
      out[n++] = '\\';
      out[n++] = 'r';
    } else if (c == '\n') {
      out[n++] = '\\';
      out[n++] = 'n';
    } else if (c == '\t') {
      out[n++] = '\t';
    } else {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 15];
    }
  }
  for (size_t i = end; i < length; i++) out[n++] = '\n';
  return n;
}

// Keeps the newest half of the file (from a line start) so that `incoming` more bytes fit.
// The kernel copies the kept half into a new file, which then replaces the old one, so a
// trace call that crosses the cap costs a few milliseconds, not a read of the whole file.
void enforce_cap(const std::string& path, size_t size) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return;
  off_t end = static_cast<off_t>(size);
  off_t keepFrom = end / 2;
  char chunk[4096];
  ssize_t got = pread(in, chunk, sizeof chunk, keepFrom);
  const char* nl = got > 0 ? static_cast<const char*>(memchr(chunk, '\n', static_cast<size_t>(got))) : nullptr;
  keepFrom = nl ? keepFrom + (nl - chunk) + 1 : end;
  std::string temp = path + ".new";
  unlink(temp.c_str());  // made afresh, never through a link planted in its place
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = out >= 0;
  off_t from = keepFrom;
  while (ok && from < end) {
    ssize_t n = copy_file_range(in, &from, out, nullptr, static_cast<size_t>(end - from), 0);
    ok = n > 0;
  }
  close(in);
  if (out >= 0) close(out);
  if (ok) {
    rename(temp.c_str(), path.c_str());
  } else {
    unlink(temp.c_str());
    truncate(path.c_str(), 0);  // never grow past the cap
  }
}

// Opens the trace file for appending (created owner-only) and learns its size.
bool open_file(const std::string& path) {
  if (g_fd >= 0) return true;
  g_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat st;
  g_fileBytes = g_fd >= 0 && fstat(g_fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  return g_fd >= 0;
}

void close_file() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

// Opens the trace file when it is not open: its path is found again each time, so that a path
// refused once (a link planted in its place) does not keep the log shut once it is gone.
bool open_trace() {
  if (g_fd >= 0) return true;
  g_path = cehost::device_path(std::string_view("\\qel_trace.txt"));
  return !g_path.empty() && open_file(g_path);
}

// Makes room for `incoming` bytes under the cap. The counted size is checked against the
// file first: someone may have emptied it meanwhile.
void keep_under_cap(const std::string& path, size_t incoming) {
  if (g_fileBytes + incoming <= g_capBytes) return;
  struct stat st;
  if (fstat(g_fd, &st) == 0) g_fileBytes = static_cast<size_t>(st.st_size);
  if (g_fileBytes + incoming <= g_capBytes) return;
  enforce_cap(path, g_fileBytes);
  close_file();
  open_file(path);
}

// Whether a line of `level` is written; the device's setting is read at the first line.
bool level_on(uint32_t level) {
  if (!g_levelRead) {
    g_level = cehost::device::setting_u32("trace.level", QEL_TRACE_LEVEL_ALL);
    g_levelRead = true;
    __atomic_store_n(&qel_trace_threshold, g_level, __ATOMIC_RELAXED);
  }
  return level <= g_level;
}

// Appends `size` bytes to the file under the cap. What cannot be written is lost, never
// reported.
void write_out(const char* out, size_t size) {
  keep_under_cap(g_path, size);
  if (g_fd < 0) return;
  ssize_t written = write(g_fd, out, size);
  if (written > 0) g_fileBytes += static_cast<size_t>(written);
}

void write_pending() {
  if (g_pendingBytes == 0) return;
  if (open_trace()) write_out(g_pending, g_pendingBytes);
  g_pendingBytes = 0;
}

// At a fatal signal the pending lines are written as they are (no lock: the crashing thread
// may hold it), then the signal goes on to what handled it before.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[NSIG];

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const size_t pending = g_pendingBytes;
  if (pending > 0 && g_fd >= 0 && write(g_fd, g_pending, pending) > 0) g_pendingBytes = 0;
  sigaction(signal, &g_previous[signal], nullptr);
  // A fault comes again when the instruction runs again; a signal that was sent is sent again.
  if (info->si_code <= 0) raise(signal);
}

// A child made by fork writes none of its parent's pending lines.
void forget_pending_in_child() { g_pendingBytes = 0; }

// Set up at the first held line; its end (the process's exit, or the library's unloading)
// writes what is pending and gives the fatal signals back to their earlier handlers.
struct ExitHooks {
  ExitHooks() {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) sigaction(signal, &action, &g_previous[signal]);
    pthread_atfork(nullptr, nullptr, forget_pending_in_child);
  }
  ~ExitHooks() {
    for (int signal : kFatalSignals) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
          current.sa_sigaction == on_fatal_signal)
        sigaction(signal, &g_previous[signal], nullptr);
    }
    qel_trace_flush();
  }
};

void set_exit_hooks() { static ExitHooks hooks; }

// Keeps the line for the end of the pass when it fits in the buffer and under the cap.
bool hold(const char* line, size_t size) {
  if (g_pendingBytes + size > kPendingBytes || g_fileBytes + g_pendingBytes + size > g_capBytes) return false;
  set_exit_hooks();
  memcpy(g_pending + g_pendingBytes, line, size);
  g_pendingBytes += size;
  return true;
}

// Writes one line: the header, the message escaped, masked when needed; held for the end of
// the pass, or written at once with one write (after the held lines).
void write_line(const char* file, int line, const char* message, size_t length) {
  const size_t fileLength = file ? strlen(file) : 0;
  char* text = g_line;
  char* masked = g_masked;
  std::unique_ptr<char[]> longLine;  // only for a source path longer than the header's room
  if (fileLength > kHeaderBytes - 32) {
    const size_t room = fileLength + kLineBytes;
    longLine.reset(new (std::nothrow) char[5 * room]);
    if (!longLine) return;
    text = longLine.get();
    masked = text + room;
  }
  size_t size = 0;
  text[size++] = '[';
  size += put_decimal(text + size, static_cast<int>(qel_get_tick_count()));
  memcpy(text + size, "]:[", 3);
  size += 3;
  if (fileLength) memcpy(text + size, file, fileLength);
  size += fileLength;
  text[size++] = ':';
  size += put_decimal(text + size, line);
  memcpy(text + size, "] -> ", 5);
  size += 5;
  size += put_escaped(text + size, message, length);
  const char* out = redact(text, &size, masked);
  if (!open_trace()) return;
  if (t_passDepth > 0 && hold(out, size)) return;
  write_pending();
  write_out(out, size);
}

void vtrace(uint32_t level, const char* file, int line, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(g_traceLock);
  if (!level_on(level)) return;
  // The message is formatted into the lock's own buffer; the line is assembled after it.
  int length = format ? vsnprintf(g_message, kMaxMessage, format, args) : 0;
  if (length >= 0 && static_cast<size_t>(length) < kMaxMessage)
    write_line(file, line, g_message, strnlen(g_message, static_cast<size_t>(length)));
}

}  // namespace

extern "C" {

void qel_trace_pass_begin(void) { t_passDepth++; }

void qel_trace_pass_end(void) {
  if (t_passDepth > 0 && --t_passDepth == 0) qel_trace_flush();
}

void qel_trace_flush(void) {
  std::lock_guard<std::mutex> lock(g_traceLock);
  write_pending();
}

void qel_trace(uint32_t level, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(level, file, line, format, args);
  va_end(args);
}

void qel_trace_printf(uint32_t level, const char* format, ...) {
  char message[kWorkBuffer];
  message[0] = '\0';
  va_list args;
  va_start(args, format);
  if (format) vsnprintf(message, kWorkBuffer, format, args);
  va_end(args);
  qel_trace(level, qel_trace_file, qel_trace_line, "%s", message);
}

void qel_trace_set_secret(const char* secret) {
  // The library holds the secret from now on: the process is kept out of core files.
  if (secret && *secret) cehost::keep_process_private();
  std::lock_guard<std::mutex> lock(g_traceLock);
  delete g_secret;
  g_secret = secret && *secret ? new std::string(secret) : nullptr;
}

void qel_trace_set_cap(size_t bytes) {
  std::lock_guard<std::mutex> lock(g_traceLock);
  g_capBytes = bytes < 1024 ? 1024 : bytes;
}

void qel_trace_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_traceLock);
  write_pending();
  close_file();
  g_fileBytes = 0;
  g_levelRead = false;
  g_level = QEL_TRACE_LEVEL_ALL;
  __atomic_store_n(&qel_trace_threshold, UINT32_MAX, __ATOMIC_RELAXED);
  delete g_secret;
  g_secret = nullptr;
  g_capBytes = 4u << 20;
}

}  // extern "C"
