// Reference counting and interface lookup shared by cehost's component objects.
#pragma once
#include <atomic>

#include "pimstore_ce.h"

namespace cehost::com {

// Objects of cehost's classes alive now (see cehost/com_objects.h).
extern std::atomic<size_t> g_liveObjects;

// An object with one reference count; Release deletes it at zero.
class RefCounted {
 public:
  RefCounted() { ++g_liveObjects; }
  virtual ~RefCounted() { --g_liveObjects; }
  ULONG add_ref() { return ++refs_; }
  ULONG release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

#define CEHOST_COM_REFCOUNT                            \
  ULONG AddRef() override { return add_ref(); }        \
  ULONG Release() override { return release(); }

// Answers QueryInterface with `self` for any of the listed interface ids (and IUnknown).
template <typename T>
HRESULT query(T* self, REFIID iid, void** object, std::initializer_list<const IID*> ids) {
  if (!object) return E_POINTER;
  *object = nullptr;
  bool known = iid == IID_IUnknown;
  for (const IID* id : ids) known = known || iid == *id;
  if (!known) return E_NOINTERFACE;
  self->AddRef();
  *object = self;
  return S_OK;
}

// A new object of class T answering `iid` (the reference the caller gets is its only one).
template <typename T>
HRESULT create_object(REFIID iid, void** object) {
  auto* made = new T();
  HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

// The factory of a class of the in-process table: a new object answering `iid`.
HRESULT create_application(REFIID iid, void** object);
HRESULT create_imaging_factory(REFIID iid, void** object);
HRESULT create_ring_player(REFIID iid, void** object);
HRESULT create_profile_manager(REFIID iid, void** object);
HRESULT create_xml_document(REFIID iid, void** object);
// A read-only stream over a copy of the bytes.
IStream* new_byte_stream(const void* data, size_t size);

}  // namespace cehost::com
