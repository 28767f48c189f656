// The component runtime: per-thread initialisation, class creation from cehost's own table
// of in-process classes (nothing else is ever loaded), BSTR strings and the ring player.
#include <string.h>

#include <cstdlib>
#include <string>

#include "cehost/com_objects.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "com_base.h"
#include "imaging_ce.h"
#include "pimstore_ce.h"
#include "profile_ce.h"
#include "xmldom_ce.h"

using namespace cehost;

// Turns a class id into a live object by scanning a fixed table and calling the matching factory,
// which hands back the interface asked for. Creation is refused until the calling thread has
// initialised; that state is a per-thread count, so one thread's call does nothing for another.
// The string functions are a separate group: a BSTR points at its characters, with their byte
// count stored just before them, and allocation, length and freeing all rely on that layout.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const CLSID CLSID_RingPlayer = {0x245F94CF, 0xDD9C, 0x46F9, {0xB4, 0xC8, 0xD2, 0xB1, 0x4A, 0x87, 0x78, 0x93}};
const IID IID_IRingPlayer = {0x66FE27E3, 0xBC32, 0x493D, {0x85, 0xC0, 0xCB, 0xCC, 0x72, 0xC2, 0xAD, 0x1C}};

namespace {

thread_local int t_initialised = 0;

struct ClassEntry {
  const CLSID* clsid;
  HRESULT (*create)(REFIID iid, void** object);
};
const ClassEntry kClasses[] = {
    {&CLSID_Application, com::create_application},
    {&CLSID_ImagingFactory, com::create_imaging_factory},
    {&CLSID_RingPlayer, com::create_ring_player},
    {&CLSID_ProfileManager, com::create_profile_manager},
    {&CLSID_DOMDocument, com::create_xml_document},
};

class RingPlayer : public IRingPlayer, public com::RefCounted {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query(this, iid, object, {&IID_IRingPlayer});
  }
  CEHOST_COM_REFCOUNT
  HRESULT Open() override { return journaled("Open"); }
  HRESULT Play() override { return journaled("Play"); }
  HRESULT Stop() override { return journaled("Stop"); }
  HRESULT Close() override { return journaled("Close"); }

 private:
  static HRESULT journaled(const char* what) {
    device::journal("RingPlayer %s", what);
    return S_OK;
  }
};

constexpr size_t kPrefix = sizeof(uint32_t);

}  // namespace

namespace cehost::com {
std::atomic<size_t> g_liveObjects{0};
size_t live_objects() { return g_liveObjects.load(); }
HRESULT create_ring_player(REFIID iid, void** object) { return create_object<RingPlayer>(iid, object); }
}  // namespace cehost::com

extern "C" {

// Calls nest: the first on a thread gives S_OK and later ones S_FALSE, which is still a success
// code. Each needs its own CoUninitialize to bring the count back to zero.
HRESULT CoInitializeEx(LPVOID, DWORD) { return ++t_initialised == 1 ? S_OK : S_FALSE; }

void CoUninitialize(void) {
  if (t_initialised > 0) --t_initialised;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!t_initialised) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  for (const ClassEntry& c : kClasses) {
    if (*c.clsid != clsid) continue;
    // Comparing addresses is enough because the table holds the address of CLSID_Application
    // itself. With the setting at "create" the refusal comes before an object is made.
    if (c.clsid == &CLSID_Application && device::setting("contacts.fail", "") == "create") {
      device::journal("CoCreateInstance of the contacts application refused");
      return E_FAIL;
    }
    return c.create(iid, object);
  }
  return REGDB_E_CLASSNOTREG;
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Keeps the prefix, text and terminator within a 32-bit size: the longest length accepted is
  // 2147483644, for a block of 4294967294 bytes.
  if (length > (UINT32_MAX - kPrefix - 2) / 2) return nullptr;
  auto* block = static_cast<uint8_t*>(malloc(kPrefix + (static_cast<size_t>(length) + 1) * 2));
  if (!block) return nullptr;
  uint32_t bytes = length * 2;
  memcpy(block, &bytes, kPrefix);
  auto* out = reinterpret_cast<BSTR>(block + kPrefix);
  if (text) memcpy(out, text, bytes);
  else memset(out, 0, bytes);
  out[length] = 0;
  return out;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::u16string_view(text).size()));
}

void SysFreeString(BSTR text) {
  // The allocation starts at the prefix, so free needs the pointer moved back to it; a pointer
  // from plain malloc must not come here.
  if (text) free(reinterpret_cast<uint8_t*>(text) - kPrefix);
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes;
  memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - kPrefix, kPrefix);
  return bytes / 2;
}

}  // extern "C"
