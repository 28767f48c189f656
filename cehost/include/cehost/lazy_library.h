// A library that the device needs only for part of its work (audio processing, the telephony
// DSP kit, sound files, the sound card, fonts, images, XML documents), mapped at its first use
// instead of at the start of every process, so that a process that never does that work (an
// idle handset) never carries it. The platform's calls stay as they are: only the kit behind them
// finds the library's functions when it first needs them.
#pragma once
#include <mutex>

namespace cehost {

class LazyLibrary {
 public:
  // `soname`: the library as the dynamic linker finds it (libspandsp.so.2, ...).
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The function `name` of the library, loading the library at the first call; null when
  // the library or the function cannot be had (said once on standard error).
  void* symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

// The table of the library's functions that a kit calls, filled at the first call by
// fill(library, table), which is true when it found them all; null when the library or one
// of them is missing. One table type per library.
template <typename Table>
const Table* lazy_table(const char* soname, bool (*fill)(LazyLibrary&, Table&)) {
  static const Table* const table = [&]() -> const Table* {
    static LazyLibrary library(soname);
    static Table found{};
    return fill(library, found) ? &found : nullptr;
  }();
  return table;
}

}  // namespace cehost

// The function `name` of `library` with the type its header declares for it.
#define CEHOST_LAZY_FUNCTION(library, name) reinterpret_cast<decltype(&::name)>((library).symbol(#name))
// Sets `slot` to the function `name` of `library`; true when found.
#define CEHOST_LAZY_SET(library, slot, name) (((slot) = CEHOST_LAZY_FUNCTION(library, name)) != nullptr)
