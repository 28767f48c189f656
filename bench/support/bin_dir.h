// The folder of the running benchmark, where the build's other programs are.
#pragma once
#include <unistd.h>

#include <string>

namespace imsbench {

inline std::string bin_dir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string dir(path);
  return dir.substr(0, dir.rfind('/'));
}

}  // namespace imsbench
