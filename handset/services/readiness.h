// The names and figures of the platform's readiness that the services wait for.
#pragma once
#include "windows.h"

namespace zeft {

constexpr DWORD kHomeReadyMaxMs = 90000;
extern const WCHAR kGweReadyEvent[];
extern const WCHAR kHomeReadyEvent[];

}  // namespace zeft
