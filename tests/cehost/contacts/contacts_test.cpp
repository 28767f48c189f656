// Contacts through the component objects: the caller identification of the dialer across
// processes (restriction, picture, ring tone), the three failures of the application, and
// bad input bounded (restrictions, pictures, texts, short property buffers).
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "cehost/contacts_store.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "imaging_ce.h"
#include "test_support.h"
#include "windows.h"

namespace {

// A caller's number may be stored under any of these eight properties; restriction_for makes one
// OR term from each, so a contact is found whichever of them holds the number.
const char16_t* const kPhoneProperties[] = {
    u"AssistantTelephoneNumber", u"Business2TelephoneNumber", u"BusinessTelephoneNumber",
    u"CarTelephoneNumber",       u"Home2TelephoneNumber",     u"HomeTelephoneNumber",
    u"MobileTelephoneNumber",    u"RadioTelephoneNumber"};

// The restriction the dialer builds for a number.
std::u16string restriction_for(const std::u16string& number) {
  // The separator goes before each term but the first, giving [AssistantTelephoneNumber]="010" OR
  // [Business2TelephoneNumber]="010" and so on. The number goes between the quotes as it stands,
  // so a number that contains a double quote must reach this function with that quote already
  // doubled.
  std::u16string text;
  for (const char16_t* p : kPhoneProperties) {
    if (!text.empty()) text += u" OR ";
    text += u"[" + std::u16string(p) + u"]=\"" + number + u"\"";
  }
  return text;
}

// Encodes a uniform picture whose colour and alpha bytes are all 0x80. The result is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> png_bytes(uint32_t width, uint32_t height) {
  png_image image;
  // libpng's simplified interface needs the whole structure cleared and the version set before the
  // first call.
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // Four bytes a pixel for RGBA. Widening the width first keeps the product out of 32-bit
  // arithmetic.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0x80);
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size, which the second call then uses as its
  // room. The zero row stride means tightly packed rows.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// A stream over test bytes, as another component would hand one to the imaging factory.
class TestStream : public IStream {
 public:
  // The bytes are copied, so a caller may pass a temporary, as the drawing test does with
  // png_bytes(9, 6).
  explicit TestStream(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    // A read is cut to what is left: 100 bytes read 64 at a time give 64, 36 and then 0. The end
    // still returns S_OK, so a reader must go by the count. Since at_ grows by at most the
    // remainder, the subtraction cannot wrap.
    size_t n = std::min<size_t>(size, bytes_.size() - at_);
    memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  // With neither Seek nor QueryInterface available, the imaging factory has to manage with one
  // forward pass of Read.
  HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }

 private:
  // Private, so a stream cannot be placed on the stack or deleted from outside; Release ends its
  // life.
  virtual ~TestStream() = default;
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
  // Starts at one for the creator, who must balance it with Release.
  ULONG refs_ = 1;
};

IStream* cehost_test_stream(const std::vector<uint8_t>& bytes) { return new TestStream(bytes); }

// Puts the bytes under the test root, where another process can open them by path. A file of the
// same name is overwritten.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = imstest::test_root() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// A logged-on application with its contacts collection, released at the end.
struct Session {
  // Both pointers stay null until open() reaches their step, which is how the destructor knows
  // what there is to release.
  IPOutlookApp* app = nullptr;
  IPOutlookItemCollection* items = nullptr;
  // Goes through create, query, logon, folder and items, and returns the result of the first step
  // that fails. Whatever was stored in the members by then is left for the destructor.
  HRESULT open() {
    IUnknown* unknown = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) return hr;
    hr = unknown->QueryInterface(IID_IPOutlookApp, reinterpret_cast<void**>(&app));
    // Released before the result is looked at, so a refused query does not leak the object.
    unknown->Release();
    if (FAILED(hr)) return hr;
    if (FAILED(hr = app->Logon(0))) return hr;
    IFolder* folder = nullptr;
    if (FAILED(hr = app->GetDefaultFolder(olFolderContacts, &folder))) return hr;
    hr = folder->get_Items(&items);
    // The collection has its own reference and must keep working after its folder is released.
    folder->Release();
    return hr;
  }
  // The collection goes first, while the application is still logged on. Since app is set before
  // Logon is tried, a failed logon also passes through Logoff here.
  ~Session() {
    if (items) items->Release();
    if (app) {
      app->Logoff();
      app->Release();
    }
  }
};

