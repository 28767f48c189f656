// Caller identification over the device's contacts: the log-on and its failures, the lookup
// by any of the eight phone numbers (the number as typed, dashes and all), the names, the
// picture through the imaging factory and the ring tone; bad pictures, odd ring tones and
// numbers that are no phone numbers; the 1000-contact cut-off; every object released; and
// the call manager's lookups under the dialer's global section.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "cehost/com_objects.h"
#include "cehost/contacts_store.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "contacts_failures.h"
#include "dialer_fakes.h"
#include "global_section.h"
#include "hang_bound.h"
#include "thread_marks.h"
#include "voip_call_mgr.h"
#include "voip_contact_finder.h"

using namespace dialertest;
namespace contacts = cehost::contacts;

namespace {

std::vector<uint8_t> face_png() {
  std::ifstream in(std::string(IMS_SOURCE_DIR) + "/docs/examples/face.png", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int64_t add_contact(std::initializer_list<std::pair<contacts::Field, std::u16string>> fields) {
  contacts::Contact contact;
  for (const auto& [field, value] : fields) contact.fields[field] = value;
  EXPECT_TRUE(contacts::save(&contact));
  return contact.oid;
}

void remove_contact(int64_t oid) {
  bool found = false;
  EXPECT_TRUE(contacts::remove(oid, &found));
}


class ContactFinder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    baseline = cehost::com::live_objects();
  }
  void TearDown() override {
    finder.reset();
    EXPECT_EQ(cehost::com::live_objects(), baseline) << "every object is released";
    CoUninitialize();
  }
  void open() {
    finder = std::make_unique<VoipContactFinder>();
    ASSERT_TRUE(finder->Open());
  }

  size_t baseline = 0;
  std::unique_ptr<VoipContactFinder> finder;
};

TEST_F(ContactFinder, OpenFailuresShowTheirBoxAndHoldNothing) {
  ASSERT_TRUE(cehost::device::set_setting("messagebox.auto", "on"));
  for (const dialertest::ContactsFailure& c : dialertest::kContactsFailures) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(cehost::device::set_setting("contacts.fail", c.step));
    VoipContactFinder failing;
    EXPECT_FALSE(failing.Open());
    const std::string box = dialertest::last_message_box();
    EXPECT_NE(box.find("caption Warning\n"), std::string::npos) << box;
    EXPECT_NE(box.find(std::string("text ") + c.text + "\n"), std::string::npos) << box;
    EXPECT_EQ(cehost::com::live_objects(), baseline);
  }
  ASSERT_TRUE(cehost::device::set_setting("contacts.fail", "none"));
  open();
}

