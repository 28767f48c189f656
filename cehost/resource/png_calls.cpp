#include "png_calls.h"

#include "cehost/lazy_library.h"

namespace cehost {

namespace {
bool fill(LazyLibrary& l, PngCalls& c) {
  return CEHOST_LAZY_SET(l, c.begin_read_from_memory, png_image_begin_read_from_memory) &&
         CEHOST_LAZY_SET(l, c.finish_read, png_image_finish_read) && CEHOST_LAZY_SET(l, c.free, png_image_free) &&
         CEHOST_LAZY_SET(l, c.write_to_file, png_image_write_to_file);
}
}  // namespace

const PngCalls* png() { return lazy_table<PngCalls>(CEHOST_SONAME_PNG, fill); }

}  // namespace cehost
