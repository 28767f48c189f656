// The platform call log: records newest first, seeking by position, deleting, the bound of
// 300 records with writers in several processes, and refused properties.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/phone.h"
#include "test_support.h"
#include "windows.h"

namespace {

// Adds one record with two properties and returns its id, or 0 when the log refuses it. The low
// word of a property id gives the value's type: 0x0003 is a 32-bit integer, 0x001F a wide string.
// The text is copied first because lpwstr points to non-const characters.
CEOID write(HANDLE log, int32_t type, const char16_t* number) {
  std::u16string text = number;
  CEPROPVAL props[2] = {};
  props[0].propid = 0x00040003;
  props[0].val.lVal = type;
  props[1].propid = 0x0006001F;
  props[1].val.lpwstr = text.data();
  return CeWriteRecordProps(log, 0, 2, props);
}

size_t records() {
  std::vector<std::string> lines;
  cehost::phone::call_log_lines(&lines);
  return lines.size();
}

TEST(CallLog, RecordsAreNewestFirstAndSeekDeleteByPosition) {
  ASSERT_TRUE(cehost::phone::call_log_clear());
  HANDLE log = 0;
  ASSERT_EQ(PhoneOpenCallLog(&log), S_OK);
  CEOID first = write(log, 2052, u"010-1234-5678");
  CEOID second = write(log, 2053, u"02-123-4567");
  ASSERT_TRUE(first && second);
  // Starts at a value the seek cannot give here, so the 0 checked below must have been written by
  // the call.
  DWORD index = 99;
  // Positions count from the newest record: the second one written is at 0, the first at 1, and
  // position 2 is past the end and gives 0.
  EXPECT_EQ(CeSeekDatabaseEx(log, CEDB_SEEK_BEGINNING, 0, 1, &index), second);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(CeSeekDatabaseEx(log, CEDB_SEEK_BEGINNING, 1, 1, nullptr), first);
  EXPECT_EQ(CeSeekDatabaseEx(log, CEDB_SEEK_BEGINNING, 2, 1, nullptr), 0u);
  std::vector<std::string> lines;
  ASSERT_TRUE(cehost::phone::call_log_lines(&lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "record " + std::to_string(second) +
                          " 0x00040003=2053 0x0006001F=\"02-123-4567\"");
  EXPECT_TRUE(CeDeleteRecord(log, second));
  EXPECT_FALSE(CeDeleteRecord(log, second));
  // With the newest record gone the older one moves up from position 1 to 0.
  EXPECT_EQ(CeSeekDatabaseEx(log, CEDB_SEEK_BEGINNING, 0, 1, nullptr), first);
  EXPECT_EQ(PhoneCloseCallLog(log), S_OK);
  EXPECT_NE(PhoneCloseCallLog(log), S_OK);
  EXPECT_EQ(write(log, 2052, u"1"), 0u) << "a closed handle";

  std::string out;
  // The shell runs as a separate process, so this also shows that records written here are visible
  // outside, and that its clear is seen here.
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"calllog", "list"}, &out), 0);
  EXPECT_NE(out.find("\"010-1234-5678\""), std::string::npos) << out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"calllog", "clear"}), 0);
  EXPECT_EQ(records(), 0u);
}