class Contacts : public ::testing::Test {
 protected:
  void SetUp() override {
    // SUCCEEDED rather than S_OK, because COM answers S_FALSE when the thread is already
    // initialised.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(cehost::device::set_setting("contacts.fail", ""));
    // Each case starts with no contacts.
    int64_t oid = 0;
    // Position 1 is asked for again each time because removing the first contact moves the next
    // one into its place. The loop ends when there is no first contact, and a failed removal
    // leaves SetUp through the ASSERT instead of looping on.
    while (cehost::contacts::oid_at(1, &oid) && oid) {
      bool found = false;
      ASSERT_TRUE(cehost::contacts::remove(oid, &found));
    }
  }
  // Runs after the test body, so a Session local to the test has released its objects before COM
  // is closed.
  void TearDown() override { CoUninitialize(); }

  // Returns a contact the caller must release, or null. A null covers both no match and a refused
  // restriction; *hr tells them apart, S_FALSE for the first and E_INVALIDARG for the second.
  IContact* find(IPOutlookItemCollection* items, const std::u16string& restriction, HRESULT* hr) {
    BSTR text = SysAllocString(restriction.c_str());
    IDispatch* item = nullptr;
    *hr = items->Find(text, &item);
    SysFreeString(text);
    if (!item) return nullptr;
    IContact* contact = nullptr;
    item->QueryInterface(IID_IContact, reinterpret_cast<void**>(&contact));
    // The contact obtained by the query carries its own reference, so the one from Find can go.
    item->Release();
    return contact;
  }
};

// Takes over a string returned by a getter: copies it, then frees it. A null BSTR counts as empty
// text, and SysFreeString accepts null.
std::u16string take(BSTR text) {
  std::u16string out = text ? text : u"";
  SysFreeString(text);
  return out;
}

