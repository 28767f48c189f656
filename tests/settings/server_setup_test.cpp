// The server profile form in this process: the password that is never shown, the hosted
// rows and their settings, the enabling of the address fields, the write order, the field
// limits, bad registry values, and the dialer's restart after Save.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "form_conventions.h"
#include "registry_marker.h"
#include "server_form.h"
#include "server_profile.h"
#include "settings_form_helpers.h"
#include "stderr_capture.h"
#include "test_support.h"
#include "windows.h"

namespace {

using settingstest::erase;
using settingstest::field;
using settingstest::make_form;
using settingstest::store;
using settingstest::stored;
using settingstest::type;

// The restart test maps this path to the stub program and looks for it in the journal, so the two
// uses must name the same file.
constexpr WCHAR kDialerPath[] = u"\\Program Files\\Tarvell\\Zelko Dialer\\Dialhub.exe";

// Each test starts with no profile and no hosted service set (the tests of one process share
// the device).
class ServerProfile : public ::testing::Test {
 protected:
  // The results are not checked: a key that is not there is already the state wanted.
  void SetUp() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, settingstest::kUserKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VoipServerSetup");
  }
};
using ServerProfileProgram = ServerProfile;

// The form made and loaded as the program does.
struct LoadedForm {
  // The hosted settings are read once, before the fields are built, and the same copy serves the
  // load and each save. A test therefore has to put its registry values in place before it makes a
  // LoadedForm.
  LoadedForm() {
    hosted = LoadHostedService();
    form = make_form();
    BuildServerForm(form, hosted);
    LoadServerProfile(form, hosted);
  }
  // Destroying the parent destroys the field windows with it, so a loop can make a fresh form for
  // each case.
  ~LoadedForm() { DestroyWindow(form); }
  void save() { SaveServerProfile(ReadServerForm(form, hosted)); }
  bool enabled(int id) const { return IsWindowEnabled(GetDlgItem(form, id)) != FALSE; }
  HostedService hosted;
  HWND form = 0;
};

// Twelve backspaces are two more than the ten stars of the mask, and a backspace in an empty field
// does nothing, so the field ends up empty.
const std::u16string kClear(12, u'\b');

struct PasswordCase {
  const char* name;
  const char* stored;  // nullptr: none stored
  std::u16string typed;
  const char* expected;  // nullptr: absent after Save
};

TEST_F(ServerProfile, PasswordAgainstWhatIsStored) {
  // An emptied field and an untouched one differ: "cleared" stores an empty text over "s3cret",
  // while "none stored, none typed" must not create the value at all. Keys go in behind the mask,
  // so typing 9 without clearing saves the ten stars and the 9 as the new password.
  const PasswordCase cases[] = {
      {"untouched keeps the stored", "s3cret", u"", "s3cret"},
      {"a new one beginning with *", "s3cret", kClear + u"*123", "*123"},
      {"cleared", "s3cret", kClear, ""},
      {"typed after the mask", "s3cret", u"9", "**********9"},
      {"none stored, none typed", nullptr, u"", nullptr},
      {"none stored, typed", nullptr, u"pw1", "pw1"},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored)
      store(u"Password", c.stored);
    else
      settingstest::erase(u"Password");
    LoadedForm loaded;
    // "s3cret" has six characters but shows as ten stars, so the mask does not give away the
    // length either.
    EXPECT_EQ(field(loaded.form, IDC_PASSWORD), c.stored ? "**********" : "");
    // Checked before any key is typed: filling in the mask must not count as an edit, as typing
    // would set this flag too.
    EXPECT_EQ(SendDlgItemMessageW(loaded.form, IDC_PASSWORD, EM_GETMODIFY, 0, 0), FALSE);
    type(loaded.form, IDC_PASSWORD, c.typed);
    loaded.save();
    EXPECT_EQ(stored(u"Password"), c.expected ? c.expected : "(absent)");
  }
}

