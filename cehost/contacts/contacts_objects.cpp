// The contacts application objects over the contacts store: the application (log on and
// off), the contacts folder, its item collection and the contact items.
#include <string.h>

#include <memory>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "com_base.h"
#include "cehost/contacts_store.h"
#include "pimstore_ce.h"
#include "windows.h"

using namespace cehost;

// Puts a tree of reference-counted objects in front of the contacts store. A caller logs on to the
// application, gets the folder, then its item collection, and from there items by position, by
// restriction or as new ones; the application also hands out an item directly by object id. An
// item holds its own copy of the contact, so changes stay in memory until Save writes them. The
// log-on state is checked where the application hands out a folder or an item. Store failures come
// back as E_FAIL, and every object starts with one reference that belongs to whoever receives it.
const CLSID CLSID_Application = {0x05058F23, 0x20BE, 0x11D2, {0x8F, 0x18, 0x00, 0x00, 0xF8, 0x7A, 0x43, 0x35}};
const IID IID_IPOutlookApp = {0xAF7D0DC7, 0x3D35, 0x424B, {0xAA, 0x60, 0x27, 0xA3, 0x8B, 0x8B, 0x62, 0x9E}};
const IID IID_IFolder = {0xCE050001, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 1}};
const IID IID_IPOutlookItemCollection = {0xCE050002, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 2}};
const IID IID_IDispatch = {0xCE050003, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 3}};
const IID IID_IContact = {0xCE050004, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 4}};
const IID IID_IItem = {0xCE050005, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 5}};
const IID IID_IStream = {0xCE050006, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 6}};

