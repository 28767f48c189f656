// The radio interface layer against the device's modem script: answers in order on the
// layer's own thread, scripted bytes, errors and silence, de-initialisation that leaves no
// callback behind, and the modem power library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/phone.h"
#include "cehost/radio.h"
#include "proc_counts.h"
#include "test_support.h"
#include "thread_marks.h"
#include "windows.h"

namespace {

struct Got {
  DWORD code;
  HRESULT id;
  std::string bytes;
  DWORD param;
  std::thread::id thread;
};

std::mutex g_lock;
std::condition_variable g_arrived;
std::vector<Got> g_got;

void record(DWORD code, HRESULT id, const void* data, DWORD size, DWORD param) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_got.push_back({code, id, std::string(static_cast<const char*>(data), size), param, std::this_thread::get_id()});
  g_arrived.notify_all();
}

bool wait_got(size_t count) {
  std::unique_lock<std::mutex> guard(g_lock);
  return g_arrived.wait_for(guard, std::chrono::seconds(10), [&] { return g_got.size() >= count; });
}

HRESULT dev_specific(HRIL ril, uint32_t command, uint32_t parameter = 0) {
  uint32_t block[3] = {RIL_DEVSPECIFIC_BLOCK, command, parameter};
  return RIL_DevSpecific(ril, reinterpret_cast<const BYTE*>(block), sizeof(block));
}

TEST(RadioLayer, AnswersFromTheScriptInOrderOnItsOwnThread) {
  ASSERT_TRUE(cehost::radio::set_script("# the modem of this test\n"
                                        "devspecific 0x40005 bytes 3335 3036 3131 3232 3333 3434 3535 0036\n"
                                        "devspecific 0x40002 none\n"
                                        "identity bytes 343530303631323334353637383930\n"
                                        "cbconfig error\n"));
  g_got.clear();
  HRIL ril = 0;
  ASSERT_EQ(RIL_Initialize(1, record, nullptr, 0, 0x5A, &ril), S_OK);
  ASSERT_NE(ril, 0u);
  EXPECT_EQ(dev_specific(ril, 0x40005), 1);
  EXPECT_EQ(dev_specific(ril, 0x40002, 12345), 2);  // never answered
  EXPECT_EQ(RIL_GetSubscriberIdentity(ril), 3);
  EXPECT_EQ(RIL_GetCellBroadcastConfig(ril), 4);
  EXPECT_EQ(RIL_GetSystemInfo(ril), 5);  // no line for it: an error
  ASSERT_TRUE(wait_got(4));
  EXPECT_EQ(RIL_Deinitialize(ril), S_OK);
  std::lock_guard<std::mutex> guard(g_lock);
  ASSERT_EQ(g_got.size(), 4u);
  const Got expected[] = {
      {RIL_RESULT_OK, 1, std::string("35061122334455\0" "6", 16), 0x5A, {}},
      {RIL_RESULT_OK, 3, "450061234567890", 0x5A, {}},
      {RIL_RESULT_ERROR, 4, "", 0x5A, {}},
      {RIL_RESULT_ERROR, 5, "", 0x5A, {}},
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_got[i].code, expected[i].code);
    EXPECT_EQ(g_got[i].id, expected[i].id);
    EXPECT_EQ(g_got[i].bytes, expected[i].bytes);
    EXPECT_EQ(g_got[i].param, expected[i].param);
    EXPECT_NE(g_got[i].thread, std::this_thread::get_id());
  }
}

