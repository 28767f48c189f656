// VoipServerSetup, VoipAudioSetup and VoipPhonebook in their own processes beside the
// platform, driven by keys: the stored password never on the screen, Save restarting the real
// dialer, a number saved into a new and an existing contact and found as the dialer finds
// it, the three contacts failures, bad command lines, twenty starts and exits of each, and the
// end of each (VoipAccountSetup too) by SIGTERM or SIGINT.
// The handset's own address is 127.0.237.2.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "cehost/contacts_store.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "dialer_handset.h"
#include "pimstore_ce.h"
#include "proc_counts.h"
#include "test_support.h"
#include "windows.h"
#include "voip_registry.h"

namespace {

using e2e::DialerHandset;
namespace contacts = cehost::contacts;

constexpr const WCHAR* kUserKey = kVoipProfileKey;
constexpr const WCHAR* kVoip = kVoipStateKey;
constexpr BYTE kSoft1 = VK_F1, kSoft2 = VK_F2;

std::string user_text(const char16_t* value) {
  WCHAR text[300] = u"";
  if (FAILED(RegistryGetString(HKEY_CURRENT_USER, kUserKey, value, text, 300))) return "(absent)";
  return cehost::to_utf8(text);
}

class SettingsPrograms : public ::testing::Test {
 protected:
  // The device as a fresh one: no registry values, contacts or failure settings of an earlier
  // test of this process.
  void prepare() {
    ASSERT_TRUE(imstest::empty_registry());
    int64_t oid = 0;
    while (contacts::oid_at(1, &oid) && oid != 0) {
      bool found = false;
      ASSERT_TRUE(contacts::remove(oid, &found));
    }
    ASSERT_TRUE(cehost::device::set_setting("contacts.fail", ""));
    ASSERT_TRUE(cehost::device::set_setting("messagebox.auto", "off"));
    DialerHandset::Setup setup;
    setup.wifi = false;
    setup.audio = false;
    setup.language = 1033;
    std::string error;
    ASSERT_TRUE(handset.prepare(setup, &error)) << error;
    ASSERT_TRUE(handset.start_platform(&error)) << error;
    ASSERT_TRUE(imstest::journal_shows("platform windows 0x"));
  }
  // Starts a program and waits for its window `windowClass`; the phonebook's list window also
  // for its first frame (the dialog programs' main window draws nothing: their form does).
  HWND start(const std::string& program, const char16_t* windowClass, const std::vector<std::string>& args = {}) {
    child = std::make_unique<imstest::ChildProcess>(imstest::bin_path(program), args);
    HWND window = 0;
    imstest::eventually([&] { return (window = FindWindowW(windowClass, nullptr)) != 0; }, 20000);
    cehost::screen::Frame frame;
    if (program == "VoipPhonebook")
      imstest::eventually([&] { return window && cehost::screen::read_frame(window, &frame); }, 20000);
    return window;
  }
  // The form of a dialog program: the foreground dialog once it has the focus on a field.
  HWND dialog_in_front() {
    HWND dialog = 0;
    imstest::eventually(
        [&] {
          HWND front = GetForegroundWindow();
          WCHAR cls[32] = u"";
          GetClassNameW(front, cls, 32);
          cehost::screen::Screen s;
          if (std::u16string(cls) != u"Dialog" || !cehost::screen::compose(&s) || !s.focus) return false;
          dialog = front;
          return true;
        },
        20000);
    return dialog;
  }
  bool focus_on(HWND dialog, int id) {
    return imstest::eventually([&] {
      cehost::screen::Screen s;
      return cehost::screen::compose(&s) && s.focus && s.focus == GetDlgItem(dialog, id);
    });
  }
  std::string control_text(int id) {
    cehost::screen::Screen s;
    if (!cehost::screen::compose(&s)) return "";
    for (const auto& item : s.items)
      if (item.kind == cehost::screen::ItemKind::Control && item.id == id) return cehost::to_utf8(item.text);
    return "";
  }
  // The selected row's text of list box `id` as the screen shows it; "(not drawn)" when the
  // screen lists no such list box.
  std::string list_row(int id) {
    cehost::screen::Screen s;
    if (!cehost::screen::compose(&s)) return "(not drawn)";
    for (const auto& item : s.items)
      if (item.kind == cehost::screen::ItemKind::Control && item.id == id && item.face == u"LISTBOX")
        return item.state >= 0 && item.state < static_cast<int32_t>(item.rows.size())
                   ? cehost::to_utf8(item.rows[static_cast<size_t>(item.state)])
                   : "(no row)";
    return "(not drawn)";
  }
  bool screen_holds(const std::string& text) {
    cehost::screen::Screen s;
    if (!cehost::screen::compose(&s)) return false;
    for (const auto& item : s.items)
      if (cehost::to_utf8(item.text).find(text) != std::string::npos) return true;
    return false;
  }
  void keys(std::initializer_list<BYTE> vks) {
    for (BYTE vk : vks) handset.key(vk);
  }
  void TearDown() override {
    if (handset.running()) {
      EXPECT_EQ(handset.stop(), 0) << handset.output();
    }
    EXPECT_EQ(handset.problems(), "") << handset.output();
  }

