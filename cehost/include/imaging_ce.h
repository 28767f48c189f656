// The imaging factory as the system uses it: PNG pictures decoded from a stream (libpng),
// their size, a bitmap of a chosen size, and drawing into a device context.
#pragma once
#include "pimstore_ce.h"
#include "window_ce.h"

#ifdef __cplusplus

extern const CLSID CLSID_ImagingFactory;
extern const IID IID_IImagingFactory;
extern const IID IID_IImage;
extern const IID IID_IBitmapImage;
extern const GUID ImageFormatPNG;

typedef DWORD PixelFormat;
#define PixelFormat32bppARGB 0x0026200Au
typedef enum { InterpolationHintDefault = 0, InterpolationHintNearestNeighbor } InterpolationHint;

typedef struct tagImageInfo {
  GUID RawDataFormat;
  DWORD PixelFormat;  // a PixelFormat value
  UINT Width;
  UINT Height;
  UINT TileWidth;
  UINT TileHeight;
  double Xdpi;
  double Ydpi;
  UINT Flags;
} ImageInfo;

typedef uint32_t HDC;

// Pictures: PNG only, at most 1 MiB and 1024 x 1024 pixels.
struct IImage : IUnknown {
  virtual HRESULT GetImageInfo(ImageInfo* info) = 0;
  virtual HRESULT Draw(HDC dc, const RECT* destination, const RECT* source) = 0;
};

struct IBitmapImage : IUnknown {
  virtual HRESULT GetSize(UINT* width, UINT* height) = 0;
};

struct IImagingFactory : IUnknown {
  virtual HRESULT CreateImageFromStream(IStream* stream, IImage** image) = 0;
  virtual HRESULT CreateBitmapFromImage(IImage* image, UINT width, UINT height,
                                        PixelFormat format, InterpolationHint hint,
                                        IBitmapImage** bitmap) = 0;
};

#endif  // __cplusplus
