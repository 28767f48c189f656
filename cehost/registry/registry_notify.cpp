// Registry change notifications. Every watch is recorded in the database; a write that
// changes a watched value appends a row to the database's change log in the same
// transaction and then moves the wake word of each process that watches that value. One
// notification thread per process sleeps on its word, reads the new rows in order, calls
// back the watches whose value really changed and records how far it read, so that rows
// every watch of their value has read are dropped: the log holds only what a watch still
// needs (never the history of a value nobody watches, such as a password). A process that
// watches other values is not woken, and a row it never read counts as read for its
// watches. That record waits until the changes pause (or many rows were read): written
// after every read, it would take the database's write lock just when the next writer wants
// it. Callbacks of a process run one at a time on that thread.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "registry_access.h"
#include "registry_wake.h"

namespace cehost::registry {

namespace {

constexpr int kRowsPerRead = 256;
// How long the process's wake word stands still before the thread records how far it read.
constexpr uint32_t kQuietMs = 20;

struct Watch {
  HREGNOTIFY handle = 0;
  uint32_t root = 0;
  Name key;
  Name value;
  DWORD mask = 0xFFFFFFFFu;
  REGISTRYNOTIFYCALLBACK callback = nullptr;
  DWORD userData = 0;
  int64_t seen = 0;  // last change row this watch has considered
  ValueData last;    // the value as of `seen`
  int64_t dbId = 0;  // its record in the database
  int64_t recorded = 0;  // the `seen` last written there
};

DWORD as_dword(const ValueData& v) {
  DWORD d = 0;
  std::memcpy(&d, v.bytes.data(), sizeof d);
  return d;
}

bool is_dword(const ValueData& v) {
  return v.present && v.type == REG_DWORD && v.bytes.size() == sizeof(DWORD);
}

// A change counts when the value appears or goes, or differs: under the mask for two
// DWORDs, in any byte or in its type otherwise.
bool really_changed(const Watch& w, const ValueData& now) {
  if (w.last.present != now.present) return true;
  if (!now.present) return false;
  if (is_dword(w.last) && is_dword(now)) return ((as_dword(w.last) ^ as_dword(now)) & w.mask) != 0;
  return w.last.type != now.type || w.last.bytes != now.bytes;
}

class Notifier {
 public:
  ~Notifier();

  HRESULT add(std::unique_ptr<Watch> watch);
  HRESULT remove(HREGNOTIFY handle);
  // The notification thread looks again at once (it sleeps on the process's wake word).
  static void kick() { wake_post(getpid()); }

 private:
  HRESULT detach(HREGNOTIFY handle, int64_t* dbId);
  void run();
  void poll(Store& store, std::unique_lock<std::mutex>& lock);
  void record_progress(Store& store);
  // Whether some watch read rows it has not recorded yet; `far` when many.
  bool unrecorded(bool far) const;
  void consider(HREGNOTIFY handle, int64_t seq, const ValueData& now,
                std::unique_lock<std::mutex>& lock);
  Watch* find(HREGNOTIFY handle);
  bool on_thread() const { return alive_ && std::this_thread::get_id() == threadId_; }
  void shut_down();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::thread thread_;
  std::thread::id threadId_;
  bool alive_ = false;
  bool more_ = false;  // the last read stopped at its row limit
  bool stopping_ = false;
  HREGNOTIFY running_ = 0;  // watch whose callback runs now
};

Notifier::~Notifier() { shut_down(); }

Notifier& notifier() {
  static Notifier instance;
  return instance;
}

Watch* Notifier::find(HREGNOTIFY handle) {
  for (auto& w : watches_)
    if (w->handle == handle) return w.get();
  return nullptr;
}

HRESULT Notifier::add(std::unique_ptr<Watch> watch) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return E_FAIL;
    watches_.push_back(std::move(watch));
    if (!alive_) {
      finished = std::move(thread_);  // a thread that ran out of watches and ended
      alive_ = true;
      thread_ = std::thread(&Notifier::run, this);
      threadId_ = thread_.get_id();
    }
  }
  if (finished.joinable()) finished.join();
  return S_OK;
}

