// The dial-parser plug-in: numbers routed to a window of the dialer's class in this process
// from the plug-in loaded in another (dialhook-probe), the service codes and their settings,
// the forwarding to the platform's parser, and loading and freeing it many times.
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
#include "device_helpers.h"
#include "dial_to_dialer.h"
#include "dialparser_ce.h"
#include "proc_counts.h"
#include "service_codes.h"
#include "stderr_capture.h"
#include "test_support.h"
#include "windows.h"
#include "voip_registry.h"

namespace {

constexpr const WCHAR* kVoip = kVoipStateKey;
constexpr const WCHAR* kVideo = kVideoKeyValueKey;

std::string lib(const char* name) { return std::string(IMS_LIB_DIR) + "/" + name; }

int64_t journal_end() {
  int64_t seq = 0;
  std::vector<cehost::device::JournalLine> lines;
  while (cehost::device::journal_after(seq, 1000, &lines) && !lines.empty()) {
    seq = lines.back().seq;
    lines.clear();
  }
  return seq;
}

// A window on a thread of its own that records each WM_COPYDATA block it receives and answers
// with `result`, after `sleepMs`.
class RecordingWindow {
 public:
  explicit RecordingWindow(const char16_t* className, LRESULT result = 1, DWORD sleepMs = 0)
      : className_(className), result_(result), sleepMs_(sleepMs) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~RecordingWindow() {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  std::vector<std::string> blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrW(hwnd, GWL_USERDATA));
    if (message == WM_COPYDATA && self) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      std::string record = std::to_string(wParam) + " " + std::to_string(data->dwData) + " " +
                           std::to_string(data->cbData) + " ";
      record.append(static_cast<const char*>(data->lpData), data->cbData);
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->blocks_.push_back(record);
      }
      if (self->sleepMs_) Sleep(self->sleepMs_);
      return self->result_;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  void run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className_;
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, className_, u"", WS_VISIBLE, 0, 0, 10, 10, 0, 0, 0, nullptr);
    if (hwnd) SetWindowLongPtrW(hwnd, GWL_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hwnd_ = hwnd;
      started_ = true;
    }
    ready_.notify_all();
    MSG msg;
    while (hwnd && GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
    UnregisterClassW(className_, 0);
  }

  const char16_t* className_;
  LRESULT result_;
  DWORD sleepMs_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  HWND hwnd_ = 0;
  std::vector<std::string> blocks_;
};

// The block the dialer must get for 0212345678: {10, 24, the number and two zero characters}.
std::string good_block() {
  std::string bytes = "0 10 24 ";
  for (char c : std::string("0212345678")) bytes += std::string{c, '\0'};
  bytes += std::string(4, '\0');
  return bytes;
}

class DialhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\Dialhook.dll", lib("libDialhook.so")));
    ASSERT_TRUE(cehost::device::map_set(u"\\windows\\DialPars.Dll", lib("libDialPars.so")));
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\VoipServerSetup.exe", imstest::bin_path("cehost-stub")));
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\VoipAudioSetup.exe", imstest::bin_path("cehost-stub")));
    ASSERT_TRUE(cehost::device::set_setting("parser.result", "7"));
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", 1);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 2);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVideo, u"IS_VMODE", 0);
  }
  // The plug-in's answer in another process; -1 when the probe failed.
  long probe(const std::vector<std::string>& args, std::string* err = nullptr) {
    imstest::ToolRun run = imstest::run_tool("dialhook-probe", args);
    if (err) *err = run.err;
    if (run.status != 0 || run.out.rfind("result ", 0) != 0) {
      ADD_FAILURE() << "probe: " << run.status << " " << run.out << run.err;
      return -1;
    }
    return std::stol(run.out.substr(7));
  }
  void publish(HWND window) { RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"Handle", static_cast<DWORD>(window)); }
};

TEST_F(DialhookTest, NumberGoesToTheDialerByteExact) {
  RecordingWindow dialer(u"VoipDialer");
  publish(dialer.hwnd());
  const int64_t mark = journal_end();
  EXPECT_EQ(probe({"preprocess", "0212345678"}), 2);
  ASSERT_EQ(dialer.blocks().size(), 1u);
  EXPECT_EQ(dialer.blocks()[0], good_block());
  EXPECT_EQ(GetForegroundWindow(), dialer.hwnd());
  EXPECT_FALSE(cehost::device::journal_contains("DialPars PreprocessDialRequest", mark)) << "the platform dials nothing";
}