TEST_F(ContactFinder, NamesAsTheScreensShowThem) {
  open();
  const struct {
    const char16_t *first, *last, *number, *shown;
  } cases[] = {
      {u"Gildong", u"Hong", u"010-1234-5678", u"Hong, Gildong"},
      {u"길동", u"홍", u"010-2222-3333", u"홍길동"},
      {u"Gildong", u"", u"010-4444-5555", u"Gildong"},
      {u"", u"Hong", u"010-6666-7777", u"Hong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.shown));
    const int64_t oid = add_contact({{contacts::FirstName, c.first}, {contacts::LastName, c.last},
                                     {contacts::MobileTelephoneNumber, c.number}});
    auto info = finder->Lookup(c.number);
    EXPECT_TRUE(info->found);
    EXPECT_EQ(info->number, c.number);
    EXPECT_EQ(info->label, u"");
    EXPECT_EQ(info->DisplayName(), c.shown);
    EXPECT_EQ(info->picture, nullptr);
    EXPECT_EQ(info->pictureWidth, -1);
    EXPECT_EQ(info->ringToneFile, u"");
    remove_contact(oid);
  }
}

TEST_F(ContactFinder, EveryPhoneNumberOfAContactMatchesAsTyped) {
  open();
  const contacts::Field fields[] = {
      contacts::AssistantTelephoneNumber, contacts::Business2TelephoneNumber, contacts::BusinessTelephoneNumber,
      contacts::CarTelephoneNumber,       contacts::Home2TelephoneNumber,     contacts::HomeTelephoneNumber,
      contacts::MobileTelephoneNumber,    contacts::RadioTelephoneNumber};
  for (contacts::Field field : fields) {
    SCOPED_TRACE(contacts::field_name(field));
    const int64_t oid = add_contact({{contacts::FirstName, u"Sun"}, {field, u"02-555-1234"}});
    EXPECT_TRUE(finder->Lookup(u"02-555-1234")->found);
    EXPECT_FALSE(finder->Lookup(u"025551234")->found) << "the number must match with its dashes";
    EXPECT_FALSE(finder->Lookup(u"02-555-123")->found);
    remove_contact(oid);
  }
  // Numbers kept in fields that are not phone numbers do not match.
  const int64_t company = add_contact({{contacts::FirstName, u"Co"}, {contacts::CompanyTelephoneNumber, u"1234-5678"},
                                       {contacts::PagerNumber, u"1234-5678"}, {contacts::HomeFaxNumber, u"1234-5678"}});
  EXPECT_FALSE(finder->Lookup(u"1234-5678")->found);
  remove_contact(company);
  EXPECT_EQ(ContactRestriction(u"1*2#"),
            u"[AssistantTelephoneNumber]=\"1*2#\" OR [Business2TelephoneNumber]=\"1*2#\" OR "
            u"[BusinessTelephoneNumber]=\"1*2#\" OR [CarTelephoneNumber]=\"1*2#\" OR "
            u"[Home2TelephoneNumber]=\"1*2#\" OR [HomeTelephoneNumber]=\"1*2#\" OR "
            u"[MobileTelephoneNumber]=\"1*2#\" OR [RadioTelephoneNumber]=\"1*2#\"");
}

// A number that is no formatted phone number never reaches the restriction: a quote in it
// would end the value and add terms of its own.
TEST_F(ContactFinder, OnlyAFormattedNumberIsLookedUp) {
  open();
  const int64_t oid = add_contact({{contacts::FirstName, u"Gil"}, {contacts::MobileTelephoneNumber, u"1"}});
  EXPECT_TRUE(finder->Lookup(u"1")->found);
  const std::u16string hostile[] = {
      u"9\" OR [FirstName]=\"Gil",
      u"9\" OR [MobileTelephoneNumber]=\"1",
      u"발신자 번호없음",
      u"1 ",
      u"",
      std::u16string(kMaxLookupChars + 1, u'1'),
  };
  for (const std::u16string& number : hostile) {
    SCOPED_TRACE(utf8(number));
    auto info = finder->Lookup(number);
    EXPECT_FALSE(info->found);
    EXPECT_EQ(info->number, number);
  }
  for (const std::u16string number : {u"0123456789", u"*#-", u"1"}) EXPECT_TRUE(LookupNumberAllowed(number));
  EXPECT_TRUE(LookupNumberAllowed(std::u16string(kMaxLookupChars, u'1')));
  EXPECT_FALSE(finder->LookupsDisabled());
  remove_contact(oid);
}

struct Extras {
  const char* name;
  std::vector<uint8_t> picture;  // empty: none
  std::u16string ringTone;
  bool hasRingTone;
  int32_t width;  // -1: no picture expected
  std::u16string ringToneFile;
};

TEST_F(ContactFinder, PictureAndRingTone) {
  open();
  const std::vector<uint8_t> face = face_png();
  ASSERT_GT(face.size(), 8u);
  std::vector<uint8_t> cut(face.begin(), face.begin() + static_cast<long>(face.size() / 2));
  std::vector<uint8_t> garbage(4096, 0x5A);
  std::vector<uint8_t> bad_crc = face;
  bad_crc[bad_crc.size() / 2] ^= 0xFF;
  const std::u16string longTone = u"\\Windows\\" + std::u16string(1024 - 13, u'r') + u".wav";
  ASSERT_EQ(longTone.size(), 1024u);
  const Extras cases[] = {
      {"picture and ring tone", face, u"\\Windows\\Gildong.wav", true, 0, u"\\Windows\\Gildong.wav"},
      {"ring tone without a dot", face, u"Gildong", true, 0, u""},
      {"ring tone of 1024 characters", {}, longTone, true, -1, longTone},
      {"empty ring tone", {}, u"", true, -1, u""},
      {"picture cut in half", cut, u"a.wav", true, -1, u"a.wav"},
      {"picture of garbage", garbage, u"", false, -1, u""},
      {"picture with a broken chunk", bad_crc, u"", false, -1, u""},
      {"neither", {}, u"", false, -1, u""},
  };
  for (const Extras& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t oid = add_contact({{contacts::FirstName, u"길동"}, {contacts::LastName, u"홍"},
                                     {contacts::MobileTelephoneNumber, u"010-1234-5678"}});
    ASSERT_TRUE(contacts::set_extras(oid, c.picture.empty() ? nullptr : &c.picture,
                                     c.hasRingTone ? &c.ringTone : nullptr));
    {
      auto info = finder->Lookup(u"010-1234-5678");
      ASSERT_TRUE(info->found);
      EXPECT_EQ(info->DisplayName(), u"홍길동");
      if (c.width < 0) {
        EXPECT_EQ(info->picture, nullptr);
        EXPECT_EQ(info->pictureWidth, -1);
        EXPECT_EQ(info->pictureHeight, -1);
      } else {
        ASSERT_NE(info->picture, nullptr);
        ImageInfo image{};
        ASSERT_TRUE(SUCCEEDED(info->picture->GetImageInfo(&image)));
        EXPECT_GT(image.Width, 0u);
        EXPECT_EQ(info->pictureWidth, static_cast<int32_t>(image.Width));
        EXPECT_EQ(info->pictureHeight, static_cast<int32_t>(image.Height));
      }
      EXPECT_EQ(info->ringToneFile, c.ringToneFile);
    }
    remove_contact(oid);
    EXPECT_EQ(cehost::com::live_objects(), baseline + 1) << "only the application is left";
  }
}

TEST_F(ContactFinder, TwentyLookupsLeaveNothingBehind) {
  open();
  const std::vector<uint8_t> face = face_png();
  const std::u16string tone = u"\\Windows\\Gildong.wav";
  const int64_t oid = add_contact({{contacts::FirstName, u"Gildong"}, {contacts::LastName, u"Hong"},
                                   {contacts::HomeTelephoneNumber, u"02-1234-5678"}});
  ASSERT_TRUE(contacts::set_extras(oid, &face, &tone));
  const size_t held = cehost::com::live_objects();
  for (int i = 0; i < 20; ++i) {
    auto info = finder->Lookup(u"02-1234-5678");
    ASSERT_NE(info->picture, nullptr);
    ASSERT_EQ(info->ringToneFile, tone);
    EXPECT_EQ(cehost::com::live_objects(), held + 1) << "the picture alone is held";
  }
  EXPECT_EQ(cehost::com::live_objects(), held);
  // Lookups from several threads at once, each with objects of its own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        DialerGlobalLock global;
        EXPECT_TRUE(finder->Lookup(u"02-1234-5678")->found);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cehost::com::live_objects(), held);
  remove_contact(oid);
}

