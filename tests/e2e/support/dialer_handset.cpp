#include "dialer_handset.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/phone.h"
#include "cehost/screen.h"
#include "handset.h"
#include "tone_check.h"
#include "dialer_window.h"

namespace e2e {

namespace {

constexpr const WCHAR* kVoipState = kVoipStateKey;

// Runs a program of the build to its end; its exit status, its output in *out.
int run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  PeerProcess tool;
  const std::string log = make_temp_folder("dialer-tool");
  std::string error;
  if (log.empty() || !tool.start(build_program(program), args, log + "/out.log", "", &error)) {
    if (out) *out = error;
    remove_folder(log);
    return -1;
  }
  const int status = tool.wait(kHangMs);
  if (status < 0) tool.stop();
  if (out) *out = tool.log();
  remove_folder(log);
  return status;
}

std::string utf8(const std::u16string& text) { return cehost::to_utf8(text); }

}  // namespace

DialerHandset::DialerHandset(std::string ownAddress) : own_(std::move(ownAddress)) {
  if (const char* root = getenv("CEHOST_ROOT")) root_ = root;
}

DialerHandset::~DialerHandset() {
  if (dialer_.running()) stop(6000);
  dialer_.stop();
  platform_.stop();
}

Values DialerHandset::standard_account(const std::string& server, const std::string& password) {
  return {{"Number", "1001"},         {"Password", password},     {"Address", server},
          {"DomainName", "ims.example"}, {"Port", "5060"},          {"RegisterExpire", "60"},
          {"MediaPort", "25000"},      {"DTMF", "1"}};
}

bool DialerHandset::prepare(const Setup& setup, std::string* error) {
  if (root_.empty()) {
    *error = "no device folder (CEHOST_ROOT)";
    return false;
  }
  // The clock of the screens reads the device's time as UTC.
  setenv("TZ", "UTC0", 1);
  Handset account(own_, root_);
  if (!setup.account.empty()) {
    if (!account.prepare(setup.account, setup.hosts, error)) return false;
  } else {
    std::string hosts;
    for (const std::string& line : setup.hosts) hosts += line + "\n";
    if (!write_file(root_ + "/network", "address " + own_ + "\nhostname handset\n", error) ||
        !write_file(root_ + "/hosts", hosts, error))
      return false;
  }
  std::string out;
  if (run("cehost-shell", {"map", "--defaults", E2E_BIN_DIR}, &out) != 0) {
    *error = "map --defaults: " + out;
    return false;
  }
  // Requests straight from a far end (no proxy between) are taken in these tests.
  cehost::device::set_setting("sip.accept_direct", "1");
  // The calls of an earlier handset of the process are not this one's (the process keeps one
  // device folder).
  if (!cehost::phone::call_log_clear()) {
    *error = "the call log could not be cleared";
    return false;
  }
  HKEY phone = 0;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"System\\State\\Phone", 0, 0, &phone) == ERROR_SUCCESS) {
    RegDeleteValueW(phone, u"Missed Call Count");
    RegCloseKey(phone);
  }
  if (run("cehost-shell", {"language", std::to_string(setup.language)}, &out) != 0) {
    *error = "language: " + out;
    return false;
  }
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", setup.wifi ? 0x10 : 0);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipState, u"UseVoipCall", 1);
  if (setup.audio) {
    const std::string mic = root_ + "/microphone.wav";
    if (!write_wav(mic, tone(kHandsetTone, 60), error) ||
        !write_file(root_ + "/audio", "backend file\ninput " + mic + "\noutput " + speaker() + "\n", error))
      return false;
  }
  return true;
}

bool DialerHandset::start_platform(std::string* error) {
  if (!platform_.start(build_program("cehost-shell"), {"platform"}, root_ + "/platform.log", "", error)) return false;
  if (eventually([] { return FindWindowW(u"DesktopExplorerWindow", nullptr) != 0; }, kHangMs)) return true;
  *error = "the platform's windows did not come: " + platform_.log();
  return false;
}