TEST(RadioLayer, RefusesBadCallsAndBadScripts) {
  HRIL ril = 0;
  EXPECT_EQ(RIL_Initialize(2, record, nullptr, 0, 0, &ril), E_INVALIDARG);
  EXPECT_EQ(RIL_Initialize(1, nullptr, nullptr, 0, 0, &ril), E_INVALIDARG);
  EXPECT_EQ(RIL_Initialize(1, record, nullptr, 0, 0, nullptr), E_INVALIDARG);
  // A script can make the layer refuse new handles.
  ASSERT_TRUE(cehost::radio::set_script("initialise error\n"));
  EXPECT_EQ(RIL_Initialize(1, record, nullptr, 0, 0, &ril), E_FAIL);
  EXPECT_EQ(ril, 0u);
  ASSERT_TRUE(cehost::radio::set_script(""));
  ASSERT_EQ(RIL_Initialize(1, record, nullptr, 0, 0, &ril), S_OK);
  uint32_t shortBlock[2] = {8, 0x40005};
  EXPECT_EQ(RIL_DevSpecific(ril, reinterpret_cast<const BYTE*>(shortBlock), sizeof(shortBlock)), E_INVALIDARG);
  uint32_t wrongSize[3] = {16, 0x40005, 0};
  EXPECT_EQ(RIL_DevSpecific(ril, reinterpret_cast<const BYTE*>(wrongSize), sizeof(wrongSize)), E_INVALIDARG);
  EXPECT_EQ(RIL_DevSpecific(ril, nullptr, 12), E_INVALIDARG);
  EXPECT_EQ(RIL_Deinitialize(ril), S_OK);
  EXPECT_EQ(RIL_Deinitialize(ril), E_INVALIDARG);
  EXPECT_EQ(RIL_GetSystemInfo(ril), E_INVALIDARG);

  struct Bad {
    const char* script;
    const char* error;
  } bad[] = {
      {"ring bytes 00\n", "line 1: unknown request ring"},
      {"\ndevspecific bytes 00\n", "line 2: devspecific needs a command number"},
      {"identity bytes 0\n", "line 1: bytes needs an even number of hex digits"},
      {"identity bytes zz\n", "line 1: bytes needs hex digits"},
      {"identity maybe\n", "line 1: the answer is bytes HEX, error or none"},
      {"identity error now\n", "line 1: unexpected now"},
      {"devspecific -5 none\n", "line 1: devspecific needs a command number"},
      {"identity bytes 01 after\n", "line 1: after needs a number of milliseconds"},
      {"identity error after 5s\n", "line 1: after needs a number of milliseconds"},
      {"identity error after 5 6\n", "line 1: unexpected 6"},
      {"identity none after 5\n", "line 1: unexpected after"},
      {"identity error after 3600001\n", "line 1: after needs a number of milliseconds"},
      {"initialise bytes 00\n", "line 1: initialise is answered only with error"},
      {"initialise none\n", "line 1: initialise is answered only with error"},
  };
  for (const Bad& b : bad) {
    std::string error;
    EXPECT_FALSE(cehost::radio::check_script(b.script, &error)) << b.script;
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
    EXPECT_FALSE(cehost::radio::set_script(b.script));
  }
  std::string error;
  EXPECT_FALSE(cehost::radio::check_script("identity bytes " + std::string(2 * 4097, '0'), &error));
  EXPECT_FALSE(cehost::radio::check_script(std::string(65537, '#'), &error));
}

// De-initialising waits out a running callback, and no callback follows; from inside its own
// callback it returns at once and nothing follows either. 20 cycles leave no thread.
std::atomic<int> g_inside{0}, g_calls{0};
std::atomic<bool> g_release{false}, g_deinitialised{false};
std::atomic<long> g_deinitialiser{0};  // the thread that de-initialises once g_release is set
HRIL g_self = 0;
// Holds until the de-initialisation has returned (one that does not wait) or sleeps waiting
// for this callback.
void slow(DWORD, HRESULT, const void*, DWORD, DWORD) {
  g_inside = 1;
  g_calls++;
  imstest::eventually([] { return g_release.load(); });
  imstest::returned_or_waits(g_deinitialiser, [] { return g_deinitialised.load(); });
  g_inside = 0;
}
std::atomic<bool> g_secondSent{false};
void ends_itself(DWORD, HRESULT, const void*, DWORD, DWORD) {
  g_calls++;
  // The test's second request is queued before the handle goes, however slow the machine.
  imstest::eventually([] { return g_secondSent.load(); });
  EXPECT_EQ(RIL_Deinitialize(g_self), S_OK);
}