TEST_F(ContactFinder, MoreThanAThousandContactsStopLookups) {
  open();
  std::vector<int64_t> oids;
  const int64_t wanted = add_contact({{contacts::FirstName, u"Gildong"}, {contacts::MobileTelephoneNumber, u"010-1234-5678"}});
  for (int i = 0; i < kMaxContactsSearched - 1; ++i)
    oids.push_back(add_contact({{contacts::FirstName, u"N"}, {contacts::MobileTelephoneNumber, u"1"}}));
  EXPECT_TRUE(finder->Lookup(u"010-1234-5678")->found) << "1000 contacts are searched";
  oids.push_back(add_contact({{contacts::FirstName, u"N"}, {contacts::MobileTelephoneNumber, u"2"}}));
  EXPECT_FALSE(finder->Lookup(u"010-1234-5678")->found) << "1001 are not";
  EXPECT_TRUE(finder->LookupsDisabled());
  for (int64_t oid : oids) remove_contact(oid);
  EXPECT_FALSE(finder->Lookup(u"010-1234-5678")->found) << "not again during the run";
  // A finder of a new run looks up again.
  VoipContactFinder next;
  ASSERT_TRUE(next.Open());
  EXPECT_TRUE(next.Lookup(u"010-1234-5678")->found);
  remove_contact(wanted);
}

// A finder that notes whether another thread could take the dialer's global section while
// it looks up.
class ProbeFinder : public IVoipContactFinder {
 public:
  int lookups = 0;
  int entered = 0;
  std::vector<std::thread> others;
  ~ProbeFinder() override { Join(); }
  std::unique_ptr<VoipContactInfo> Lookup(const std::u16string& number) override {
    ++lookups;
    auto in = std::make_shared<std::atomic<bool>>(false);
    auto tid = std::make_shared<std::atomic<long>>(0);
    others.emplace_back([in, tid] {
      *tid = static_cast<long>(gettid());
      DialerGlobalLock global;
      in->store(true);
    });
    // The other thread either took the section or is seen waiting for it.
    imstest::returned_or_waits(*tid, [&] { return in->load(); }, imstest::kHangMs);
    if (in->load()) ++entered;
    return std::make_unique<VoipContactInfo>(number);
  }
  void Join() {
    for (std::thread& t : others) t.join();
    others.clear();
  }
};

TEST(ContactLookups, RunUnderTheGlobalSection) {
  Journal journal;
  FakeView view{&journal};
  FakeRingTone ring{&journal};
  FakeCallLog log{&journal};
  FakeAdapter adapter{&journal};
  FakeTicks ticks{&journal};
  ProbeFinder finder;
  {
    VoipCallMgr mgr(&ring, &view, &log, &adapter, &finder, &ticks);
    mgr.Dial(u"0212345678");
    mgr.OnKeyDown(VK_END);
    mgr.OnKeyUp(VK_END);
    mgr.OnIncoming(u"01012345678");
    mgr.RequestDial(u"0311234");
  }
  finder.Join();
  EXPECT_EQ(finder.lookups, 3);
  EXPECT_EQ(finder.entered, 0) << "no other thread took the section during a lookup";
}

}  // namespace
