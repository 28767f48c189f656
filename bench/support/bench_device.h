// A device folder of the benchmark's own (removed at exit) unless CEHOST_ROOT names one.
#pragma once
#include <stdlib.h>

#include <filesystem>

namespace imsbench {

inline const bool kDeviceFolder = [] {
  if (getenv("CEHOST_ROOT") != nullptr) return true;
  static char folder[] = "/tmp/ims-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  setenv("CEHOST_ROOT", folder, 0);
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return true;
}();

}  // namespace imsbench
