// A contact-style picture for tests and benchmarks: PNG bytes decoded by the platform's
// imaging factory from a stream, as caller identification gets it.
#pragma once
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging_ce.h"

namespace imstest {

// A read-only stream over bytes.
class MemoryStream final : public IStream {
 public:
  explicit MemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IStream) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    const size_t n = std::min<size_t>(size, bytes_.size() - at_);
    memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* position) override {
    const LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(at_)
                                                                                      : static_cast<LONGLONG>(bytes_.size());
    if (base + offset < 0 || base + offset > static_cast<LONGLONG>(bytes_.size())) return E_INVALIDARG;
    at_ = static_cast<size_t>(base + offset);
    if (position) *position = at_;
    return S_OK;
  }

 private:
  ~MemoryStream() = default;
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
  std::atomic<ULONG> refs_{1};
};

// The picture of a PNG file, or null. COM must be initialised on the thread.
inline IImage* load_picture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return nullptr;
  IImagingFactory* factory = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IImagingFactory,
                              reinterpret_cast<void**>(&factory))))
    return nullptr;
  auto* stream = new MemoryStream(std::move(bytes));
  IImage* image = nullptr;
  if (FAILED(factory->CreateImageFromStream(stream, &image))) image = nullptr;
  stream->Release();
  factory->Release();
  return image;
}

}  // namespace imstest
