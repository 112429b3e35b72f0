// What the filter would do with one seed, found without touching the picture:
// the seed's eye is run alone on a copy of just its region.
//
// The filter analyses a seed inside the seed's square of kRegionMargin on every
// side, clipped to the picture, and writes nothing outside it. Run on a copy of
// exactly that square, with the seed at the same place in it, the filter sees
// the same pixels, clips to the same square and makes the same mask, so the
// copy's result is, pixel for pixel, what the full run writes for that eye.
#ifndef REDEYE_TOOLS_EYES_SEEDTRIAL_H
#define REDEYE_TOOLS_EYES_SEEDTRIAL_H

#include <cstdint>
#include <vector>

#include "redeye/CorrectEye.h"
#include "tools/eyes/RedRegion.h"

namespace redeye::tool {

struct SeedTrial {
  int32_t column = 0;  // the seed, picture pixels
  int32_t row = 0;
  // The engine's report, its region, seed and masks in picture pixels (masks
  // are region-sized, row 0 at the region's top).
  EyeReport report;
  bool corrected = false;  // the filter would correct this eye (pupil or disc)
  // The region as the filter would leave it: region-sized Packed DIB.
  std::vector<uint8_t> output;
  // Where in the region pixels can differ from the picture (picture pixels).
  host::RECT changed{0, 0, 0, 0};

  int32_t RegionWidth() const { return report.region.right - report.region.left; }
  int32_t RegionHeight() const { return report.region.bottom - report.region.top; }
  // The corrected colour (blue, green, red) of picture pixel (x, y) inside the region.
  const uint8_t* OutputAt(int32_t x, int32_t y) const;
  bool InRegion(int32_t x, int32_t y) const {
    return x >= report.region.left && x < report.region.right && y >= report.region.top && y < report.region.bottom;
  }
};

// The filter's work for a seed at (column, row), inside the picture.
// REQUIRES: 0 <= column < picture.width, 0 <= row < picture.height.
SeedTrial TrySeed(const PixelGrid& picture, int32_t column, int32_t row);

// What the filter writes for a seed whose search refuses: its fallback disc
// (grown while it holds enough red), softened and applied, without running
// the search. Where the search does refuse, as it does inside a pupil wider
// than its window, this is TrySeed's result pixel for pixel at a fraction of
// the cost; the report's outcome is DiscFallback, its search left empty.
// REQUIRES: as TrySeed.
SeedTrial TryFallbackDisc(const PixelGrid& picture, int32_t column, int32_t row);

}  // namespace redeye::tool

#endif