TEST_F(Contacts, AContactAddedByAnotherProcessIsIdentifiedWithPictureAndRingTone) {
  // Width and height differ so that swapping them would show up in the checks below.
  std::string png = write_temp("face.png", png_bytes(90, 60));
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"),
                                 {"contacts", "add", "FirstName=길동", "LastName=홍",
                                  "MobileTelephoneNumber=010-1234-5678", "--picture", png,
                                  "--ringtone", "\\Windows\\Gildong.wav"},
                                 &out),
            0);
  Session s;
  ASSERT_EQ(s.open(), S_OK);
  int count = 0;
  ASSERT_EQ(s.items->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  HRESULT hr;
  // The number was stored as the mobile number alone, so one of the eight terms matches and the
  // other seven must not get in its way.
  IContact* contact = find(s.items, restriction_for(u"010-1234-5678"), &hr);
  ASSERT_NE(contact, nullptr);
  BSTR text = nullptr;
  ASSERT_EQ(contact->get_FirstName(&text), S_OK);
  EXPECT_EQ(take(text), u"길동");
  ASSERT_EQ(contact->get_LastName(&text), S_OK);
  EXPECT_EQ(take(text), u"홍");
  LONG oid = 0;
  // The id is all that the rest of the test needs, so the contact can be released and the item
  // opened afresh from the id.
  ASSERT_EQ(contact->get_Oid(&oid), S_OK);
  contact->Release();

  // The picture, by object id, through the imaging factory.
  IDispatch* byOid = nullptr;
  ASSERT_EQ(s.app->GetItemFromOid(static_cast<CEOID>(oid), &byOid), S_OK);
  IItem* item = nullptr;
  ASSERT_EQ(byOid->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item)), S_OK);
  byOid->Release();
  IStream* stream = nullptr;
  ASSERT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, &stream), S_OK);
  // The stream was opened for reading, so a write must be refused, and the picture must still
  // decode from it afterwards.
  EXPECT_EQ(stream->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  IImagingFactory* factory = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IImagingFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  IImage* image = nullptr;
  ASSERT_EQ(factory->CreateImageFromStream(stream, &image), S_OK);
  // The image is queried and converted after this release, so it must not depend on the test's
  // reference to the stream.
  stream->Release();
  ImageInfo info{};
  ASSERT_EQ(image->GetImageInfo(&info), S_OK);
  EXPECT_EQ(info.Width, 90u);
  EXPECT_EQ(info.Height, 60u);
  IBitmapImage* bitmap = nullptr;
  ASSERT_EQ(factory->CreateBitmapFromImage(image, info.Width, info.Height, PixelFormat32bppARGB,
                                           InterpolationHintDefault, &bitmap),
            S_OK);
  IImage* held = nullptr;
  // A bitmap made from an image must itself serve as an IImage, with the same width.
  ASSERT_EQ(bitmap->QueryInterface(IID_IImage, reinterpret_cast<void**>(&held)), S_OK);
  ImageInfo heldInfo{};
  held->GetImageInfo(&heldInfo);
  EXPECT_EQ(heldInfo.Width, 90u);
  for (IUnknown* u : std::initializer_list<IUnknown*>{held, bitmap, image, factory}) u->Release();

  // The ring tone: the size first, then a buffer of that size plus 16 bytes.
  CEPROPID id = PIMPR_RINGTONE;
  ULONG size = 0;
  CEPROPVAL* none = nullptr;
  // No buffer and a size of zero make the call fail, but leave the number of bytes needed in size.
  ASSERT_EQ(item->GetProps(&id, 0, 1, &none, &size, 0), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  std::vector<uint8_t> buffer(size + 16);
  auto* values = reinterpret_cast<CEPROPVAL*>(buffer.data());
  // Goes in as the room available. It is a separate variable because a call that finds the room
  // too small writes the needed size back.
  ULONG bufferSize = static_cast<ULONG>(buffer.size());
  ASSERT_EQ(item->GetProps(&id, 0, 1, &values, &bufferSize, 0), S_OK);
  EXPECT_EQ(std::u16string(values[0].val.lpwstr), u"\\Windows\\Gildong.wav");
  item->Release();
}

TEST_F(Contacts, TheApplicationsThreeFailures) {
  struct Case {
    const char* fail;
    HRESULT expected;
  };
  // Each case stops open() at a different step. The create and logon cases share E_FAIL, so the
  // case name is printed to tell them apart.
  for (const Case& c : {Case{"create", E_FAIL}, Case{"query", E_NOINTERFACE}, Case{"logon", E_FAIL}}) {
    // The failure is chosen in a separate process, so it must travel through state that both
    // processes see.
    ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"contacts", "fail", c.fail}), 0);
    Session s;
    EXPECT_EQ(s.open(), c.expected) << c.fail;
  }
  // Switching the failure off must make a new session work again, with no restart of this process.
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"contacts", "fail", "none"}), 0);
  Session s;
  EXPECT_EQ(s.open(), S_OK);
  IUnknown* other = nullptr;
  const CLSID registeredElsewhere = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  // With COM running, an unknown class gives its own error, distinct from the one checked after
  // CoUninitialize below.
  EXPECT_EQ(CoCreateInstance(registeredElsewhere, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&other)),
            REGDB_E_CLASSNOTREG);
  // Balances the initialisation in SetUp, so that the next creation meets COM closed.
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&other)),
            CO_E_NOTINITIALIZED);
  // COM is opened again before the session is destroyed at the end of the body and before TearDown
  // closes it once more.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