// The watch's record goes too, and with it the rows only it still needed.
void forget_watch(int64_t dbId) {
  with_key(HKEY_LOCAL_MACHINE, nullptr, [&](Store& store, const KeyPlace&) { return store.remove_watch(dbId); });
}

HRESULT Notifier::remove(HREGNOTIFY handle) {
  int64_t dbId = 0;
  HRESULT hr = detach(handle, &dbId);
  if (SUCCEEDED(hr)) forget_watch(dbId);
  return hr;
}

HRESULT Notifier::detach(HREGNOTIFY handle, int64_t* dbId) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = watches_.begin();
  while (it != watches_.end() && (*it)->handle != handle) ++it;
  if (it == watches_.end()) return E_INVALIDARG;
  *dbId = (*it)->dbId;
  watches_.erase(it);
  handle_free(handle, HandleKind::Notify);
  // Once this returns the callback is not running and will not run again. Inside a callback
  // on the notification thread, the thread ends by itself when no watch is left.
  if (on_thread()) return S_OK;
  cv_.wait(lock, [&] { return running_ != handle; });
  if (!watches_.empty()) return S_OK;
  kick();  // the thread sees that no watch is left and ends
  cv_.wait(lock, [&] { return !alive_ || !watches_.empty(); });
  if (alive_) return S_OK;  // a new watch came meanwhile and keeps the thread
  std::thread finished = std::move(thread_);
  lock.unlock();
  if (finished.joinable()) finished.join();
  return S_OK;
}

void Notifier::shut_down() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  kick();
  if (on_thread()) {  // the process ends from inside a callback
    thread_.detach();
    return;
  }
  cv_.wait(lock, [&] { return !alive_; });
  std::thread finished = std::move(thread_);
  lock.unlock();
  if (finished.joinable()) finished.join();
}

void Notifier::run() {
  cehost::name_thread("reg-notify");
  Store store;  // the thread's own connection
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_ && !watches_.empty()) {
    // Read before the log: a write committed after the read moves the word past it.
    const uint32_t seen = wake_value(getpid());
    poll(store, lock);
    if (unrecorded(true)) record_progress(store);
    if (more_ || stopping_ || watches_.empty()) continue;
    const bool pending = unrecorded(false);
    lock.unlock();
    // Every write of a value watched here moves the word after its commit, so the thread
    // sleeps until then; with rows read and not recorded, only until the changes pause.
    wake_wait(seen, pending ? kQuietMs : kWakeForever);
    lock.lock();
    if (!pending || wake_value(getpid()) != seen) continue;
    record_progress(store);
    lock.unlock();
    wake_wait(seen, kWakeForever);
    lock.lock();
  }
  // A process that ends leaves no row behind that it has read.
  if (!watches_.empty() && unrecorded(false)) record_progress(store);
  alive_ = false;
  cv_.notify_all();
}

void Notifier::poll(Store& store, std::unique_lock<std::mutex>& lock) {
  if (store.open() != ERROR_SUCCESS) return;  // tried again at the next poll
  int64_t from = watches_.front()->seen;
  for (auto& w : watches_) from = std::min(from, w->seen);
  std::vector<ChangeRow> rows;
  if (store.changes_after(from, kRowsPerRead, &rows) != ERROR_SUCCESS) return;
  more_ = rows.size() == static_cast<size_t>(kRowsPerRead);

  // Oldest first. A watch that fell behind the kept log (it meets a row of its value that
  // earlier ones were cut before) compares the value as it stands now.
  std::vector<HREGNOTIFY> handles;
  for (const ChangeRow& row : rows) {
    handles.clear();
    for (auto& w : watches_) handles.push_back(w->handle);
    for (HREGNOTIFY h : handles) {
      Watch* w = find(h);
      if (!w || row.seq <= w->seen) continue;
      if (row.root != w->root || row.keyFold != w->key.fold || row.valueFold != w->value.fold) {
        w->seen = row.seq;
        continue;
      }
      ValueData now;
      int64_t seq = 0;
      if (row.cut && store.snapshot(w->root, w->key, w->value, &now, &seq) == ERROR_SUCCESS) {
        consider(h, std::max(seq, row.seq), now, lock);
      } else {
        consider(h, row.seq, row.value, lock);
      }
    }
  }
}

