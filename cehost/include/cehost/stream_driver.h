// Stream drivers started as the platform's device manager starts them: the library is loaded
// through the program map and its PREFIX_Init runs with the driver's active key; stopping
// runs PREFIX_Deinit and frees the library. The driver's other PREFIX_* entries are not
// called here.
//   DWORD_PTR PREFIX_Init(LPCWSTR activeKey, LPCVOID busContext);  // 0: the start failed
//   BOOL PREFIX_Deinit(DWORD_PTR deviceContext);
#pragma once
#include <string>
#include <string_view>

#include "../windows.h"

namespace cehost::drivers {

typedef DWORD_PTR (*StreamInit)(LPCWSTR activeKey, LPCVOID busContext);
typedef BOOL (*StreamDeinit)(DWORD_PTR deviceContext);

struct StreamDriver;

// nullptr with a one-line reason when the library cannot be loaded, lacks PREFIX_Init or
// PREFIX_Deinit, or its PREFIX_Init returns 0 (then the library is freed again).
StreamDriver* start_stream_driver(std::u16string_view library, std::u16string_view prefix, std::string* error);
// PREFIX_Deinit with the device context, then the library is freed; the Deinit result.
bool stop_stream_driver(StreamDriver* driver);
DWORD_PTR device_context(const StreamDriver* driver);

}  // namespace cehost::drivers
