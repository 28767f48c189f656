// The services library as a program loads it, and the journal lines a step leaves.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cehost/device.h"
#include "device_helpers.h"
#include "windows.h"

namespace zefttest {

constexpr char16_t kLibrary[] = u"\\Windows\\ZeftSvcs.dll";
constexpr char16_t kDisplay[] = u"{EB91C7C9-8BF6-4a2d-9AB8-69724EED97D1}\\ddi";

inline void map_library() {
  ASSERT_TRUE(cehost::device::map_set(kLibrary, std::string(IMS_LIB_DIR) + "/libZeftSvcs.so"));
}

using imstest::journal_mark;

// Journal texts after `mark` that start with `prefix`.
inline std::vector<std::string> journal_since(int64_t mark, const std::string& prefix) {
  return imstest::journal_lines_after(mark, {prefix});
}

// The library loaded through the program map for one test.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    map_library();
    module_ = LoadLibraryW(kLibrary);
    ASSERT_NE(module_, 0u);
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  template <typename F>
  F* service(const char* name) {
    FARPROC proc = GetProcAddressA(module_, name);
    EXPECT_NE(proc, nullptr) << name;
    return reinterpret_cast<F*>(proc);
  }
  void call(const char* name) { service<void()>(name)(); }
  int result(const char* name) { return service<int()>(name)(); }
  // Whether the power manager takes the display's class-qualified device name.
  static bool display_known() {
    char16_t display[64];
    std::u16string(kDisplay).copy(display, 63);
    display[std::u16string(kDisplay).size()] = 0;
    const bool known = SetDevicePower(display, POWER_NAME, PwrDeviceUnspecified) == ERROR_SUCCESS;
    return known;
  }

  HMODULE module_ = 0;
};

}  // namespace zefttest
