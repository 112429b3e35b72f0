// Bilinear resizing of a Packed DIB picture, as a camera with more (or fewer)
// pixels would see the same scene: no blocks, soft edges that grow with the
// picture. Shared by the tests and benches that look at photos of many
// megapixels.
#ifndef REDEYE_TESTS_RESIZED_PICTURE_H
#define REDEYE_TESTS_RESIZED_PICTURE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "redeye/PackedDib.h"

namespace resized_picture {

// The `width` x `height` Packed DIB picture made from `pixels` (`fromWidth`
// x `fromHeight`); pixel centres map onto pixel centres. Stored rows run
// bottom-up in both, and they map the same way.
inline std::vector<uint8_t> Bilinear(const uint8_t* pixels, int32_t fromWidth, int32_t fromHeight, int32_t width,
                                     int32_t height) {
  const uint32_t fromStride = redeye::PackedDibStride(fromWidth), stride = redeye::PackedDibStride(width);
  std::vector<uint8_t> resized(static_cast<size_t>(stride) * height, 0);
  auto at = [&](int32_t x, int32_t y, int c) {
    return pixels[static_cast<size_t>(y) * fromStride + 3 * static_cast<size_t>(x) + c];
  };
  for (int32_t y = 0; y < height; ++y) {
    const double sy = std::clamp((y + 0.5) * fromHeight / height - 0.5, 0.0, fromHeight - 1.0);
    const int32_t y0 = static_cast<int32_t>(sy), y1 = std::min(y0 + 1, fromHeight - 1);
    const double fy = sy - y0;
    for (int32_t x = 0; x < width; ++x) {
      const double sx = std::clamp((x + 0.5) * fromWidth / width - 0.5, 0.0, fromWidth - 1.0);
      const int32_t x0 = static_cast<int32_t>(sx), x1 = std::min(x0 + 1, fromWidth - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 3; ++c) {
        const double top = at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx;
        const double bottom = at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx;
        resized[static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x) + c] =
            static_cast<uint8_t>(std::clamp(std::lround(top * (1 - fy) + bottom * fy), 0L, 255L));
      }
    }
  }
  return resized;
}

}  // namespace resized_picture

#endif
