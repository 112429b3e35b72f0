// TImage: a device-independent bitmap of 8 or 24 bits per pixel, as the
// host's imaging library provides it to the filter.
//
// Rows are padded to a multiple of 4 bytes (GetWidthBytes). Create with a
// positive height stores rows bottom-up, with a negative height top-down
// (the sign convention of a bitmap header); GetLine counts picture rows from
// the top in both orders. A 24-bit pixel is blue, green, red; an 8-bit pixel
// is a grey level, 0 black and 255 white.
#ifndef REDEYE_HOST_IMAGE_H
#define REDEYE_HOST_IMAGE_H

#include <cstddef>
#include <cstdint>

namespace host {

struct DeviceContext;
struct BitmapHandle;
using HDC = DeviceContext*;
using HBITMAP = BitmapHandle*;

class TImage {
public:
  // An empty image: no pixels, size 0.
  TImage();
  // A copy with the same size, depth and storage order and pixel memory of
  // its own. A copy of an image without pixels has no pixels either.
  TImage(const TImage& other);
  TImage& operator=(const TImage&) = delete;
  ~TImage();

  // Replaces the image with one of `width` by |height| pixels and `bitsPerPixel`
  // (8 or 24) bits, every pixel 0. Returns a non-null handle on success. On
  // failure (size not positive, other depth, size too large, no memory) the
  // image has no pixels: GetBits() is null and GetSize() is 0.
  HBITMAP Create(long width, long height, unsigned short bitsPerPixel);

  // Start of picture row `row` counted from the top, whatever the storage
  // order. REQUIRES: the image has pixels and 0 <= row < GetHeight().
  unsigned char* GetLine(long row);

  // Positive for bottom-up storage, negative for top-down, 0 without pixels.
  long GetSignedHeight() const;
  long GetWidth() const;
  long GetHeight() const;
  long GetBitsPerPixel() const;
  // Distance in bytes between adjacent storage rows.
  long GetWidthBytes() const;
  // Start of storage row 0; null when the image has no pixels.
  unsigned char* GetBits();
  const unsigned char* GetBits() const;
  // Bytes of pixel memory from GetBits(): GetWidthBytes() * GetHeight().
  long GetSize() const;

  // A drawing context with this image selected, owned by the image and valid
  // for its life; drawing shows through GetLine at once. Its fresh selection
  // is the black pen and the white brush. Null when the image has no pixels.
  HDC GetDC();

private:
  void Release();

  unsigned char* bits = nullptr;
  long width = 0;
  long signedHeight = 0;
  long bitsPerPixel = 0;
  long widthBytes = 0;
  DeviceContext* deviceContext = nullptr;
};

} // namespace host

#endif