struct PlatformCase {
  const char* name;
  std::string number = "0212345678";
  DWORD useVoip = 1, videoMode = 0, login = 2;
  enum { Dialer, NoHandle, OtherClass, Stale } handle = Dialer;
  LRESULT windowResult = 1;
};

TEST_F(DialhookTest, NumberStaysWithThePlatform) {
  const PlatformCase cases[] = {
      {"VoIP calling off", "0212345678", 0},
      {"video-call mode", "0212345678", 1, 1},
      {"not registered", "0212345678", 1, 0, 1},
      {"logged out", "0212345678", 1, 0, 0},
      {"no dialer", "0212345678", 1, 0, 2, PlatformCase::NoHandle},
      {"handle names another program's window", "0212345678", 1, 0, 2, PlatformCase::OtherClass},
      {"handle 0xFFFFFFFF", "0212345678", 1, 0, 2, PlatformCase::Stale},
      {"empty number", ""},
      {"65 characters", std::string(65, '1')},
      {"the dialer refuses the block", "0212345678", 1, 0, 2, PlatformCase::Dialer, 0},
  };
  for (const PlatformCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindow dialer(u"VoipDialer", c.windowResult);
    RecordingWindow other(u"OtherProgram");
    SetForegroundWindow(other.hwnd());
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", c.useVoip);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVideo, u"IS_VMODE", c.videoMode);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", c.login);
    const HWND handles[] = {dialer.hwnd(), 0, other.hwnd(), 0xFFFFFFFFu};
    publish(handles[c.handle]);
    const int64_t mark = journal_end();
    EXPECT_EQ(probe({"preprocess", c.number}), 7);
    EXPECT_TRUE(cehost::device::journal_contains("DialPars PreprocessDialRequest", mark));
    EXPECT_TRUE(other.blocks().empty()) << "another program's window gets no number";
    if (c.windowResult != 0) {
      EXPECT_TRUE(dialer.blocks().empty());
    }
    EXPECT_EQ(GetForegroundWindow(), other.hwnd()) << "nothing brought forward";
    EXPECT_TRUE(IsWindow(other.hwnd())) << "never closed";
  }
}

// 64 characters, the phone screen's limit, still go to the dialer.
TEST_F(DialhookTest, SixtyFourCharactersGoToTheDialer) {
  RecordingWindow dialer(u"VoipDialer");
  publish(dialer.hwnd());
  EXPECT_EQ(probe({"preprocess", std::string(64, '3')}), 2);
  ASSERT_EQ(dialer.blocks().size(), 1u);
  EXPECT_EQ(dialer.blocks()[0].substr(0, 9), "0 64 132 ");
}

TEST_F(DialhookTest, ASlowDialerKeepsTheNumber) {
  RecordingWindow dialer(u"VoipDialer", 1, 3000);
  publish(dialer.hwnd());
  const int64_t mark = journal_end();
  const auto start = std::chrono::steady_clock::now();
  const std::string debug = imstest::debug_output_of([&] { EXPECT_EQ(probe({"preprocess", "0212345678"}), 2); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
  EXPECT_NE(debug.find("did not answer in 2 s"), std::string::npos) << debug;
  EXPECT_EQ(dialer.blocks().size(), 1u);
  EXPECT_FALSE(cehost::device::journal_contains("DialPars PreprocessDialRequest", mark)) << "dialled once only";
}

// A log-out between the two reads of the log-in state leaves the number to the platform.
DWORD logged_out_meanwhile() { return 1; }
DWORD still_registered() { return 2; }

TEST_F(DialhookTest, LogOutBetweenTheReads) {
  RecordingWindow dialer(u"VoipDialer");
  publish(dialer.hwnd());
  EXPECT_FALSE(RouteToDialer(u"0212345678", logged_out_meanwhile));
  EXPECT_TRUE(dialer.blocks().empty());
  EXPECT_TRUE(RouteToDialer(u"0212345678", still_registered));
  EXPECT_EQ(dialer.blocks().size(), 1u);
}

// Registry values of the wrong type read as absent: nothing is sent.
TEST_F(DialhookTest, ValuesOfTheWrongTypeReadAsAbsent) {
  RecordingWindow dialer(u"VoipDialer");
  for (const char16_t* value : {u"Handle", u"VOIP_LoginState", u"UseVoipCall"}) {
    SCOPED_TRACE(cehost::to_utf8(value));
    publish(dialer.hwnd());
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 2);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", 1);
    RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, value, std::u16string(1000, u'2').c_str());
    EXPECT_FALSE(RouteToDialer(u"0212345678"));
  }
  EXPECT_TRUE(dialer.blocks().empty());
}