TEST(RadioLayer, DeinitialiseLeavesNoCallbackRunningOrToCome) {
  ASSERT_TRUE(cehost::radio::set_script("identity bytes 01\n"));
  // A first thread lets a sanitizer start its own helper thread before the count is taken.
  std::thread([] {}).join();
  const int threads = imstest::settled_thread_count();
  for (int cycle = 0; cycle < 20; cycle++) {
    HRIL ril = 0;
    ASSERT_EQ(RIL_Initialize(1, slow, nullptr, 0, 0, &ril), S_OK);
    g_inside = 0;
    g_calls = 0;
    g_release = false;
    g_deinitialised = false;
    g_deinitialiser = static_cast<long>(gettid());
    for (int i = 0; i < 5; i++) EXPECT_GT(RIL_GetSubscriberIdentity(ril), 0);
    ASSERT_TRUE(imstest::eventually([] { return g_inside.load() != 0; }));
    g_release = true;
    EXPECT_EQ(RIL_Deinitialize(ril), S_OK);
    const int inside = g_inside;  // read before the callback may go on
    g_deinitialised = true;
    EXPECT_EQ(inside, 0);
    // The handle's thread is joined: no callback can follow.
    EXPECT_EQ(g_calls.load(), 1);
  }
  // From inside its own callback.
  g_calls = 0;
  g_secondSent = false;
  ASSERT_EQ(RIL_Initialize(1, ends_itself, nullptr, 0, 0, &g_self), S_OK);
  EXPECT_EQ(RIL_GetSubscriberIdentity(g_self), 1);
  EXPECT_EQ(RIL_GetSubscriberIdentity(g_self), 2);
  g_secondSent = true;
  // The handle's thread ends once the callback that released it returns; a slow machine
  // may take a while to let it go. Once it went, no callback can follow.
  EXPECT_TRUE(imstest::eventually([&] { return imstest::thread_count() <= threads; }));
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(imstest::settled_thread_count(), threads);
}

// An answer scripted `after MS` comes MS device milliseconds later, and the handle's later
// requests wait behind it; de-initialising meanwhile drops it. The request journal shows a
// device-specific request's parameter.
TEST(RadioLayer, ADelayedAnswerComesOnTheDeviceClockOrNotAtAll) {
  ASSERT_TRUE(cehost::radio::set_script("identity bytes 3132 after 5000\n"
                                        "cbconfig error after 0x10\n"
                                        "systeminfo error after 100000\n"));
  g_got.clear();
  HRIL ril = 0;
  ASSERT_EQ(RIL_Initialize(1, record, nullptr, 0, 7, &ril), S_OK);
  const uint64_t start = cehost::clock_ms();
  EXPECT_EQ(RIL_GetSubscriberIdentity(ril), 1);
  EXPECT_EQ(RIL_GetCellBroadcastConfig(ril), 2);
  // The handle's thread sleeps, once it took a request, out the request's delay.
  auto radio_sleeps = [] {
    return imstest::eventually([] {
      const long radio = imstest::thread_named("radio-layer");
      return radio && imstest::thread_in_futex_wait(radio);
    });
  };
  EXPECT_TRUE(radio_sleeps());
  {
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_TRUE(g_got.empty()) << "nothing before 5 s of device time";
  }
  cehost::clock_advance(5000);
  ASSERT_TRUE(wait_got(2));
  EXPECT_GE(cehost::clock_ms() - start, 5016u);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_got[0].bytes, "12");
    EXPECT_EQ(g_got[1].code, static_cast<DWORD>(RIL_RESULT_ERROR));
  }
  EXPECT_EQ(RIL_GetSystemInfo(ril), 3);
  EXPECT_EQ(dev_specific(ril, 0x40002, 1700000000), 4);
  EXPECT_TRUE(radio_sleeps());
  EXPECT_EQ(RIL_Deinitialize(ril), S_OK);  // at once, though the modem takes 100 s
  EXPECT_LT(cehost::clock_ms() - start, 100000u);
  std::lock_guard<std::mutex> guard(g_lock);
  EXPECT_EQ(g_got.size(), 2u);
  EXPECT_TRUE(cehost::device::journal_contains("ril request devspecific 0x40002 id 4 parameter 1700000000"));
}

TEST(ModemPower, PowerOnClearsRadioOffAndSignalsPowerUp) {
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status",
                             cehost::phone::kStatusRadioOff | cehost::phone::kStatusRinging),
            S_OK);
  EXPECT_TRUE(PhonePowerOnByGPIO(0));
  EXPECT_EQ(cehost::phone::status(), cehost::phone::kStatusRinging);
  HANDLE powerUp = CreateEventW(nullptr, FALSE, FALSE, u"Evt_PhonePowerUp");
  ASSERT_NE(powerUp, (HANDLE)0);
  EXPECT_EQ(WaitForSingleObject(powerUp, 0), WAIT_OBJECT_0);
  CloseHandle(powerUp);
}

}  // namespace