  DialerHandset handset{"127.0.237.2"};
  std::unique_ptr<imstest::ChildProcess> child;
};

TEST_F(SettingsPrograms, ServerProfileSaveRestartsTheDialer) {
  prepare();
  std::string error;
  ASSERT_TRUE(handset.start(&error)) << error;
  const HWND first = handset.window();
  RegistrySetString(HKEY_CURRENT_USER, kUserKey, u"Password", u"s3cretPW");
  RegistrySetString(HKEY_CURRENT_USER, kUserKey, u"Number", u"5551234");
  ASSERT_NE(start("VoipServerSetup", u"VOIPSETTING"), 0u);
  HWND dialog = dialog_in_front();
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(focus_on(dialog, 1001));
  // The first frame may come before the field's text is drawn: the model is waited for.
  EXPECT_TRUE(imstest::eventually([&] { return control_text(1001) == "5551234"; })) << control_text(1001);
  // The stored password shows as ten stars, and nowhere in clear.
  keys({VK_DOWN, VK_DOWN, VK_DOWN});
  ASSERT_TRUE(focus_on(dialog, 1004));
  EXPECT_TRUE(imstest::eventually([&] { return control_text(1004) == "**********"; })) << control_text(1004);
  EXPECT_FALSE(screen_holds("s3cretPW"));
  // Down to the sub-domain (the address edits of other rows are closed), a new label, Save.
  keys({VK_DOWN, VK_DOWN});
  ASSERT_TRUE(focus_on(dialog, 1005));
  keys({VK_BACK, VK_BACK, VK_BACK, VK_BACK, VK_BACK, 'A', 'B', 'C'});
  ASSERT_TRUE(imstest::eventually([&] { return control_text(1005) == "abc"; })) << control_text(1005);
  handset.key(kSoft1);
  EXPECT_EQ(child->wait(20000), 0);
  EXPECT_EQ(user_text(u"Address"), "abc.ims.example");
  EXPECT_EQ(user_text(u"DomainName"), "ims.example");
  EXPECT_EQ(user_text(u"Password"), "s3cretPW");
  // The running dialer got its close and a new one published its window.
  EXPECT_TRUE(imstest::eventually([&] { return !handset.running(); }, 20000));
  HWND second = 0;
  EXPECT_TRUE(imstest::eventually(
      [&] {
        second = handset.machine_dword(kVoip, u"Handle");
        return second != 0 && second != first && IsWindow(second);
      },
      30000));
  if (second) PostMessageW(second, WM_CLOSE, 0, 0);
  EXPECT_TRUE(imstest::eventually([&] { return !IsWindow(second); }, 20000));
  EXPECT_FALSE(cehost::device::journal_contains("s3cretPW"));
}

TEST_F(SettingsPrograms, AudioSettingsSavedFromTheForm) {
  prepare();
  ASSERT_NE(start("VoipAudioSetup", u"VOIPAUDIOSETUP"), 0u);
  HWND dialog = dialog_in_front();
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(focus_on(dialog, 1021));
  // Before any key, the spinners stand on their rows below their labels.
  EXPECT_TRUE(imstest::eventually([&] { return list_row(1021) == "1" && list_row(1023) == "2"; }))
      << list_row(1021) << " " << list_row(1023);
  // Rx Noise Policy to its first row, the scaling typed as "12".
  keys({VK_DOWN, VK_LEFT, VK_DOWN, VK_BACK, VK_BACK, VK_BACK, '1', '2'});
  EXPECT_TRUE(imstest::eventually([&] { return control_text(1003) == "12"; })) << control_text(1003);
  handset.key(kSoft1);
  EXPECT_EQ(child->wait(20000), 0);
  EXPECT_EQ(user_text(u"RNPolicy"), "1");
  EXPECT_EQ(user_text(u"RScaling"), "10.0");
  EXPECT_EQ(user_text(u"RNMode"), "1");
  EXPECT_EQ(user_text(u"TNPolicy"), "1");
}

int64_t add_contact(const std::u16string& last, const std::u16string& first) {
  contacts::Contact c;
  c.fields[contacts::LastName] = last;
  c.fields[contacts::FirstName] = first;
  EXPECT_TRUE(contacts::save(&c));
  return c.oid;
}

// The dialer's lookup: the eight phone properties against the exact number.
int64_t find_by_number(const std::u16string& number) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int64_t oid = 0;
  IPOutlookApp* app = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp,
                                 reinterpret_cast<void**>(&app))) &&
      SUCCEEDED(app->Logon(0))) {
    IFolder* folder = nullptr;
    IPOutlookItemCollection* items = nullptr;
    if (SUCCEEDED(app->GetDefaultFolder(olFolderContacts, &folder)) && SUCCEEDED(folder->get_Items(&items))) {
      std::u16string restriction;
      for (const char16_t* p : {u"AssistantTelephoneNumber", u"Business2TelephoneNumber", u"BusinessTelephoneNumber",
                                u"CarTelephoneNumber", u"Home2TelephoneNumber", u"HomeTelephoneNumber",
                                u"MobileTelephoneNumber", u"RadioTelephoneNumber"}) {
        if (!restriction.empty()) restriction += u" OR ";
        restriction += u"[" + std::u16string(p) + u"]=\"" + number + u"\"";
      }
      BSTR text = SysAllocString(restriction.c_str());
      IDispatch* item = nullptr;
      IContact* contact = nullptr;
      if (items->Find(text, &item) == S_OK &&
          SUCCEEDED(item->QueryInterface(IID_IContact, reinterpret_cast<void**>(&contact)))) {
        LONG found = 0;
        contact->get_Oid(&found);
        oid = found;
        contact->Release();
      }
      if (item) item->Release();
      SysFreeString(text);
      items->Release();
    }
    if (folder) folder->Release();
    app->Logoff();
  }
  if (app) app->Release();
  CoUninitialize();
  return oid;
}