TEST_F(ServerProfile, HostedRowSavesTheSubdomainUnderTheHostedDomain) {
  store(u"Password", "s3cret");
  LoadedForm loaded;
  SelectSpinnerRow(loaded.form, IDC_SERVER_TYPE, 1);
  // These texts are set by code, which works on a disabled field as well. The address and domain
  // are there to be ignored by the hosted save, which builds "abc" + ".ims.example" instead.
  SetDlgItemTextW(loaded.form, IDC_SUBDOMAIN, u"abc");
  SetDlgItemTextW(loaded.form, IDC_ADDRESS, u"10.0.0.9");
  SetDlgItemTextW(loaded.form, IDC_DOMAIN, u"other.example");
  loaded.save();
  EXPECT_EQ(stored(u"ServerType"), "1");
  EXPECT_EQ(stored(u"quillo"), "abc");
  EXPECT_EQ(stored(u"Address"), "abc.ims.example");
  EXPECT_EQ(stored(u"DomainName"), "ims.example");
  EXPECT_EQ(stored(u"Password"), "s3cret");
  // BroadWroks is hosted too; another row stores its own edits and no sub-domain.
  erase(u"quillo");
  SelectSpinnerRow(loaded.form, IDC_SERVER_TYPE, 3);
  loaded.save();
  EXPECT_EQ(stored(u"ServerType"), "3");
  EXPECT_EQ(stored(u"Address"), "10.0.0.9");
  EXPECT_EQ(stored(u"DomainName"), "other.example");
  EXPECT_EQ(stored(u"quillo"), "(absent)");
}

TEST_F(ServerProfile, ALoadWithoutServerTypeIsTheHostedRowWithTheDefaultLabel) {
  LoadedForm loaded;
  EXPECT_EQ(SpinnerRow(loaded.form, IDC_SERVER_TYPE), 1);
  EXPECT_EQ(field(loaded.form, IDC_SUBDOMAIN), "proxy");
  // The suffix is the hosted domain with a dot in front, so label and suffix read together as the
  // address that a save stores: proxy.ims.example.
  EXPECT_EQ(field(loaded.form, IDC_HOSTED_SUFFIX), ".ims.example");
  EXPECT_EQ(field(loaded.form, IDC_HOSTED_DOMAIN), "ims.example");
  EXPECT_EQ(field(loaded.form, IDC_PORT), "5060");
  EXPECT_EQ(field(loaded.form, IDC_EXPIRES), "3600");
  EXPECT_EQ(field(loaded.form, IDC_MEDIA_PORT), "25000");
  for (int id : {IDC_CODEC, IDC_VAD, IDC_DTMF}) EXPECT_EQ(SpinnerRow(loaded.form, id), 0) << id;
  EXPECT_TRUE(loaded.enabled(IDC_SUBDOMAIN));
  EXPECT_FALSE(loaded.enabled(IDC_ADDRESS));
  EXPECT_FALSE(loaded.enabled(IDC_DOMAIN));
}

TEST_F(ServerProfile, StoredRowsAndValuesAreShown) {
  // The rows, ports and expiry differ from the defaults, so a value that was not read would show.
  // Row 6 is not a hosted row; with row 1 or 5 the save below would replace Address and DomainName
  // by the hosted ones.
  const std::vector<std::pair<const char16_t*, const char*>> profile = {
      {u"Number", "5551234"}, {u"AuthenticationId", "5551234@ims.example"}, {u"DisplayName", "Kim 1.5"},
      {u"ServerType", "6"},   {u"Address", "10.1.2.3"},   {u"DomainName", "corp.example"},
      {u"Port", "5070"},      {u"RegisterExpire", "600"},  {u"MediaPort", "30000"},
      {u"CodecName", "1"},    {u"VAD", "1"},               {u"DTMF", "1"},  {u"quillo", "edge"}};
  for (const auto& [value, text] : profile) store(value, text);
  LoadedForm loaded;
  EXPECT_EQ(field(loaded.form, IDC_NUMBER), "5551234");
  EXPECT_EQ(field(loaded.form, IDC_AUTH_ID), "5551234@ims.example");
  EXPECT_EQ(field(loaded.form, IDC_DISPLAY_NAME), "Kim 1.5");
  EXPECT_EQ(SpinnerRow(loaded.form, IDC_SERVER_TYPE), 6);
  EXPECT_EQ(field(loaded.form, IDC_ADDRESS), "10.1.2.3");
  EXPECT_EQ(field(loaded.form, IDC_DOMAIN), "corp.example");
  EXPECT_EQ(field(loaded.form, IDC_PORT), "5070");
  EXPECT_EQ(field(loaded.form, IDC_EXPIRES), "600");
  EXPECT_EQ(field(loaded.form, IDC_MEDIA_PORT), "30000");
  for (int id : {IDC_CODEC, IDC_VAD, IDC_DTMF}) EXPECT_EQ(SpinnerRow(loaded.form, id), 1) << id;
  // Saved again untouched, every value stays as it was.
  loaded.save();
  for (const auto& [value, text] : profile) EXPECT_EQ(stored(value), text) << cehost::to_utf8(value);
}

