// Registry access of the library and the audio-state values.
#include "qel_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"
#include "trace_reader.h"
#include "voip_registry.h"

namespace {

const WCHAR* const kVoip = kVoipProfileKey;

// Collects the values a watch of VoipSound or EchoCancellor is told about.
struct Seen {
  // mu guards values, which the callback fills while a test waits on cv. The object is global
  // because the watch is registered without user data.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DWORD> values;
} g_seen;

void on_change(HREGNOTIFY, DWORD, const PBYTE data, const UINT size) {
  // A notification without data, or with a size other than four bytes, is recorded as 0xFFFFFFFF.
  // It then shows up as a wrong value in the list instead of going missing.
  DWORD v = 0xFFFFFFFFu;
  if (data && size == sizeof v) memcpy(&v, data, sizeof v);
  std::lock_guard<std::mutex> lock(g_seen.mu);
  g_seen.values.push_back(v);
  g_seen.cv.notify_all();
}

std::vector<DWORD> wait_values(size_t count) {
  std::unique_lock<std::mutex> lock(g_seen.mu);
  // Returns as soon as count values are there, or after 20 seconds with what has come. A timeout
  // is not reported here; the caller's comparison of the lists fails and shows what was missing.
  g_seen.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_seen.values.size() >= count; });
  return g_seen.values;
}

class QelRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imstest::empty_registry());  // no key of an earlier test
    imstest::clear_trace();
    std::lock_guard<std::mutex> lock(g_seen.mu);
    // The list outlives the fixture, so values from an earlier test would be counted in this one.
    g_seen.values.clear();
  }
  void TearDown() override {
    // watch_ stays 0 in tests that do not call watch(), and there is nothing to close.
    if (watch_) RegistryCloseNotification(watch_);
  }
  void watch(const char16_t* value) {
    ASSERT_EQ(RegistryNotifyCallback(HKEY_CURRENT_USER, kVoip, value, on_change, 0, nullptr, &watch_), S_OK);
  }
  static DWORD read_dword(const char16_t* value) {
    // The start value differs from what the tests store, so a failed read that leaves v alone is
    // not taken for a stored 0.
    DWORD v = 0xDEAD;
    RegistryGetDWORD(HKEY_CURRENT_USER, kVoip, value, &v);
    return v;
  }
  // Writes through the Win32 calls and not through the library, so a test of reading does not
  // depend on the library's own writing. A failed ASSERT leaves just this helper; the test goes
  // on.
  static void set_raw(const char16_t* key, const char16_t* value, DWORD type, const void* data, DWORD size) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, value, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void set_text(const char16_t* key, const char16_t* value, const std::u16string& text, bool withZero) {
    // The size is in bytes, two per character. Text "2" is stored as 4 bytes with its zero and as
    // 2 without, which gives a REG_SZ value that lacks its terminator.
    set_raw(key, value, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + (withZero ? 1 : 0)) * 2));
  }
  HREGNOTIFY watch_ = 0;
};

