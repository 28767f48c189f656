// The imaging factory over libpng: PNG pictures of at most 1 MiB and 1024 x 1024 pixels are
// decoded into 32-bit pixels; a bitmap of another size is scaled by nearest neighbour.
#include <png.h>
#include <string.h>

#include <vector>

#include "cehost/device.h"
#include "com_base.h"
#include "cehost/contacts_store.h"
#include "cehost/screen.h"
#include "imaging_ce.h"
#include "../resource/png_calls.h"

using namespace cehost;

// Turns a stream of PNG data into a picture object that can be drawn or copied at another size.
// The factory reads the stream into memory under a size bound, decodes it through libpng's
// simplified interface, and wraps the pixels in a reference-counted object; resizing produces a
// second, independent object of the same class. Both size limits are checked before the pixel
// memory is allocated, and pictures do not change after construction.
const CLSID CLSID_ImagingFactory = {0x327ABDA8, 0x072B, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const IID IID_IImagingFactory = {0x327ABDA7, 0x072B, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const IID IID_IImage = {0x327ABDA9, 0x072B, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const IID IID_IBitmapImage = {0xCE050010, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 0x10}};
const GUID ImageFormatPNG = {0xCE050011, 0x0C05, 0x4C05, {0x9E, 0x05, 0, 0, 0, 0, 0, 0x11}};

namespace {

constexpr uint32_t kMaxSide = 1024;

// Pixels as 32-bit ARGB, row by row.
class Picture : public IImage, public IBitmapImage, public com::RefCounted {
 public:
  Picture(uint32_t width, uint32_t height, std::vector<uint32_t> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // The two interface bases sit at different addresses, so this pointer has to be converted
    // before it is stored through void**.
    if (iid == IID_IBitmapImage) {
      AddRef();
      *object = static_cast<IBitmapImage*>(this);
      return S_OK;
    }
    return com::query(static_cast<IImage*>(this), iid, object, {&IID_IImage});
  }
  ULONG AddRef() override { return add_ref(); }
  ULONG Release() override { return release(); }

  HRESULT GetImageInfo(ImageInfo* info) override {
    if (!info) return E_POINTER;
    memset(info, 0, sizeof *info);
    info->RawDataFormat = ImageFormatPNG;
    info->PixelFormat = PixelFormat32bppARGB;
    info->Width = width_;
    info->Height = height_;
    // The whole picture is reported as a single tile, and the resolution below is a fixed 96 dpi,
    // not a value from the PNG.
    info->TileWidth = width_;
    info->TileHeight = height_;
    info->Xdpi = info->Ydpi = 96;
    return S_OK;
  }
  // Draws the whole picture scaled into the destination (a source rectangle is not used).
  HRESULT Draw(HDC dc, const RECT* destination, const RECT*) override {
    if (!destination) return E_POINTER;
    return screen::draw_picture(dc, *destination, width_, height_, pixels_.data()) ? S_OK : E_INVALIDARG;
  }
  HRESULT GetSize(UINT* width, UINT* height) override {
    if (!width || !height) return E_POINTER;
    *width = width_;
    *height = height_;
    return S_OK;
  }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const std::vector<uint32_t>& pixels() const { return pixels_; }

 private:
  uint32_t width_, height_;
  std::vector<uint32_t> pixels_;
};

// Decodes a PNG; libpng's errors end in a failed result, never a jump past our frames.
HRESULT decode_png(const std::vector<uint8_t>& bytes, Picture** out) {
  // Without the libpng calls nothing can be decoded; this is E_FAIL, while a bad picture gives
  // E_INVALIDARG.
  if (!cehost::png()) return E_FAIL;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!cehost::png()->begin_read_from_memory(&image, bytes.data(), bytes.size())) return E_INVALIDARG;
  // Only the header has been read so far, so the sides can be checked before memory is taken for
  // them. At the limit the pixels need 1024 * 1024 * 4 bytes, or 4 MiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    // A successful begin leaves libpng state attached to the image, which must be freed when
    // decoding stops before finish_read.
    cehost::png()->free(&image);
    return E_INVALIDARG;
  }
  image.format = PNG_FORMAT_BGRA;  // little-endian 0xAARRGGBB words
  std::vector<uint32_t> pixels(static_cast<size_t>(image.width) * image.height);
  // A row stride of 0 means rows packed without gaps, which matches the vector's size and the
  // indexing by width used when scaling.
  if (!cehost::png()->finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    cehost::png()->free(&image);
    return E_INVALIDARG;
  }
  *out = new Picture(image.width, image.height, std::move(pixels));
  return S_OK;
}

class Factory : public IImagingFactory, public com::RefCounted {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query(this, iid, object, {&IID_IImagingFactory});
  }
  CEHOST_COM_REFCOUNT

  HRESULT CreateImageFromStream(IStream* stream, IImage** image) override {
    if (!stream || !image) return E_POINTER;
    *image = nullptr;
    // One byte more than the bound tells an oversized picture from one at the bound.
    std::vector<uint8_t> bytes(contacts::kMaxPictureBytes + 1);
    size_t total = 0;
    for (;;) {
      ULONG read = 0;
      // A stream may deliver less than asked and return S_FALSE, which FAILED lets through, so
      // reading goes on until a call brings nothing or the buffer is full.
      HRESULT hr = stream->Read(bytes.data() + total, static_cast<ULONG>(bytes.size() - total), &read);
      if (FAILED(hr)) return hr;
      total += read;
      if (read == 0 || total == bytes.size()) break;
    }
    if (total > contacts::kMaxPictureBytes) {
      device::journal("imaging: picture over %zu bytes refused", contacts::kMaxPictureBytes);
      return E_INVALIDARG;
    }
    // Trims the buffer to what was read, so that the decoder does not see the unused zero bytes as
    // part of the file.
    bytes.resize(total);
    Picture* picture = nullptr;
    HRESULT hr = decode_png(bytes, &picture);
    if (FAILED(hr)) return hr;
    *image = picture;
    return S_OK;
  }

  // The requested pixel format and interpolation hint are not used; the result has the same 32-bit
  // pixels as the source.
  HRESULT CreateBitmapFromImage(IImage* image, UINT width, UINT height, PixelFormat,
                                InterpolationHint, IBitmapImage** bitmap) override {
    if (!image || !bitmap) return E_POINTER;
    *bitmap = nullptr;
    // Besides bounding the allocation, this keeps the products in the scaling loop small: at most
    // 1023 * 1024, well within 32 bits.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return E_INVALIDARG;
    // Only pictures of this factory are accepted: their pixels are read directly.
    Picture* source = nullptr;
    if (FAILED(image->QueryInterface(IID_IImage, reinterpret_cast<void**>(&source)))) return E_INVALIDARG;
    source = dynamic_cast<Picture*>(static_cast<IImage*>(source));
    if (!source) return E_INVALIDARG;
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    // Each target pixel takes the source pixel at its scaled position, rounded down. From 100 to
    // 50 columns, x = 49 reads column 98; from 100 to 200, x = 199 reads column 99. Since x stays
    // below width, the result stays below the source width, and rows work the same way.
    for (UINT y = 0; y < height; ++y)
      for (UINT x = 0; x < width; ++x)
        pixels[static_cast<size_t>(y) * width + x] =
            source->pixels()[static_cast<size_t>(y * source->height() / height) * source->width() +
                             x * source->width() / width];
    // Gives back the reference QueryInterface added; it must wait until the pixels have been
    // copied, as the loop reads them straight from the source.
    source->Release();
    *bitmap = new Picture(width, height, std::move(pixels));
    return S_OK;
  }
};

}  // namespace

namespace cehost::com {
HRESULT create_imaging_factory(REFIID iid, void** object) { return create_object<Factory>(iid, object); }
}  // namespace cehost::com