bool DialerHandset::start(std::string* error) {
  window_ = 0;
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipState, u"Handle", 0);
  if (!dialer_.start(build_program("Dialhub"), {}, root_ + "/dialhub.log", "", error)) return false;
  // Until Dialhub's window is published, or Dialhub ended.
  eventually(
      [&] {
        const DWORD handle = machine_dword(kVoipState, u"Handle");
        if (handle && handle != 0xFFFFFFFFu && IsWindow(handle)) window_ = handle;
        return window_ != 0 || !dialer_.running();
      },
      kHangMs);
  // The start ends with the Wi-Fi check, once the screens are ready, and the registry
  // watches: from then on a value a test writes is heard.
  bool watching = false;
  if (window_)
    eventually(
        [&] {
          for (const std::string& line : debug_log())
            if (line == "registry watches set") watching = true;
          return watching || !dialer_.running();
        },
        kHangMs);
  if (watching) return true;
  *error = "Dialhub did not start: " + dialer_.log();
  return false;
}

int DialerHandset::stop(int ms) {
  const long long start = monotonic_ms();
  if (window_ && IsWindow(window_)) PostMessageW(window_, WM_CLOSE, 0, 0);
  const int status = dialer_.wait(ms);
  lastStopMs_ = monotonic_ms() - start;
  if (status < 0) dialer_.stop(1000);
  window_ = 0;
  return status;
}

std::string DialerHandset::end_by_signal(int signal, int ms) {
  window_ = 0;
  return e2e::end_by_signal(dialer_, signal, ms);
}

bool DialerHandset::running() { return dialer_.running(); }

std::string DialerHandset::problems() const { return sanitizer_lines(output()); }

std::string DialerHandset::finish() {
  std::string wrong;
  if (running()) {
    const int status = stop();
    if (status != 0) wrong = "Dialhub ended with " + std::to_string(status) + "\n";
  }
  wrong += problems();
  return wrong.empty() ? "" : wrong + output();
}

LRESULT DialerHandset::copy_data(WPARAM wParam, ULONG_PTR length, const std::vector<char16_t>& chars, DWORD bytes) {
  std::vector<char16_t> data = chars;
  data.resize(bytes / 2 + 1, 0);
  COPYDATASTRUCT block{length, bytes, data.data()};
  return SendMessageW(window_, WM_COPYDATA, wParam, reinterpret_cast<LPARAM>(&block));
}

LRESULT DialerHandset::dial(const std::u16string& number) {
  std::vector<char16_t> chars(number.begin(), number.end());
  chars.push_back(0);
  chars.push_back(0);
  return copy_data(0, number.size(), chars, static_cast<DWORD>((number.size() + 2) * 2));
}

LRESULT DialerHandset::send(UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageW(window_, message, wParam, lParam);
}

bool DialerHandset::post(UINT message, WPARAM wParam, LPARAM lParam) {
  return PostMessageW(window_, message, wParam, lParam) != 0;
}

void DialerHandset::press_talk() { send(WM_DIALER_KEY, 1, 8908); }
void DialerHandset::press_end() { send(WM_DIALER_KEY, 2, 8908); }

bool DialerHandset::dial_on_phone(const std::string& number) {
  return run("cehost-shell", {"dial", number}) == 0;
}

int DialerHandset::tool(const std::string& program, const std::vector<std::string>& args, std::string* out) const {
  return run(program, args, out);
}

void DialerHandset::type_keys(const std::string& keys, int gapMs) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) usleep(static_cast<useconds_t>(gapMs) * 1000);
    const BYTE vk = keys[i] == '*' ? VK_F8 : keys[i] == '#' ? VK_F9 : static_cast<BYTE>(keys[i]);
    keybd_event(vk, 0, 0, 0);
    keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
    cehost::screen::wait_input_idle(5000);
  }
}