TEST_F(Contacts, RestrictionsAcceptOnlyQuotedTermsAndValuesAreNeverSql) {
  Session s;
  ASSERT_EQ(s.open(), S_OK);
  IDispatch* added = nullptr;
  ASSERT_EQ(s.items->Add(&added), S_OK);
  IContact* contact = nullptr;
  added->QueryInterface(IID_IContact, reinterpret_cast<void**>(&contact));
  added->Release();
  // The stored value has double quotes inside it, which a restriction must write doubled.
  BSTR value = SysAllocString(u"02 \"12\" 34");
  ASSERT_EQ(contact->put_HomeTelephoneNumber(value), S_OK);
  SysFreeString(value);
  ASSERT_EQ(contact->Save(), S_OK);
  contact->Release();

  HRESULT hr;
  // The first term does not match, so the second must be tried. Its doubled quotes read back as
  // one each, giving 02 "12" 34 as stored.
  IContact* found = find(s.items, u"[CarTelephoneNumber]=\"1\" OR [HomeTelephoneNumber]=\"02 \"\"12\"\" 34\"", &hr);
  EXPECT_EQ(hr, S_OK);
  ASSERT_NE(found, nullptr);
  found->Release();
  // Covers an unknown property, single quotes, an unclosed value, AND, a lower-case or, text after
  // a complete term, a missing bracket pair and a dangling OR. Several begin with a valid term, so
  // the whole text has to be parsed before an answer is given; stopping early would give S_FALSE
  // instead.
  for (const char16_t* bad :
       {u"", u"[Nickname]=\"1\"", u"[HomeTelephoneNumber]='1'", u"[HomeTelephoneNumber]=\"1",
        u"[HomeTelephoneNumber]=\"1\" AND [CarTelephoneNumber]=\"2\"",
        u"[HomeTelephoneNumber]=\"1\" or [CarTelephoneNumber]=\"2\"",
        u"[HomeTelephoneNumber]=\"1\"; DROP TABLE contacts", u"HomeTelephoneNumber=\"1\"",
        u"[HomeTelephoneNumber]=\"1\" OR "}) {
    EXPECT_EQ(find(s.items, bad, &hr), nullptr);
    EXPECT_EQ(hr, E_INVALIDARG) << cehost::to_utf8(bad);
  }
  // 1025 characters between the quotes, the same length that put_LastName refuses.
  std::u16string tooLong = u"[HomeTelephoneNumber]=\"" + std::u16string(1025, u'1') + u"\"";
  EXPECT_EQ(find(s.items, tooLong, &hr), nullptr);
  EXPECT_EQ(hr, E_INVALIDARG);
  // SQL in a value is a value like any other.
  EXPECT_EQ(find(s.items, u"[HomeTelephoneNumber]=\"x\"\" OR 1=1 --\"", &hr), nullptr);
  EXPECT_EQ(hr, S_FALSE);
  int count = 0;
  s.items->get_Count(&count);
  // The contact must have survived the whole list of restrictions, including the one with DROP
  // TABLE.
  EXPECT_EQ(count, 1);
}

// Draws nothing of its own, so a picture item in the frame can be put down to the test's call of
// Draw.
LRESULT CALLBACK plain_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// IImage::Draw scales the picture into a window and puts a picture item in the screen model.
TEST_F(Contacts, DrawPutsAPictureItemIntoTheScreenModel) {
  IImagingFactory* factory = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IImagingFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  IStream* stream = cehost_test_stream(png_bytes(9, 6));
  IImage* image = nullptr;
  ASSERT_EQ(factory->CreateImageFromStream(stream, &image), S_OK);
  stream->Release();
  WNDCLASSW wc{};
  wc.lpfnWndProc = plain_proc;
  wc.lpszClassName = u"PictureTest";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND hwnd = CreateWindowExW(0, u"PictureTest", u"Picture", WS_VISIBLE, 0, 0, 320, 240, 0, 0, 0, nullptr);
  ASSERT_NE(hwnd, 0u);
  HDC dc = GetDC(hwnd);
  // 45 by 30, five times the 9 by 6 picture in both directions, so the sizes checked below can
  // only come from scaling.
  const RECT where{10, 20, 55, 50};
  EXPECT_EQ(image->Draw(dc, nullptr, nullptr), E_POINTER);
  // A value that did not come from GetDC must be refused as a device context.
  EXPECT_EQ(image->Draw(0x7FFFFFF0u, &where, nullptr), E_INVALIDARG);
  ASSERT_EQ(image->Draw(dc, &where, nullptr), S_OK);
  ReleaseDC(hwnd, dc);
  cehost::screen::Frame frame;
  ASSERT_TRUE(cehost::screen::read_frame(hwnd, &frame));
  bool found = false;
  for (const auto& item : frame.items) {
    if (item.kind != cehost::screen::ItemKind::Picture) continue;
    found = true;
    EXPECT_EQ(item.rect.right - item.rect.left, 45);
    EXPECT_EQ(item.rect.bottom - item.rect.top, 30);
    // Half-transparent grey over the window: neither the window's colour nor the picture's.
    const uint32_t pixel = frame.pixels[(size_t)(item.rect.top + 5) * (size_t)frame.cx + (size_t)(item.rect.left + 5)];
    // The mask drops the top byte and leaves the colour. Over white, for example, grey 0x80 at
    // alpha 0x80 blends to about 64 + 127 = 191, which is neither 0x80 nor 0xFF.
    EXPECT_NE(pixel & 0xFFFFFF, 0x808080u);
    EXPECT_NE(pixel & 0xFFFFFF, frame.pixels[0] & 0xFFFFFF);
  }
  // Without this check, a frame with no picture item would skip the loop's checks and pass.
  EXPECT_TRUE(found);
  DestroyWindow(hwnd);
  // The window has to be destroyed first, since a class with a window still open cannot be
  // unregistered.
  UnregisterClassW(u"PictureTest", 0);
  image->Release();
  factory->Release();
}

