// Pictures as photo editors and array libraries hold them (rows top-down, one
// pixel after the other as red, green, blue and maybe alpha, bytes) turned into
// the filter's Packed DIB and back. The GIMP and Python hosts both go through
// this, so their pixels come out the same as the command's.
#ifndef REDEYE_HOSTS_COMMON_INTERLEAVEDPICTURE_H
#define REDEYE_HOSTS_COMMON_INTERLEAVEDPICTURE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace redeye::hosts {

struct InterleavedPicture {
  int32_t width = 0;
  int32_t height = 0;
  int channels = 3;          // 3 (RGB) or 4 (RGBA); alpha is never read or written
  size_t rowBytes = 0;       // distance between the starts of two rows, at least width * channels
  const uint8_t* pixels = nullptr;
};

// The picture in Packed DIB layout (bottom-up, BGR, rows padded to 4 bytes).
// REQUIRES: width, height positive; pixels holds height rows of rowBytes.
std::vector<uint8_t> ToPackedDib(const InterleavedPicture& picture);

// Writes the red, green and blue of a Packed DIB of the same size into
// `destination` (laid out as `picture` says), leaving alpha as it was.
void FromPackedDib(const std::vector<uint8_t>& packedDib, const InterleavedPicture& picture, uint8_t* destination);

}  // namespace redeye::hosts

#endif