TEST_F(ServerProfile, EachRowEnablesTheSubdomainOrTheAddressFields) {
  LoadedForm loaded;
  for (int row = 0; row < kServerTypeRows; ++row) {
    SelectSpinnerRow(loaded.form, IDC_SERVER_TYPE, row);
    // The parent here is a plain STATIC window without the dialog procedure, so the test asks for
    // the update itself after changing the row.
    UpdateServerTypeFields(loaded.form);
    const bool hosted = row == 1 || row == 5;
    EXPECT_EQ(loaded.enabled(IDC_SUBDOMAIN), hosted) << row;
    EXPECT_EQ(loaded.enabled(IDC_ADDRESS), !hosted) << row;
    EXPECT_EQ(loaded.enabled(IDC_DOMAIN), !hosted) << row;
  }
}

TEST_F(ServerProfile, TheServerTypeRowsAsSpelled) {
  LoadedForm loaded;
  // The order matters as much as the spelling, because ServerType stores the index counted from 0:
  // "CISCO" is saved as "3".
  const char* rows[] = {"Pentra", "Quillo", "LG-Notel", "CISCO", "AVAYA", "BroadWroks", "AK", "Default"};
  ASSERT_EQ(SendDlgItemMessageW(loaded.form, IDC_SERVER_TYPE, LB_GETCOUNT, 0, 0), 8);
  for (int row = 0; row < 8; ++row) {
    WCHAR text[32];
    SpinnerRowText(loaded.form, IDC_SERVER_TYPE, row, text, 32);
    EXPECT_EQ(cehost::to_utf8(text), rows[row]);
  }
  // Where the fields stand, and their input modes.
  RECT number{}, password{};
  GetWindowRect(GetDlgItem(loaded.form, IDC_NUMBER), &number);
  GetWindowRect(GetDlgItem(loaded.form, IDC_PASSWORD), &password);
  // Distances and widths are compared, not positions, so the place of the parent window on the
  // screen does not enter into it.
  EXPECT_EQ(password.top - number.top, 180);
  EXPECT_EQ(number.right - number.left, 240);
  EXPECT_TRUE(GetWindowLongW(GetDlgItem(loaded.form, IDC_PASSWORD), GWL_STYLE) & ES_PASSWORD);
  for (int id : {IDC_NUMBER, IDC_AUTH_ID, IDC_DISPLAY_NAME, IDC_PASSWORD})
    EXPECT_EQ(SendDlgItemMessageW(loaded.form, id, EM_GETINPUTMODE, 0, 0), EIM_NUMBERS) << id;
  for (int id : {IDC_PORT, IDC_EXPIRES, IDC_MEDIA_PORT})
    EXPECT_TRUE(GetWindowLongW(GetDlgItem(loaded.form, id), GWL_STYLE) & ES_NUMBER) << id;
  // A display name with letters and a dot can be typed in the numeric input mode.
  SetDlgItemTextW(loaded.form, IDC_DISPLAY_NAME, u"");
  type(loaded.form, IDC_DISPLAY_NAME, u"Kim 1.5");
  EXPECT_EQ(field(loaded.form, IDC_DISPLAY_NAME), "Kim 1.5");
}

// The order of the writes, as a watch on every value sees them.
std::mutex g_orderLock;
// Filled by the registry callbacks and read by the test, hence used under g_orderLock.
std::vector<std::string> g_order;
// The index is the user data given when the watch was registered, which is how one function serves
// every value and still knows its name.
void note_write(HREGNOTIFY, DWORD index, const PBYTE, const UINT) {
  std::lock_guard<std::mutex> guard(g_orderLock);
  g_order.push_back(cehost::to_utf8(kProfileValueNames[index]));
}
size_t writes_seen() {
  std::lock_guard<std::mutex> guard(g_orderLock);
  return g_order.size();
}

