// The wave device of one process. Time is the device clock, counted in samples from the
// first open: output sample n of the mix is device time (first open + n / 8 ms). The device
// stops when its last stream closes; when it starts again writing the same output file, that
// file goes on (silence for the time in between) on the timeline of its first open, and the
// input is heard again from its sample 0. Each
// playback stream plays its queued buffers one after another from where the previous one
// ended (or from now, when its queue had run dry); each capture stream fills its buffers
// from the backend's input at the device samples they cover. A buffer is done when the
// device clock passes its end. The audio thread renders the timeline up to now in steps
// that end at the next buffer end, and hands finished buffers back through their
// callbacks between steps, with no lock held: a callback that re-queues a buffer extends
// its stream exactly where it ended, so a stepped or sped-up clock gives the same audio as
// real time. The audio thread outlives the devices: when the device stops it parks, waiting
// for the next device of the process, so that a call does not pay for a thread's start and
// end. A device that writes no file (the null and ALSA backends, or a file backend with input
// only) is not handed back when its last stream closes: its backend is closed as at a stop,
// but the device is kept idle, the thread asleep on it without a time-out, and the next open
// gives it the backend of the settings then, as a fresh device (its input from sample 0). So
// a call does not pay for handing the device to the thread and taking it back.
#include "wave_device.h"

#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../kernel/kernel_internal.h"
#include "cehost/host.h"

