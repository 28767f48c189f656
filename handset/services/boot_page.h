// The page of physical memory shared with the platform's outside components, mapped for the
// duration of each access.
#pragma once
#include <cstdint>

#include "windows.h"

namespace zeft {

constexpr uint32_t kBootPage = 0x13BFF000;
constexpr uint32_t kBootPageBytes = 2048;
constexpr uint32_t kModemAwakeWord = 0;  // 1: the modem side is awake already
constexpr uint32_t kBootStateWord = 8;   // boot and shell state
constexpr DWORD kBootStateShellReady = 2;

// false when the page cannot be mapped.
bool boot_page_read(uint32_t offset, DWORD* value);
bool boot_page_write(uint32_t offset, DWORD value);

}  // namespace zeft
