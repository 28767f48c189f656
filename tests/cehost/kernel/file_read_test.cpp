// Files on CE paths: opening an existing file for reading, its size, reads, and closing;
// creating and writing files; the "UIO1:" device.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "cehost/wlan.h"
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
      {u"\\tones\\a.pcm", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_NOT_SUPPORTED},
      {u"\\tones\\a.pcm", GENERIC_READ, CREATE_NEW, ERROR_NOT_SUPPORTED},
      {u"\\tones\\a.pcm", 0, OPEN_EXISTING, ERROR_NOT_SUPPORTED},
      {u"\\nofolder\\b.bin", GENERIC_WRITE, CREATE_ALWAYS, ERROR_FILE_NOT_FOUND},
      {u"\\tones", GENERIC_WRITE, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
      {u"UIO1:", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
      {u"", GENERIC_READ, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateFileW(c.path, c.access, 0, nullptr, c.disposition, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// OPEN_ALWAYS makes an absent file owner-only and keeps an existing one (its start is
// overwritten, the rest stays); CREATE_ALWAYS empties it; both say when it existed.
TEST(FileWrite, CreatesOpensAndWritesFilesOnCePaths) {
  mkdir((imstest::test_root() + "/fs").c_str(), 0700);
  mkdir((imstest::test_root() + "/fs/Windows").c_str(), 0700);
  // A new file takes its name as given; the folder is matched without regard to case.
  const std::string local = imstest::test_root() + "/fs/Windows/wlan_mac.bin";
  size_t fds = open_descriptors();
  struct Step {
    DWORD disposition;
    const char* bytes;
    DWORD lastError;
    const char* after;
  } steps[] = {
      {OPEN_ALWAYS, "abcdef", ERROR_SUCCESS, "abcdef"},
      {OPEN_ALWAYS, "XY", ERROR_ALREADY_EXISTS, "XYcdef"},
      {CREATE_ALWAYS, "12", ERROR_ALREADY_EXISTS, "12"},
      {OPEN_EXISTING, "3", ERROR_SUCCESS, "32"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bytes);
    HANDLE f = CreateFileW(u"\\windows\\wlan_mac.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           step.disposition, FILE_ATTRIBUTE_NORMAL, 0);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(step.lastError));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, step.bytes, (DWORD)strlen(step.bytes), &written, nullptr));
    EXPECT_EQ(written, strlen(step.bytes));
    EXPECT_TRUE(CloseHandle(f));
    EXPECT_EQ(file_text(local), step.after);
  }
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A handle opened for reading only refuses writes.
  HANDLE reader = CreateFileW(u"\\windows\\wlan_mac.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
  DWORD written = 5;
  EXPECT_FALSE(WriteFile(reader, "z", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_EQ(file_text(local), "32");
  EXPECT_EQ(open_descriptors(), fds);
}

// "UIO1:" answers the OIDs of Ravenmx1 from the values the tool set; the record's size and
// its adapter name are checked before anything of it is used.
TEST(UioDevice, AnswersRavenmxOidsAndRefusesBadRecords) {
  HANDLE uio = CreateFileW(u"UIO1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, 0);
  ASSERT_NE(uio, INVALID_HANDLE_VALUE);
  auto query = [&](ULONG oid, const char16_t* name, DWORD size, uint32_t* value) {
    NDISUIO_QUERY_OID record{};
    record.Oid = oid;
    record.ptcDeviceName = name;
    DWORD returned = 7;
    BOOL ok = DeviceIoControl(uio, IOCTL_NDISUIO_QUERY_OID_VALUE, &record, size, &record, size, &returned, nullptr);
    if (ok) {
      EXPECT_EQ(returned, sizeof(record));
      memcpy(value, record.Data, 4);
    } else {
      EXPECT_EQ(returned, 0u);
    }
    return ok ? ERROR_SUCCESS : GetLastError();
  };
  uint32_t value = 0;
  // Nothing set yet: the adapter does not answer.
  EXPECT_EQ(query(OID_802_11_RSSI, u"Ravenmx1", sizeof(NDISUIO_QUERY_OID), &value), (DWORD)ERROR_GEN_FAILURE);
  ASSERT_TRUE(cehost::wlan::set_rssi(-67));
  ASSERT_TRUE(cehost::wlan::set_packets(1200, 3400));
  EXPECT_EQ(query(OID_802_11_RSSI, u"Ravenmx1", sizeof(NDISUIO_QUERY_OID), &value), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(static_cast<int32_t>(value), -67);
  EXPECT_EQ(query(OID_GEN_XMIT_OK, u"RAVENMX1", sizeof(NDISUIO_QUERY_OID), &value), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(value, 1200u);
  EXPECT_EQ(query(OID_GEN_RCV_OK, u"Ravenmx1", sizeof(NDISUIO_QUERY_OID), &value), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(value, 3400u);

  char16_t unterminated[40];
  for (char16_t& c : unterminated) c = u'a';
  struct Bad {
    ULONG oid;
    const char16_t* name;
    DWORD size;
    DWORD error;
  } bad[] = {
      {OID_802_11_RSSI, u"Ravenmx1", sizeof(NDISUIO_QUERY_OID) - 1, ERROR_INVALID_PARAMETER},
      {OID_802_11_RSSI, nullptr, sizeof(NDISUIO_QUERY_OID), ERROR_INVALID_PARAMETER},
      {OID_802_11_RSSI, unterminated, sizeof(NDISUIO_QUERY_OID), ERROR_INVALID_PARAMETER},
      {OID_802_11_RSSI, u"Ravenmx2", sizeof(NDISUIO_QUERY_OID), ERROR_FILE_NOT_FOUND},
      {0x0D010101, u"Ravenmx1", sizeof(NDISUIO_QUERY_OID), ERROR_NOT_SUPPORTED},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.error);
    EXPECT_EQ(query(b.oid, b.name, b.size, &value), b.error);
  }
  NDISUIO_QUERY_OID record{OID_802_11_RSSI, u"Ravenmx1", {}};
  EXPECT_FALSE(DeviceIoControl(uio, 0x120808, &record, sizeof(record), &record, sizeof(record), nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(DeviceIoControl(uio, IOCTL_NDISUIO_QUERY_OID_VALUE, &record, sizeof(record), &record, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_TRUE(CloseHandle(uio));
  EXPECT_FALSE(DeviceIoControl(uio, IOCTL_NDISUIO_QUERY_OID_VALUE, &record, sizeof(record), &record, sizeof(record),
                               nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