TEST_F(QelRegistry, VoipSoundIsWrittenTwiceFirstWithTheOppositeValue) {
  watch(u"VoipSound");
  EXPECT_EQ(QelIms_SetVoipSound(1), 1);
  // The value does not exist yet, so writing 0 and then 1 is a change both times. The list is not
  // cleared between the calls below, and the counts are running totals.
  EXPECT_EQ(wait_values(2), (std::vector<DWORD>{0, 1}));
  // Already 1: the watcher still sees the value change.
  EXPECT_EQ(QelIms_SetVoipSound(1), 1);
  EXPECT_EQ(wait_values(4), (std::vector<DWORD>{0, 1, 0, 1}));
  // From 1 the first write (1) changes nothing; from 0 both writes change the value.
  EXPECT_EQ(QelIms_SetVoipSound(0), 1);
  EXPECT_EQ(wait_values(5), (std::vector<DWORD>{0, 1, 0, 1, 0}));
  EXPECT_EQ(QelIms_SetVoipSound(0), 1);
  EXPECT_EQ(wait_values(7), (std::vector<DWORD>{0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(read_dword(u"VoipSound"), 0u);
  // Only the low 16 bits are written.
  EXPECT_EQ(QelIms_SetVoipSound(0x10002), 1);
  EXPECT_EQ(read_dword(u"VoipSound"), 2u);
}

TEST_F(QelRegistry, AnotherProcessSeesVoipSoundAsTwoNotifications) {
  imstest::ChildProcess watcher(imstest::bin_path("cehost-reg"),
                                {"watch", "HKCU\\Software\\Tarvell\\VOIP", "VoipSound", "--count", "2"});
  // The write has to wait for this line. A change made before the child has its watch would not be
  // reported, and the child would wait for a second one.
  ASSERT_TRUE(watcher.wait_for_output("watching", 20000));
  EXPECT_EQ(QelIms_SetVoipSound(1), 1);
  EXPECT_EQ(watcher.wait(20000), 0);
  EXPECT_EQ(watcher.read_available(),
            "watching HKCU\\Software\\Tarvell\\VOIP VoipSound\nVoipSound=0\nVoipSound=1\n");
}

// The call's audio state, written together as a call's media starts and ends: what the two
// calls write, and what a watcher elsewhere is told.
TEST_F(QelRegistry, TheCallAudioStateIsWhatItsTwoCallsWriteToldToAWatcherElsewhere) {
  struct Case {
    uint32_t value;
    const char* count;
    const char* told;  // VoipSound's changes (from 1, the first write of 0's changes nothing)
  } cases[] = {{1, "2", "VoipSound=0\nVoipSound=1\n"}, {0, "1", "VoipSound=0\n"}};
  // The order of the cases matters: the second starts from the 1 that the first left behind. That
  // is why it expects a single notification, and from an empty registry the count could differ.
  for (const Case& c : cases) {
    imstest::ChildProcess watcher(imstest::bin_path("cehost-reg"),
                                  {"watch", "HKCU\\Software\\Tarvell\\VOIP", "VoipSound", "--count", c.count});
    ASSERT_TRUE(watcher.wait_for_output("watching", 20000));
    EXPECT_EQ(qel_set_call_audio(c.value), 1);
    EXPECT_EQ(watcher.wait(20000), 0) << c.value;
    EXPECT_EQ(watcher.read_available(), std::string("watching HKCU\\Software\\Tarvell\\VOIP VoipSound\n") + c.told);
    EXPECT_EQ(read_dword(u"VoipSound"), c.value);
    EXPECT_EQ(read_dword(u"EchoCancellor"), c.value);
  }
}

TEST_F(QelRegistry, EchoCancellorIsOneForAnyNonZeroValue) {
  struct Case {
    uint32_t given;
    DWORD stored;
  } cases[] = {{5, 1}, {0, 0}, {1, 1}, {0x10000, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(QelIms_SetEchoCancellor(c.given), 1);
    EXPECT_EQ(read_dword(u"EchoCancellor"), c.stored) << c.given;
  }
}

TEST_F(QelRegistry, CreateOpenSetCreatesOrOverwritesWithItsTraces) {
  const uint16_t first = 7, second = 0xFFFF;
  EXPECT_EQ(QelIms_Create_Open_SetRegistry(u"Software\\Tarvell\\New", u"Level", &first), 1);
  std::string log = imstest::read_trace();
  EXPECT_NE(log.find("-> Entered QelIms_Create_Open_SetRegistry \n"), std::string::npos);
  EXPECT_NE(log.find("-> Exited QelIms_Create_Open_SetRegistry \n"), std::string::npos);
  // The key is new, so the overwriting trace must be missing here; the second call has to produce
  // it.
  EXPECT_EQ(log.find("registry key exist (overwriting) \n"), std::string::npos);
  DWORD v = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\Tarvell\\New", u"Level", &v), S_OK);
  EXPECT_EQ(v, 7u);

  // Without this, lines of the first call would still be in the trace when the second is checked.
  imstest::clear_trace();
  EXPECT_EQ(QelIms_Create_Open_SetRegistry(u"Software\\Tarvell\\New", u"Level", &second), 1);
  EXPECT_NE(imstest::read_trace().find("-> registry key exist (overwriting) \n"), std::string::npos);
  EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\Tarvell\\New", u"Level", &v), S_OK);
  // 0xFFFF must come back as 0x0000FFFF; widened with its sign it would be 0xFFFFFFFF.
  EXPECT_EQ(v, 0xFFFFu) << "zero-extended";
}

TEST_F(QelRegistry, CreateOpenSetRefusesMissingArguments) {
  const uint16_t one = 1;
  EXPECT_EQ(QelIms_Create_Open_SetRegistry(nullptr, u"V", &one), 0);
  EXPECT_EQ(QelIms_Create_Open_SetRegistry(kVoip, nullptr, &one), 0);
  EXPECT_EQ(QelIms_Create_Open_SetRegistry(kVoip, u"V", nullptr), 0);
  std::string log = imstest::read_trace();
  size_t count = 0;
  // Counts the occurrences: each search starts one character after the last hit, so the same line
  // is not found twice.
  for (size_t at = 0; (at = log.find("-> No KeyName or KeyValue provided \n", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u);
  // The refused calls return before the exit trace, so a call that failed early can be told from
  // the log.
  EXPECT_EQ(log.find("Exited"), std::string::npos);
}

TEST_F(QelRegistry, GetRegistryReadsRawBytesAndTracesItsFailures) {
  uint8_t buf[QEL_REGISTRY_VALUE_BYTES];
  // The registry is empty at this point, so not even the key exists.
  EXPECT_EQ(QelIms_GetRegistry(u"RNMode", buf), 0);
  EXPECT_NE(imstest::read_trace().find("-> Opening Registry Value failed \n"), std::string::npos);

  set_text(kVoip, u"RNMode", u"2", true);
  imstest::clear_trace();
  memset(buf, 0xAB, sizeof buf);
  // The value was stored as RNMode; the lookup ignores case.
  EXPECT_EQ(QelIms_GetRegistry(u"rnmode", buf), 1);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"2");
  // The character and its zero take bytes 0 to 3, so byte 4 must still hold the fill value.
  EXPECT_EQ(buf[4], 0xAB) << "only the value's bytes are written";
  std::string log = imstest::read_trace();
  EXPECT_NE(log.find("-> Entered QelIms_GetRegistry \n"), std::string::npos);
  EXPECT_NE(log.find("-> Exited QelIms_GetRegistry \n"), std::string::npos);

  const uint16_t one = 1;
  ASSERT_EQ(QelIms_Create_Open_SetRegistry(kVoip, u"EchoCancellor", &one), 1);
  // A number comes back as its raw four bytes, with no conversion to text. The caller has to know
  // the type of the value it asks for.
  EXPECT_EQ(QelIms_GetRegistry(u"EchoCancellor", buf), 1);
  DWORD v;
  memcpy(&v, buf, sizeof v);
  EXPECT_EQ(v, 1u);

  imstest::clear_trace();
  // This time the key exists and just the value is missing, a different failure from the first
  // call in this test.
  EXPECT_EQ(QelIms_GetRegistry(u"NoSuchValue", buf), 0);
  EXPECT_EQ(imstest::read_trace().find("Exited"), std::string::npos);
  EXPECT_EQ(QelIms_GetRegistry(nullptr, buf), 0);
  EXPECT_NE(imstest::read_trace().find("-> No KeyName provided \n"), std::string::npos);
}

TEST_F(QelRegistry, GetRegistryClosesItsKey) {
  set_text(kVoip, u"RScaling", u"1.5", true);
  uint8_t buf[QEL_REGISTRY_VALUE_BYTES];
  // More reads than the machine has handles: a key left open on each read would use them up.
  for (int i = 0; i < 9000; ++i) ASSERT_EQ(QelIms_GetRegistry(u"RScaling", buf), 1) << i;
}

TEST_F(QelRegistry, TextValuesComeBackTerminatedWithinTheBuffer) {
  struct Case {
    const char* what;
    size_t chars;
    bool withZero;
    int result;
  } cases[] = {
      {"127 characters and the zero: 256 bytes", 127, true, 1},
      {"128 characters without zero: 256 bytes", 128, false, 0},
      {"127 characters without zero", 127, false, 1},
      {"10 characters without zero", 10, false, 1},
      {"empty without zero", 0, false, 1},
      {"128 characters and the zero: too long", 128, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string text(c.chars, u'x');
    set_text(kVoip, u"Text", text, c.withZero);
    // Two bytes more than the functions may use; the first of them shows a write past the end.
    uint8_t viaName[QEL_REGISTRY_VALUE_BYTES + 2], viaPath[QEL_REGISTRY_VALUE_BYTES + 2];
    memset(viaName, 0xAB, sizeof viaName);
    memset(viaPath, 0xAB, sizeof viaPath);
    EXPECT_EQ(QelIms_GetRegistry(u"Text", viaName), c.result);
    // A null key means the VOIP key, so both functions read the same value and must agree on each
    // case.
    EXPECT_EQ(QelIms_GetRegistryValue(nullptr, "Text", viaPath), c.result);
    for (const uint8_t* buf : {viaName, viaPath}) {
      EXPECT_EQ(buf[QEL_REGISTRY_VALUE_BYTES], 0xAB) << "written past the buffer";
      if (c.result == 1) {
        // The string is built up to the first zero. Were the terminator missing, it would run on
        // into the 0xAB fill and differ from the text.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), text);
      } else {
        EXPECT_EQ(buf[0], 0xAB) << "the buffer is left alone on failure";
      }
    }
  }
}

TEST_F(QelRegistry, GetRegistryValueReadsAnyKeyWithEightBitNames) {
  set_text(kVoip, u"AuthenticationId", u"alice@example.org", true);
  // The bytes are in little-endian order, so 34 12 00 00 is the number 0x1234.
  set_raw(u"Software\\Tarvell\\Other", u"Port", REG_DWORD, "\x34\x12\x00\x00", 4);
  uint8_t buf[QEL_REGISTRY_VALUE_BYTES];
  EXPECT_EQ(QelIms_GetRegistryValue(nullptr, "AuthenticationId", buf), 1);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"alice@example.org");
  // Key and value name are both written in another case than they were stored in.
  EXPECT_EQ(QelIms_GetRegistryValue("software\\tarvell\\other", "PORT", buf), 1);
  DWORD port;
  memcpy(&port, buf, sizeof port);
  EXPECT_EQ(port, 0x1234u);
  struct Case {
    const char* key;
    const char* name;
  } refused[] = {
      {nullptr, nullptr}, {nullptr, ""}, {"", "Port"}, {"Software\\Nowhere", "Port"}, {nullptr, "Port"},
  };
  // Port exists under the Other key alone, so asking for it with a null key fails: the lookup
  // stays within the VOIP key.
  for (const Case& c : refused) EXPECT_EQ(QelIms_GetRegistryValue(c.key, c.name, buf), 0);
  // The value exists, as read above, so the missing buffer is what makes this call fail.
  EXPECT_EQ(QelIms_GetRegistryValue(nullptr, "AuthenticationId", nullptr), 0);
}

TEST_F(QelRegistry, NamesOf256CharactersAreRefusedBeforeTheLookup) {
  uint8_t buf[QEL_REGISTRY_VALUE_BYTES];
  const uint16_t one = 1;
  // Values and keys with names of both lengths exist, so only the length decides.
  for (size_t length : {255u, 256u}) {
    const std::u16string name(length, u'n');
    // The function with wide names accepts both lengths; the limit tested here belongs to
    // QelIms_GetRegistryValue, which takes 8-bit names.
    ASSERT_EQ(QelIms_Create_Open_SetRegistry(kVoip, name.c_str(), &one), 1);
  }
  // 255 characters is the longest accepted name. It is also given in capitals, so the lookup has
  // to ignore case at this length too.
  EXPECT_EQ(QelIms_GetRegistryValue(nullptr, std::string(255, 'N').c_str(), buf), 1);
  EXPECT_EQ(QelIms_GetRegistryValue(nullptr, std::string(256, 'n').c_str(), buf), 0);

  for (size_t length : {255u, 256u}) {
    // The 110 are the 9 characters of "Software\\", the 100 of the middle part and one separator,
    // so a length of 255 leaves 145 for the last part. Splitting the path keeps each part well
    // below the registry's limit of 255 characters for a key name.
    const std::string key = "Software\\" + std::string(100, 'a') + "\\" + std::string(length - 110, 'b');
    ASSERT_EQ(key.size(), length);
    // Widening character by character is enough because the path is plain ASCII.
    const std::u16string wide(key.begin(), key.end());
    set_raw(wide.c_str(), u"V", REG_DWORD, "\x01\x00\x00\x00", 4);
    EXPECT_EQ(QelIms_GetRegistryValue(key.c_str(), "V", buf), length < 256 ? 1 : 0) << length;
  }
}

}  // namespace
