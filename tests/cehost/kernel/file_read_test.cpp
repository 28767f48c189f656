// Files on CE paths: opening an existing file for reading, its size, reads, and closing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "test_support.h"
#include "windows.h"

namespace {

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(FileRead, ReadsAnExistingFileOnACePathWithoutRegardToCase) {
  std::string dir = imstest::test_root() + "/fs/Windows";
  mkdir((imstest::test_root() + "/fs").c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/Busy.wav") << std::string(1000, 'x') + "end";
  size_t fds = open_descriptors();
  HANDLE f = CreateFileW(u"\\windows\\BUSY.WAV", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(f, &high), 1003u);
  EXPECT_EQ(high, 0u);
  char buf[600];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(f, buf, 600, &got, nullptr));
  EXPECT_EQ(got, 600u);
  ASSERT_TRUE(ReadFile(f, buf, 600, &got, nullptr));
  EXPECT_EQ(got, 403u);
  EXPECT_EQ(std::string(buf + 400, 3), "end");
  ASSERT_TRUE(ReadFile(f, buf, 600, &got, nullptr));  // at the end: nothing, and no error
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(CloseHandle(f));
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_FALSE(ReadFile(f, buf, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetFileSize(f, nullptr), INVALID_FILE_SIZE);
}

TEST(FileRead, RefusesWhatItCannotOpen) {
  struct Case {
    const char16_t* path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  };
  mkdir((imstest::test_root() + "/fs").c_str(), 0700);
  mkdir((imstest::test_root() + "/fs/tones").c_str(), 0700);
  std::ofstream(imstest::test_root() + "/fs/tones/a.pcm") << "a";
  const Case cases[] = {
      {u"\\windows\\none.wav", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {u"\\tones", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {u"\\..\\audio", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {u"\\tones\\a.pcm", GENERIC_WRITE, OPEN_EXISTING, ERROR_NOT_SUPPORTED},
      {u"\\tones\\a.pcm", GENERIC_READ, CREATE_ALWAYS, ERROR_NOT_SUPPORTED},
      {u"", GENERIC_READ, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateFileW(c.path, c.access, 0, nullptr, c.disposition, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