TEST_F(SettingsPrograms, PhonebookSavesTheNumberIntoANewAndAnExistingContact) {
  prepare();
  // Started as the dialer starts it; Enter on the first row opens a new contact.
  HWND window = start("VoipPhonebook", u"VOIPPHONEBOOK", {"-tel:02-1234-5678"});
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(imstest::eventually([&] { return screen_holds("<새 항목>"); }));
  handset.key(VK_RETURN);
  HWND dialog = dialog_in_front();
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(focus_on(dialog, 1000));
  keys({VK_DOWN, VK_DOWN, VK_DOWN});
  ASSERT_TRUE(focus_on(dialog, 1007));
  handset.key(kSoft1);  // Insert
  EXPECT_TRUE(imstest::eventually([&] { return control_text(1007) == "02-1234-5678"; }));
  handset.key(kSoft1);  // Done
  EXPECT_EQ(child->wait(20000), 0);
  int count = 0;
  ASSERT_TRUE(contacts::count(&count));
  ASSERT_EQ(count, 1);
  const int64_t added = find_by_number(u"02-1234-5678");
  EXPECT_NE(added, 0);

  // An existing contact down the list: the thirteenth row does nothing (only the first twelve
  // open the form); the twelfth is the eleventh contact.
  for (int i = 2; i <= 20; ++i) add_contact(u"Contact" + cehost::to_utf16(std::to_string(i)), u"");
  window = start("VoipPhonebook", u"VOIPPHONEBOOK", {"-tel:031-777-0000"});
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(imstest::eventually([&] { return screen_holds("<새 항목>"); }));
  for (int i = 0; i < 12; ++i) handset.key(VK_DOWN);
  handset.key(VK_RETURN);
  keys({VK_UP, VK_RETURN});
  dialog = dialog_in_front();
  ASSERT_NE(dialog, 0u);
  EXPECT_TRUE(imstest::eventually([&] { return control_text(1000) == "Contact11"; })) << control_text(1000);
  keys({VK_DOWN, VK_DOWN, VK_DOWN});
  ASSERT_TRUE(focus_on(dialog, 1007));
  keys({kSoft1, kSoft1});
  EXPECT_EQ(child->wait(20000), 0);
  ASSERT_TRUE(contacts::count(&count));
  EXPECT_EQ(count, 20);
  int64_t eleventh = 0;
  ASSERT_TRUE(contacts::oid_at(11, &eleventh));
  EXPECT_EQ(find_by_number(u"031-777-0000"), eleventh);
  contacts::Contact saved;
  bool found = false;
  ASSERT_TRUE(contacts::load(eleventh, &saved, &found));
  EXPECT_EQ(saved.fields[contacts::LastName], u"Contact11");
}

