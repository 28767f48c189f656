// How many objects of cehost's component classes (contacts application, folders, items,
// streams, imaging factory and pictures, ring player, ...) are alive: a caller that released
// all it obtained leaves the count where it found it.
#pragma once
#include <cstddef>

namespace cehost::com {

size_t live_objects();

}  // namespace cehost::com