struct CodeCase {
  const char* name;
  const char16_t* server;  // null: not stored
  const char16_t* audio;
  std::u16string wantServer, wantAudio;
};

TEST(ServiceCodes, StoredCodesAndTheirChecks) {
  static const std::u16string longText(1000, u'1');
  const CodeCase cases[] = {
      {"defaults", nullptr, nullptr, u"57460913", u"468204573"},
      {"stored", u"1234", u"9876543210123456", u"1234", u"9876543210123456"},
      {"three digits", u"123", nullptr, u"57460913", u"468204573"},
      {"seventeen digits", u"12345678901234567", nullptr, u"57460913", u"468204573"},
      {"not digits", u"12a4", u"#1234", u"57460913", u"468204573"},
      {"empty", u"", nullptr, u"57460913", u"468204573"},
      {"equals the other's default", u"468204573", nullptr, u"57460913", u"468204573"},
      {"equal to each other", u"5555", u"5555", u"57460913", u"468204573"},
      {"1000 characters", longText.c_str(), nullptr, u"57460913", u"468204573"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVoip);
    if (c.server) RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"ServerSetupCode", c.server);
    if (c.audio) RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"AudioSetupCode", c.audio);
    const ServiceCodes codes = ReadServiceCodes();
    EXPECT_EQ(cehost::to_utf8(codes.serverSetup), cehost::to_utf8(c.wantServer));
    EXPECT_EQ(cehost::to_utf8(codes.audioSetup), cehost::to_utf8(c.wantAudio));
  }
  // A DWORD where a text belongs reads as absent.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVoip);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"ServerSetupCode", 1234);
  EXPECT_EQ(cehost::to_utf8(ReadServiceCodes().serverSetup), "57460913");
}

TEST_F(DialhookTest, ServiceCodesStartTheirPrograms) {
  int64_t mark = journal_end();
  EXPECT_EQ(probe({"immediate", "57460913"}), 0);
  EXPECT_TRUE(imstest::journal_shows("stub \\Windows\\VoipServerSetup.exe \"\""));
  EXPECT_FALSE(cehost::device::journal_contains("DialPars IsImmediateDialRequestRequired", mark));
  EXPECT_EQ(probe({"immediate", "468204573"}), 0);
  EXPECT_TRUE(imstest::journal_shows("stub \\Windows\\VoipAudioSetup.exe \"\""));

  // A text that only begins with a code is the parser's (the fake answers 0x61).
  ASSERT_TRUE(cehost::device::map_set(u"\\windows\\DialPars.Dll", lib("libdialhook-fake-parser.so")));
  mark = journal_end();
  EXPECT_EQ(probe({"immediate", "574609131"}), 0x61);
  EXPECT_EQ(probe({"immediate", "5746091"}), 0x61);

  // A stored code replaces the default; a bad one does not.
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"ServerSetupCode", u"8080");
  EXPECT_EQ(probe({"immediate", "57460913"}), 0x61);
  EXPECT_EQ(probe({"immediate", "8080"}), 0);
  EXPECT_TRUE(imstest::journal_shows("stub \\Windows\\VoipServerSetup.exe \"\""));
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"ServerSetupCode", u"80x0");
  EXPECT_EQ(probe({"immediate", "80x0"}), 0x61);
  EXPECT_EQ(probe({"immediate", "57460913"}), 0);
  // Only the starts asked for above: 8080 and the default after the bad one.
  std::vector<cehost::device::JournalLine> lines;
  ASSERT_TRUE(imstest::eventually([&] {
    lines.clear();
    cehost::device::journal_after(mark, 1000, &lines);
    int starts = 0;
    for (const auto& l : lines) starts += l.text == "stub \\Windows\\VoipServerSetup.exe \"\"";
    return starts == 2;
  }));
}