namespace cehost::wave {

namespace {

constexpr int kMaxStreams = 16;
constexpr uint64_t kPeriod = 160;  // the thread renders at least every 20 ms of device time
constexpr size_t kChunk = 4096;    // samples rendered in one step at most

struct Stream {
  HANDLE handle = 0;
  bool output = false;
  uint32_t bytesPerSample = 2;
  LPWAVECALLBACK callback = nullptr;
  DWORD_PTR instance = 0;
  WAVEHDR* head = nullptr;  // queued, linked through lpNext
  WAVEHDR* tail = nullptr;
  WAVEHDR* doneHead = nullptr;  // finished, waiting for the callback
  WAVEHDR* doneTail = nullptr;
  uint32_t headOffset = 0;  // bytes of the head buffer played or recorded
  uint64_t cursor = 0;      // device sample of the head buffer's next byte
  bool running = false;     // playback: not paused; capture: started
  uint32_t volume = 0xFFFF;
  int delivering = 0;       // callbacks of this stream under way
  bool closed = false;      // closed from its own callback: deleted when that returns
};

struct Device {
  std::unique_ptr<Backend> backend;
  Stream* streams[kMaxStreams] = {};
  int count = 0;
  uint64_t startMs = 0;   // device sample 0
  uint64_t rendered = 0;  // device samples rendered so far
  uint64_t inputBase = 0; // the device sample at which input sample 0 is heard
  bool timeline = false;  // the output file's timeline is this process's to keep
  bool stopping = false;
  bool orphaned = false;  // stopped from its own callback: the thread deletes it
  bool idle = false;      // no stream open and no backend, kept for the next open
};

std::mutex g_lock;
std::condition_variable g_changed;  // a step rendered, buffers delivered, or a stream closed
std::condition_variable g_parked;   // a device for the parked thread, or the process ends
Device* g_device = nullptr;

// The process's audio thread, made at the first open and kept until the process ends.
struct AudioThread {
  ~AudioThread();
  std::thread thread;
  std::thread::id id;
  uint32_t wake = 0;          // moved after a change the thread must see while it renders
  Device* serving = nullptr;  // the device the thread works on; nullptr while parked
  bool quitting = false;
};
AudioThread g_audio;  // after the lock and the conditions, so that it goes first at exit

// The output file this process writes, kept from one device to the next (under g_lock).
struct OutputTimeline {
  std::string path;       // empty: none yet
  uint64_t originMs = 0;  // the device time of its sample 0
  uint64_t frames = 0;    // what it held when the last device stopped
};
OutputTimeline g_output;

void push(WAVEHDR*& head, WAVEHDR*& tail, WAVEHDR* header) {
  header->lpNext = nullptr;
  if (tail) tail->lpNext = header;
  else head = header;
  tail = header;
}

WAVEHDR* pop(WAVEHDR*& head, WAVEHDR*& tail) {
  WAVEHDR* header = head;
  if (header) {
    head = header->lpNext;
    if (!head) tail = nullptr;
    header->lpNext = nullptr;
  }
  return header;
}

uint64_t now_sample(const Device& d) {
  uint64_t now = clock_ms();
  return now > d.startMs ? (now - d.startMs) * kSamplesPerMs : 0;
}

bool on_audio_thread() { return std::this_thread::get_id() == g_audio.id; }

// True on the audio thread while it renders `d`. A device started from a callback of the one
// before is not rendered yet: for it, that callback's thread stands where any other does.
bool rendering(const Device& d) { return on_audio_thread() && g_audio.serving == &d; }

// Where a buffer queued now starts: the render position from a callback of the device (one
// re-queueing), else the device clock.
uint64_t position_now(const Device& d) {
  if (rendering(d)) return d.rendered;
  uint64_t now = now_sample(d);
  return now > d.rendered ? now : d.rendered;
}

uint32_t usable_bytes(const Stream& s, const WAVEHDR* h) {
  return h->dwBufferLength / s.bytesPerSample * s.bytesPerSample;
}

uint64_t head_end(const Stream& s) {
  return s.cursor + (usable_bytes(s, s.head) - s.headOffset) / s.bytesPerSample;
}

void finish_head(Stream& s) {
  WAVEHDR* h = pop(s.head, s.tail);
  if (!s.output) h->dwBytesRecorded = s.headOffset;
  h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  s.headOffset = 0;
  push(s.doneHead, s.doneTail, h);
}

int16_t read_sample(const Stream& s, const uint8_t* at) {
  if (s.bytesPerSample == 1) return static_cast<int16_t>((static_cast<int>(at[0]) - 128) * 256);
  int16_t v;
  memcpy(&v, at, sizeof v);
  return v;
}

void write_sample(const Stream& s, uint8_t* at, int16_t v) {
  if (s.bytesPerSample == 1) {
    at[0] = static_cast<uint8_t>((v >> 8) + 128);
    return;
  }
  memcpy(at, &v, sizeof v);
}

// Walks the stream's queued buffers over device samples [first, first + count): for each
// sample covered, visit(byte address in the buffer, index of the sample in the range).
// Buffers filled or emptied on the way are finished.
template <typename Visit>
void walk(Stream& s, uint64_t first, size_t count, Visit visit) {
  uint64_t end = first + count;
  while (s.head) {
    uint64_t pos = s.cursor > first ? s.cursor : first;
    if (pos >= end) break;
    uint32_t left = (usable_bytes(s, s.head) - s.headOffset) / s.bytesPerSample;
    uint64_t n = end - pos < left ? end - pos : left;
    uint8_t* data = reinterpret_cast<uint8_t*>(s.head->lpData) + s.headOffset;
    for (uint64_t i = 0; i < n; ++i) visit(data + i * s.bytesPerSample, pos - first + i);
    s.headOffset += static_cast<uint32_t>(n * s.bytesPerSample);
    if (!s.output) s.head->dwBytesRecorded = s.headOffset;
    s.cursor = pos + n;
    if (s.headOffset >= usable_bytes(s, s.head)) finish_head(s);
  }
}

// Plays the stream's buffers into the mix, scaled by its volume.
void play_into(Stream& s, uint64_t first, size_t count, int32_t* mix) {
  walk(s, first, count, [&](const uint8_t* at, uint64_t i) {
    int64_t v = read_sample(s, at);
    mix[i] += static_cast<int32_t>(v * s.volume / 0xFFFF);
  });
}

// Records the input into the stream's buffers.
void record_from(Stream& s, uint64_t first, size_t count, const int16_t* input) {
  walk(s, first, count, [&](uint8_t* at, uint64_t i) { write_sample(s, at, input[i]); });
}

// The next device sample at which something is due: a buffer end, or the next period.
uint64_t next_event(const Device& d) {
  uint64_t next = d.rendered + kPeriod;
  for (const Stream* s : d.streams) {
    if (!s || !s->running || !s->head) continue;
    uint64_t end = head_end(*s);
    if (end < next) next = end;
  }
  return next > d.rendered ? next : d.rendered + 1;
}

// The input for `count` device samples from the render position: silence before the
// device's start, then the backend's input from its sample 0.
void capture_input(Device& d, int16_t* input, size_t count) {
  size_t before = 0;
  if (d.rendered < d.inputBase) {
    const uint64_t gap = d.inputBase - d.rendered;
    before = gap < count ? static_cast<size_t>(gap) : count;
    memset(input, 0, before * sizeof *input);
  }
  if (before < count) d.backend->capture(d.rendered + before - d.inputBase, input + before, count - before);
}

// Renders `count` samples from the render position: mixes playback, feeds capture.
void render(Device& d, size_t count) {
  int32_t mix[kChunk] = {};
  int16_t input[kChunk];
  bool captured = false;
  for (Stream* s : d.streams) {
    if (!s || !s->running || !s->head) continue;
    if (s->output) {
      play_into(*s, d.rendered, count, mix);
    } else {
      if (!captured) capture_input(d, input, count);
      captured = true;
      record_from(*s, d.rendered, count, input);
    }
  }
  int16_t out[kChunk];
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(mix[i] > 32767 ? 32767 : (mix[i] < -32768 ? -32768 : mix[i]));
  d.backend->play(out, count);
  d.rendered += count;
}

bool delivery_pending(const Device& d) {
  for (const Stream* s : d.streams)
    if (s && (s->doneHead || s->delivering)) return true;
  return false;
}

// Hands every finished buffer back through its stream's callback, in order, unlocked.
void deliver(Device& d, std::unique_lock<std::mutex>& lock) {
  for (bool more = true; more;) {
    more = false;
    for (Stream* s : d.streams) {
      if (!s || !s->doneHead) continue;
      WAVEHDR* h = pop(s->doneHead, s->doneTail);
      more = true;
      if (!s->callback) continue;
      ++s->delivering;
      LPWAVECALLBACK callback = s->callback;
      HANDLE handle = s->handle;
      DWORD_PTR instance = s->instance;
      UINT message = s->output ? MM_WOM_DONE : MM_WIM_DATA;
      lock.unlock();
      callback(handle, message, instance, reinterpret_cast<DWORD_PTR>(h), 0);
      lock.lock();
      // Close waits for this; only a close from this very callback leaves the stream to us.
      if (--s->delivering == 0 && s->closed) delete s;
    }
  }
  g_changed.notify_all();
}

// Renders up to `target`, stopping at every buffer end to hand finished buffers back.
void advance(Device& d, uint64_t target, std::unique_lock<std::mutex>& lock) {
  if (d.idle) {
    // Nothing is open and nothing is written: there is nothing to render.
    if (d.rendered < target) d.rendered = target;
    return;
  }
  while (d.rendered < target && !d.stopping && !d.idle) {
    uint64_t end = next_event(d);
    if (end > target) end = target;
    uint64_t count = end - d.rendered;
    render(d, count < kChunk ? static_cast<size_t>(count) : kChunk);
    deliver(d, lock);
  }
}

// Plays and records the device's streams on the device clock until the device stops.
void serve(Device& d, std::unique_lock<std::mutex>& lock) {
  while (!d.stopping) {
    advance(d, now_sample(d), lock);
    deliver(d, lock);
    if (d.stopping) break;
    const uint32_t observedSeq = detail::shared().seq.load(std::memory_order_acquire);
    const uint32_t observed = __atomic_load_n(&g_audio.wake, __ATOMIC_ACQUIRE);
    uint64_t now = now_sample(d);
    uint64_t next = next_event(d);
    // The clock may have moved while the callbacks ran, and the step and its wake-up come
    // before the words were read: the thread sleeps only once it has rendered up to now.
    if (d.rendered < now || (now >= next && !d.idle)) continue;
    uint64_t waitMs = d.idle ? detail::kForever : clock_real_ms((next - now + kSamplesPerMs - 1) / kSamplesPerMs);
    lock.unlock();
    // A queued buffer, a start or a stop moves the thread's word; a clock step the clock's.
    const uint32_t* words[] = {&g_audio.wake};
    detail::wait_words(words, &observed, 1, observedSeq, waitMs < 1 ? 1 : waitMs);
    lock.lock();
  }
}

// Serves each device of the process in turn; between devices it sleeps until the next open.
void audio_thread() {
  cehost::name_thread("wave-audio");
  std::unique_lock<std::mutex> lock(g_lock);
  while (!g_audio.quitting) {
    g_parked.wait(lock, [] { return g_device || g_audio.quitting; });
    if (g_audio.quitting) break;
    Device* d = g_device;
    g_audio.serving = d;
    serve(*d, lock);
    g_audio.serving = nullptr;
    if (d->orphaned) delete d;
    g_changed.notify_all();  // its stop waits for this
  }
}

void stop_device(Device* d, std::unique_lock<std::mutex>& lock);

AudioThread::~AudioThread() {
  std::unique_lock<std::mutex> lock(g_lock);
  if (!thread.joinable()) return;
  // A device kept idle goes now, so that the thread ends with the process's other threads.
  if (g_device && g_device->idle && !on_audio_thread()) stop_device(g_device, lock);
  // A process that ends with a stream open, or from inside a callback, leaves the thread to
  // end with it.
  if (g_device || serving || on_audio_thread()) {
    thread.detach();
    return;
  }
  quitting = true;
  g_parked.notify_all();
  lock.unlock();
  thread.join();
}

void stop_device(Device* d, std::unique_lock<std::mutex>& lock);

// Starts the device of the settings now: the idle one given a new backend, else a new one.
MMRESULT start_device(std::unique_lock<std::mutex>& lock, std::string* error) {
  WaveConfig config = wave_config();
  std::unique_ptr<Backend> backend;
  const bool fileOutput = config.backend == "file" && !config.output.empty();
  // A device that writes a file starts on that file's timeline: not the idle one.
  if (g_device && fileOutput) stop_device(g_device, lock);
  // The output this process wrote last goes on where it stopped, unless the clock was set
  // back before that point since.
  const uint64_t now = clock_ms();
  const bool same = fileOutput && config.output == g_output.path && now >= g_output.originMs &&
                    (now - g_output.originMs) * kSamplesPerMs >= g_output.frames;
  if (config.backend == "null") backend = make_null_backend();
  else if (config.backend == "file") backend = make_file_backend(config, same ? &g_output.frames : nullptr, error);
  else if (config.backend == "alsa") backend = make_alsa_backend(config, error);
  else *error = "unknown backend \"" + config.backend + "\" in " + root() + "/audio";
  if (!backend) return MMSYSERR_NODRIVER;
  if (Device* d = g_device) {
    // Taken up again as a fresh device by the thread that sleeps on it: from now, its input
    // from sample 0. Opened from a callback of its own last stream, the thread is still
    // rendering it: it skips to now, where a new device would begin.
    d->backend = std::move(backend);
    if (rendering(*d)) {
      const uint64_t at = now_sample(*d);
      if (d->rendered < at) d->rendered = at;
    } else {
      d->startMs = now;
      d->rendered = 0;
    }
    d->inputBase = d->rendered;
    d->idle = false;
    return MMSYSERR_NOERROR;
  }
  auto* d = new Device();
  d->backend = std::move(backend);
  d->startMs = now;
  if (d->backend->continued()) {
    d->startMs = g_output.originMs;
    d->rendered = g_output.frames;
    d->inputBase = now_sample(*d);
  } else if (fileOutput) {
    g_output = OutputTimeline{config.output, d->startMs, 0};
  }
  d->timeline = fileOutput;
  g_device = d;
  if (!g_audio.thread.joinable()) {
    g_audio.thread = std::thread(audio_thread);
    g_audio.id = g_audio.thread.get_id();
  }
  g_parked.notify_all();
  return MMSYSERR_NOERROR;
}

// Ends the device once its last stream closed: the mix is rendered up to now, the backend
// closed and the thread parked.
void stop_device(Device* d, std::unique_lock<std::mutex>& lock) {
  if (!rendering(*d) && !d->idle) {
    uint64_t now = now_sample(*d);
    while (d->rendered < now) {
      uint64_t count = now - d->rendered;
      render(*d, count < kChunk ? static_cast<size_t>(count) : kChunk);
    }
  }
  d->stopping = true;
  if (d->timeline) {
    // The file is complete before the lock goes, so that the next device writes on after it.
    g_output.frames = d->rendered;
    d->backend.reset();
  }
  g_device = nullptr;
  g_changed.notify_all();
  if (on_audio_thread()) {
    // Inside a callback: the thread lets go of the device it serves once that returns.
    if (g_audio.serving == d) d->orphaned = true;
    else delete d;
    return;
  }
  detail::move_word(&g_audio.wake);
  g_changed.wait(lock, [&] { return g_audio.serving != d; });
  delete d;
}

Stream* stream_of(HANDLE handle, bool output) {
  if (!g_device || !handle) return nullptr;
  void* object = handle_object(handle, output ? HandleKind::WaveOut : HandleKind::WaveIn);
  return static_cast<Stream*>(object);
}

// The device's last stream closed. One that writes no file closes its backend and stays
// idle: nothing of it is left that could be seen. One that writes a file stops.
void end_use(Device* d, std::unique_lock<std::mutex>& lock) {
  if (d->timeline) {
    stop_device(d, lock);
    return;
  }
  d->backend.reset();
  d->idle = true;
}

// Waits, unless on the audio thread, until the stream has no buffer waiting for its callback.
void wait_delivered(Device& d, Stream& s, std::unique_lock<std::mutex>& lock) {
  if (on_audio_thread()) {
    deliver(d, lock);
    return;
  }
  detail::move_word(&g_audio.wake);
  g_changed.wait(lock, [&] { return !s.doneHead && s.delivering == 0; });
}

}  // namespace

MMRESULT device_open(const OpenRequest& request, HANDLE* handle) {
  std::unique_lock<std::mutex> lock(g_lock);
  if (g_device && g_device->count >= kMaxStreams) return MMSYSERR_NOMEM;
  if (!g_device || g_device->idle) {
    std::string error;
    MMRESULT rc = start_device(lock, &error);
    if (rc != MMSYSERR_NOERROR) {
      fprintf(stderr, "cehost wave: %s\n", error.c_str());
      return rc;
    }
  }
  Device& d = *g_device;
  auto* s = new Stream();
  s->output = request.output;
  s->bytesPerSample = request.bytesPerSample;
  s->callback = request.callback;
  s->instance = request.instance;
  s->running = request.output;  // playback plays what is written until paused
  s->cursor = position_now(d);
  s->handle = handle_new(request.output ? HandleKind::WaveOut : HandleKind::WaveIn, s);
  if (!s->handle) {
    delete s;
    if (d.count == 0) end_use(&d, lock);
    return MMSYSERR_NOMEM;
  }
  for (Stream*& slot : d.streams) {
    if (!slot) {
      slot = s;
      break;
    }
  }
  ++d.count;
  *handle = s->handle;
  journal(s->handle, request.output ? "out-open" : "in-open", 8 * request.bytesPerSample, kRate);
  lock.unlock();
  if (s->callback) s->callback(s->handle, request.output ? MM_WOM_OPEN : MM_WIM_OPEN, s->instance, 0, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT device_prepare(HANDLE handle, bool output, WAVEHDR* header, bool prepare) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!stream_of(handle, output)) return MMSYSERR_INVALHANDLE;
  if (prepare) {
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT device_queue(HANDLE handle, bool output, WAVEHDR* header) {
  std::unique_lock<std::mutex> lock(g_lock);
  Stream* s = stream_of(handle, output);
  if (!s) return MMSYSERR_INVALHANDLE;
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  if (usable_bytes(*s, header) == 0) return MMSYSERR_INVALPARAM;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  if (!output) header->dwBytesRecorded = 0;
  const bool first = !s->head;
  if (first) {
    uint64_t now = position_now(*g_device);
    if (s->cursor < now) s->cursor = now;
  }
  push(s->head, s->tail, header);
  // The thread sleeps until the earliest end of a running stream's first buffer: only a
  // buffer that becomes a running stream's first can bring that forward. On the audio thread
  // (a buffer queued again from its callback) the thread looks again before it sleeps.
  if (first && s->running && !on_audio_thread()) detail::move_word(&g_audio.wake);
  return MMSYSERR_NOERROR;
}

MMRESULT device_start(HANDLE handle, bool output) {
  std::unique_lock<std::mutex> lock(g_lock);
  Stream* s = stream_of(handle, output);
  if (!s) return MMSYSERR_INVALHANDLE;
  if (!s->running) {
    uint64_t now = position_now(*g_device);
    if (s->cursor < now) s->cursor = now;
    s->running = true;
  }
  journal(handle, output ? "out-start" : "in-start", 0, 0);
  detail::move_word(&g_audio.wake);
  return MMSYSERR_NOERROR;
}

MMRESULT device_pause(HANDLE handle) {
  std::lock_guard<std::mutex> guard(g_lock);
  Stream* s = stream_of(handle, true);
  if (!s) return MMSYSERR_INVALHANDLE;
  s->running = false;
  journal(handle, "out-pause", 0, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT device_reset(HANDLE handle, bool output) {
  std::unique_lock<std::mutex> lock(g_lock);
  Stream* s = stream_of(handle, output);
  if (!s) return MMSYSERR_INVALHANDLE;
  if (!output) s->running = false;  // a capture stream stops; playback keeps its pause state
  while (s->head) finish_head(*s);
  journal(handle, output ? "out-reset" : "in-reset", 0, 0);
  wait_delivered(*g_device, *s, lock);
  return MMSYSERR_NOERROR;
}

MMRESULT device_close(HANDLE handle, bool output) {
  std::unique_lock<std::mutex> lock(g_lock);
  Stream* s = stream_of(handle, output);
  if (!s) return MMSYSERR_INVALHANDLE;
  if (s->head || s->doneHead) return WAVERR_STILLPLAYING;
  Device& d = *g_device;
  if (!on_audio_thread()) g_changed.wait(lock, [&] { return s->delivering == 0; });
  for (Stream*& slot : d.streams)
    if (slot == s) slot = nullptr;
  --d.count;
  handle_free(handle, output ? HandleKind::WaveOut : HandleKind::WaveIn);
  journal(handle, output ? "out-close" : "in-close", 0, 0);
  LPWAVECALLBACK callback = s->callback;
  DWORD_PTR instance = s->instance;
  if (s->delivering > 0) s->closed = true;  // inside its own callback: deliver() deletes it
  else delete s;
  if (d.count == 0) end_use(&d, lock);
  lock.unlock();
  if (callback) callback(handle, output ? MM_WOM_CLOSE : MM_WIM_CLOSE, instance, 0, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT device_volume(HANDLE handle, DWORD volume) {
  std::lock_guard<std::mutex> guard(g_lock);
  Stream* s = stream_of(handle, true);
  if (!s) return MMSYSERR_INVALHANDLE;
  s->volume = volume & 0xFFFF;
  return MMSYSERR_NOERROR;
}

MMRESULT device_message(HANDLE handle, bool output, UINT message, DWORD param1, DWORD param2) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (handle != 0 && !stream_of(handle, output)) return MMSYSERR_INVALHANDLE;
  journal_message(handle, message, param1, param2);
  return MMSYSERR_NOERROR;
}

}  // namespace cehost::wave

namespace cehost {

void wave_settle() {
  using namespace wave;
  std::unique_lock<std::mutex> lock(g_lock);
  Device* d = g_device;
  if (!d || on_audio_thread()) return;
  uint64_t target = now_sample(*d);
  detail::move_word(&g_audio.wake);
  g_changed.wait(lock, [&] { return g_device != d || (d->rendered >= target && !delivery_pending(*d)); });
}

}  // namespace cehost
