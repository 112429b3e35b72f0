/*
 * Converts between top-down RGB or RGBA rows and bottom-up BGR rows; the two functions mirror each
 * other, so they must agree on stride, row flip and channel swap.
 */
#include "hosts/common/InterleavedPicture.h"

#include "redeye/PackedDib.h"

namespace redeye::hosts {

std::vector<uint8_t> ToPackedDib(const InterleavedPicture& picture) {
  const size_t stride = PackedDibStride(picture.width);
  // The zero fill gives the row padding a fixed value.
  std::vector<uint8_t> packed(stride * static_cast<size_t>(picture.height), 0);
  for (int32_t row = 0; row < picture.height; ++row) {
    const uint8_t* from = picture.pixels + static_cast<size_t>(row) * picture.rowBytes;
    // Row 0 of a 10-row picture lands in storage row 9.
    uint8_t* to = packed.data() + static_cast<size_t>(picture.height - 1 - row) * stride;
    for (int32_t column = 0; column < picture.width; ++column, from += picture.channels, to += 3) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
    }
  }
  return packed;
}

// Here `picture` supplies the layout alone; its pixels are not read.
void FromPackedDib(const std::vector<uint8_t>& packedDib, const InterleavedPicture& picture, uint8_t* destination) {
  const size_t stride = PackedDibStride(picture.width);
  for (int32_t row = 0; row < picture.height; ++row) {
    const uint8_t* from = packedDib.data() + static_cast<size_t>(picture.height - 1 - row) * stride;
    uint8_t* to = destination + static_cast<size_t>(row) * picture.rowBytes;
    // Stepping by the channel count skips alpha.
    for (int32_t column = 0; column < picture.width; ++column, from += 3, to += picture.channels) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
    }
  }
}

}  // namespace redeye::hosts
