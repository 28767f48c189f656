// Names and addresses of the device: its network settings file, its hosts table, and the
// host's resolver for IPv4 names that neither knows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "cehost/host.h"
#include "kernel_ce.h"
#include "ws_core.h"

namespace cehost::ws {
namespace {

constexpr int kHostNotFound = 11001, kTryAgain = 11002;

std::string settings_path() { return cehost::root() + "/network"; }

// The network settings file as last read: its words ("KEY VALUE" lines) and the state of the
// file they came from. Looked up at each socket a call opens, it is read again only when the
// file changed (another inode, size, change or modification time) or was changed too shortly
// before it was read to be told apart from a change just after.
struct SettingsCache {
  std::mutex lock;
  std::string path;
  struct stat state {};
  bool trusted = false;
  std::vector<std::pair<std::string, std::string>> pairs;
};
// Never destroyed: a thread may look a setting up while the process exits.
SettingsCache& settings_cache() {
  static SettingsCache* cache = new SettingsCache;
  return *cache;
}
// The coarsest time stamp step of the file systems a device folder lives on (ext3's second).
constexpr long long kStampStepNs = 1000000000LL;

long long nanoseconds(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

std::string hosts_path() { return cehost::root() + "/hosts"; }

bool same_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool ends_with_label(const char* name, const char* label) {
  size_t n = strlen(name), l = strlen(label);
  if (n > 0 && name[n - 1] == '.') n--;
  if (n < l || strncasecmp(name + n - l, label, l) != 0) return false;
  return n == l || name[n - l - 1] == '.';
}

int add_unique(uint32_t addr, uint32_t* addrs, int count, int max) {
  for (int i = 0; i < count; i++)
    if (addrs[i] == addr) return count;
  if (count < max) addrs[count++] = addr;
  return count;
}

// Lines "address name [alias...]" of the device's hosts table; '#' starts a comment.
int from_hosts_table(const char* name, uint32_t* addrs, int max, std::string* canonical) {
  std::ifstream in(hosts_path());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, word;
    if (!(words >> address)) continue;
    uint32_t addr = parse_dotted(address.c_str());
    if (addr == 0xFFFFFFFFu) continue;
    bool first = true;
    std::string primary;
    while (words >> word) {
      if (first) primary = word;
      first = false;
      if (same_name(word, name)) {
        if (count == 0 && canonical) *canonical = primary;
        count = add_unique(addr, addrs, count, max);
        break;
      }
    }
  }
  return count;
}

int from_resolver(const char* name, uint32_t* addrs, int max) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &answer);
  if (rc != 0) {
    fail(rc == EAI_AGAIN ? kTryAgain : kHostNotFound);
    return 0;
  }
  int count = 0;
  for (addrinfo* a = answer; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    count = add_unique(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr, addrs,
                       count, max);
  }
  freeaddrinfo(answer);
  if (count == 0) fail(kHostNotFound);
  return count;
}

}  // namespace

std::string setting(const char* key) {
  const std::string path = settings_path();
  SettingsCache& cache = settings_cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  struct stat now {};
  const bool present = ::stat(path.c_str(), &now) == 0;
  if (!present || path != cache.path || !cache.trusted || !same_file_state(now, cache.state)) {
    // Read afresh. The file is kept only when it was last changed before this read began, by
    // more than a file system's time stamp step: a change made later always gives it another
    // time stamp, so comparing them finds it.
    timespec readStart{};
    clock_gettime(CLOCK_REALTIME, &readStart);
    cache.path = path;
    cache.pairs.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string k, v;
      if (words >> k >> v) cache.pairs.emplace_back(std::move(k), std::move(v));
    }
    cache.state = now;
    cache.trusted = present && nanoseconds(now.st_ctim) + kStampStepNs < nanoseconds(readStart);
  }
  for (const auto& [k, v] : cache.pairs)
    if (k == key) return v;
  return std::string();
}

bool set_setting(const char* key, const std::string& value) {
  std::vector<std::string> kept;
  {
    std::ifstream in(settings_path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string k;
      if (words >> k && k == key) continue;
      if (!line.empty()) kept.push_back(line);
    }
  }
  if (!value.empty()) kept.push_back(std::string(key) + " " + value);
  std::string tmp = settings_path() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (auto& l : kept) text += l + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
  ok = (::close(fd) == 0) && ok;
  return ok && ::rename(tmp.c_str(), settings_path().c_str()) == 0;
}

uint32_t parse_dotted(const char* text) {
  in_addr addr{};
  if (!text || !*text || inet_aton(text, &addr) == 0) return 0xFFFFFFFFu;
  return addr.s_addr;
}

std::string format_dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

int resolve(const char* name, uint32_t* addrs, int max, std::string* canonical) {
  std::string hostName = setting("hostname");
  if (hostName.empty()) hostName = "handset";
  if (!name || !*name) name = hostName.c_str();
  if (canonical) *canonical = name;
  uint32_t dotted = parse_dotted(name);
  if (dotted != 0xFFFFFFFFu) {
    addrs[0] = dotted;
    return 1;
  }
  if (same_name(hostName, name)) {
    uint32_t own = parse_dotted(setting("address").c_str());
    if (own == 0xFFFFFFFFu) {
      fail(kHostNotFound);
      return 0;
    }
    addrs[0] = own;
    return 1;
  }
  int count = from_hosts_table(name, addrs, max, canonical);
  if (count > 0) return count;
  // Names under "invalid" never exist (RFC 6761); no resolver is asked about them.
  if (ends_with_label(name, "invalid")) {
    fail(kHostNotFound);
    return 0;
  }
  return from_resolver(name, addrs, max);
}

}  // namespace cehost::ws
