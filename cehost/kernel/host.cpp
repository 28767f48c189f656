#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "cehost/host.h"

namespace cehost {

namespace {

// mkdir -p, each created folder owner-only.
bool make_dirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(const std::string& a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

namespace {

struct RootState {
  std::string path;
  std::string problem;  // empty when the folder is usable
};

// Finds and creates the device folder once; a problem is kept as one line naming the path.
const RootState& root_state() {
  static RootState state;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string& path = state.path;
    const char* env = getenv("CEHOST_ROOT");
    if (env && *env) {
      path = env;
    } else {
      const char* home = getenv("HOME");
      path = std::string(home && *home ? home : "/tmp") + "/.local/state/voip-handset";
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (!make_dirs(path)) {
      state.problem = "cannot create device folder " + path + ": " + strerror(errno);
    } else if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      state.problem = "device folder " + path + " is not a folder";
    } else if (access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
      state.problem = "device folder " + path + " cannot be used: " + strerror(errno);
    } else {
      chmod(path.c_str(), 0700);
    }
  });
  return state;
}

}  // namespace

const std::string& root() {
  const RootState& state = root_state();
  if (!state.problem.empty()) {
    fprintf(stderr, "cehost: %s\n", state.problem.c_str());
    abort();
  }
  return state.path;
}

bool root_usable(std::string* problem) {
  const RootState& state = root_state();
  if (problem != nullptr) *problem = state.problem;
  return state.problem.empty();
}

std::string device_dir(std::string_view relative) {
  std::string path = root() + "/" + std::string(relative);
  make_dirs(path);
  return path;
}

std::string device_path(std::string_view cePath) {
  std::string result = device_dir("fs");
  std::string component;
  auto flush = [&](bool last) -> bool {
    if (component.empty() || component == ".") {
      component.clear();
      return true;
    }
    if (component == "..") return false;  // a CE path never climbs out of the device
    std::string chosen = component;
    struct stat st;
    if (stat((result + "/" + component).c_str(), &st) != 0) {
      if (DIR* dir = opendir(result.c_str())) {
        while (dirent* entry = readdir(dir)) {
          if (same_ignoring_case(component, entry->d_name)) {
            chosen = entry->d_name;
            break;
          }
        }
        closedir(dir);
      }
    }
    result += "/" + chosen;
    component.clear();
    (void)last;
    return true;
  };
  for (char c : cePath) {
    if (c == '\\' || c == '/') {
      if (!flush(false)) return std::string();
    } else {
      component.push_back(c);
    }
  }
  if (!flush(true)) return std::string();
  return result;
}

std::string device_path(std::u16string_view cePath) { return device_path(to_utf8(cePath)); }

}  // namespace cehost