TEST_F(DialhookTest, WithoutThePlatformParser) {
  ASSERT_TRUE(cehost::device::map_set(u"\\windows\\DialPars.Dll", imstest::test_root() + "/no-such-library.so"));
  EXPECT_EQ(probe({"preprocess", "0212345678"}), 1);
  EXPECT_EQ(probe({"immediate", "0212345678"}), 0);
  EXPECT_EQ(probe({"format", "0212345678", "64", "0"}), 0);
}

TEST_F(DialhookTest, ForwardsItsArgumentsUnchanged) {
  ASSERT_TRUE(cehost::device::map_set(u"\\windows\\DialPars.Dll", lib("libdialhook-fake-parser.so")));
  publish(0);
  HMODULE plugin = LoadLibraryW(u"\\Windows\\Dialhook.dll");
  ASSERT_NE(plugin, 0u);
  auto format = reinterpret_cast<PFN_PhExtFormatPhoneNumber>(GetProcAddressW(plugin, u"PhExtFormatPhoneNumber"));
  auto preprocess = reinterpret_cast<PFN_PreprocessDialRequest>(GetProcAddressW(plugin, u"PreprocessDialRequest"));
  ASSERT_TRUE(format && preprocess);
  const WCHAR number[] = u"0212345678";
  WCHAR out[40] = u"";
  EXPECT_EQ(format(number, out, 33, 0x55), 0x71u);
  EXPECT_EQ(preprocess(0x1234, number, 9), 0x51u);
  HMODULE parser = LoadLibraryW(u"\\windows\\DialPars.Dll");
  ASSERT_NE(parser, 0u);
  using LastFormat = void (*)(LPCWSTR*, LPWSTR*, DWORD*, DWORD*, int*);
  using LastPreprocess = void (*)(HWND*, LPCWSTR*, DWORD*);
  auto lastFormat = reinterpret_cast<LastFormat>(GetProcAddressW(parser, u"FakeParserLastFormat"));
  auto lastPreprocess = reinterpret_cast<LastPreprocess>(GetProcAddressW(parser, u"FakeParserLastPreprocess"));
  ASSERT_TRUE(lastFormat && lastPreprocess);
  LPCWSTR seenNumber = nullptr;
  LPWSTR seenOut = nullptr;
  DWORD size = 0, flags = 0;
  int calls = 0;
  lastFormat(&seenNumber, &seenOut, &size, &flags, &calls);
  EXPECT_EQ(seenNumber, number);
  EXPECT_EQ(seenOut, out);
  EXPECT_EQ(size, 33u);
  EXPECT_EQ(flags, 0x55u);
  EXPECT_EQ(calls, 1);
  HWND window = 0;
  lastPreprocess(&window, &seenNumber, &flags);
  EXPECT_EQ(window, 0x1234u);
  EXPECT_EQ(seenNumber, number);
  EXPECT_EQ(flags, 9u);
  FreeLibrary(parser);
  FreeLibrary(plugin);
}

// Loading, using and freeing the plug-in twenty times leaves no library, thread or descriptor.
TEST_F(DialhookTest, TwentyLoadsLeaveNothing) {
  RecordingWindow dialer(u"VoipDialer");
  publish(dialer.hwnd());
  auto round = [] {
    HMODULE plugin = LoadLibraryW(u"\\Windows\\Dialhook.dll");
    if (!plugin) return false;
    auto preprocess = reinterpret_cast<PFN_PreprocessDialRequest>(GetProcAddressW(plugin, u"PreprocessDialRequest"));
    auto immediate = reinterpret_cast<PFN_IsImmediateDialRequestRequired>(
        GetProcAddressW(plugin, u"IsImmediateDialRequestRequired"));
    const bool ok = preprocess(0, u"0212345678", 0) == 2 && immediate(u"021") == 0;
    FreeLibrary(plugin);
    return ok;
  };
  ASSERT_TRUE(round());  // the platform's first use starts what it keeps
  const int threads = imstest::settled_thread_count();
  const int fds = imstest::open_descriptors();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(round()) << i;
  EXPECT_EQ(imstest::mappings_of("libDialhook.so"), 0);
  EXPECT_EQ(imstest::mappings_of("libDialPars.so"), 0);
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), fds);
  EXPECT_EQ(dialer.blocks().size(), 21u);
}

}  // namespace
