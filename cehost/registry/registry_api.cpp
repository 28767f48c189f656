// Key handles, values and the shell's registry helpers over the device's database.
#include <cstring>
#include <memory>
#include <mutex>

#include "cehost/device.h"
#include "cehost/host.h"
#include "registry_access.h"

namespace cehost::registry {

namespace {

// Longest value name the platform accepts, in characters.
constexpr size_t kMaxValueNameChars = 16383;

struct KeyObject {
  uint32_t root;
  Name path;
};

// The process's connection; its lock also guards the key objects behind handles. A batch
// holds it from its start to its end, and the calls of its thread take it again inside.
struct Api {
  std::recursive_mutex mu;
  Store store;
};

Api& api() {
  static Api instance;
  return instance;
}

LONG new_key_handle(const KeyPlace& place, PHKEY result) {
  auto object = std::make_unique<KeyObject>(KeyObject{place.root, place.path});
  HANDLE handle = handle_new(HandleKind::Key, object.get());
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  object.release();  // owned by the handle until RegCloseKey
  *result = handle;
  return ERROR_SUCCESS;
}

LONG value_name(const WCHAR* name, Name* out) {
  std::u16string_view text = name ? std::u16string_view(name) : std::u16string_view();
  if (text.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  *out = make_name(text);
  return ERROR_SUCCESS;
}

bool valid_data(DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return false;
  switch (type) {
    case REG_SZ:
    case REG_MULTI_SZ:
      return size % sizeof(WCHAR) == 0;
    case REG_DWORD:
      return size == sizeof(DWORD);
    case REG_BINARY:
      return true;
    default:
      return false;
  }
}

// A handle whose key went away answers with its own error, not with "not found".
LONG missing_key(const KeyPlace& place) {
  return place.viaHandle ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
}

// A name into the caller's room of *nameChars characters; then its length without the
// terminator, or the room it needs with ERROR_MORE_DATA.
LONG copy_name(const std::string& text, WCHAR* name, DWORD* nameChars) {
  const std::u16string wide = cehost::to_utf16(text);
  if (*nameChars <= wide.size()) {
    *nameChars = static_cast<DWORD>(wide.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *nameChars = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

HRESULT hresult(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

LONG set_value_creating_key(HKEY root, LPCWSTR key, LPCWSTR valueName, DWORD type,
                            const void* data, size_t size) {
  Name name;
  LONG rc = value_name(valueName, &name);
  if (rc != ERROR_SUCCESS) return rc;
  return with_key(root, key, [&](Store& store, const KeyPlace& place) {
    return store.set_value(place.root, place.path, name, type, static_cast<const uint8_t*>(data),
                           size, true);
  });
}

LONG get_value(HKEY root, LPCWSTR key, LPCWSTR valueName, ValueData* value) {
  Name name;
  LONG rc = value_name(valueName, &name);
  if (rc != ERROR_SUCCESS) return rc;
  rc = with_key(root, key, [&](Store& store, const KeyPlace& place) {
    return store.get_value(place.root, place.path, name, value);
  });
  if (rc == ERROR_SUCCESS && !value->present) rc = ERROR_FILE_NOT_FOUND;
  return rc;
}

// Hands a value to a caller's buffers: its size always, its bytes when they fit.
LONG copy_value(const ValueData& value, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (type) *type = value.type;
  if (!dataSize) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(value.bytes.size());
  const DWORD room = *dataSize;
  *dataSize = needed;
  if (!data) return ERROR_SUCCESS;
  if (room < needed) return ERROR_MORE_DATA;
  if (needed) std::memcpy(data, value.bytes.data(), needed);
  return ERROR_SUCCESS;
}

}  // namespace

LONG with_key(HKEY key, const WCHAR* sub, const std::function<LONG(Store&, const KeyPlace&)>& work) {
  Api& a = api();
  std::lock_guard<std::recursive_mutex> lock(a.mu);
  KeyPlace place;
  Name base;
  if (is_root(key)) {
    place.root = key;
  } else {
    auto* object = static_cast<KeyObject*>(handle_object(key, HandleKind::Key));
    if (!object) return ERROR_INVALID_HANDLE;
    place.root = object->root;
    base = object->path;
    place.viaHandle = true;
  }
  if (!join_path(base, sub, &place.path)) return ERROR_INVALID_PARAMETER;
  LONG rc = a.store.open();
  return rc == ERROR_SUCCESS ? work(a.store, place) : rc;
}

}  // namespace cehost::registry

namespace cehost {

RegistryBatch::RegistryBatch() {
  registry::Api& a = registry::api();
  a.mu.lock();
  // Without the database the batch is no batch: each write fails or goes alone, as it would.
  if (a.store.open() == ERROR_SUCCESS) a.store.begin_batch();
}

RegistryBatch::~RegistryBatch() {
  registry::Api& a = registry::api();
  // A commit that fails (the device's storage full, say) leaves none of the batch's writes,
  // though each reported success: the device journal says so.
  if (a.store.end_batch() != ERROR_SUCCESS) device::journal("RegistryBatch: the commit failed, its writes are undone");
  a.mu.unlock();
}

}  // namespace cehost

using namespace cehost::registry;

extern "C" {

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD,
                     REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  return with_key(key, subKey, [&](Store& store, const KeyPlace& place) {
    bool exists = false;
    LONG rc = store.key_exists(place.root, place.path, &exists);
    bool created = false;
    if (rc == ERROR_SUCCESS && !exists) rc = store.create_key(place.root, place.path, &created);
    if (rc == ERROR_SUCCESS) rc = new_key_handle(place, result);
    if (rc == ERROR_SUCCESS && disposition)
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return rc;
  });
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  return with_key(key, subKey, [&](Store& store, const KeyPlace& place) {
    bool exists = false;
    LONG rc = store.key_exists(place.root, place.path, &exists);
    if (rc == ERROR_SUCCESS && !exists) rc = ERROR_FILE_NOT_FOUND;
    return rc == ERROR_SUCCESS ? new_key_handle(place, result) : rc;
  });
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  Name name;
  LONG rc = value_name(valueName, &name);
  if (rc != ERROR_SUCCESS) return rc;
  ValueData value;
  rc = with_key(key, nullptr, [&](Store& store, const KeyPlace& place) {
    LONG got = store.get_value(place.root, place.path, name, &value);
    return got == ERROR_FILE_NOT_FOUND ? missing_key(place) : got;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (!value.present) return ERROR_FILE_NOT_FOUND;
  return copy_value(value, type, data, dataSize);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD,
                   LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (!name || !nameChars || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  std::string valueName;
  ValueData value;
  LONG rc = with_key(key, nullptr, [&](Store& store, const KeyPlace& place) {
    LONG got = store.value_at(place.root, place.path, index, &valueName, &value);
    return got == ERROR_FILE_NOT_FOUND ? missing_key(place) : got;
  });
  if (rc != ERROR_SUCCESS) return rc;
  rc = copy_name(valueName, name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  return copy_value(value, type, data, dataSize);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR keyClass,
                   LPDWORD classChars, LPFILETIME lastWrite) {
  if (!name || !nameChars || (keyClass && !classChars)) return ERROR_INVALID_PARAMETER;
  std::string keyName;
  LONG rc = with_key(key, nullptr, [&](Store& store, const KeyPlace& place) {
    LONG got = store.subkey_at(place.root, place.path, index, &keyName);
    return got == ERROR_FILE_NOT_FOUND ? missing_key(place) : got;
  });
  if (rc != ERROR_SUCCESS) return rc;
  rc = copy_name(keyName, name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  if (keyClass && *classChars) keyClass[0] = 0;
  if (classChars) *classChars = 0;
  if (lastWrite) *lastWrite = FILETIME{};
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                    DWORD dataSize) {
  if (!valid_data(type, data, dataSize)) return ERROR_INVALID_PARAMETER;
  Name name;
  LONG rc = value_name(valueName, &name);
  if (rc != ERROR_SUCCESS) return rc;
  return with_key(key, nullptr, [&](Store& store, const KeyPlace& place) {
    return store.set_value(place.root, place.path, name, type, data, dataSize, false);
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  Name name;
  LONG rc = value_name(valueName, &name);
  if (rc != ERROR_SUCCESS) return rc;
  return with_key(key, nullptr, [&](Store& store, const KeyPlace& place) {
    return store.delete_value(place.root, place.path, name);
  });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return with_key(key, subKey, [&](Store& store, const KeyPlace& place) {
    if (place.path.fold.empty()) return LONG{ERROR_INVALID_PARAMETER};  // a root stays
    return store.delete_key(place.root, place.path);
  });
}

LONG RegCloseKey(HKEY key) {
  if (is_root(key)) return ERROR_SUCCESS;
  return with_key(key, nullptr, [&](Store&, const KeyPlace&) {
    // with_key checked the handle under the lock that guards its object.
    auto* object = static_cast<KeyObject*>(cehost::handle_object(key, cehost::HandleKind::Key));
    cehost::handle_free(key, cehost::HandleKind::Key);
    delete object;
    return ERROR_SUCCESS;
  });
}

LONG RegFlushKey(HKEY key) {
  const char* root = key == HKEY_CURRENT_USER    ? "HKCU"
                     : key == HKEY_LOCAL_MACHINE ? "HKLM"
                     : key == HKEY_CLASSES_ROOT  ? "HKCR"
                     : key == HKEY_USERS         ? "HKEY_USERS"
                                                 : nullptr;
  const HKEY place = key == HKEY_USERS ? HKEY_CURRENT_USER : key;
  LONG rc = with_key(place, nullptr, [](Store& store, const KeyPlace&) { return store.flush(); });
  if (rc != ERROR_SUCCESS) return rc;
  if (root) {
    cehost::device::journal("RegFlushKey %s", root);
  } else {
    cehost::device::journal("RegFlushKey 0x%08x", key);
  }
  return ERROR_SUCCESS;
}

BOOL CeFlushRegistry(DWORD flags) {
  LONG rc = with_key(HKEY_LOCAL_MACHINE, nullptr, [](Store& store, const KeyPlace&) { return store.flush(); });
  cehost::device::journal("CeFlushRegistry %u", flags);
  return rc == ERROR_SUCCESS;
}

HRESULT RegistrySetDWORD(HKEY root, LPCWSTR key, LPCWSTR valueName, DWORD value) {
  return hresult(set_value_creating_key(root, key, valueName, REG_DWORD, &value, sizeof value));
}

HRESULT RegistryGetDWORD(HKEY root, LPCWSTR key, LPCWSTR valueName, DWORD* value) {
  if (!value) return E_INVALIDARG;
  ValueData data;
  LONG rc = get_value(root, key, valueName, &data);
  if (rc == ERROR_SUCCESS && (data.type != REG_DWORD || data.bytes.size() != sizeof(DWORD)))
    rc = ERROR_DATATYPE_MISMATCH;
  if (rc == ERROR_SUCCESS) std::memcpy(value, data.bytes.data(), sizeof(DWORD));
  return hresult(rc);
}

HRESULT RegistrySetString(HKEY root, LPCWSTR key, LPCWSTR valueName, LPCWSTR value) {
  if (!value) return E_INVALIDARG;
  const size_t bytes = (std::char_traits<WCHAR>::length(value) + 1) * sizeof(WCHAR);
  return hresult(set_value_creating_key(root, key, valueName, REG_SZ, value, bytes));
}

HRESULT RegistryGetString(HKEY root, LPCWSTR key, LPCWSTR valueName, LPWSTR value, UINT cchValue) {
  if (!value || cchValue == 0) return E_INVALIDARG;
  value[0] = 0;
  ValueData data;
  LONG rc = get_value(root, key, valueName, &data);
  if (rc == ERROR_SUCCESS && data.type != REG_SZ) rc = ERROR_DATATYPE_MISMATCH;
  if (rc != ERROR_SUCCESS) return hresult(rc);
  // Another program may have stored the text without its terminator: count only up to the
  // first zero within the stored characters.
  size_t length = 0;
  const size_t stored = data.bytes.size() / sizeof(WCHAR);
  for (; length < stored; ++length) {
    WCHAR c;
    std::memcpy(&c, data.bytes.data() + length * sizeof(WCHAR), sizeof c);
    if (c == 0) break;
  }
  const size_t copied = length < cchValue ? length : cchValue - 1;
  std::memcpy(value, data.bytes.data(), copied * sizeof(WCHAR));
  value[copied] = 0;
  return copied == length ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

}  // extern "C"