TEST_F(ServerProfile, WritesInTheirOrderSeenByAWatch) {
  struct OrderCase {
    int row;
    std::vector<std::string> order;
  };
  // The hosted row writes quillo between ServerType and Address, 14 names in all; row 0 leaves it
  // out and writes 13.
  const OrderCase cases[] = {
      {1, {"Number", "AuthenticationId", "DisplayName", "Password", "ServerType", "quillo", "Address", "DomainName",
           "Port", "RegisterExpire", "MediaPort", "CodecName", "VAD", "DTMF"}},
      {0, {"Number", "AuthenticationId", "DisplayName", "Password", "ServerType", "Address", "DomainName", "Port",
           "RegisterExpire", "MediaPort", "CodecName", "VAD", "DTMF"}},
  };
  HREGNOTIFY watches[kProfileValues] = {};
  // Each watch covers a single value, so there is one for each name. The null condition asks for a
  // callback on any change, and i comes back as the index in note_write.
  for (int i = 0; i < kProfileValues; ++i)
    ASSERT_TRUE(SUCCEEDED(RegistryNotifyCallback(HKEY_CURRENT_USER, settingstest::kUserKey, kProfileValueNames[i],
                                                 note_write, static_cast<DWORD>(i), nullptr, &watches[i])));
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.row);
    // Every value differs from what is stored, so every write is a change.
    for (int i = 0; i < kProfileValues; ++i) store(kProfileValueNames[i], "old");
    EXPECT_TRUE(imstest::eventually([] { return writes_seen() >= kProfileValues; }, 10000));
    // Has to come before the clear, or a late callback from the "old" stores would join the order
    // of the save. The count above is not enough in the second round, where g_order still holds
    // the names of the first.
    ASSERT_TRUE(imstest::registry_callbacks_caught_up());
    {
      // The lock is held for the clear only; kept through the save, it would block note_write.
      std::lock_guard<std::mutex> guard(g_orderLock);
      g_order.clear();
    }
    LoadedForm loaded;
    SetDlgItemTextW(loaded.form, IDC_NUMBER, u"1");
    SetDlgItemTextW(loaded.form, IDC_AUTH_ID, u"2");
    SetDlgItemTextW(loaded.form, IDC_DISPLAY_NAME, u"3");
    // Typed and not set, so that the field counts as edited. The stored "old" shows as the mask,
    // and what is saved is the ten stars followed by "p".
    type(loaded.form, IDC_PASSWORD, u"p");
    SelectSpinnerRow(loaded.form, IDC_SERVER_TYPE, c.row);
    SetDlgItemTextW(loaded.form, IDC_SUBDOMAIN, u"abc");
    SetDlgItemTextW(loaded.form, IDC_ADDRESS, u"10.0.0.1");
    SetDlgItemTextW(loaded.form, IDC_DOMAIN, u"d.example");
    SetDlgItemTextW(loaded.form, IDC_PORT, u"5060");
    SetDlgItemTextW(loaded.form, IDC_EXPIRES, u"3600");
    SetDlgItemTextW(loaded.form, IDC_MEDIA_PORT, u"25000");
    loaded.save();
    EXPECT_TRUE(imstest::eventually([&] { return writes_seen() >= c.order.size(); }, 10000));
    // Every write's callback has come: none is left to join the order.
    ASSERT_TRUE(imstest::registry_callbacks_caught_up());
    std::lock_guard<std::mutex> guard(g_orderLock);
    EXPECT_EQ(g_order, c.order);
  }
  // The tests share one process and write the same values, so a watch left open would go on adding
  // names to g_order during later tests.
  for (HREGNOTIFY w : watches) RegistryCloseNotification(w);
}