bool Notifier::unrecorded(bool far) const {
  for (const auto& w : watches_)
    if (w->seen - w->recorded >= (far ? kRowsPerRead : 1)) return true;
  return false;
}

// Writes how far each watch has read; the rows all watches have read go.
void Notifier::record_progress(Store& store) {
  std::vector<std::pair<int64_t, int64_t>> seen;
  for (auto& w : watches_)
    if (w->seen > w->recorded) seen.emplace_back(w->dbId, w->seen);
  if (seen.empty() || store.watches_read(seen) != ERROR_SUCCESS) return;  // tried again next time
  for (auto& w : watches_)
    for (const auto& [id, seq] : seen)
      if (w->dbId == id) w->recorded = seq;
}

// Moves the watch to change `seq` and calls it back when the value really changed.
void Notifier::consider(HREGNOTIFY handle, int64_t seq, const ValueData& now,
                        std::unique_lock<std::mutex>& lock) {
  Watch* w = find(handle);
  if (!w) return;
  w->seen = seq;
  const bool fire = really_changed(*w, now);
  w->last = now;
  if (!fire) return;
  REGISTRYNOTIFYCALLBACK callback = w->callback;
  const DWORD userData = w->userData;
  // The callback's own copy; a value that is there never comes as a null pointer, even empty.
  std::vector<uint8_t> data = now.bytes;
  data.push_back(0);
  running_ = handle;
  lock.unlock();
  callback(handle, userData, now.present ? data.data() : nullptr,
           now.present ? static_cast<UINT>(now.bytes.size()) : 0);
  lock.lock();
  running_ = 0;
  cv_.notify_all();
}

}  // namespace

}  // namespace cehost::registry

using namespace cehost::registry;

extern "C" {

HRESULT RegistryNotifyCallback(HKEY root, LPCWSTR key, LPCWSTR valueName,
                               REGISTRYNOTIFYCALLBACK callback, DWORD userData,
                               NOTIFICATIONCONDITION* condition, HREGNOTIFY* notify) {
  if (!callback || !notify) return E_INVALIDARG;
  // Only change detection is offered: a watch fires on every real change of its value.
  if (condition && condition->ctComparisonType != REG_CT_ANYCHANGE) return E_INVALIDARG;
  auto watch = std::make_unique<Watch>();
  watch->callback = callback;
  watch->userData = userData;
  watch->mask = condition ? condition->dwMask : 0xFFFFFFFFu;
  watch->value = make_name(valueName ? std::u16string_view(valueName) : std::u16string_view());
  LONG rc = with_key(root, key, [&](Store& store, const KeyPlace& place) {
    watch->root = place.root;
    watch->key = place.path;
    return store.add_watch(place.root, place.path, watch->value, &watch->last, &watch->seen, &watch->dbId);
  });
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  Watch* object = watch.get();
  object->handle = cehost::handle_new(cehost::HandleKind::Notify, object);
  if (!object->handle) {
    forget_watch(object->dbId);
    return E_OUTOFMEMORY;
  }
  HREGNOTIFY handle = object->handle;
  object->recorded = object->seen;
  *notify = handle;  // set before the first callback can run
  const int64_t dbId = object->dbId;
  HRESULT hr = notifier().add(std::move(watch));
  if (FAILED(hr)) {
    cehost::handle_free(handle, cehost::HandleKind::Notify);
    *notify = 0;
    forget_watch(dbId);
  }
  return hr;
}

HRESULT RegistryCloseNotification(HREGNOTIFY notify) { return notifier().remove(notify); }

}  // extern "C"
