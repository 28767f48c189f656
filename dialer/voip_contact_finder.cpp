#include "voip_contact_finder.h"

#include <string.h>

#include <vector>

#include "debug_log.h"
#include "imaging_ce.h"
#include "windows.h"

namespace {

constexpr WCHAR kWarning[] = u"Warning";
constexpr const char16_t* kPhoneProperties[] = {
    u"AssistantTelephoneNumber", u"Business2TelephoneNumber", u"BusinessTelephoneNumber",
    u"CarTelephoneNumber",       u"Home2TelephoneNumber",     u"HomeTelephoneNumber",
    u"MobileTelephoneNumber",    u"RadioTelephoneNumber",
};

bool failed_open(LPCWSTR text) {
  MessageBoxW(0, text, kWarning, MB_OK);
  return false;
}

// The text of a BSTR the caller owned, which is freed here; empty when none.
std::u16string take_text(BSTR text) {
  std::u16string out = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return out;
}

// The contact item of an object id as the interface `iid`.
template <typename T>
bool item_of(IPOutlookApp* app, CEOID oid, REFIID iid, ComRef<T>* out) {
  ComRef<IDispatch> item;
  if (FAILED(app->GetItemFromOid(oid, item.Put())) || !item) return false;
  return SUCCEEDED(item.As(iid, out)) && *out;
}

}  // namespace

bool LookupNumberAllowed(const std::u16string& number) {
  if (number.empty() || number.size() > kMaxLookupChars) return false;
  for (char16_t c : number)
    if (!((c >= u'0' && c <= u'9') || c == u'*' || c == u'#' || c == u'-')) return false;
  return true;
}

std::u16string ContactRestriction(const std::u16string& number) {
  std::u16string restriction;
  for (const char16_t* property : kPhoneProperties) {
    if (!restriction.empty()) restriction += u" OR ";
    restriction += u"[";
    restriction += property;
    restriction += u"]=\"";
    restriction += number;
    restriction += u"\"";
  }
  return restriction;
}

VoipContactFinder::~VoipContactFinder() {
  if (m_app && m_loggedOn) m_app->Logoff();
}

bool VoipContactFinder::Open() {
  ComRef<IUnknown> created;
  if (FAILED(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, created.PutVoid())) ||
      !created)
    return failed_open(u"CoCreateInstance failed.");
  ComRef<IPOutlookApp> app;
  if (FAILED(created.As(IID_IPOutlookApp, &app)) || !app) return failed_open(u"QueryInterface failed.");
  if (FAILED(app->Logon(0))) return failed_open(u"Logon failed.");
  *m_app.Put() = app.Detach();
  m_loggedOn = true;
  return true;
}

std::unique_ptr<VoipContactInfo> VoipContactFinder::Lookup(const std::u16string& number) {
  auto info = std::make_unique<VoipContactInfo>(number);
  if (m_disabled.load() || !m_app) return info;
  if (!LookupNumberAllowed(number)) {
    DebugLog(u"contact lookup: not a phone number\r\n");
    return info;
  }
  // The imaging factory is made on the thread that looks up.
  ComScope com;
  ComRef<IFolder> folder;
  ComRef<IPOutlookItemCollection> items;
  if (FAILED(m_app->GetDefaultFolder(olFolderContacts, folder.Put())) || !folder ||
      FAILED(folder->get_Items(items.Put())) || !items)
    return info;
  int count = 0;
  if (FAILED(items->get_Count(&count))) return info;
  if (count > kMaxContactsSearched) {
    DebugLog(u"contact lookup: %d contacts, lookups stop\r\n", count);
    m_disabled.store(true);
    return info;
  }
  BSTR restriction = SysAllocString(ContactRestriction(number).c_str());
  if (!restriction) return info;
  ComRef<IDispatch> found;
  const HRESULT hr = items->Find(restriction, found.Put());
  SysFreeString(restriction);
  ComRef<IContact> contact;
  if (hr != S_OK || !found || FAILED(found.As(IID_IContact, &contact)) || !contact) return info;

  info->found = true;
  BSTR text = nullptr;
  if (SUCCEEDED(contact->get_FirstName(&text))) info->firstName = take_text(text);
  text = nullptr;
  if (SUCCEEDED(contact->get_LastName(&text))) info->lastName = take_text(text);
  LONG oid = 0;
  if (FAILED(contact->get_Oid(&oid))) return info;
  ReadPicture(static_cast<CEOID>(oid), info.get());
  ReadRingTone(static_cast<CEOID>(oid), info.get());
  return info;
}