TEST_F(Contacts, OversizedOrCorruptPicturesAndTextsAreRefused) {
  IImagingFactory* factory = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IImagingFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  std::vector<uint8_t> good = png_bytes(8, 8);
  // Half a file still starts with a valid signature, so the missing end has to be noticed.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> garbage(good);
  // Damage starts at byte 16, after the 8-byte signature and the length and type of the header
  // chunk. The file still looks like a PNG, and must be refused for its content.
  for (size_t i = 16; i < garbage.size(); i += 3) garbage[i] ^= 0x5A;
  std::vector<uint8_t> notPng = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  // A complete PNG padded with zeros to one byte over the limit, so the length is the reason for
  // refusal and not the picture itself.
  std::vector<uint8_t> oversized(cehost::contacts::kMaxPictureBytes + 1, 0);
  memcpy(oversized.data(), good.data(), good.size());
  for (const auto* bytes : {&truncated, &garbage, &notPng, &oversized}) {
    IStream* stream = cehost_test_stream(*bytes);
    IImage* image = nullptr;
    EXPECT_EQ(factory->CreateImageFromStream(stream, &image), E_INVALIDARG);
    // A refusal must leave the pointer null, so the caller has nothing to release.
    EXPECT_EQ(image, nullptr);
    stream->Release();
  }
  // One side is 1025 and the other 1, so each dimension must be checked by itself; a limit on the
  // pixel count alone would let both through.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1025, 1}, {1, 1025}}) {
    std::vector<uint8_t> big = png_bytes(w, h);
    IStream* stream = cehost_test_stream(big);
    IImage* image = nullptr;
    EXPECT_EQ(factory->CreateImageFromStream(stream, &image), E_INVALIDARG) << w << "x" << h;
    stream->Release();
  }
  factory->Release();

  Session s;
  ASSERT_EQ(s.open(), S_OK);
  IDispatch* added = nullptr;
  ASSERT_EQ(s.items->Add(&added), S_OK);
  IContact* contact = nullptr;
  added->QueryInterface(IID_IContact, reinterpret_cast<void**>(&contact));
  added->Release();
  std::u16string longest(1024, u'a'), tooLong(1025, u'a');
  BSTR ok = SysAllocString(longest.c_str()), bad = SysAllocString(tooLong.c_str());
  // The limit lies between 1024 and 1025 characters. The longer text is refused outright rather
  // than cut, and the 1024 accepted next must come back whole.
  EXPECT_EQ(contact->put_LastName(bad), E_INVALIDARG);
  EXPECT_EQ(contact->put_LastName(ok), S_OK);
  BSTR text = nullptr;
  contact->get_LastName(&text);
  EXPECT_EQ(SysStringLen(text), 1024u);
  SysFreeString(text);
  SysFreeString(ok);
  SysFreeString(bad);
  contact->Release();
}

