// One reference to a component object, released when the holder goes: every object the
// dialer obtains is released on every path, the failed ones included.
#pragma once
#include "com_ce.h"

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  // The slot a call fills; whatever was held is released first.
  T** Put() {
    Reset();
    return &m_object;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  // Hands the reference to the caller.
  T* Detach() {
    T* object = m_object;
    m_object = nullptr;
    return object;
  }
  void Reset() {
    if (m_object) m_object->Release();
    m_object = nullptr;
  }
  // Asks the held object for another interface into `out`.
  template <typename U>
  HRESULT As(REFIID iid, ComRef<U>* out) const {
    if (!m_object) return E_POINTER;
    return m_object->QueryInterface(iid, out->PutVoid());
  }

 private:
  T* m_object = nullptr;
};

// Component objects for the calling thread for the holder's life.
class ComScope {
 public:
  ComScope() : m_initialised(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (m_initialised) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool m_initialised;
};