TEST_F(SettingsPrograms, PhonebookContactsFailuresShowTheirBoxAndEnd) {
  prepare();
  ASSERT_TRUE(cehost::device::set_setting("messagebox.auto", "on"));
  const std::pair<const char*, const char*> cases[] = {
      {"create", "CoCreateInstance failed."}, {"query", "QueryInterface failed."}, {"logon", "Logon failed."}};
  for (const auto& [fail, text] : cases) {
    SCOPED_TRACE(fail);
    ASSERT_TRUE(cehost::device::set_setting("contacts.fail", fail));
    EXPECT_EQ(imstest::run_program(imstest::bin_path("VoipPhonebook"), {"-tel:0212345678"}), 0);
    cehost::screen::MessageBoxRecord box;
    ASSERT_TRUE(cehost::screen::last_message_box(&box));
    EXPECT_EQ(box.caption, "Warning");
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(FindWindowW(u"VOIPPHONEBOOK", nullptr), 0u);
  }
}

// SIGTERM, and SIGINT for one, end each program with its form up as its close does: exit 0,
// no sanitizer finding, nothing of it left running. The account screen writes its check box
// on the way (UseVoipCall 7, read as checked, becomes 1), as at a close.
TEST_F(SettingsPrograms, StopSignalsEndEachProgramAsACloseDoes) {
  prepare();
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", 7), S_OK);
  const struct {
    const char* name;
    const char16_t* windowClass;
    const char16_t* formTitle;  // the dialog programs' form
    std::vector<std::string> args;
    int signal;
  } programs[] = {{"VoipAccountSetup", u"VOIPACCOUNTSETUP", nullptr, {}, SIGTERM},
                  {"VoipServerSetup", u"VOIPSETTING", u"VoipServerSetup", {}, SIGTERM},
                  {"VoipAudioSetup", u"VOIPAUDIOSETUP", u"VoipAudioSetup", {}, SIGINT},
                  {"VoipPhonebook", u"VOIPPHONEBOOK", nullptr, {"-tel:02-1234-5678"}, SIGTERM}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    e2e::PeerProcess program;
    std::string error;
    ASSERT_TRUE(program.start(imstest::bin_path(p.name), p.args, imstest::test_root() + "/" + p.name + ".log", "",
                              &error))
        << error;
    ASSERT_TRUE(imstest::eventually([&] { return FindWindowW(p.windowClass, nullptr) != 0; })) << program.log();
    if (p.formTitle) {
      ASSERT_TRUE(imstest::eventually([&] { return FindWindowW(u"Dialog", p.formTitle) != 0; })) << program.log();
    }
    EXPECT_EQ(e2e::end_by_signal(program, p.signal, 20000), "");
    EXPECT_EQ(FindWindowW(p.windowClass, nullptr), 0u);
  }
  DWORD useVoip = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", &useVoip), S_OK);
  EXPECT_EQ(useVoip, 1u) << "the account screen's end wrote its check box";
}

