// libpng's simplified functions that the resources, the imaging factory and the screen model
// call, found at their first use (cehost/lazy_library.h): a process that never reads or
// writes a picture never loads libpng.
#pragma once
#include <png.h>

namespace cehost {

struct PngCalls {
  decltype(&::png_image_begin_read_from_memory) begin_read_from_memory;
  decltype(&::png_image_finish_read) finish_read;
  decltype(&::png_image_free) free;
  decltype(&::png_image_write_to_file) write_to_file;
};

// The functions, the library loaded at the first call; null when it cannot be loaded.
const PngCalls* png();

}  // namespace cehost