namespace {

HRESULT db_error() { return E_FAIL; }

// A read-only stream over its own copy of the bytes.
class ByteStream : public IStream, public com::RefCounted {
 public:
  ByteStream(const void* data, size_t size)
      : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query(this, iid, object, {&IID_IStream});
  }
  CEHOST_COM_REFCOUNT
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (!buffer && size) return E_POINTER;
    // A read past the end is cut short. With 10 bytes and the position at 8, a request for 4
    // copies 2 and returns S_FALSE, and the next request copies 0. S_FALSE is a success code, so
    // callers must look at the count.
    size_t n = std::min<size_t>(size, bytes_.size() - at_);
    if (n) memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return n == size ? S_OK : S_FALSE;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* position) override {
    int64_t base = origin == STREAM_SEEK_SET ? 0
                   : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(at_)
                   : origin == STREAM_SEEK_END ? static_cast<int64_t>(bytes_.size())
                                               : -1;
    // The target must lie within 0 and the size, the end included: at position 3 of 10 bytes,
    // offsets -3 to 7 pass. Read subtracts the position from the size without a check, so it must
    // never exceed the size. An unknown origin gives base -1 and fails here too.
    if (base < 0 || offset < -base || offset > static_cast<int64_t>(bytes_.size()) - base)
      return E_INVALIDARG;
    at_ = static_cast<size_t>(base + offset);
    if (position) *position = at_;
    return S_OK;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// A contact: fields are read from the store on first use and written by Save.
class ContactItem : public IContact, public IItem, public com::RefCounted {
 public:
  // Object id 0 means a contact not in the store yet, so there is nothing to load and it counts as
  // loaded at once.
  explicit ContactItem(int64_t oid) { contact_.oid = oid; loaded_ = oid == 0; }
  // A contact already read from the store.
  explicit ContactItem(contacts::Contact contact) : contact_(std::move(contact)), loaded_(true) {}
  // A contact by object id, with its ring tone as read when it was got.
  ContactItem(int64_t oid, std::u16string tone, bool hasTone)
      : toneKnown_(true), hasTone_(hasTone), tone_(std::move(tone)) {
    contact_.oid = oid;
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // The object has two interface bases, each at its own address. Since void** carries no type,
    // the IItem pointer must be converted here; the other ids, IUnknown included, are answered
    // through the IContact base, so IUnknown gives the same pointer each time.
    if (iid == IID_IItem) {
      AddRef();
      *object = static_cast<IItem*>(this);
      return S_OK;
    }
    return com::query(static_cast<IContact*>(this), iid, object, {&IID_IDispatch, &IID_IContact});
  }
  ULONG AddRef() override { return add_ref(); }
  ULONG Release() override { return release(); }

  HRESULT get_Oid(LONG* oid) override {
    if (!oid) return E_POINTER;
    *oid = static_cast<LONG>(contact_.oid);
    return S_OK;
  }

#define CEHOST_CONTACT_METHODS(name)                                                  \
  HRESULT get_##name(BSTR* value) override { return get(contacts::name, value); }     \
  HRESULT put_##name(BSTR value) override { return put(contacts::name, value); }
  CEHOST_CONTACT_FIELDS(CEHOST_CONTACT_METHODS)
#undef CEHOST_CONTACT_METHODS

  HRESULT Save() override {
    // Saving replaces all the field rows, so fields not yet read must be loaded first or they
    // would be lost.
    if (!ensure_loaded()) return db_error();
    // Taken before the call because saving a new contact fills in its object id.
    bool isNew = contact_.oid == 0;
    if (!contacts::save(&contact_)) return db_error();
    device::journal("contact %lld %s", static_cast<long long>(contact_.oid), isNew ? "added" : "saved");
    return S_OK;
  }

  // Returns the values in one caller-supplied block: an array of count entries, then the texts
  // they point to. Callers can ask twice, first with no block or a small one to learn the size,
  // then with enough room. Only the ring tone is looked up; other ids come back marked as not
  // found.
  HRESULT GetProps(const CEPROPID* ids, ULONG, WORD count, CEPROPVAL** values, ULONG* size,
                   HANDLE) override {
    if (!ids || !count || !values || !size) return E_INVALIDARG;
    std::vector<std::u16string> texts(count);
    std::vector<bool> present(count, false);
    size_t needed = sizeof(CEPROPVAL) * count;
    for (WORD i = 0; i < count; ++i) {
      if (ids[i] != PIMPR_RINGTONE) continue;
      // Read once per item: the size asked for first is the size of what the read returns.
      if (!toneKnown_ && !contacts::ring_tone(contact_.oid, &tone_, &hasTone_)) return db_error();
      toneKnown_ = true;
      present[i] = hasTone_;
      if (hasTone_) {
        texts[i] = tone_;
        // Room for the text and its terminator: one ring tone of 5 characters needs one CEPROPVAL
        // plus 6 characters. An id listed twice is counted and copied twice.
        needed += (texts[i].size() + 1) * sizeof(WCHAR);
      }
    }
    if (!*values || *size < needed) {
      *size = static_cast<ULONG>(needed);
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    CEPROPVAL* out = *values;
    // The texts start right after the last array entry, so the pointers stored below are valid
    // only as long as the caller's block.
    auto* text = reinterpret_cast<WCHAR*>(reinterpret_cast<uint8_t*>(out) + sizeof(CEPROPVAL) * count);
    for (WORD i = 0; i < count; ++i) {
      memset(&out[i], 0, sizeof out[i]);
      out[i].propid = ids[i];
      if (!present[i]) {
        out[i].wFlags = CEDB_PROPNOTFOUND;
        continue;
      }
      memcpy(text, texts[i].c_str(), (texts[i].size() + 1) * sizeof(WCHAR));
      out[i].val.lpwstr = text;
      text += texts[i].size() + 1;
    }
    *size = static_cast<ULONG>(needed);
    return S_OK;
  }

  HRESULT OpenProperty(CEPROPID id, DWORD mode, IStream** stream) override {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (id != PIMPR_PICTURE) return E_INVALIDARG;
    if (mode != GENERIC_READ) return STG_E_ACCESSDENIED;
    std::vector<uint8_t> bytes;
    bool found = false;
    if (!contacts::picture(contact_.oid, &bytes, &found)) return db_error();
    if (!found) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *stream = com::new_byte_stream(bytes.data(), bytes.size());
    return S_OK;
  }

 private:
  // Loads the fields once, on the first get, put or Save. The load replaces the whole contact
  // structure, which is why the object id is kept in a local and put back.
  bool ensure_loaded() {
    if (loaded_) return true;
    bool found = false;
    int64_t oid = contact_.oid;
    if (!contacts::load(oid, &contact_, &found)) return false;
    contact_.oid = oid;  // a contact deleted meanwhile is written again as it stood
    loaded_ = true;
    return true;
  }
  HRESULT get(int field, BSTR* value) {
    if (!value) return E_POINTER;
    if (!ensure_loaded()) return db_error();
    *value = SysAllocString(contact_.fields[field].c_str());
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put(int field, BSTR value) {
    // The length comes from the BSTR prefix rather than from a search for the terminator. A null
    // value counts as empty text and so clears the field.
    std::u16string_view text = value ? std::u16string_view(value, SysStringLen(value)) : u"";
    if (text.size() > device::kMaxTextChars) return E_INVALIDARG;
    // Loading has to come before the change: a later load would overwrite the field just set.
    if (!ensure_loaded()) return db_error();
    contact_.fields[field] = std::u16string(text);
    return S_OK;
  }

  contacts::Contact contact_;
  bool loaded_ = false;
  bool toneKnown_ = false, hasTone_ = false;
  std::u16string tone_;
};

HRESULT new_item(int64_t oid, IDispatch** item) {
  *item = static_cast<IContact*>(new ContactItem(oid));
  return S_OK;
}

class Items : public IPOutlookItemCollection, public com::RefCounted {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query(this, iid, object, {&IID_IPOutlookItemCollection});
  }
  CEHOST_COM_REFCOUNT
  HRESULT get_Count(int* count) override {
    if (!count) return E_POINTER;
    return contacts::count(count) ? S_OK : db_error();
  }
  // Positions start at 1, so with a count of 3 the valid ones are 1 to 3; anything else is an
  // invalid argument, not a store error.
  HRESULT Item(int index, IDispatch** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    // The contact is read with its position: a listing reads the store once per item.
    contacts::Contact contact;
    bool found = false;
    if (!contacts::load_at(index, &contact, &found)) return db_error();
    if (!found) return E_INVALIDARG;
    *item = static_cast<IContact*>(new ContactItem(std::move(contact)));
    return S_OK;
  }
  HRESULT Find(BSTR restriction, IDispatch** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    std::vector<contacts::Term> terms;
    if (!restriction || !contacts::parse_restriction(restriction, &terms)) return E_INVALIDARG;
    // The match is read with its fields, in one read of the store.
    contacts::Contact contact;
    bool found = false;
    if (!contacts::find(terms, &contact, &found)) return db_error();
    // No match is S_FALSE with a null item. That is a success code, so callers must test the item
    // as well as the result.
    if (!found) return S_FALSE;
    *item = static_cast<IContact*>(new ContactItem(std::move(contact)));
    return S_OK;
  }
  // The new item exists in memory only; the store gets a row for it at the first Save.
  HRESULT Add(IDispatch** item) override {
    if (!item) return E_POINTER;
    return new_item(0, item);
  }
};

class Folder : public IFolder, public com::RefCounted {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query(this, iid, object, {&IID_IFolder});
  }
  CEHOST_COM_REFCOUNT
  HRESULT get_Items(IPOutlookItemCollection** items) override {
    if (!items) return E_POINTER;
    *items = new Items();
    return S_OK;
  }
};

class Application : public IPOutlookApp, public com::RefCounted {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // With the setting at "query" this interface is refused as if unsupported, while IUnknown is
    // still answered below.
    if (iid == IID_IPOutlookApp && device::setting("contacts.fail", "") == "query") {
      if (object) *object = nullptr;
      return E_NOINTERFACE;
    }
    return com::query(this, iid, object, {&IID_IPOutlookApp});
  }
  CEHOST_COM_REFCOUNT
  HRESULT Logon(LONG) override {
    // Log-ons are not counted: one Logoff ends any number of them, and another Logoff after it
    // fails.
    if (device::setting("contacts.fail", "") == "logon") return E_FAIL;
    loggedOn_ = true;
    return S_OK;
  }
  HRESULT Logoff() override {
    if (!loggedOn_) return E_FAIL;
    loggedOn_ = false;
    return S_OK;
  }
  HRESULT GetDefaultFolder(int kind, IFolder** folder) override {
    if (!folder) return E_POINTER;
    *folder = nullptr;
    if (!loggedOn_) return E_FAIL;
    if (kind != olFolderContacts) return E_INVALIDARG;
    *folder = new Folder();
    return S_OK;
  }
  HRESULT GetItemFromOid(CEOID oid, IDispatch** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    if (!loggedOn_) return E_FAIL;
    // Its existence and its ring tone in one read of the store.
    bool found = false, hasTone = false;
    std::u16string tone;
    if (!contacts::tone_of(oid, &found, &tone, &hasTone)) return db_error();
    // An unknown id is the caller's error. For a known one only the ring tone has been read so
    // far; the fields wait for the first access.
    if (!found) return E_INVALIDARG;
    *item = static_cast<IContact*>(new ContactItem(oid, std::move(tone), hasTone));
    return S_OK;
  }

 private:
  bool loggedOn_ = false;
};

}  // namespace

namespace cehost::com {

HRESULT create_application(REFIID iid, void** object) {
  auto* app = new Application();
  HRESULT hr = app->QueryInterface(iid, object);
  // Drops the reference the object was born with. If the query succeeded its own reference keeps
  // the object alive (1, 2, 1); if it failed the count goes from 1 to 0 and the object is deleted.
  app->Release();
  return hr;
}

IStream* new_byte_stream(const void* data, size_t size) { return new ByteStream(data, size); }

}  // namespace cehost::com
