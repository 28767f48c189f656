// Finding, deleting files and removing folders on CE paths, as the dialer clears "\depot".
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "cehost/host.h"
#include "windows.h"

namespace {

void touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
}

std::set<std::string> find_all(const char16_t* pattern) {
  std::set<std::string> names;
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileW(pattern, &data);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.insert(cehost::to_utf8(data.cFileName));
  while (FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(h));
  return names;
}

TEST(Files, FindMatchesPatternsWithoutCase) {
  std::string dir = cehost::device_dir("fs/depot");
  touch(dir + "/a.txt");
  touch(dir + "/B.WAV");
  touch(dir + "/noext");
  cehost::device_dir("fs/depot/sub");
  EXPECT_EQ(find_all(u"\\depot\\*.*"), (std::set<std::string>{"a.txt", "B.WAV", "noext", "sub"}));
  EXPECT_EQ(find_all(u"\\DEPOT\\*.wav"), (std::set<std::string>{"B.WAV"}));
  EXPECT_EQ(find_all(u"\\depot\\?.txt"), (std::set<std::string>{"a.txt"}));
  WIN32_FIND_DATAW data{};
  EXPECT_EQ(FindFirstFileW(u"\\depot\\*.mp3", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(u"\\nowhere\\*.*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstFileW(u"\\..\\*.*", &data), INVALID_HANDLE_VALUE);
  HANDLE h = FindFirstFileW(u"\\depot\\sub", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  EXPECT_FALSE(FindClose(h));
}

TEST(Files, FolderIsEmptiedFileByFileAndThenRemoved) {
  std::string dir = cehost::device_dir("fs/depot2");
  touch(dir + "/one");
  touch(dir + "/two");
  EXPECT_FALSE(RemoveDirectoryW(u"\\depot2"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  for (const auto& name : find_all(u"\\depot2\\*.*"))
    EXPECT_TRUE(DeleteFileW((u"\\depot2\\" + cehost::to_utf16(name)).c_str()));
  EXPECT_FALSE(DeleteFileW(u"\\depot2\\one"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileW(u"\\depot2")) << "a folder is not a file";
  EXPECT_TRUE(RemoveDirectoryW(u"\\DEPOT2"));
  EXPECT_FALSE(RemoveDirectoryW(u"\\depot2"));
  EXPECT_FALSE(RemoveDirectoryW(u"\\"));
  EXPECT_FALSE(DeleteFileW(nullptr));
}

}  // namespace
