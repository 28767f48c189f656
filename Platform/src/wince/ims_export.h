// Marks a function that libIMS.so publishes (it must also be named in cmake/libIMS.map).
// The library is compiled with hidden visibility, so nothing else leaves it.
#pragma once

#define IMS_EXPORT __attribute__((visibility("default")))
