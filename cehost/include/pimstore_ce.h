// The contacts application objects as the system uses them: log on and off, the contacts
// folder and its items (by position from 1, by object id, by restriction), the contact's
// text fields, its picture as a read-only stream and its ring tone; and the ring player.
#pragma once
#include "com_ce.h"
#include "phone_ce.h"

#ifdef __cplusplus

extern const CLSID CLSID_Application;  // the contacts application
extern const IID IID_IPOutlookApp;
extern const IID IID_IFolder;
extern const IID IID_IPOutlookItemCollection;
extern const IID IID_IDispatch;
extern const IID IID_IContact;
extern const IID IID_IItem;
extern const IID IID_IStream;
extern const CLSID CLSID_RingPlayer;
extern const IID IID_IRingPlayer;

#define olFolderContacts 10
#define PIMPR_PICTURE 0x00FF0064u    // the contact's picture (PNG), opened as a stream
#define PIMPR_RINGTONE 0x00A8001Fu   // the contact's ring-tone file, a text
#define CEDB_PROPNOTFOUND 0x0400
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2

// A byte stream read in order (the contact's picture); writes are refused.
struct IStream : IUnknown {
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
  virtual HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* position) = 0;
};

struct IDispatch : IUnknown {};

// The text fields of a contact (each at most 1024 characters), as get_NAME and put_NAME.
// CompanyTelephoneNumber is the company's telephone, kept beside the company's name.
#define CEHOST_CONTACT_FIELDS(X)                                                            \
  X(FirstName) X(LastName) X(BusinessTelephoneNumber) X(MobileTelephoneNumber)              \
  X(HomeTelephoneNumber) X(Email1Address) X(Business2TelephoneNumber)                        \
  X(Home2TelephoneNumber) X(CompanyName) X(CompanyTelephoneNumber) X(PagerNumber)            \
  X(CarTelephoneNumber) X(BusinessFaxNumber) X(HomeFaxNumber) X(AssistantTelephoneNumber)    \
  X(RadioTelephoneNumber) X(Email2Address) X(Email3Address) X(WebPage) X(Department)         \
  X(JobTitle) X(Spouse) X(Children) X(AssistantName)

#define CEHOST_CONTACT_ACCESSORS(name)                \
  virtual HRESULT get_##name(BSTR* value) = 0;        \
  virtual HRESULT put_##name(BSTR value) = 0;

struct IContact : IDispatch {
  virtual HRESULT get_Oid(LONG* oid) = 0;
  CEHOST_CONTACT_FIELDS(CEHOST_CONTACT_ACCESSORS)
  // Writes the contact (a new one gets its object id).
  virtual HRESULT Save() = 0;
};

// Typed properties of an item by property id.
struct IItem : IUnknown {
  // Reads the properties into the caller's buffer (*values, *size bytes): values first,
  // then their texts. A buffer too small (or none) gives ERROR_INSUFFICIENT_BUFFER as a
  // result with *size set to the bytes needed; nothing is written past the buffer. A
  // property the item lacks has wFlags CEDB_PROPNOTFOUND.
  virtual HRESULT GetProps(const CEPROPID* ids, ULONG flags, WORD count, CEPROPVAL** values,
                           ULONG* size, HANDLE heap) = 0;
  // PIMPR_PICTURE for reading (GENERIC_READ) only.
  virtual HRESULT OpenProperty(CEPROPID id, DWORD mode, IStream** stream) = 0;
};

struct IPOutlookItemCollection : IUnknown {
  virtual HRESULT get_Count(int* count) = 0;
  virtual HRESULT Item(int index, IDispatch** item) = 0;  // from 1
  // Restriction: [Name]="value" terms joined by " OR " (a quote doubled inside a value);
  // the first matching item, or S_FALSE with *item null. Anything else is E_INVALIDARG.
  virtual HRESULT Find(BSTR restriction, IDispatch** item) = 0;
  virtual HRESULT Add(IDispatch** item) = 0;  // a new contact, written by its Save
};

struct IFolder : IUnknown {
  virtual HRESULT get_Items(IPOutlookItemCollection** items) = 0;
};

struct IPOutlookApp : IUnknown {
  virtual HRESULT Logon(LONG window) = 0;
  virtual HRESULT Logoff() = 0;
  virtual HRESULT GetDefaultFolder(int kind, IFolder** folder) = 0;
  // The contact with this object id (IContact and IItem).
  virtual HRESULT GetItemFromOid(CEOID oid, IDispatch** item) = 0;
};

// The platform's ring player: its operations only journal their calls.
struct IRingPlayer : IUnknown {
  virtual HRESULT Open() = 0;
  virtual HRESULT Play() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Close() = 0;
};

#endif  // __cplusplus