TEST_F(ServerProfile, SetHostedDomainAndLabelAreUsed) {
  struct HostedCase {
    const char* domain;  // nullptr: not set
    const char* label;
    const char* shownLabel;
    const char* address;
    const char* domainName;
  };
  // An address holds 63 characters: 62 for this domain and one for the dot leave none for a label.
  // The string must outlive the cases, which keep a pointer into it.
  const std::string longDomain = std::string(62, 'd');
  const HostedCase cases[] = {
      {"corp.test", "edge", "edge", "edge.corp.test", "corp.test"},
      {nullptr, "edge", "edge", "edge.ims.example", "ims.example"},
      {"corp.test", nullptr, "proxy", "proxy.corp.test", "corp.test"},
      // A domain that leaves no room for a label, or an empty label: the defaults.
      {longDomain.c_str(), nullptr, "proxy", "proxy.ims.example", "ims.example"},
      {"corp.test", "", "proxy", "proxy.corp.test", "corp.test"},
  };
  const std::u16string key = u"Software\\Tarvell\\VoipServerSetup";
  for (const HostedCase& c : cases) {
    SCOPED_TRACE(c.address);
    // Removes what the case before set, so that a nullptr really means a value that is not there.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (c.domain) RegistrySetString(HKEY_LOCAL_MACHINE, key.c_str(), u"HostedDomain", cehost::to_utf16(c.domain).c_str());
    if (c.label) RegistrySetString(HKEY_LOCAL_MACHINE, key.c_str(), u"HostedLabel", cehost::to_utf16(c.label).c_str());
    // The save of the case before stored its label and row. With both gone, the label shown comes
    // from HostedLabel or the default, and the form opens on the hosted row.
    erase(u"quillo");
    erase(u"ServerType");
    LoadedForm loaded;
    EXPECT_EQ(field(loaded.form, IDC_SUBDOMAIN), c.shownLabel);
    EXPECT_EQ(field(loaded.form, IDC_HOSTED_DOMAIN), c.domainName);
    loaded.save();
    EXPECT_EQ(stored(u"Address"), c.address);
    EXPECT_EQ(stored(u"DomainName"), c.domainName);
  }
}

TEST_F(ServerProfile, FieldsTakeWhatTheirValueMayHold) {
  // Set before the form is made, because the sub-domain's limit depends on it: 63 characters less
  // the 9 of "corp.test" and the dot leave 53.
  RegistrySetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VoipServerSetup", u"HostedDomain", u"corp.test");
  LoadedForm loaded;
  struct LimitCase {
    int id;
    size_t limit;
  };
  const LimitCase cases[] = {{IDC_NUMBER, 29},    {IDC_PASSWORD, 29},     {IDC_ADDRESS, 63},
                             {IDC_DOMAIN, 63},    {IDC_SUBDOMAIN, 53},    {IDC_AUTH_ID, 255},
                             {IDC_DISPLAY_NAME, 255}, {IDC_PORT, 255},    {IDC_EXPIRES, 255},
                             {IDC_MEDIA_PORT, 255}};
  for (const LimitCase& c : cases) {
    SetDlgItemTextW(loaded.form, c.id, u"");
    // Typed as keys because an edit control's limit holds for typing, not for text set by code.
    // Sevens are used since the number-only fields accept them too.
    type(loaded.form, c.id, std::u16string(300, u'7'));
    EXPECT_EQ(field(loaded.form, c.id).size(), c.limit) << c.id;
  }
  // What a field holds is stored whole: a hosted address of 63 characters.
  SelectSpinnerRow(loaded.form, IDC_SERVER_TYPE, 5);
  loaded.save();
  EXPECT_EQ(stored(u"Address"), std::string(53, '7') + ".corp.test");
  EXPECT_EQ(stored(u"Number"), std::string(29, '7'));
  EXPECT_EQ(stored(u"Password"), std::string(29, '7'));
}

TEST_F(ServerProfile, BadRegistryValuesAreBounded) {
  // Kind 0 stores this overlong text, kind 1 a DWORD where a text belongs. The 7 would be a valid
  // server type row, so row 1 below shows that it was not taken for one.
  const std::u16string longText(1000, u'9');
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    for (int i = 0; i < kProfileValues; ++i) {
      if (kind == 0)
        RegistrySetString(HKEY_CURRENT_USER, settingstest::kUserKey, kProfileValueNames[i], longText.c_str());
      else
        RegistrySetDWORD(HKEY_CURRENT_USER, settingstest::kUserKey, kProfileValueNames[i], 7);
    }
    for (const char16_t* value : {u"HostedDomain", u"HostedLabel"}) {
      if (kind == 0)
        RegistrySetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VoipServerSetup", value, longText.c_str());
      else
        RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VoipServerSetup", value, 7);
    }
    LoadedForm loaded;
    // Every value reads as absent: the defaults show.
    EXPECT_EQ(field(loaded.form, IDC_NUMBER), "");
    EXPECT_EQ(field(loaded.form, IDC_PASSWORD), "");
    EXPECT_EQ(SpinnerRow(loaded.form, IDC_SERVER_TYPE), 1);
    EXPECT_EQ(field(loaded.form, IDC_SUBDOMAIN), "proxy");
    EXPECT_EQ(field(loaded.form, IDC_PORT), "5060");
    EXPECT_EQ(SpinnerRow(loaded.form, IDC_CODEC), 0);
  }
  // A stored row number that is no row: the default rows.
  for (const char* text : {"8", "-1", "x", "", "0001"}) {
    // "8" is one past the last server type row, 7. For "0001" it is the codec that tells: read as
    // a number it would select row 1, while the server type stands on row 1 by default anyway.
    store(u"ServerType", text);
    store(u"CodecName", text);
    LoadedForm loaded;
    EXPECT_EQ(SpinnerRow(loaded.form, IDC_SERVER_TYPE), 1) << text;
    EXPECT_EQ(SpinnerRow(loaded.form, IDC_CODEC), 0) << text;
  }
}