void VoipContactFinder::ReadPicture(CEOID oid, VoipContactInfo* info) {
  ComRef<IItem> item;
  ComRef<IStream> stream;
  if (!item_of(m_app.Get(), oid, IID_IItem, &item) ||
      FAILED(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, stream.Put())) || !stream)
    return;
  ComRef<IImagingFactory> factory;
  ComRef<IImage> decoded;
  if (FAILED(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IImagingFactory,
                              factory.PutVoid())) ||
      !factory || FAILED(factory->CreateImageFromStream(stream.Get(), decoded.Put())) || !decoded)
    return;
  ImageInfo image{};
  if (FAILED(decoded->GetImageInfo(&image)) || image.Width == 0 || image.Height == 0) return;
  ComRef<IBitmapImage> bitmap;
  ComRef<IImage> picture;
  if (FAILED(factory->CreateBitmapFromImage(decoded.Get(), image.Width, image.Height, PixelFormat32bppARGB,
                                            InterpolationHintDefault, bitmap.Put())) ||
      !bitmap || FAILED(bitmap.As(IID_IImage, &picture)) || !picture)
    return;
  info->pictureWidth = static_cast<int32_t>(image.Width);
  info->pictureHeight = static_cast<int32_t>(image.Height);
  if (info->picture) info->picture->Release();
  info->picture = picture.Detach();
}

void VoipContactFinder::ReadRingTone(CEOID oid, VoipContactInfo* info) {
  ComRef<IItem> item;
  if (!item_of(m_app.Get(), oid, IID_IItem, &item)) return;
  const CEPROPID property = PIMPR_RINGTONE;
  CEPROPVAL* values = nullptr;
  ULONG size = 0;
  // The size first; then the property into a buffer of that size and 16 bytes more.
  item->GetProps(&property, 0, 1, &values, &size, 0);
  if (size < sizeof(CEPROPVAL) || size > kMaxRingToneBytes) {
    if (size > kMaxRingToneBytes) DebugLog(u"contact ring tone of %u bytes refused\r\n", static_cast<unsigned>(size));
    return;
  }
  const ULONG room = size + 16;
  std::vector<CEPROPVAL> buffer((room + sizeof(CEPROPVAL) - 1) / sizeof(CEPROPVAL));
  values = buffer.data();
  ULONG filled = room;
  if (FAILED(item->GetProps(&property, 0, 1, &values, &filled, 0)) || values != buffer.data()) return;
  const CEPROPVAL& value = buffer[0];
  if (value.propid != PIMPR_RINGTONE || (value.wFlags & CEDB_PROPNOTFOUND) || !value.val.lpwstr) return;
  // The text must lie in the buffer and end there.
  const auto* begin = reinterpret_cast<const uint8_t*>(buffer.data());
  const auto* end = begin + room;
  const auto* text = reinterpret_cast<const uint8_t*>(value.val.lpwstr);
  if (text < begin || text >= end) return;
  const size_t most = static_cast<size_t>(end - text) / sizeof(WCHAR);
  size_t length = 0;
  while (length < most && value.val.lpwstr[length]) ++length;
  if (length == most) return;
  std::u16string tone(value.val.lpwstr, length);
  if (tone.find(u'.') != std::u16string::npos) info->ringToneFile = std::move(tone);
}
