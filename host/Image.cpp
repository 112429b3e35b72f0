/*
 * Owns an image's pixel block and the drawing context tied to it. Both Create overloads and both
 * copy constructors go through Allocate, which checks the format, gets the memory and only then
 * sets the fields. Release empties the image but leaves the context alone, so one context serves
 * successive pixel blocks until the destructor deletes it.
 */
#include "host/Image.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "host/Gdi.h"

namespace host {

namespace {

testing::CreateHook createHook = nullptr;

long AbsoluteHeight(long signedHeight) { return signedHeight < 0 ? -signedHeight : signedHeight; }

}  // namespace

namespace testing {
void SetCreateHook(CreateHook hook) { createHook = hook; }
}  // namespace testing

TImage::TImage() = default;

// A failed allocation is not reported: the copy is simply left without pixels. The context is not
// copied either.
TImage::TImage(const TImage& other) {
  if (other.bits == nullptr) return;
  // Every byte is copied at once, so the memory need not be zeroed first.
  if (Allocate(other.width, other.signedHeight, other.bitsPerPixel, false))
    std::memcpy(bits, other.bits, static_cast<std::size_t>(GetSize()));
}

TImage::TImage(const TImage& other, UnsetPixels) {
  if (other.bits == nullptr) return;
  Allocate(other.width, other.signedHeight, other.bitsPerPixel, false);
}

TImage::~TImage() {
  Release();
  DeleteDeviceContext(deviceContext);
}

HBITMAP TImage::Create(long newWidth, long newHeight, unsigned short newBitsPerPixel) {
  // The old pixels go first, so a failed Create leaves the image empty.
  Release();
  if (!Allocate(newWidth, newHeight, newBitsPerPixel)) return nullptr;
  // The handle is an opaque token that nobody dereferences: the pixel block's address.
  return reinterpret_cast<HBITMAP>(bits);
}

HBITMAP TImage::Create(long newWidth, long newHeight, unsigned short newBitsPerPixel, UnsetPixels) {
  Release();
  if (!Allocate(newWidth, newHeight, newBitsPerPixel, false)) return nullptr;
  return reinterpret_cast<HBITMAP>(bits);
}

// Overwrites bits without freeing it, so the image must hold no block on entry. On failure no
// field changes.
bool TImage::Allocate(long newWidth, long newSignedHeight, long newBitsPerPixel, bool zeroed) {
  // Every bound is checked before any product is formed, so nothing overflows.
  if (newBitsPerPixel != 8 && newBitsPerPixel != 24) return false;
  if (newWidth <= 0 || newWidth > kMaxSize) return false;
  if (newSignedHeight == 0 || newSignedHeight > kMaxSize || newSignedHeight < -kMaxSize) return false;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, giving 151 / 32 = 4 words, 16
  // bytes.
  const long long rowBytes = (static_cast<long long>(newWidth) * newBitsPerPixel + 31) / 32 * 4;
  const long long height = AbsoluteHeight(newSignedHeight);
  if (rowBytes > kMaxSize / height) return false;

  // Runs before any memory is taken, so the throw leaks nothing.
  if (createHook != nullptr) {
    switch (createHook(newWidth, newSignedHeight, static_cast<unsigned short>(newBitsPerPixel))) {
      case 1: return false;
      case 2: throw std::bad_alloc();
      default: break;
    }
  }
  const auto bytes = static_cast<std::size_t>(rowBytes * height);
  auto* memory = static_cast<unsigned char*>(zeroed ? std::calloc(bytes, 1) : std::malloc(bytes));
  if (memory == nullptr) return false;

  bits = memory;
  width = newWidth;
  signedHeight = newSignedHeight;
  bitsPerPixel = newBitsPerPixel;
  widthBytes = static_cast<long>(rowBytes);
  return true;
}

void TImage::Release() {
  std::free(bits);
  bits = nullptr;
  width = 0;
  signedHeight = 0;
  bitsPerPixel = 0;
  widthBytes = 0;
}

// The context is made on first use and stays owned by the image; null also means it could not be
// created.
HDC TImage::GetDC() {
  if (bits == nullptr) return nullptr;
  if (deviceContext == nullptr) deviceContext = CreateDeviceContext(this);
  return deviceContext;
}

}  // namespace host
