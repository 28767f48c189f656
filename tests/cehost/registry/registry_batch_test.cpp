// Registry writes made together in one transaction (cehost::RegistryBatch): what another
// process sees of them, and when; a failed write inside; the watchers' notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "test_support.h"

namespace {

constexpr int kWaitMs = 60000;  // only bounds a broken run; nothing here measures speed
const char kKey[] = "HKCU\\Software\\Batch";
const char16_t kKeyPath[] = u"Software\\Batch";

// The value as another process reads it: its decimal text, or "missing".
std::string read_elsewhere(const char* name) {
  std::string out;
  const int status = imstest::run_program(imstest::bin_path("cehost-reg"), {"get", kKey, name}, &out);
  if (status == 1) return "missing";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return status == 0 ? out : "error " + std::to_string(status);
}

class RegistryBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(imstest::empty_registry()); }
};

// Another process sees none of a batch's writes until its outermost batch ends, then all.
class BatchVisibility : public RegistryBatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BatchVisibility, AnotherProcessSeesTheWritesTogetherAtTheOutermostEnd) {
  const bool nested = GetParam();
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"B", 7), S_OK);
  {
    cehost::RegistryBatch outer;
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"A", 1), S_OK);
    if (nested) {
      cehost::RegistryBatch inner;
      ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"B", 2), S_OK);
    } else {
      ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"B", 2), S_OK);
    }
    // The batch's own thread reads what it wrote.
    DWORD a = 0;
    ASSERT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, kKeyPath, u"A", &a), S_OK);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(read_elsewhere("A"), "missing");
    EXPECT_EQ(read_elsewhere("B"), "7");
  }
  EXPECT_EQ(read_elsewhere("A"), "1");
  EXPECT_EQ(read_elsewhere("B"), "2");
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchVisibility, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Nested" : "Alone"; });

// A write that fails inside a batch (its key deleted under the handle it writes through) is
// undone alone: the writes before and after it are kept.
TEST_F(RegistryBatchTest, AWriteThatFailsInsideIsUndoneAloneAndTheOthersCommit) {
  HKEY gone = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Gone", 0, nullptr, 0, 0, nullptr, &gone, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Gone"), ERROR_SUCCESS);
  {
    cehost::RegistryBatch batch;
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"A", 1), S_OK);
    const DWORD value = 5;
    EXPECT_EQ(RegSetValueExW(gone, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_KEY_DELETED);
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"B", 2), S_OK);
  }
  RegCloseKey(gone);
  EXPECT_EQ(read_elsewhere("A"), "1");
  EXPECT_EQ(read_elsewhere("B"), "2");
  std::string out;
  EXPECT_EQ(imstest::run_program(imstest::bin_path("cehost-reg"), {"list", "HKCU\\Software\\Gone"}, &out), 1) << out;
}

// A watcher in another process is told of each change of a batch, in the order of the writes
// (a value set to 0 and back to 1, as the call's audio state is), once the batch commits; a
// later write of a value nobody watches does not take its wake-up away. The watcher has read
// a change before (it reads the log again only when woken).
TEST_F(RegistryBatchTest, AWatcherElsewhereIsToldOfEveryChangeInOrderAtTheEnd) {
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"V", 1), S_OK);
  imstest::ChildProcess watcher(imstest::bin_path("cehost-reg"), {"watch", kKey, "V", "--count", "3"});
  ASSERT_TRUE(watcher.wait_for_output("watching", kWaitMs));
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"V", 2), S_OK);
  ASSERT_TRUE(watcher.wait_for_output("V=2\n", kWaitMs));
  {
    cehost::RegistryBatch batch;
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"V", 0), S_OK);
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"V", 1), S_OK);
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kKeyPath, u"Unwatched", 3), S_OK);
  }
  EXPECT_EQ(watcher.wait(kWaitMs), 0);
  EXPECT_EQ(watcher.read_available(), "watching HKCU\\Software\\Batch V\nV=2\nV=0\nV=1\n");
}

}  // namespace