void DialerHandset::key(BYTE vk) {
  char name[16];
  snprintf(name, sizeof name, "VK:0x%02x", vk);
  run("cehost-screen", {"key", name});
}

std::string DialerHandset::screen_text() const {
  std::string out;
  run("cehost-screen", {"text"}, &out);
  return out;
}

bool DialerHandset::wait_text(const std::u16string& text, int ms) const {
  cehost::screen::Screen screen;
  return cehost::screen::wait_for_text(text, ms, &screen);
}

std::vector<std::u16string> DialerHandset::dialer_texts() const {
  std::vector<std::u16string> out;
  cehost::screen::Frame frame;
  if (!window_ || !cehost::screen::read_frame(window_, &frame)) return out;
  for (const auto& item : frame.items)
    if (item.kind == cehost::screen::ItemKind::Text) out.push_back(item.text);
  return out;
}

DWORD DialerHandset::machine_dword(const char16_t* key, const char16_t* value) const {
  DWORD read = 0xFFFFFFFFu;
  if (FAILED(RegistryGetDWORD(HKEY_LOCAL_MACHINE, key, value, &read))) return 0xFFFFFFFFu;
  return read;
}

DWORD DialerHandset::user_dword(const char16_t* key, const char16_t* value) const {
  DWORD read = 0xFFFFFFFFu;
  if (FAILED(RegistryGetDWORD(HKEY_CURRENT_USER, key, value, &read))) return 0xFFFFFFFFu;
  return read;
}

void DialerHandset::set_machine_dword(const char16_t* key, const char16_t* value, DWORD data) {
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, key, value, data);
}

std::vector<std::string> DialerHandset::call_log() const {
  std::vector<std::string> lines;
  cehost::phone::call_log_lines(&lines);
  return lines;
}

std::vector<std::string> DialerHandset::debug_log() const {
  std::ifstream in(cehost::device_path(std::u16string_view(u"\\voip_debugmsg.txt")), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2)
    lines.push_back(utf8(text.substr(start, end - start)));
  return lines;
}

bool DialerHandset::wait_log(const std::string& line, int ms) const {
  const long long end = monotonic_ms() + ms;
  do {
    for (const std::string& l : debug_log())
      if (l == line) return true;
    usleep(20000);
  } while (monotonic_ms() < end);
  return false;
}

std::vector<std::string> DialerHandset::journal(const std::string& needle) const {
  std::vector<std::string> out;
  std::vector<cehost::device::JournalLine> lines;
  int64_t seq = journalMark_;
  while (cehost::device::journal_after(seq, 1000, &lines) && !lines.empty()) {
    for (const auto& line : lines)
      if (line.text.find(needle) != std::string::npos) out.push_back(line.text);
    seq = lines.back().seq;
  }
  return out;
}

void DialerHandset::mark() {
  std::vector<cehost::device::JournalLine> lines;
  while (cehost::device::journal_after(journalMark_, 1000, &lines) && !lines.empty()) journalMark_ = lines.back().seq;
}

bool DialerHandset::wait_journal(const std::string& needle, int ms) const {
  const long long end = monotonic_ms() + ms;
  do {
    if (!journal(needle).empty()) return true;
    usleep(20000);
  } while (monotonic_ms() < end);
  return false;
}

std::string DialerHandset::input_journal() const { return read_file(root_ + "/run/input-journal"); }

std::vector<std::u16string> soft_keys() {
  std::vector<std::u16string> keys;
  cehost::screen::Screen screen;
  cehost::screen::Frame bar;
  if (!cehost::screen::compose(&screen) || !screen.softKeyBar || !cehost::screen::read_frame(screen.softKeyBar, &bar))
    return keys;
  for (const auto& item : bar.items)
    if (item.kind == cehost::screen::ItemKind::Text && !item.text.empty()) keys.push_back(item.text);
  return keys;
}

}  // namespace e2e