// 290 old records and 25 from each of two writers make 340, so the 40 oldest must go: 250 old ones
// stay behind the 50 new.
TEST(CallLog, TwoProcessesWritingKeepTheLogAt300) {
  ASSERT_TRUE(cehost::phone::call_log_clear());
  const WCHAR program[] = u"\\Windows\\TestProgram.exe";
  // Ties the device path to a host binary; this has to be in place before CreateProcessW is given
  // that path.
  ASSERT_TRUE(cehost::device::map_set(program, imstest::bin_path("cehost-test-program")));
  HANDLE log = 0;
  ASSERT_EQ(PhoneOpenCallLog(&log), S_OK);
  for (int i = 0; i < 290; ++i) ASSERT_NE(write(log, 2054, u"old"), 0u);
  PhoneCloseCallLog(log);
  PROCESS_INFORMATION a{}, b{};
  // A writable array, since CreateProcessW takes a non-const command line.
  WCHAR line[] = u"calllog 25";
  ASSERT_TRUE(CreateProcessW(program, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &a));
  ASSERT_TRUE(CreateProcessW(program, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &b));
  for (const PROCESS_INFORMATION* pi : {&a, &b}) {
    ASSERT_EQ(WaitForSingleObject(pi->hProcess, 60000), WAIT_OBJECT_0);
    // Starts as a failure, so an exit code that could not be read does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(pi->hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi->hProcess);
    CloseHandle(pi->hThread);
  }
  std::vector<std::string> lines;
  ASSERT_TRUE(cehost::phone::call_log_lines(&lines));
  EXPECT_EQ(lines.size(), 300u);
  // Every record of both writers is among the newest.
  int written = 0;
  for (size_t i = 0; i < 50; ++i) written += lines[i].find("\"old\"") == std::string::npos;
  EXPECT_EQ(written, 50);
}

TEST(CallLog, BadPropertiesAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(cehost::phone::call_log_clear());
  HANDLE log = 0;
  ASSERT_EQ(PhoneOpenCallLog(&log), S_OK);
  std::u16string tooLong(1025, u'1'), longest(1024, u'1');
  CEPROPVAL p[2] = {};
  // The first property stays valid in every case, so a refusal comes from the second property, the
  // count or the record id.
  p[0].propid = 0x00040003;
  p[0].val.lVal = 2052;
  struct Case {
    CEPROPID id;
    LPWSTR text;
    WORD count;
    CEOID record;
  };
  const Case cases[] = {
      {0x00070041, nullptr, 2, 0},           // a blob: no such type in the log
      {0x00070002, nullptr, 2, 0},           // a 16-bit integer
      {0x0006001F, tooLong.data(), 2, 0},    // a text over 1024 characters
      {0x0006001F, nullptr, 2, 0},           // a missing text
      {0x0006001F, longest.data(), 0, 0},    // no properties
      {0x0006001F, longest.data(), 2, 5},    // not a new record
  };
  for (const Case& c : cases) {
    p[1].propid = c.id;
    p[1].val.lpwstr = c.text;
    // Cleared each time, so an error left by the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(CeWriteRecordProps(log, c.record, c.count, p), 0u) << std::hex << c.id;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(records(), 0u);
  // The 1024-character text of the last two cases is accepted with a count of 2 and record 0, so
  // its length was not what got them refused.
  p[1].propid = 0x0006001F;
  p[1].val.lpwstr = longest.data();
  EXPECT_NE(CeWriteRecordProps(log, 0, 2, p), 0u);
  // The log holds one record by now, so a result of 0 is a refusal and not an empty log.
  EXPECT_EQ(CeSeekDatabaseEx(log, 0x1, 0, 1, nullptr), 0u) << "only seeks from the beginning";
  EXPECT_EQ(CeSeekDatabaseEx(0x1234, CEDB_SEEK_BEGINNING, 0, 1, nullptr), 0u);
  PhoneCloseCallLog(log);
}

TEST(CallLog, ShowKindsAreJournaledAndOpenCloseCyclesLeaveNoHandle) {
  for (int kind = 0; kind <= 3; ++kind) {
    EXPECT_EQ(PhoneShowCallLog(static_cast<CALLLOGTYPE>(kind)), S_OK);
    EXPECT_TRUE(cehost::device::journal_contains("PhoneShowCallLog " + std::to_string(kind)));
  }
  // 4 is the first value past the accepted kinds 0 to 3.
  EXPECT_EQ(PhoneShowCallLog(static_cast<CALLLOGTYPE>(4)), E_INVALIDARG);
  for (int i = 0; i < 20; ++i) {
    HANDLE log = 0;
    ASSERT_EQ(PhoneOpenCallLog(&log), S_OK);
    ASSERT_EQ(PhoneCloseCallLog(log), S_OK);
    // Checked after each close, so a leak shows in the cycle that caused it.
    EXPECT_EQ(cehost::handle_kind(log), cehost::HandleKind::None);
  }
}

}  // namespace
