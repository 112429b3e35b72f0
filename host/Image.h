// TImage: a device-independent bitmap of 8 or 24 bits per pixel, as the
// host's imaging library provides it to the filter.
//
// Rows are padded to a multiple of 4 bytes (GetWidthBytes). Create with a
// positive height stores rows bottom-up, with a negative height top-down
// (the sign convention of a bitmap header); GetLine counts picture rows from
// the top in both orders. A 24-bit pixel is blue, green, red; an 8-bit pixel
// is a grey level, 0 black and 255 white.
//
// An image either has pixels or has none (GetBits() null, GetSize() 0, every
// size 0). Making one never throws for a bad size or missing memory: the
// image is then simply left without pixels, and callers can see that.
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
  // Largest pixel memory an image may have, in bytes: GetSize() is a `long`,
  // 32 bits on the host's platform.
  static constexpr long kMaxSize = 0x7fffffffL;

  // An empty image: no pixels, size 0.
  TImage();
  // A copy with the same size, depth, storage order and pixels, in pixel
  // memory of its own. A copy of an image without pixels has no pixels
  // either, and so has a copy for which memory cannot be had.
  TImage(const TImage& other);
  TImage& operator=(const TImage&) = delete;

  // Engine-internal: an image of other's size, depth and storage order,
  // made as the copy constructor makes one (and failing alike), but with its
  // pixels left unset instead of copied, for working images whose every read
  // byte is written first.
  struct UnsetPixels {};
  TImage(const TImage& other, UnsetPixels);
  ~TImage();

  // Replaces the image with one of `width` by |height| pixels and `bitsPerPixel`
  // (8 or 24) bits, every pixel 0; a positive height stores bottom-up, a
  // negative one top-down. Returns a non-null opaque handle on success. On
  // failure (a size of 0 or below, another depth, more than kMaxSize bytes of
  // pixels, no memory) returns null and the image has no pixels: GetBits() is
  // null and GetSize() is 0. The image's device context, if any, stays valid
  // and keeps its selection.
  HBITMAP Create(long width, long height, unsigned short bitsPerPixel);
  // Engine-internal: Create with the pixels left unset, for an image whose
  // every byte the caller writes at once.
  HBITMAP Create(long width, long height, unsigned short bitsPerPixel, UnsetPixels);

  // Start of picture row `row` counted from the top, whatever the storage
  // order; null when the image has no pixels or the row is not in
  // 0 <= row < GetHeight().
  unsigned char* GetLine(long row);
  const unsigned char* GetLine(long row) const;

  // Positive for bottom-up storage, negative for top-down, 0 without pixels.
  long GetSignedHeight() const;
  long GetWidth() const;
  long GetHeight() const;
  long GetBitsPerPixel() const;
  // Distance in bytes between adjacent storage rows: width * bits rounded up
  // to a multiple of 32 bits.
  long GetWidthBytes() const;
  // Start of storage row 0 (the bottom row when bottom-up); null when the
  // image has no pixels.
  unsigned char* GetBits();
  const unsigned char* GetBits() const;
  // Bytes of pixel memory from GetBits(): GetWidthBytes() * GetHeight().
  long GetSize() const;

  // A drawing context with this image selected, owned by the image and valid
  // for its life; drawing shows through GetLine at once. Its fresh selection
  // is the black pen and the white brush. Null when the image has no pixels
  // or the context cannot be had.
  HDC GetDC();

private:
  // Allocates pixel memory for the given geometry, zeroed unless the caller
  // writes every byte of it at once; false leaves the image without pixels.
  bool Allocate(long newWidth, long newSignedHeight, long newBitsPerPixel, bool zeroed = true);
  void Release();

  unsigned char* bits = nullptr;
  long width = 0;
  long signedHeight = 0;
  long bitsPerPixel = 0;
  long widthBytes = 0;
  DeviceContext* deviceContext = nullptr;
};

// The accessors are inline: the engine's row loops ask for a row address
// on every row.
inline const unsigned char* TImage::GetLine(long row) const {
  const long height = GetHeight();
  if (bits == nullptr || row < 0 || row >= height) return nullptr;
  // Bottom-up storage keeps the top picture row last.
  const long storageRow = signedHeight > 0 ? height - 1 - row : row;
  return bits + static_cast<std::size_t>(storageRow) * static_cast<std::size_t>(widthBytes);
}
inline unsigned char* TImage::GetLine(long row) {
  return const_cast<unsigned char*>(static_cast<const TImage*>(this)->GetLine(row));
}
inline long TImage::GetSignedHeight() const { return signedHeight; }
inline long TImage::GetWidth() const { return width; }
inline long TImage::GetHeight() const { return signedHeight < 0 ? -signedHeight : signedHeight; }
inline long TImage::GetBitsPerPixel() const { return bitsPerPixel; }
inline long TImage::GetWidthBytes() const { return widthBytes; }
inline unsigned char* TImage::GetBits() { return bits; }
inline const unsigned char* TImage::GetBits() const { return bits; }
inline long TImage::GetSize() const { return widthBytes * GetHeight(); }

// For tests only: failure injection for pixel allocation.
namespace testing {

// Consulted before every pixel allocation (Create and the copy constructor)
// with the requested geometry: 0 proceeds, 1 fails as if memory ran out,
// 2 throws std::bad_alloc (the image is then left without pixels).
using CreateHook = int (*)(long width, long height, unsigned short bitsPerPixel);

// Installs the hook; null (the default) removes it. A plain global: install
// it from one thread while no image is being made.
void SetCreateHook(CreateHook hook);

}  // namespace testing

}  // namespace host

#endif