// A window of the dialer's class on a thread of its own that counts the closes it gets.
std::atomic<int> g_dialerCloses{0};
class DialerStandIn {
 public:
  DialerStandIn() {
    // The constructor waits on this until the window exists and threadId_ is set. The form can
    // then find the window at once, and the destructor has a thread with a message queue to post
    // to.
    std::promise<void> made;
    std::future<void> madeSeen = made.get_future();
    thread_ = std::thread([this, made = std::move(made)]() mutable {
      WNDCLASSW wc{};
      // A window procedure is a plain function pointer, so the lambda can capture nothing and the
      // count is a global. DefWindowProcW answers WM_CLOSE by destroying the window; the message
      // loop goes on until the destructor's WM_QUIT.
      wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_CLOSE) ++g_dialerCloses;
        return DefWindowProcW(h, m, w, l);
      };
      wc.lpszClassName = u"VoipDialer";
      RegisterClassW(&wc);
      CreateWindowExW(0, u"VoipDialer", u"", 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
      threadId_ = GetCurrentThreadId();
      made.set_value();
      MSG msg;
      while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
      // Needed when no close came. It is done here because only the thread that made a window can
      // destroy it.
      if (HWND left = FindWindowW(u"VoipDialer", nullptr)) DestroyWindow(left);
      UnregisterClassW(u"VoipDialer", 0);
    });
    madeSeen.wait();
  }
  ~DialerStandIn() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<DWORD> threadId_{0};
};

// The form as the program runs it: Save comes once the form is up.
INT_PTR CALLBACK saving_form(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // The real procedure goes first, so the fields are built and loaded before the sub-domain is
  // changed; the other way round the load would come after the edit.
  const INT_PTR result = ServerProfileDlgProc(dialog, message, wParam, lParam);
  if (message == WM_INITDIALOG) {
    SetDlgItemTextW(dialog, IDC_SUBDOMAIN, u"abc");
    // Posted, not sent, so that Save is handled by the message loop after WM_INITDIALOG has
    // returned.
    PostMessageW(dialog, WM_COMMAND, IDM_SAVE, 0);
  }
  return result;
}

// Save restarts a running dialer only, and the password stays out of every trace.
TEST_F(ServerProfileProgram, SaveRestartsARunningDialerAndTracesNoPassword) {
  ASSERT_TRUE(cehost::device::map_set(kDialerPath, imstest::bin_path("cehost-stub")));
  store(u"Password", "s3cretPW");
  g_dialerCloses = 0;
  // The journal of this test only (the device's journal outlives a test of the process).
  const int64_t mark = imstest::journal_mark();
  const auto dialer_started = [&] {
    return !imstest::journal_lines_after(mark, {"CreateProcessW " + cehost::to_utf8(kDialerPath)}).empty();
  };
  std::string trace = imstest::debug_output_of([] { EXPECT_TRUE(settingstest::run_dialog_program(saving_form)); });
  EXPECT_EQ(stored(u"Address"), "abc.ims.example");
  EXPECT_EQ(stored(u"Password"), "s3cretPW");
  EXPECT_NE(trace.find("d 110 272\r\n"), std::string::npos) << trace;
  // The save has returned, and a start (CreateProcessW) journals before it returns.
  EXPECT_FALSE(dialer_started()) << "no dialer ran: none is started";
  {
    DialerStandIn dialer;
    trace += imstest::debug_output_of([] { EXPECT_TRUE(settingstest::run_dialog_program(saving_form)); });
    EXPECT_EQ(g_dialerCloses.load(), 1);
  }
  EXPECT_TRUE(imstest::eventually(dialer_started));
  EXPECT_EQ(trace.find("s3cretPW"), std::string::npos);
  EXPECT_FALSE(cehost::device::journal_contains("s3cretPW"));
}

}  // namespace
