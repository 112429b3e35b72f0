// The row length of a Packed DIB, the layout of every image the filter is
// given: 24-bit pixels (blue, green, red), rows bottom-up, each row padded to
// a multiple of 4 bytes.
#ifndef REDEYE_PACKEDDIB_H
#define REDEYE_PACKEDDIB_H

#include <cstdint>

namespace redeye {

// The Packed DIB row length of an image `width` pixels wide:
// ((width * 24 + 31) >> 3) with the two low bits cleared, in unsigned 32-bit
// arithmetic.
inline uint32_t PackedDibStride(int32_t width) {
  return ((static_cast<uint32_t>(width) * 24u + 31u) >> 3) & ~3u;
}

} // namespace redeye

#endif