TEST_F(Contacts, AShortPropertyBufferIsNeverWrittenPast) {
  cehost::contacts::Contact c;
  c.fields[cehost::contacts::FirstName] = u"Gildong";
  // Saving fills in c.oid, which set_extras and GetItemFromOid need.
  ASSERT_TRUE(cehost::contacts::save(&c));
  std::u16string tone = u"\\Windows\\Tone.wav";
  ASSERT_TRUE(cehost::contacts::set_extras(c.oid, nullptr, &tone));
  Session s;
  ASSERT_EQ(s.open(), S_OK);
  IDispatch* d = nullptr;
  ASSERT_EQ(s.app->GetItemFromOid(static_cast<CEOID>(c.oid), &d), S_OK);
  IItem* item = nullptr;
  d->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item));
  d->Release();
  // The second id is one this contact has no value for, so a single call covers a present and a
  // missing property.
  CEPROPID ids[2] = {PIMPR_RINGTONE, 0x00A9001F};
  ULONG needed = 0;
  CEPROPVAL* none = nullptr;
  ASSERT_EQ(item->GetProps(ids, 0, 2, &none, &needed, 0), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  // Two records plus the tone and its terminator at two bytes a character: 17 + 1 characters make
  // 36 bytes. The missing property costs a record but no text.
  EXPECT_EQ(needed, 2 * sizeof(CEPROPVAL) + (tone.size() + 1) * 2);
  // Eight bytes beyond the needed size, and a fill pattern, let the loops below see a stray write.
  std::vector<uint8_t> buffer(needed + 8, 0xEE);
  auto* values = reinterpret_cast<CEPROPVAL*>(buffer.data());
  // One byte short is the tightest refusal. The call must leave the whole buffer untouched and put
  // the full size back in shortSize.
  ULONG shortSize = needed - 1;
  EXPECT_EQ(item->GetProps(ids, 0, 2, &values, &shortSize, 0), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(shortSize, needed);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << "written into a buffer that was too short";
  // Exactly the reported size must be enough, and the eight bytes after it must keep their
  // pattern.
  ULONG size = needed;
  ASSERT_EQ(item->GetProps(ids, 0, 2, &values, &size, 0), S_OK);
  for (size_t i = needed; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);
  EXPECT_EQ(std::u16string(values[0].val.lpwstr), tone);
  // A missing property does not fail the call; it is marked in its own record.
  EXPECT_EQ(values[1].wFlags, CEDB_PROPNOTFOUND);
  IStream* stream = nullptr;
  EXPECT_TRUE(FAILED(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, &stream)));
  // Asking to write is refused as access denied even though this contact has no picture.
  EXPECT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_WRITE, &stream), STG_E_ACCESSDENIED);
  item->Release();
}

// An item reads its contact once. The ring tone's size asked for first fits the text the read
// after it returns (the dialer's buffer is that size plus 16 bytes), however another writer
// changes the tone in between; a contact that Find returned keeps the fields it matched with.
TEST_F(Contacts, AnItemKeepsWhatItFirstRead) {
  cehost::contacts::Contact c;
  c.fields[cehost::contacts::LastName] = u"Hong";
  c.fields[cehost::contacts::MobileTelephoneNumber] = u"010-1234-5678";
  ASSERT_TRUE(cehost::contacts::save(&c));
  const std::u16string tone = u"\\Windows\\Tone.wav", longer = u"\\Windows\\A much longer ring tone name.wav";
  Session s;
  ASSERT_EQ(s.open(), S_OK);
  enum Source { kByOid, kByFind };
  for (Source source : {kByOid, kByFind}) {
    SCOPED_TRACE(source == kByOid ? "by object id" : "by Find");
    // Puts the short tone back, because the round before left the longer one in the store.
    ASSERT_TRUE(cehost::contacts::set_extras(c.oid, nullptr, &tone));
    IDispatch* d = nullptr;
    HRESULT hr = S_OK;
    if (source == kByOid) {
      ASSERT_EQ(s.app->GetItemFromOid(static_cast<CEOID>(c.oid), &d), S_OK);
    } else {
      IContact* found = find(s.items, restriction_for(u"010-1234-5678"), &hr);
      ASSERT_NE(found, nullptr);
      // Goes back from the contact to IDispatch, so both sources join the same path to IItem
      // below.
      found->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
      found->Release();
    }
    IItem* item = nullptr;
    ASSERT_EQ(d->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item)), S_OK);
    d->Release();
    const CEPROPID id = PIMPR_RINGTONE;
    ULONG size = 0;
    CEPROPVAL* none = nullptr;
    ASSERT_EQ(item->GetProps(&id, 0, 1, &none, &size, 0), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    // The longer tone has 41 characters against 17, which takes 48 bytes more. The 16 spare bytes
    // could not hold it, so an item that read the store again would fail the next call.
    ASSERT_TRUE(cehost::contacts::set_extras(c.oid, nullptr, &longer));
    // Rounded up to whole records, so the memory is aligned for CEPROPVAL. The call is still told
    // size + 16, not the rounded capacity.
    std::vector<CEPROPVAL> buffer((size + 16 + sizeof(CEPROPVAL) - 1) / sizeof(CEPROPVAL));
    CEPROPVAL* values = buffer.data();
    ULONG room = size + 16;
    ASSERT_EQ(item->GetProps(&id, 0, 1, &values, &room, 0), S_OK);
    EXPECT_EQ(std::u16string(values[0].val.lpwstr), tone);
    item->Release();
  }
  HRESULT hr = S_OK;
  IContact* found = find(s.items, restriction_for(u"010-1234-5678"), &hr);
  ASSERT_NE(found, nullptr);
  c.fields[cehost::contacts::LastName] = u"Kim";
  // The stored name changes while found is still held; found must go on answering with the name it
  // had when it matched.
  ASSERT_TRUE(cehost::contacts::save(&c));
  BSTR text = nullptr;
  ASSERT_EQ(found->get_LastName(&text), S_OK);
  EXPECT_EQ(take(text), u"Hong");
  found->Release();
}

