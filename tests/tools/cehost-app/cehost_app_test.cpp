// cehost-app, the stand-in of the platform's calendar and contacts, and what `cehost-shell
// map --defaults` sets up for the dialer: the two programs mapped to it, and the dialer's
// tone files copied into the device's \windows when the device has none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "test_support.h"
#include "windows.h"

namespace {

int shell(const std::vector<std::string>& args, std::string* out = nullptr) {
  return imstest::run_program(imstest::bin_path("cehost-shell"), args, out);
}

size_t file_size(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

TEST(CehostApp, HelpAndVersion) { imstest::expect_help_and_version("cehost-app"); }

TEST(CehostApp, StartedByItsCePath) {
  std::string out;
  ASSERT_EQ(shell({"map", "--defaults", IMS_BIN_DIR}, &out), 0) << out;
  EXPECT_NE(out.find("\\Windows\\calendar.exe -> "), std::string::npos) << out;
  EXPECT_NE(out.find("\\Windows\\contacts.exe -> "), std::string::npos) << out;
  for (const char16_t* name : {u"calendar", u"contacts"}) {
    SCOPED_TRACE(cehost::to_utf8(name));
    const std::u16string path = u"\\Windows\\" + std::u16string(name) + u".exe";
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started));
    HWND window = 0;
    imstest::eventually([&] { return (window = FindWindowW(u"CEHOSTAPP", name)) != 0; }, imstest::kHangMs);
    ASSERT_NE(window, 0u) << "a window titled with the name it was started by";
    EXPECT_TRUE(imstest::journal_shows("cehost-app \"" + cehost::to_utf8(name) + "\" started with \"\"", 5000));
    if (name[1] == u'a') {
      PostMessageW(window, WM_CLOSE, 0, 0);
    } else {
      SetForegroundWindow(window);
      SetFocus(window);
      keybd_event(VK_BACK, 0, 0, 0);  // Back ends it
      keybd_event(VK_BACK, 0, KEYEVENTF_KEYUP, 0);
    }
    ASSERT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(started.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
    EXPECT_TRUE(imstest::journal_shows("cehost-app \"" + cehost::to_utf8(name) + "\" ended", 5000));
  }
}

// Each map test starts from a device without files, as a fresh device is: an earlier test's
// map made \Windows already.
class CehostShell : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    std::filesystem::remove_all(imstest::test_root() + "/fs", error);
    ASSERT_FALSE(error) << error.message();
  }
};

TEST_F(CehostShell, MapDefaultsInstallsTheTones) {
  const std::string windows = imstest::test_root() + "/fs/windows";
  mkdir((imstest::test_root() + "/fs").c_str(), 0700);
  mkdir(windows.c_str(), 0700);
  // A tone the device has already stays as it is, whatever its name's case.
  std::ofstream(windows + "/busy.WAV") << "mine";
  std::string out;
  ASSERT_EQ(shell({"map", "--defaults", IMS_BIN_DIR}, &out), 0) << out;
  EXPECT_EQ(file_size(cehost::device_path(std::u16string_view(u"\\windows\\Ringback.wav"))), 24000u) << out;
  EXPECT_EQ(file_size(cehost::device_path(std::u16string_view(u"\\windows\\WIFIWeakSignal.wav"))), 9600u);
  EXPECT_EQ(file_size(windows + "/busy.WAV"), 4u);
  EXPECT_EQ(out.find("Busy.wav <-"), std::string::npos) << out;
  struct stat info;
  ASSERT_EQ(stat(cehost::device_path(std::u16string_view(u"\\windows\\Ringback.wav")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "owner-only, as everything of the device";
  // Mapped again: nothing is copied twice.
  ASSERT_EQ(shell({"map", "--defaults", IMS_BIN_DIR}, &out), 0);
  EXPECT_EQ(out.find(" <- "), std::string::npos) << out;
}

TEST_F(CehostShell, MapDefaultsOnAFreshDeviceMakesOneWindowsFolder) {
  std::string out;
  ASSERT_EQ(shell({"map", "--defaults", IMS_BIN_DIR}, &out), 0) << out;
  // The shortcuts and the tones share the folder, whatever spelling each was written with.
  size_t folders = 0;
  for (const char* name : {"windows", "Windows"}) {
    struct stat info;
    folders += stat((imstest::test_root() + "/fs/" + name).c_str(), &info) == 0;
  }
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(file_size(cehost::device_path(std::u16string_view(u"\\windows\\Ringback.wav"))), 24000u) << out;
  EXPECT_GT(file_size(cehost::device_path(std::u16string_view(u"\\windows\\VRDSMSApp.lnk"))), 0u) << out;
}

}  // namespace
