/*
 * Darkens one eye's pixels in place, in two stages. The reports' softened masks are first merged
 * into a single strength map over the rectangle that bounds them, and the pupil's outline, when
 * given, raises values in it. Only then are the picture's pixels scaled from that map, so the
 * number of reports covering a pixel does not multiply its darkening. Coordinates are top-down
 * throughout, until the last loop turns them into bottom-up rows.
 */
#include "tools/eyes/DarkenPupil.h"

#include <algorithm>
#include <cmath>

namespace redeye::tool {

void DarkenPupil(int32_t width, int32_t height, uint8_t* pixels, const std::vector<const EyeReport*>& reports,
                 int amount, const RedRegion* pupil) {
  if (amount <= 0 || reports.empty()) return;
  // The strongest mask over the eye's points, on the rectangle they cover.
  int32_t left = width, top = height, right = 0, bottom = 0;
  for (const EyeReport* report : reports) {
    left = std::min<int32_t>(left, report->region.left), top = std::min<int32_t>(top, report->region.top);
    right = std::max<int32_t>(right, report->region.right), bottom = std::max<int32_t>(bottom, report->region.bottom);
  }
  // An empty union ends here, before its width and height are used as unsigned sizes for the map.
  if (left >= right || top >= bottom) return;
  const int32_t spanWidth = right - left;
  std::vector<uint8_t> strength(static_cast<size_t>(spanWidth) * static_cast<size_t>(bottom - top), 0);
  for (const EyeReport* report : reports) {
    const int32_t regionWidth = report->region.right - report->region.left;
    const int32_t regionHeight = report->region.bottom - report->region.top;
    // A mask that does not match its rectangle, such as an empty one, is skipped because the
    // indexing below relies on that exact size.
    if (report->softenedMask.size() != static_cast<size_t>(regionWidth) * static_cast<size_t>(regionHeight)) continue;
    for (int32_t y = 0; y < regionHeight; ++y)
      for (int32_t x = 0; x < regionWidth; ++x) {
        uint8_t& s = strength[static_cast<size_t>(report->region.top + y - top) * spanWidth +
                              static_cast<size_t>(report->region.left + x - left)];
        s = std::max(s, report->softenedMask[static_cast<size_t>(y) * regionWidth + x]);
      }
  }
  // The pupil's outline softened by a 5 by 5 box, as the filter softens its mask.
  if (pupil != nullptr)
    for (int32_t y = std::max(top, pupil->top - 2); y < std::min(bottom, pupil->bottom + 2); ++y)
      for (int32_t x = std::max(left, pupil->left - 2); x < std::min(right, pupil->right + 2); ++x) {
        uint8_t& s = strength[static_cast<size_t>(y - top) * spanWidth + static_cast<size_t>(x - left)];
        if (s == 0) continue;  // only pixels under the filter's mask
        int inside = 0;
        for (int32_t dy = -2; dy <= 2; ++dy)
          for (int32_t dx = -2; dx <= 2; ++dx) inside += pupil->IsFilled(x + dx, y + dy) ? 1 : 0;
        // The window holds 25 positions, so 10 filled ones give 102 and a full window gives 255.
        // Taking the maximum means the outline never weakens the filter's mask.
        s = std::max<uint8_t>(s, static_cast<uint8_t>(inside * 255 / 25));
      }
  const uint32_t stride = PackedDibStride(width);
  for (int32_t y = top; y < bottom; ++y)
    for (int32_t x = left; x < right; ++x) {
      const uint8_t mask = strength[static_cast<size_t>(y - top) * spanWidth + static_cast<size_t>(x - left)];
      if (mask == 0) continue;
      uint8_t* pixel = pixels + static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
      const double luma = 0.114 * pixel[0] + 0.587 * pixel[1] + 0.299 * pixel[2];
      const double keepLight = luma <= 150.0 ? 0.0 : luma >= 200.0 ? 1.0 : (luma - 150.0) / 50.0;
      // At amount 100 and mask 255, luma 100 gives a pull of 0.8, so a channel of 100 becomes 20;
      // luma 175 halves the pull to 0.4. The pull stays within 0 to 0.8, so results fit a byte.
      const double pull = amount / 100.0 * (mask / 255.0) * (1.0 - keepLight) * 0.8;
      for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>(std::lround(pixel[c] * (1.0 - pull)));
    }
}

}  // namespace redeye::tool