TEST_F(Contacts, ItemsByPositionRingPlayerAndCyclesLeaveNothing) {
  // Positions follow the order of saving here: One is at 1 and Two at 2.
  for (const char16_t* name : {u"One", u"Two"}) {
    cehost::contacts::Contact c;
    c.fields[cehost::contacts::LastName] = name;
    ASSERT_TRUE(cehost::contacts::save(&c));
  }
  Session s;
  ASSERT_EQ(s.open(), S_OK);
  // Getting and releasing the same item over and over must keep giving the same answers, including
  // for the positions just outside 1 to 2.
  for (int round = 0; round < 20; ++round) {
    IDispatch* d = nullptr;
    ASSERT_EQ(s.items->Item(2, &d), S_OK);
    IContact* c = nullptr;
    d->QueryInterface(IID_IContact, reinterpret_cast<void**>(&c));
    d->Release();
    BSTR text = nullptr;
    c->get_LastName(&text);
    EXPECT_EQ(take(text), u"Two");
    c->Release();
    EXPECT_EQ(s.items->Item(3, &d), E_INVALIDARG);
    EXPECT_EQ(s.items->Item(0, &d), E_INVALIDARG);
  }
  IRingPlayer* player = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_RingPlayer, nullptr, CLSCTX_INPROC_SERVER, IID_IRingPlayer,
                             reinterpret_cast<void**>(&player)),
            S_OK);
  // The dialer calls the sixth and seventh operations of the interface.
  using Op = HRESULT (IRingPlayer::*)();
  // A pointer to a virtual method calls through the object's own table, and the journal then shows
  // which operations really ran.
  Op sixth = &IRingPlayer::Stop, seventh = &IRingPlayer::Close;
  (player->*sixth)();
  (player->*seventh)();
  player->Release();
  EXPECT_TRUE(cehost::device::journal_contains("RingPlayer Stop"));
  EXPECT_TRUE(cehost::device::journal_contains("RingPlayer Close"));
  std::string out;
  int64_t first = 0;
  ASSERT_TRUE(cehost::contacts::oid_at(1, &first));
  const std::string oid = std::to_string(first);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"contacts", "delete", oid}), 0);
  // The contact is gone by now, so deleting it again must end with status 1 rather than pass
  // silently.
  EXPECT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"contacts", "delete", oid}), 1);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"contacts", "list"}, &out), 0);
  EXPECT_NE(out.find("LastName=\"Two\""), std::string::npos) << out;
  EXPECT_EQ(out.find("LastName=\"One\""), std::string::npos) << out;
}

}  // namespace