int window_sockets() {
  const std::string run = imstest::test_root() + "/run";
  int n = 0;
  if (DIR* d = opendir(run.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("wnd-", 0) == 0;
    closedir(d);
  }
  return n;
}

// Each program started and left twenty times (and once before counting); the phonebook also
// with command lines it must refuse.
struct Program {
  const char* name;
  const char16_t* windowClass;
  const char16_t* formTitle;  // the dialog programs' form; none for the phonebook
  WORD exitCommand;
  std::vector<std::string> refusedLines;
};

class TwentyStarts : public SettingsPrograms, public ::testing::WithParamInterface<Program> {};

TEST_P(TwentyStarts, LeaveNothing) {
  const Program& p = GetParam();
  prepare();
  add_contact(u"Kim", u"Minsu");
  int sockets = -1;
  std::vector<std::vector<std::string>> lines(21, std::vector<std::string>{"-tel:02-1234-5678"});
  for (const std::string& line : p.refusedLines) lines.push_back({line});
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 1) sockets = window_sockets();
    HWND window = start(p.name, p.windowClass, p.formTitle ? std::vector<std::string>{} : lines[i]);
    ASSERT_NE(window, 0u) << i;
    HWND target = window;
    if (p.formTitle) {
      ASSERT_TRUE(imstest::eventually([&] { return (target = FindWindowW(u"Dialog", p.formTitle)) != 0; })) << i;
    }
    PostMessageW(target, WM_COMMAND, p.exitCommand, 0);
    ASSERT_EQ(child->wait(20000), 0) << i;
  }
  EXPECT_EQ(FindWindowW(p.windowClass, nullptr), 0u);
  EXPECT_EQ(imstest::zombie_children(), 0);
  EXPECT_EQ(window_sockets(), sockets) << "each program's window socket goes with it";
  int count = 0;
  ASSERT_TRUE(contacts::count(&count));
  EXPECT_EQ(count, 1) << "no stray contact";
  cehost::screen::Screen shown;
  ASSERT_TRUE(cehost::screen::compose(&shown));
  for (HWND w : shown.windows) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    EXPECT_EQ(pid, static_cast<DWORD>(handset.platform_pid()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TwentyStarts,
    ::testing::Values(Program{"VoipServerSetup", u"VOIPSETTING", u"VoipServerSetup", 32772, {}},
                      Program{"VoipAudioSetup", u"VOIPAUDIOSETUP", u"VoipAudioSetup", 32772, {}},
                      Program{"VoipPhonebook", u"VOIPPHONEBOOK", nullptr, 32772,
                              {"-tel:" + std::string(10000, '1'), "-tel:\"02\";ls", "0212345678"}}),
    [](const ::testing::TestParamInfo<Program>& row) { return std::string(row.param.name); });

}  // namespace
